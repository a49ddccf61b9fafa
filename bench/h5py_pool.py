"""The same job as fts_cam_dump_all in h5py: a pool of 2 worker processes.

    h5py_pool.py OUT_ROOT FOLDER

Every file below FOLDER whose name contains VORNEDFTS is opened, its four
datasets read, and each image written to OUT_ROOT/<name>/<stem>.jpg.
"""

import multiprocessing
import os
import sys

import h5py


def extract(job):
    product, out_dir = job
    os.makedirs(out_dir, exist_ok=True)
    with h5py.File(product, "r") as f:
        n = int(f["/exposureAttribute/numPoints"][0])
        data = f["/CAM/data_CAM"][()]
        sizes = f["/CAM/fileSize_CAM"][()]
        times = f["/CAM/time_CAM"][()]
    off = 0
    for i in range(n):
        stem = times[16 * i:16 * i + 16].tobytes().decode()
        with open(os.path.join(out_dir, stem + ".jpg"), "wb") as out:
            out.write(data[off:off + int(sizes[i])])
        off += int(sizes[i])


if __name__ == "__main__":
    out_root, folder = sys.argv[1], sys.argv[2]
    jobs = [(os.path.join(d, name), os.path.join(out_root, os.path.relpath(d, folder),
                                                 os.path.splitext(name)[0]))
            for d, _, names in os.walk(folder) for name in sorted(names) if "VORNEDFTS" in name]
    with multiprocessing.Pool(2) as pool:
        pool.map(extract, jobs, chunksize=8)
