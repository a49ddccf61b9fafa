"""Write an archive of synthetic FTS Level-1B products into a folder.

    make_archive.py FOLDER PRODUCTS POINTS IMAGE_BYTES [--seed N]

Each product is written as bench/make_product.py writes one (random,
incompressible images whose lengths vary by up to 1/8 around IMAGE_BYTES, a
unique 16-byte time stem per point), named FTS_L1B_VORNEDFTS_<n>.h5, all in
one Python process.  Run it with Debian's /usr/bin/python3 (h5py, numpy).
"""

import argparse
import os

import h5py
import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("products", type=int)
    ap.add_argument("points", type=int)
    ap.add_argument("image_bytes", type=int)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    rng = np.random.default_rng(a.seed)
    spread = a.image_bytes // 8
    os.makedirs(a.folder, exist_ok=True)
    for k in range(a.products):
        lengths = rng.integers(max(0, a.image_bytes - spread), a.image_bytes + spread + 1,
                               size=a.points, dtype=np.int32)
        total = int(lengths.sum(dtype=np.int64))
        stream = rng.bit_generator.random_raw(total // 8 + 1).view(np.uint8)[:total]
        stems = b"".join(b"%08d%08d" % (k, i) for i in range(a.points))
        with h5py.File(os.path.join(a.folder, "FTS_L1B_VORNEDFTS_%06d.h5" % k), "w") as f:
            f.create_dataset("/exposureAttribute/numPoints", data=np.array([a.points], "<i4"))
            f.create_dataset("/CAM/data_CAM", data=stream)
            f.create_dataset("/CAM/fileSize_CAM", data=lengths.astype("<i4"))
            f.create_dataset("/CAM/time_CAM", data=np.frombuffer(stems, dtype=np.uint8))


if __name__ == "__main__":
    main()
