"""Time fts_cam_dump against tar and an h5py script on synthetic products.

    bench.py TOOL [--reps N] [--quick] [--only TEXT] [--runs] [--workdir DIR]
                  [--diskdir DIR] [--no-disk] [--large] [--archive] [--keep]

Run through bench/run.sh, which installs what is missing and builds TOOL.
Every product is extracted in tmpfs (a fresh work folder made inside
--workdir, default /dev/shm) and on a disk file system (a fresh work folder
inside --diskdir, default /var/tmp, which must not be tmpfs); both are
removed at the end.  For each product, the
three ways to extract its images run in turn, round after round, each into
a fresh empty folder on the same file system as the product:

  tool  fts_cam_dump PRODUCT OUT (standard output to /dev/null)
  tar   tar -xf IMAGES.tar -C OUT, a plain tar of exactly the same files:
        what creating those files costs on this machine
  h5py  bench/h5py_dump.py PRODUCT OUT, what users write today

On disk, dirty pages are written back (sync) before every run, so that no
run pays for the one before.  The first round is a warm-up that is not
timed: it measures peak memory (maximum resident set, from /usr/bin/time),
and after it the three folders must hold the same files, byte for byte.  The
table gives the median wall time of the timed rounds, the ratios to tar and
h5py, and the peak memory beside the tool's allowance.

Archive rows (all of them with --archive, after the others unless --only is
given): archives of 1000 x 10, 200 x 50 and 50 x 200 images of about 16 KB in
tmpfs, extracted by fts_cam_dump_all -j 2 (beside TOOL), by the h5py pool
script (bench/h5py_pool.py, multiprocessing.Pool(2)) and by the xargs
recipe of a shell, basename and mkdir per product (xargs -P 2), alternating;
the first round checks that all three leave the same images.  Then the fixed
cost per product (CPU of the command and its workers on 1000 products without
points, per product) and the parent's peak memory with a list of 100,000
products.

--large instead extracts two products whose images add up to more than
2 GiB (one stored contiguously, one deflated in chunks of 1 MiB), with the
tool and tar only, once each, checks that they leave the same files, and
gives the tool's peak memory beside its allowance.
"""

import argparse
import glob
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import h5py

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
# Peak memory allowed to the tool beyond the three small datasets, whatever
# the stream's size: for an image stream stored contiguously, which it
# copies straight from the product, 32 MiB; for a compressed one, read a
# window of whole chunks at a time, 32 MiB and four chunks and the largest
# image.
RSS_SLACK = 32 * MIB
RSS_CHUNKS = 4
# Targets: wall time against tar and h5py, for uncompressed products and for
# compressed ones.
TARGET_TAR = 0.8
TARGET_H5PY = 0.3
TARGET_TAR_COMPRESSED = 1.0
TARGET_H5PY_COMPRESSED = 0.4
# Targets of single products against tar, row by row, where the images are
# written by one thread per CPU the tool may use, on two CPUs (taskset -c
# 0,1 bench/run.sh on a larger machine): product, file system, ratio.
TARGETS_ROWS = (
    ("20k x 16 KiB", "tmpfs", 0.55),
    ("20k x 16 KiB", "disk", 0.65),
    ("100k x 16 KiB", "tmpfs", 0.55),
    ("20k x 4 KiB", "tmpfs", 0.65),
    ("20k x 16 KiB deflate", "tmpfs", 0.75),
    ("20k x 16 KiB deflate", "disk", 0.75),
    ("20k x 16 KiB szip", "tmpfs", 0.75),
    ("20k x 16 KiB szip", "disk", 0.75),
)
PATHS = ("/exposureAttribute/numPoints", "/CAM/data_CAM", "/CAM/fileSize_CAM", "/CAM/time_CAM")


class Product:
    def __init__(self, name, points, image, compress="none", main=False, chunk=1 << 20):
        self.name, self.points, self.image = name, points, image
        self.compress, self.main, self.chunk = compress, main, chunk


