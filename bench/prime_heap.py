"""What priming the worker's heap gains: the tool against a build without it.

    prime_heap.py TOOL TOOL_UNPRIMED [--rounds N]

Run through `bench/run.sh --prime-heap`, which builds both.  On a product
with no points and on one of 1,000 images of 16 KiB (in tmpfs), the two
binaries run in turn, round after round, each into a fresh folder; the
table gives per binary the median wall time, CPU time (user and system,
the worker included) and minor page faults (the worker included).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(tool, product, out):
    """One run, standard output to /dev/null: (wall s, CPU s, minor faults)."""
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.execv(tool, [tool, product, out])
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        sys.exit("FAILED (%d): %s %s" % (status, tool, product))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_minflt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("unprimed")
    ap.add_argument("--rounds", type=int, default=100)
    a = ap.parse_args()
    tools = {"primed": os.path.abspath(a.tool), "unprimed": os.path.abspath(a.unprimed)}
    base = tempfile.mkdtemp(prefix="fts_prime.", dir="/dev/shm")
    try:
        print("| product | build | wall ms | CPU ms | minor faults |")
        print("|---|---|---:|---:|---:|")
        for name, points in (("no points", 0), ("1k x 16 KiB", 1000)):
            product = os.path.join(base, "VORNEDFTS_%d.h5" % points)
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_product.py"), product,
                            os.path.join(base, "images.tar"), str(points), "16384"], check=True)
            rounds = a.rounds if points == 0 else max(a.rounds // 10, 5)
            got = {k: [] for k in tools}
            for r in range(rounds):
                for k in (list(tools) if r % 2 == 0 else list(tools)[::-1]):
                    got[k].append(run(tools[k], product, os.path.join(base, "out")))
            for k in tools:
                wall, cpu, faults = zip(*got[k])
                print("| %s | %s | %.2f | %.2f | %d |" % (
                    name, k, statistics.median(wall) * 1e3, statistics.median(cpu) * 1e3,
                    statistics.median(faults)))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
