"""Time fts_cam_dump against tar and an h5py script on synthetic products.

    bench.py TOOL [--reps N] [--quick] [--only TEXT] [--runs] [--workdir DIR] [--keep]

Run through bench/run.sh, which installs what is missing and builds TOOL.
Every product lives in tmpfs, in a fresh work folder made inside DIR
(default /dev/shm) and removed at the end.
For each product, the three ways to extract its images run in turn, round
after round, each into a fresh empty folder:

  tool  fts_cam_dump PRODUCT OUT (standard output to /dev/null)
  tar   tar -xf IMAGES.tar -C OUT, a plain tar of exactly the same files:
        what creating those files costs on this machine
  h5py  bench/h5py_dump.py PRODUCT OUT, what users write today

The first round is a warm-up that is not timed: it measures peak memory
(maximum resident set, from /usr/bin/time), and after it the three folders
must hold the same files, byte for byte.  The table gives the median wall
time of the timed rounds, the ratios to tar and h5py, and the peak memory.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import h5py

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
# Peak memory allowed to the tool beyond the bytes of the product's datasets.
RSS_SLACK = 24 * MIB


class Product:
    def __init__(self, name, points, image, compress="none", main=False):
        self.name, self.points, self.image = name, points, image
        self.compress, self.main = compress, main


def products(quick):
    rows = [
        Product("20k x 16 KiB", 20000, 16384, main=True),
        Product("1k x 16 KiB", 1000, 16384),
        Product("100k x 16 KiB", 100000, 16384),
        Product("20k x 4 KiB", 20000, 4096),
        Product("20k x 64 KiB", 20000, 65536),
        Product("20k x 16 KiB deflate", 20000, 16384, "deflate"),
        Product("20k x 16 KiB szip", 20000, 16384, "szip"),
    ]
    if quick:
        rows = [p for p in rows if p.points <= 20000 and p.image <= 16384]
    return rows


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)


def run_timed(argv):
    """Run argv with standard output to /dev/null; return its wall seconds."""
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        proc = subprocess.run(argv, stdout=null)
        wall = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit("FAILED (%d): %s" % (proc.returncode, " ".join(argv)))
    return wall


def run_peak(argv, rss_file):
    """Run argv under /usr/bin/time, standard output to /dev/null; return its
    maximum resident set in bytes.  A child started straight from this Python
    process would report Python's own high-water mark (inherited through
    vfork), and /usr/bin/time adds some 4 ms, so timed runs go without it."""
    with open(os.devnull, "wb") as null:
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, stdout=null)
    if proc.returncode != 0:
        sys.exit("FAILED (%d): %s" % (proc.returncode, " ".join(argv)))
    with open(rss_file) as f:
        return int(f.read().split()[-1]) * 1024


def same_files(dirs, points):
    """The folders hold the same file names, `points` of them, with equal bytes."""
    names = [sorted(os.listdir(d)) for d in dirs]
    if len(names[0]) != points:
        return "%s holds %d files for %d points" % (dirs[0], len(names[0]), points)
    for d, n in zip(dirs[1:], names[1:]):
        if n != names[0]:
            return "%s and %s hold different file names" % (dirs[0], d)
    for name in names[0]:
        blobs = []
        for d in dirs:
            with open(os.path.join(d, name), "rb") as f:
                blobs.append(f.read())
        if any(b != blobs[0] for b in blobs[1:]):
            return "%s differs between %s" % (name, ", ".join(dirs))
    return None


def dataset_bytes(path):
    """Bytes of the product's four datasets (as loaded), and of its image stream."""
    with h5py.File(path, "r") as f:
        sizes = {p: f[p].size * f[p].dtype.itemsize for p in (
            "/exposureAttribute/numPoints", "/CAM/data_CAM", "/CAM/fileSize_CAM",
            "/CAM/time_CAM")}
    return sum(sizes.values()), sizes["/CAM/data_CAM"]