def products(quick, large):
    if large:
        return [
            Product("40k x 64 KiB", 40000, 65536),
            Product("40k x 64 KiB deflate", 40000, 65536, "deflate"),
        ]
    rows = [
        Product("20k x 16 KiB", 20000, 16384, main=True),
        Product("1k x 16 KiB", 1000, 16384),
        Product("100k x 16 KiB", 100000, 16384),
        Product("20k x 4 KiB", 20000, 4096),
        Product("20k x 64 KiB", 20000, 65536),
        Product("20k x 16 KiB deflate", 20000, 16384, "deflate"),
        Product("20k x 16 KiB szip", 20000, 16384, "szip"),
        Product("20k x 16 KiB deflate, h5py's chunks", 20000, 16384, "deflate", chunk=0),
        Product("20k x 16 KiB deflate, 4 KiB chunks", 20000, 16384, "deflate", chunk=4096),
    ]
    if quick:
        rows = [p for p in rows if p.points <= 20000 and p.image <= 16384 and p.chunk != 4096]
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
    """Bytes of each of the product's four datasets, by path; and under
    "chunk" the bytes of one chunk of the image stream (0 if not chunked),
    under "largest" the largest image."""
    with h5py.File(path, "r") as f:
        sizes = {p: f[p].size * f[p].dtype.itemsize for p in PATHS}
        stream = f["/CAM/data_CAM"]
        sizes["chunk"] = stream.chunks[0] * stream.dtype.itemsize if stream.chunks else 0
        sizes["largest"] = int(f["/CAM/fileSize_CAM"][()].max())
    return sizes


def allowance(p, sizes):
    """Peak memory the tool may use on product `p` with datasets of `sizes`."""
    small = sum(sizes[k] for k in PATHS if k != "/CAM/data_CAM")
    if p.compress == "none":
        return small + RSS_SLACK
    return small + RSS_SLACK + RSS_CHUNKS * sizes["chunk"] + sizes["largest"]


def fs_type(path):
    return subprocess.run(["df", "--output=fstype", path], check=True, capture_output=True,
                          text=True).stdout.split()[-1]


def syscall_profile(tool, product, out, points):
    """System calls of one tool run, from strace: per image, and for the product."""
    if shutil.which("strace") is None:
        return "strace not found"
    log = out + ".strace"
    fresh_dir(out)
    with open(os.devnull, "wb") as null:
        # One log per thread (-ff): the writers' calls are not cut in two.
        subprocess.run(["strace", "-ff", "-o", log, tool, product, out], stdout=null, check=True)
    counts = {}
    preads = []
    total = 0
    for part in sorted(glob.glob(log + ".*")):
        img_fds = set()
        with open(part) as f:
            lines = f.readlines()
        os.unlink(part)
        for line in lines:
            total += 1
            # An image file: by its path, or by its name in the output
            # directory open beside it (the writers ahead of the dump).
            m = re.match(r'openat\((AT_FDCWD|\d+), "([^"]*)", [^)]*\) = (\d+)', line)
            if m and (m.group(2).startswith(out + "/") or
                      (m.group(1) != "AT_FDCWD" and "/" not in m.group(2) and
                       m.group(2).endswith(".jpg"))):
                counts["openat"] = counts.get("openat", 0) + 1
                img_fds.add(m.group(3))
                continue
            m = re.match(r"(\w+)\((\d+)[,)]", line)
            if m and m.group(2) in img_fds:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
                continue
            m = re.match(r"(copy_file_range|sendfile)\(\d+, [^,]*, (\d+),", line)
            if m and m.group(2) in img_fds:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
                continue
            m = re.match(r"pread64\(\d+, .*, (\d+), \d+\) = (-?\d+)", line)
            if m:
                preads.append(int(m.group(1)))
    shutil.rmtree(out, ignore_errors=True)
    per_image = ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items()))
    return ("%d images: %s on image files; product read in %d pread64 calls, the largest "
            "%d bytes; %d system calls in all" % (points, per_image, len(preads),
                                                  max(preads or [0]), total))


def measure(p, tool, py, product, tar, base, reps, disk, show_runs):
    """Alternating rounds of the three ways on one product; the medians, peak
    memory, and the tool's system calls for the main product."""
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
            if disk:
                os.sync()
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
    if show_runs:
        for k in order:
            print("  %-5s %s" % (k, " ".join("%.3f" % t for t in times[k])))
    profile = None
    if p.main:
        profile = syscall_profile(tool, product, outs["tool"], p.points)
    return {k: statistics.median(times[k]) for k in order}, rss, profile


