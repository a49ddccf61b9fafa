"""What users write today: the same job as fts_cam_dump, in h5py.

    h5py_dump.py PRODUCT OUT_DIR
"""

import sys

import h5py

product, out_dir = sys.argv[1], sys.argv[2]
with h5py.File(product, "r") as f:
    n = int(f["/exposureAttribute/numPoints"][0])
    data = f["/CAM/data_CAM"][()]
    sizes = f["/CAM/fileSize_CAM"][()]
    times = f["/CAM/time_CAM"][()]

off = 0
for i in range(n):
    stem = times[16 * i:16 * i + 16].tobytes().decode()
    size = int(sizes[i])
    with open(f"{out_dir}/{stem}.jpg", "wb") as out:
        out.write(data[off:off + size])
    off += size