def syscall_profile(tool, product, out, points):
    """System calls of one tool run, from strace: per image, and for the read."""
    if shutil.which("strace") is None:
        return "strace not found"
    log = out + ".strace"
    fresh_dir(out)
    with open(os.devnull, "wb") as null:
        subprocess.run(["strace", "-o", log, tool, product, out], stdout=null, check=True)
    opens = writes = closes = 0
    preads = []
    img_fds = set()
    total = 0
    with open(log) as f:
        for line in f:
            total += 1
            m = re.match(r'openat\(AT_FDCWD, "([^"]*)", [^)]*\) = (\d+)', line)
            if m and m.group(1).startswith(out + "/"):
                opens += 1
                img_fds.add(m.group(2))
                continue
            m = re.match(r"write\((\d+),", line)
            if m and m.group(1) in img_fds:
                writes += 1
                continue
            m = re.match(r"close\((\d+)\)", line)
            if m and m.group(1) in img_fds:
                closes += 1
                continue
            m = re.match(r"pread64\(\d+, .*, (\d+), \d+\) = (-?\d+)", line)
            if m:
                preads.append(int(m.group(1)))
    os.unlink(log)
    shutil.rmtree(out, ignore_errors=True)
    return ("%d images: %d openat, %d write, %d close on image files; product read in "
            "%d pread64 calls, the largest %d bytes; %d system calls in all"
            % (points, opens, writes, closes, len(preads), max(preads or [0]), total))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--reps", type=int, default=None,
                    help="timed rounds per product (default 5 for the 20k product, 3 for the others)")
    ap.add_argument("--quick", action="store_true",
                    help="one timed round, products of at most 20k x 16 KiB")
    ap.add_argument("--workdir", default="/dev/shm",
                    help="tmpfs folder in which the work folder is made (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="leave the work folder in place")
    ap.add_argument("--only", default=None,
                    help="run only the products whose name contains this text, e.g. '20k x 16 KiB'")
    ap.add_argument("--runs", action="store_true", help="print every timed run")
    a = ap.parse_args()

    tool = os.path.abspath(a.tool)
    base = tempfile.mkdtemp(prefix="fts_bench.", dir=a.workdir)
    py = "/usr/bin/python3"
    rows = []
    profile = None
    try:
        for p in products(a.quick):
            if a.only is not None and a.only not in p.name:
                continue
            reps = a.reps if a.reps is not None else (1 if a.quick else (5 if p.main else 3))
            tag = "%d_%d_%s" % (p.points, p.image, p.compress)
            product = os.path.join(base, "VORNEDFTS_%s.h5" % tag)
            tar = os.path.join(base, "images_%s.tar" % tag)
            t0 = time.perf_counter()
            subprocess.run([py, os.path.join(HERE, "make_product.py"), product, tar,
                            str(p.points), str(p.image), "--compress", p.compress], check=True)
            print("%-22s made in %.1f s; %d timed rounds" % (p.name, time.perf_counter() - t0,
                                                              reps), flush=True)
            outs = {k: os.path.join(base, "out_" + k) for k in ("tool", "tar", "h5py")}
            cmds = {
                "tool": [tool, product, outs["tool"]],
                "tar": ["tar", "-xf", tar, "-C", outs["tar"]],
                "h5py": [py, os.path.join(HERE, "h5py_dump.py"), product, outs["h5py"]],
            }
            order = ["tool", "tar", "h5py"]
            times = {k: [] for k in order}
            rss = {}
            for rnd in range(reps + 1):
                # Alternate, and start each round with the next command.  The
                # untimed first round measures peak memory.
                for k in order[rnd % 3:] + order[:rnd % 3]:
                    fresh_dir(outs[k])
                    if rnd == 0:
                        rss[k] = run_peak(cmds[k], os.path.join(base, "rss"))
                    else:
                        times[k].append(run_timed(cmds[k]))
                if rnd == 0:
                    bad = same_files([outs[k] for k in order], p.points)
                    if bad:
                        sys.exit("MISMATCH: " + bad)
            for k in order:
                shutil.rmtree(outs[k], ignore_errors=True)
            if p.main:
                profile = syscall_profile(tool, product, outs["tool"], p.points)
            if a.runs:
                for k in order:
                    print("  %-5s %s" % (k, " ".join("%.3f" % t for t in times[k])))
            med = {k: statistics.median(times[k]) for k in order}
            data, stream = dataset_bytes(product)
            rows.append(dict(p=p, med=med, rss=rss, data=data, stream=stream))
            os.unlink(product)
            os.unlink(tar)
    finally:
        if not a.keep:
            shutil.rmtree(base, ignore_errors=True)

    print()
    print("All three left identical files for every product.")
    print()
    print("| product | images MB | tool s | tool us/image | tar s | h5py s | tool/tar "
          "| tool/h5py | tool peak MiB | datasets + 24 MiB | tar peak MiB | h5py peak MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        m, s, p = r["med"], r["rss"], r["p"]
        print("| %s | %.0f | %.3f | %.1f | %.3f | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f |"
              % (p.name, r["stream"] / 1e6, m["tool"], m["tool"] / p.points * 1e6, m["tar"],
                 m["h5py"], m["tool"] / m["tar"], m["tool"] / m["h5py"], s["tool"] / MIB,
                 (r["data"] + RSS_SLACK) / MIB, s["tar"] / MIB, s["h5py"] / MIB))
    print()
    if profile:
        print("System calls of the tool on the 20k product: " + profile)
    main_row = next((r for r in rows if r["p"].main), None)
    if main_row:
        m, s = main_row["med"], main_row["rss"]["tool"]
        checks = [
            ("wall time <= 1.0x tar", m["tool"] <= m["tar"]),
            ("wall time <= 0.35x h5py", m["tool"] <= 0.35 * m["h5py"]),
            ("peak memory <= datasets + 24 MiB", s <= main_row["data"] + RSS_SLACK),
        ]
        print("Targets on the 20k x 16 KiB product: " + "; ".join(
            "%s: %s" % (what, "met" if ok else "NOT met") for what, ok in checks))


if __name__ == "__main__":
    main()