def run_large(tool, base):
    """Products whose images add up to more than 2 GiB: tool and tar, once."""
    py = "/usr/bin/python3"
    for p in products(False, True):
        tag = "%d_%d_%s" % (p.points, p.image, p.compress)
        product = os.path.join(base, "VORNEDFTS_%s.h5" % tag)
        tar = os.path.join(base, "images_%s.tar" % tag)
        subprocess.run([py, os.path.join(HERE, "make_product.py"), product, tar,
                        str(p.points), str(p.image), "--compress", p.compress,
                        "--chunk", str(p.chunk)], check=True)
        sizes = dataset_bytes(product)
        stream = sizes["/CAM/data_CAM"]
        outs = {k: os.path.join(base, "out_" + k) for k in ("tool", "tar")}
        for k in outs:
            fresh_dir(outs[k])
        t0 = time.perf_counter()
        rss = run_peak([tool, product, outs["tool"]], os.path.join(base, "rss"))
        tool_wall = time.perf_counter() - t0
        wall = run_timed(["tar", "-xf", tar, "-C", outs["tar"]])
        bad = same_files([outs["tool"], outs["tar"]], p.points)
        limit = allowance(p, sizes)
        print("%-22s images %.2f GiB (%s 2 GiB): tool %.1f s, peak %.1f MiB (allowance %.1f "
              "MiB: %s); tar %.1f s; %s" % (
                  p.name, stream / (1 << 30), "past" if stream > (1 << 31) else "NOT past",
                  tool_wall, rss / MIB, limit / MIB, "met" if rss <= limit else "NOT met", wall,
                  "MISMATCH: " + bad if bad else "identical files"), flush=True)
        for k in outs:
            shutil.rmtree(outs[k], ignore_errors=True)
        os.unlink(product)
        os.unlink(tar)
        if bad:
            sys.exit(1)


# The xargs recipe for an archive (doc/archives.md), scripted around
# fts_cam_dump: a shell, basename and mkdir per product, two at a time.
RECIPE = """find "$1" -name '*VORNEDFTS*.h5' -print0 |
  xargs -0 -n 1 -P 2 sh -c '
    out="$0/$(basename "$1" .h5)"
    mkdir -p "$out"
    "$FTS_CAM_DUMP" "$1" "$out" >"$out.log" 2>&1
    echo "$? $1"
  ' "$2" | sort -k 2 >"$2/status.txt"
"""
# Archive targets: wall against the h5py pool script and the recipe, the
# fixed CPU cost per product, and the parent's memory for 100,000 products.
TARGET_POOL = 0.7
TARGET_RECIPE = 0.3
TARGET_FIXED_MS = 0.5
TARGET_PARENT_MIB = 16


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def same_trees(dirs, products, points):
    """Each folder holds one output folder per product, with the same images."""
    for d in dirs:
        got = sorted(n for n in os.listdir(d) if os.path.isdir(os.path.join(d, n))
                     and not n.startswith("."))
        if len(got) != products:
            return "%s holds %d product folders for %d products" % (d, len(got), products)
    for name in sorted(os.listdir(dirs[0])):
        sub = [os.path.join(d, name) for d in dirs]
        if name.startswith(".") or not os.path.isdir(sub[0]):
            continue
        bad = same_files(sub, points)
        if bad:
            return bad
    return None


