#!/usr/bin/env python3
"""Counts the instructions each engine workload runs, scaled down, under callgrind, minus those
of an empty script (start-up). Unlike wall-clock times these counts are the same from run to
run on a loaded machine, so a change to the interpreter can be judged by a few percent. With
two binaries the second column is compared with the first. Nothing here is asserted.

usage: bench/engine/instructions.py BINARY [BINARY2] [--only name,name]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))

# workload: [(text in the full-size source, its scaled-down replacement)]
SCALE = {
    "fib": [("fib(25)", "fib(18)")],
    "loop": [("i < 600000", "i < 30000")],
    "closures": [("i < 20000", "i < 2000"), ("i < 100000", "i < 10000")],
    "objects": [("i < 60000", "i < 6000")],
    "calls_objects": [("i < 60000", "i < 6000")],
    "trees": [("make(12)", "make(9)")],
    "nbody": [("k < 4000", "k < 400")],
    "strings": [("round < 200", "round < 20")],
    "arrays": [("round < 40", "round < 4")],
    "methods": [("i < 60000", "i < 6000")],
    "this_updates": [("i < 60000", "i < 6000")],
}


def count(binary, script):
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", binary, script],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    m = re.search(r"Collected : (\d+)", p.stdout.decode("utf-8", "replace"))
    if not m:
        sys.exit("no instruction count for %s under %s" % (script, binary))
    return int(m.group(1))


def main():
    args = sys.argv[1:]
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    if not args or len(args) > 2 or not shutil.which("valgrind"):
        sys.exit(__doc__.strip())
    binaries = [os.path.abspath(b) for b in args]
    names = [n for n in SCALE if only is None or n in only]
    with tempfile.TemporaryDirectory() as tmp:
        scripts = {}
        empty = os.path.join(tmp, "empty.zjs")
        with open(empty, "w") as f:
            f.write('console.log("R")\n')
        for n in names:
            with open(os.path.join(HERE, n + ".js")) as f:
                text = f.read()
            for old, new in SCALE[n]:
                if old not in text:
                    sys.exit("%s.js no longer holds %r: update SCALE" % (n, old))
                text = text.replace(old, new)
            scripts[n] = os.path.join(tmp, n + ".zjs")
            with open(scripts[n], "w") as f:
                f.write(text)
        jobs = [(b, s) for b in binaries for s in [empty] + [scripts[n] for n in names]]
        with ThreadPoolExecutor(max_workers=4) as pool:
            counts = dict(zip(jobs, pool.map(lambda j: count(*j), jobs)))
    base = {b: counts[(b, empty)] for b in binaries}
    head = "%-14s" % "workload" + "".join("%16s" % ("binary %d" % (k + 1)) for k in range(len(binaries)))
    print(head + ("%10s" % "change" if len(binaries) == 2 else ""))
    for n in names:
        row = [counts[(b, scripts[n])] - base[b] for b in binaries]
        line = "%-14s" % n + "".join("%16d" % r for r in row)
        if len(row) == 2:
            line += "%+9.1f%%" % ((row[1] - row[0]) * 100.0 / row[0])
        print(line)
    print("%-14s" % "(start-up)" + "".join("%16d" % base[b] for b in binaries))


if __name__ == "__main__":
    main()
