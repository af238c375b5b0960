#!/usr/bin/env python3
"""Start-up of `zarn hello.zjs` for one binary or two compared: shared libraries loaded,
instructions (callgrind, the same from run to run), task-clock and wall milliseconds (perf
stat, the binaries alternated round by round so machine load hits both alike; medians of the
rounds) and maximum resident size (medians). Nothing here is asserted.

usage: bench/startup.py BINARY [BINARY2] [--rounds N] [--script FILE]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile


def libraries(binary, script):
    # The objects the loader maps, as it lists them (the vDSO left out).
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    p = subprocess.run([binary, script], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = [l for l in p.stdout.decode().splitlines() if l.strip() and "vdso" not in l]
    return len(lines)


def instructions(binary, script):
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", binary, script],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    m = re.search(r"Collected : (\d+)", p.stdout.decode("utf-8", "replace"))
    return int(m.group(1)) if m else None


def perf_round(binary, script, runs):
    # (task-clock ms, elapsed ms), each the mean of `runs` runs.
    p = subprocess.run(["perf", "stat", "-e", "task-clock", "-r", str(runs), binary, script],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = p.stderr.decode()
    task = re.search(r"([\d.,]+) msec task-clock", text)
    wall = re.search(r"([\d.,]+) \+- [\d.,]+ seconds time elapsed", text)
    return float(task.group(1).replace(",", "")), float(wall.group(1).replace(",", "")) * 1000


def resident(binary, script):
    p = subprocess.run(["/usr/bin/time", "-f", "%M", binary, script], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return int(p.stderr.decode().strip().splitlines()[-1])


def main():
    args = sys.argv[1:]
    rounds = 8
    script = None
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    if "--script" in args:
        i = args.index("--script")
        script = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if not args or len(args) > 2 or not shutil.which("perf"):
        sys.exit(__doc__.strip())
    binaries = [os.path.abspath(b) for b in args]
    with tempfile.TemporaryDirectory() as tmp:
        if script is None:
            script = os.path.join(tmp, "hello.zjs")
            with open(script, "w") as f:
                f.write('console.log("hello from zarn")\n')
        os.chdir(tmp)
        for b in binaries:  # warm the page cache and the compile cache
            for _ in range(3):
                subprocess.run([b, script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        task = {b: [] for b in binaries}
        wall = {b: [] for b in binaries}
        rss = {b: [] for b in binaries}
        for _ in range(rounds):
            for b in binaries:
                t, w = perf_round(b, script, 5)
                task[b].append(t)
                wall[b].append(w)
                rss[b].append(resident(b, script))
        rows = [("shared libraries", lambda b: str(libraries(b, script))),
                ("instructions (M)", lambda b: "%.2f" % (instructions(b, script) / 1e6)
                 if shutil.which("valgrind") else "-"),
                ("task-clock (ms)", lambda b: "%.2f" % statistics.median(task[b])),
                ("wall (ms)", lambda b: "%.2f" % statistics.median(wall[b])),
                ("max resident (MB)", lambda b: "%.1f" % (statistics.median(rss[b]) / 1024))]
        print("%-20s" % "" + "".join("%14s" % ("binary %d" % (i + 1)) for i in range(len(binaries))))
        for name, fn in rows:
            print("%-20s" % name + "".join("%14s" % fn(b) for b in binaries))


if __name__ == "__main__":
    main()