def run_archives(tool_all, tool, base, reps, show_runs):
    """Archive rows: fts_cam_dump_all -j 2, the h5py pool script and the
    xargs recipe, alternating; then the fixed cost per product and the
    parent's memory for a list of 100,000 products."""
    py = "/usr/bin/python3"
    rows = []
    for products, points in ((1000, 10), (200, 50), (50, 200)):
        folder = os.path.join(base, "archive_%d_%d" % (products, points))
        subprocess.run([py, os.path.join(HERE, "make_archive.py"), folder, str(products),
                        str(points), "16384"], check=True)
        outs = {k: os.path.join(base, "out_" + k) for k in ("tool", "pool", "recipe")}
        cmds = {
            "tool": [tool_all, "-j", "2", outs["tool"], folder],
            "pool": [py, os.path.join(HERE, "h5py_pool.py"), outs["pool"], folder],
            "recipe": ["sh", "-c", RECIPE, "sh", folder, outs["recipe"]],
        }
        order = ["tool", "pool", "recipe"]
        times = {k: [] for k in order}
        for rnd in range(reps + 1):
            for k in order[rnd % 3:] + order[:rnd % 3]:
                fresh_dir(outs[k])
                with open(os.devnull, "wb") as null:
                    t0 = time.perf_counter()
                    proc = subprocess.run(cmds[k], stdout=null, stderr=null,
                                          env=dict(os.environ, FTS_CAM_DUMP=tool))
                    wall = time.perf_counter() - t0
                if proc.returncode != 0:
                    sys.exit("FAILED (%d): %s" % (proc.returncode, " ".join(cmds[k])))
                if rnd > 0:
                    times[k].append(wall)
            if rnd == 0:
                bad = same_trees([outs[k] for k in order], products, points)
                if bad:
                    sys.exit("MISMATCH: " + bad)
        for k in order:
            shutil.rmtree(outs[k], ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
        if show_runs:
            for k in order:
                print("  %-6s %s" % (k, " ".join("%.3f" % t for t in times[k])))
        med = {k: statistics.median(times[k]) for k in order}
        rows.append(("%d x %d" % (products, points), med))
        print("archive %d x %d done" % (products, points), flush=True)

    # Fixed cost: CPU per product of an archive of products without points.
    folder = os.path.join(base, "archive_empty")
    subprocess.run([py, os.path.join(HERE, "make_archive.py"), folder, "1000", "0", "0"],
                   check=True)
    fixed = []
    for _ in range(max(reps, 3)):
        out = os.path.join(base, "out_empty")
        fresh_dir(out)
        before = children_cpu()
        subprocess.run([tool_all, "-j", "2", out, folder], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        fixed.append((children_cpu() - before) / 1000 * 1000)
        shutil.rmtree(out, ignore_errors=True)

    # The parent's memory with 100,000 products listed (hard links to one
    # product without points): its peak once the list is made, sorted and
    # checked, sampled until its first products have run; then stopped.
    links = os.path.join(base, "links")
    os.mkdir(links)
    first = os.path.join(folder, sorted(os.listdir(folder))[0])
    listing = os.path.join(base, "list")
    with open(listing, "w") as f:
        for i in range(100000):
            path = os.path.join(links, "FTS_L1B_VORNEDFTS_%06d.h5" % i)
            os.link(first, path)
            f.write(path + "\n")
    out = os.path.join(base, "out_links")
    proc = subprocess.Popen([tool_all, "-j", "2", "--from", listing, out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    started = None
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as st:
                for line in st:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            break
        if started is None and os.path.isdir(os.path.join(out, ".fts_cam_dump_all", "work")) \
                and os.listdir(os.path.join(out, ".fts_cam_dump_all", "work")):
            started = time.perf_counter()
        if started is not None and time.perf_counter() - started > 1.0:
            proc.send_signal(signal.SIGINT)
            proc.wait()
            break
        time.sleep(0.01)
    shutil.rmtree(links, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)

    print()
    print("| archive (16 KB images) | fts_cam_dump_all -j 2 s | h5py pool (2) s | xargs recipe "
          "(-P 2) s | tool / pool | tool / recipe |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, m in rows:
        print("| %s | %.3f | %.3f | %.3f | %.2f | %.2f |" % (
            name, m["tool"], m["pool"], m["recipe"], m["tool"] / m["pool"],
            m["tool"] / m["recipe"]))
    print()
    fixed_ms = statistics.median(fixed)
    worst_pool = max(rows, key=lambda r: r[1]["tool"] / r[1]["pool"])
    worst_recipe = max(rows, key=lambda r: r[1]["tool"] / r[1]["recipe"])
    checks = [
        ("wall <= %.1fx the h5py pool script" % TARGET_POOL,
         worst_pool[1]["tool"] <= TARGET_POOL * worst_pool[1]["pool"],
         "worst %.2f, %s" % (worst_pool[1]["tool"] / worst_pool[1]["pool"], worst_pool[0])),
        ("wall <= %.1fx the xargs recipe" % TARGET_RECIPE,
         worst_recipe[1]["tool"] <= TARGET_RECIPE * worst_recipe[1]["recipe"],
         "worst %.2f, %s" % (worst_recipe[1]["tool"] / worst_recipe[1]["recipe"],
                             worst_recipe[0])),
        ("fixed cost <= %.1f ms CPU per product" % TARGET_FIXED_MS, fixed_ms <= TARGET_FIXED_MS,
         "%.2f ms (runs: %s)" % (fixed_ms, " ".join("%.2f" % x for x in fixed))),
        ("parent peak memory <= %d MiB for 100,000 products" % TARGET_PARENT_MIB,
         0 < peak <= TARGET_PARENT_MIB * MIB, "%.1f MiB" % (peak / MIB)),
    ]
    print("Archive targets: " + "; ".join(
        "%s: %s (%s)" % (what, "met" if ok else "NOT met", how) for what, ok, how in checks))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--archive", action="store_true",
                    help="only the archive rows (fts_cam_dump_all against the h5py pool script "
                         "and the xargs recipe)")
    ap.add_argument("--reps", type=int, default=None,
                    help="timed rounds per product (default 5 for the 20k product, 3 for the others)")
    ap.add_argument("--quick", action="store_true",
                    help="one timed round, products of at most 20k x 16 KiB")
    ap.add_argument("--workdir", default="/dev/shm",
                    help="tmpfs folder in which the work folder is made (default /dev/shm)")
    ap.add_argument("--diskdir", default="/var/tmp",
                    help="folder on a disk file system for the disk rows (default /var/tmp)")
    ap.add_argument("--no-disk", action="store_true", help="leave out the disk rows")
    ap.add_argument("--large", action="store_true",
                    help="only check products whose images add up to more than 2 GiB")
    ap.add_argument("--keep", action="store_true", help="leave the work folders in place")
    ap.add_argument("--only", default=None,
                    help="run only the products whose name contains this text, e.g. '20k x 16 KiB'")
    ap.add_argument("--runs", action="store_true", help="print every timed run")
    a = ap.parse_args()

    tool = os.path.abspath(a.tool)
    tool_all = os.path.join(os.path.dirname(tool), "fts_cam_dump_all")
    base = tempfile.mkdtemp(prefix="fts_bench.", dir=a.workdir)
    disk_base = None
    if a.archive:
        try:
            run_archives(tool_all, tool, base, a.reps if a.reps is not None else
                         (1 if a.quick else 3), a.runs)
        finally:
            if not a.keep:
                shutil.rmtree(base, ignore_errors=True)
        return
    if not a.no_disk and not a.large:
        if fs_type(a.diskdir) == "tmpfs":
            sys.exit("--diskdir %s is tmpfs; give a folder on a disk file system" % a.diskdir)
        disk_base = tempfile.mkdtemp(prefix="fts_bench.", dir=a.diskdir)
        print("disk rows in %s (%s)" % (disk_base, fs_type(disk_base)))
    py = "/usr/bin/python3"
    rows = []
    profile = None
    try:
        if a.large:
            run_large(tool, base)
            return
        for p in products(a.quick, False):
            if a.only is not None and a.only not in p.name:
                continue
            reps = a.reps if a.reps is not None else (1 if a.quick else (5 if p.main else 3))
            tag = "%d_%d_%s_%d" % (p.points, p.image, p.compress, p.chunk)
            product = os.path.join(base, "VORNEDFTS_%s.h5" % tag)
            tar = os.path.join(base, "images_%s.tar" % tag)
            t0 = time.perf_counter()
            subprocess.run([py, os.path.join(HERE, "make_product.py"), product, tar,
                            str(p.points), str(p.image), "--compress", p.compress,
                            "--chunk", str(p.chunk)], check=True)
            print("%-22s made in %.1f s; %d timed rounds" % (p.name, time.perf_counter() - t0,
                                                              reps), flush=True)
            sizes = dataset_bytes(product)
            places = [("tmpfs", base, product, tar)]
            if disk_base is not None:
                places.append(("disk", disk_base, os.path.join(disk_base, os.path.basename(product)),
                               os.path.join(disk_base, os.path.basename(tar))))
                shutil.copyfile(product, places[1][2])
                shutil.copyfile(tar, places[1][3])
            for fs, where, prod, archive in places:
                med, rss, prof = measure(p, tool, py, prod, archive, where, reps, fs == "disk",
                                         a.runs)
                if prof and fs == "tmpfs":
                    profile = prof
                rows.append(dict(p=p, fs=fs, med=med, rss=rss, sizes=sizes))
                if fs == "disk":
                    os.unlink(prod)
                    os.unlink(archive)
            os.unlink(product)
            os.unlink(tar)
    finally:
        if not a.keep:
            shutil.rmtree(base, ignore_errors=True)
            if disk_base is not None:
                shutil.rmtree(disk_base, ignore_errors=True)

    print()
    print("All three left identical files for every product.")
    print()
    print("| product | fs | images MB | tool s | tool us/image | tar s | h5py s | tool/tar "
          "| tool/h5py | tool peak MiB | allowance MiB | tar peak MiB | h5py peak MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        m, s, p = r["med"], r["rss"], r["p"]
        print("| %s | %s | %.0f | %.3f | %.1f | %.3f | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f "
              "| %.1f |" % (p.name, r["fs"], r["sizes"]["/CAM/data_CAM"] / 1e6, m["tool"],
                            m["tool"] / p.points * 1e6, m["tar"], m["h5py"], m["tool"] / m["tar"],
                            m["tool"] / m["h5py"], s["tool"] / MIB,
                            allowance(p, r["sizes"]) / MIB, s["tar"] / MIB, s["h5py"] / MIB))
    print()
    if profile:
        print("System calls of the tool on the 20k product: " + profile)
    for label, group, tar_t, h5py_t in (
            ("uncompressed products", [r for r in rows if r["p"].compress == "none"],
             TARGET_TAR, TARGET_H5PY),
            ("compressed products", [r for r in rows if r["p"].compress != "none"],
             TARGET_TAR_COMPRESSED, TARGET_H5PY_COMPRESSED)):
        if not group:
            continue
        worst_tar = max(group, key=lambda r: r["med"]["tool"] / r["med"]["tar"])
        worst_h5py = max(group, key=lambda r: r["med"]["tool"] / r["med"]["h5py"])
        worst_rss = max(group, key=lambda r: r["rss"]["tool"] - allowance(r["p"], r["sizes"]))
        checks = [
            ("wall <= %.1fx tar" % tar_t,
             worst_tar["med"]["tool"] <= tar_t * worst_tar["med"]["tar"],
             "worst %.2f, %s on %s" % (worst_tar["med"]["tool"] / worst_tar["med"]["tar"],
                                        worst_tar["p"].name, worst_tar["fs"])),
            ("wall <= %.1fx h5py" % h5py_t,
             worst_h5py["med"]["tool"] <= h5py_t * worst_h5py["med"]["h5py"],
             "worst %.2f, %s on %s" % (worst_h5py["med"]["tool"] / worst_h5py["med"]["h5py"],
                                        worst_h5py["p"].name, worst_h5py["fs"])),
            ("peak memory <= the allowance",
             worst_rss["rss"]["tool"] <= allowance(worst_rss["p"], worst_rss["sizes"]),
             "closest %.1f of %.1f MiB, %s on %s" % (
                 worst_rss["rss"]["tool"] / MIB,
                 allowance(worst_rss["p"], worst_rss["sizes"]) / MIB, worst_rss["p"].name,
                 worst_rss["fs"])),
        ]
        print("Targets for %s, every size, tmpfs and disk: " % label + "; ".join(
            "%s: %s (%s)" % (what, "met" if ok else "NOT met", how) for what, ok, how in checks))
    checks = []
    for name, fs, ratio in TARGETS_ROWS:
        for r in rows:
            if r["p"].name == name and r["fs"] == fs:
                got = r["med"]["tool"] / r["med"]["tar"]
                checks.append("%s on %s <= %.2fx tar: %s (%.2f)" % (
                    name, fs, ratio, "met" if got <= ratio else "NOT met", got))
    if checks:
        print("Targets by row, on %d CPUs the tool may use: " % len(os.sched_getaffinity(0)) +
              "; ".join(checks))
    if not a.only:
        base = tempfile.mkdtemp(prefix="fts_bench.", dir=a.workdir)
        try:
            run_archives(tool_all, tool, base, 1 if a.quick else (a.reps or 3), a.runs)
        finally:
            if not a.keep:
                shutil.rmtree(base, ignore_errors=True)
    if a.quick:
        print("(--quick: one round each; a check that everything works, not a measurement.)")


if __name__ == "__main__":
    main()
