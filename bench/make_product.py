"""Write a synthetic FTS Level-1B product and a plain tar of its images.

    make_product.py PRODUCT TAR POINTS IMAGE_BYTES [--compress none|deflate|szip]
                    [--chunk BYTES]

The product holds the four datasets fts_cam_dump reads: numPoints (int32 LE,
one element), data_CAM (uint8, every image back to back), fileSize_CAM (int32
LE, one length per point) and time_CAM (uint8, a unique 16-byte time stem per
point).  Images are random bytes, so nothing compresses them, and their
lengths vary by up to 1/8 around IMAGE_BYTES.  TAR receives exactly the files
the dump must leave, "<stem>.jpg" each, in point order, as an uncompressed
archive.  A compressed image stream is stored in chunks of 1 MiB, or of
--chunk BYTES (0: the size h5py chooses itself).  Run it with Debian's
/usr/bin/python3 (h5py, numpy).
"""

import argparse
import datetime
import tarfile

import h5py
import numpy as np


def stems(points):
    # Half-second steps from a fixed start: "YYYYMMDDhhmmss" and hundredths.
    t0 = datetime.datetime(2025, 1, 15, 0, 0, 0)
    out = bytearray()
    for i in range(points):
        t = t0 + datetime.timedelta(milliseconds=500 * i)
        out += (t.strftime("%Y%m%d%H%M%S") + "%02d" % (t.microsecond // 10000)).encode()
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("product")
    ap.add_argument("tar")
    ap.add_argument("points", type=int)
    ap.add_argument("image_bytes", type=int)
    ap.add_argument("--compress", choices=["none", "deflate", "szip"], default="none")
    ap.add_argument("--chunk", type=int, default=1 << 20)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    rng = np.random.default_rng(a.seed)
    spread = a.image_bytes // 8
    lengths = rng.integers(a.image_bytes - spread, a.image_bytes + spread + 1,
                           size=a.points, dtype=np.int32)
    total = int(lengths.sum(dtype=np.int64))
    raw = rng.bit_generator.random_raw(total // 8 + 1)  # the fastest source of random bytes
    stream = raw.view(np.uint8)[:total]
    times = np.frombuffer(stems(a.points), dtype=np.uint8)

    # Compressed products store the image stream in chunks of --chunk bytes.
    chunks = True if a.chunk == 0 else (min(len(stream), a.chunk),)
    opts = {}
    if a.compress == "deflate":
        opts = dict(chunks=chunks, compression="gzip", compression_opts=1)
    elif a.compress == "szip":
        opts = dict(chunks=chunks, compression="szip", compression_opts=("nn", 8))
    with h5py.File(a.product, "w") as f:
        f.create_dataset("/exposureAttribute/numPoints", data=np.array([a.points], "<i4"))
        f.create_dataset("/CAM/data_CAM", data=stream, **opts)
        f.create_dataset("/CAM/fileSize_CAM", data=lengths.astype("<i4"))
        f.create_dataset("/CAM/time_CAM", data=times)

    # Members written directly (tarfile's addfile would copy every image
    # through a file object): a ustar header, the bytes, zeros up to a
    # 512-byte block; two zero blocks end the archive.
    with open(a.tar, "wb") as tar:
        off = 0
        view = memoryview(stream)
        for i in range(a.points):
            n = int(lengths[i])
            info = tarfile.TarInfo(times[16 * i:16 * i + 16].tobytes().decode() + ".jpg")
            info.size = n
            info.mode = 0o644
            info.mtime = 1736899200
            tar.write(info.tobuf(format=tarfile.USTAR_FORMAT))
            tar.write(view[off:off + n])
            tar.write(bytes(-n % tarfile.BLOCKSIZE))
            off += n
        tar.write(bytes(2 * tarfile.BLOCKSIZE))


if __name__ == "__main__":
    main()
