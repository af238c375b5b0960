#!/usr/bin/env python3
"""Runs the engine workloads under zarn and node --jitless, interleaved round by round, and
prints medians of the in-script times (the "T <ms>" line each workload prints) with their
ratios, then the scaling, thread, memory and compile figures. Nothing here is asserted.

usage: bench/engine/run.py [zarn-binary] [--rounds N] [--only name,name]
"""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOADS = ["fib", "loop", "closures", "objects", "calls_objects", "arrays", "strings", "json",
             "trees", "nbody"]


def run(cmd):
    """Runs cmd; returns (stdout text, max resident KB, wall ms)."""
    # The peak comes from /usr/bin/time, not from wait4: a child of this process starts as a
    # copy of it, and Linux keeps that copy's peak in the child's, so every program would show at
    # least this script's own size.
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wall = (time.monotonic() - start) * 1000
        out = p.stdout.decode("utf-8", "replace")
        kb = int(peak.read().split()[-1])
    return out, kb, wall


def parse(out):
    t = re.search(r"\bT (\d+)", out)
    r = re.search(r"\bR ([^'\x1b\n]*)", out)
    return (int(t.group(1)) if t else None), (r.group(1).strip() if r else None)


def materialize(tmp, name, text, n=None):
    if n is not None:
        text = text.replace("__N__", str(n))
    zp = os.path.join(tmp, name + ".zjs")
    jp = os.path.join(tmp, name + ".js")
    for p in (zp, jp):
        with open(p, "w") as f:
            f.write(text)
    return zp, jp


def generated(kind, n):
    """Sources too big to write by hand: n top-level declarations, or reads of n names."""
    lines = ["const t0 = new Date().getTime()"]
    if kind == "decls":
        lines += ["let v%d = %d" % (i, i) for i in range(n)]
        lines += ["const ms = new Date().getTime() - t0", 'console.log("R " + v%d)' % (n - 1)]
    else:
        lines = ["let v%d = %d" % (i, i) for i in range(n)] + lines + ["let s = 0"]
        lines += ["s = s + v%d" % i for i in range(n)]
        lines += ["const ms = new Date().getTime() - t0", 'console.log("R " + s)']
    lines.append('console.log("T " + ms)')
    return "\n".join(lines) + "\n"


def median_pair(zarn, zp, jp, rounds, node=True):
    zs, ns, note = [], [], ""
    for _ in range(rounds):
        zo, _, _ = run([zarn, zp])
        zt, zr = parse(zo)
        if zt is None:
            return None, None, "zarn failed: " + zo.strip()[-200:]
        zs.append(zt)
        if node:
            no, _, _ = run(["node", "--jitless", jp])
            nt, nr = parse(no)
            if nt is None:
                return None, None, "node failed: " + no.strip()[-200:]
            ns.append(nt)
            if zr != nr:
                note = "results differ: %s / %s" % (zr, nr)
    return statistics.median(zs), (statistics.median(ns) if ns else None), note


def main():
    args = sys.argv[1:]
    rounds, only = 5, None
    zarn = os.path.join(HERE, "..", "..", "build", "zarn")
    while args:
        a = args.pop(0)
        if a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--only":
            only = set(args.pop(0).split(","))
        else:
            zarn = a
    zarn = os.path.abspath(zarn)
    print("load:", os.getloadavg(), " rounds:", rounds)
    tmp = tempfile.mkdtemp(prefix="zarn-bench-")
    ratios = []
    print("\n%-14s %9s %9s %7s  %s" % ("workload", "zarn ms", "node-jl", "ratio", ""))
    for name in WORKLOADS:
        if only and name not in only:
            continue
        with open(os.path.join(HERE, name + ".js")) as f:
            zp, jp = materialize(tmp, name, f.read())
        z, n, note = median_pair(zarn, zp, jp, rounds)
        if z is None:
            print("%-14s %s" % (name, note))
            continue
        ratio = z / max(n, 1)
        ratios.append(max(ratio, 1e-3))
        print("%-14s %9.0f %9.0f %7.2f  %s" % (name, z, n, ratio, note))
    if ratios:
        geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print("%-14s %9s %9s %7.2f" % ("geomean", "", "", geo))

    if not only or "scaling" in only:
        print("\n%-14s %8s %9s %9s %7s" % ("scaling", "n", "zarn ms", "node-jl", "ratio"))
        cases = [("many_keys", [10000, 40000, 100000]), ("json_keys", [10000, 32000, 100000]),
                 ("decls", [10000, 40000, 100000]), ("globals", [10000, 20000, 100000])]
        for name, sizes in cases:
            for n in sizes:
                if name in ("decls", "globals"):
                    text = generated(name, n)
                else:
                    with open(os.path.join(HERE, name + ".js")) as f:
                        text = f.read()
                zp, jp = materialize(tmp, "%s_%d" % (name, n), text, n)
                z, nd, note = median_pair(zarn, zp, jp, max(1, rounds // 2))
                if z is None:
                    print("%-14s %8d %s" % (name, n, note))
                    continue
                print("%-14s %8d %9.0f %9.0f %7.2f  %s" % (name, n, z, nd, z / max(nd, 1), note))

    if not only or "threads" in only:
        with open(os.path.join(HERE, "pool.zjs")) as f:
            text = f.read()
        times = {}
        for w in (1, 8):
            zp, _ = materialize(tmp, "pool_%d" % w, text, w)
            times[w] = median_pair(zarn, zp, None, rounds, node=False)[0]
        if times[1] and times[8]:
            print("\nThreadPool: 16 x fib(24): 1 worker %.0f ms, 8 workers %.0f ms, speed-up %.2fx"
                  % (times[1], times[8], times[1] / max(times[8], 1)))
        with open(os.path.join(HERE, "async.zjs")) as f:
            zp, _ = materialize(tmp, "async", f.read())
        serial, parallel = [], []
        for _ in range(rounds):
            out, _, _ = run([zarn, zp])
            t, r = parse(out)
            m = re.search(r"\bS (\d+)", out)
            if t is not None and m:
                parallel.append(t)
                serial.append(int(m.group(1)))
        if parallel:
            s, p = statistics.median(serial), statistics.median(parallel)
            print("async calls: 16 x fib(24): one after another %.0f ms, async %.0f ms, speed-up %.2fx"
                  % (s, p, s / max(p, 1)))

    if (not only or "http" in only) and shutil.which("wrk"):
        # Requests per second of an allocating route at 1 and 32 connections. Each round
        # loads 1 and then 32 connections, so both sides of the ratio meet the same machine
        # load; every measured run follows a one-second run that is not counted (the
        # connections' threads start, the heap grows to what that load keeps).
        # Also printed: how many CPUs' worth of time the server's runnable threads waited for
        # a CPU mid-run (at 1.0 the machine, not the server, was missing a whole CPU), and
        # the milliseconds per second every thread stood stopped for a collection's marking.
        with open(os.path.join(HERE, "http.zjs")) as f:
            zp, _ = materialize(tmp, "http", f.read(), 18931)
        gc_log_path = os.path.join(tmp, "http-gc.log")
        gc_log = open(gc_log_path, "w")
        server = subprocess.Popen([zarn, zp], stdout=subprocess.DEVNULL, stderr=gc_log,
                                  env=dict(os.environ, GC_PRINT_STATS="1"))
        ticks = os.sysconf("SC_CLK_TCK")

        def runq_ns():
            total = 0
            task_dir = "/proc/%d/task" % server.pid
            for t in os.listdir(task_dir):
                try:
                    with open(os.path.join(task_dir, t, "schedstat")) as f:
                        total += int(f.read().split()[1])
                except (OSError, IndexError, ValueError):
                    pass  # the thread ended meanwhile
            return total

        def stopped_ms():
            with open(gc_log_path, errors="replace") as f:
                return sum(int(m.group(1)) + int(m.group(2)) / 1e6
                           for m in re.finditer(r"World-stopped marking took (\d+) ms (\d+) ns", f.read()))

        def cpu():
            with open("/proc/%d/stat" % server.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        def load(conns, secs, waits=None):
            wrk = subprocess.Popen(["wrk", "-t%d" % min(conns, 4), "-c%d" % conns, "-d%ds" % secs,
                                    "http://127.0.0.1:18931/objects"],
                                   stdout=subprocess.PIPE, text=True)
            if waits is not None and secs >= 3:
                # From second 1 to second secs-1, while the connections' threads live.
                time.sleep(1)
                q0 = runq_ns()
                time.sleep(secs - 2)
                waits.append((runq_ns() - q0) / 1e9 / (secs - 2))
            out = wrk.communicate()[0]
            m = re.search(r"(\d+) requests in", out)
            return int(m.group(1)) if m else 0

        try:
            time.sleep(2)
            rates, cpus = {1: [], 32: []}, {1: [], 32: []}
            waits, gcs = {1: [], 32: []}, {1: [], 32: []}
            for _ in range(max(1, rounds // 2)):
                for conns in (1, 32):
                    load(conns, 1)
                    before, g0 = cpu(), stopped_ms()
                    n = load(conns, 4, waits[conns])
                    used = cpu() - before
                    rates[conns].append(n / 4)
                    cpus[conns].append(used * 1e6 / n if n else 0)
                    gcs[conns].append((stopped_ms() - g0) / 4)
            r1, r32 = statistics.median(rates[1]), statistics.median(rates[32])
            print("\nHTTP route building 200 objects, a computed text in each: %.0f req/s at 1 connection, %.0f at 32 (%.2fx); "
                  "server CPU %.0f / %.0f us per request; waiting for a CPU %.2f / %.2f CPUs; "
                  "stopped for collections %.0f / %.0f ms/s"
                  % (r1, r32, r32 / max(r1, 1), statistics.median(cpus[1]), statistics.median(cpus[32]),
                     statistics.median(waits[1]), statistics.median(waits[32]),
                     statistics.median(gcs[1]), statistics.median(gcs[32])))
        finally:
            server.kill()
            server.wait()
            gc_log.close()

    if not only or "memory" in only:
        print("\n%-14s %9s %9s %7s" % ("resident MB", "zarn", "node-jl", "ratio"))
        for name in ("objects", "trees", "calls_objects"):
            with open(os.path.join(HERE, name + ".js")) as f:
                zp, jp = materialize(tmp, name, f.read())
            zk = statistics.median(run([zarn, zp])[1] for _ in range(3))
            nk = statistics.median(run(["node", "--jitless", jp])[1] for _ in range(3))
            print("%-14s %9.1f %9.1f %7.2f" % (name, zk / 1024, nk / 1024, zk / nk))

    if not only or "compile" in only:
        # A big source of ordinary statements, compiled by `zarn build`.
        body = []
        for i in range(20000):
            body.append("function f%d(a, b) {\n  const o = { x: a, y: b + %d }\n"
                        "  if (o.x > o.y) {\n    return o.x * 2\n  }\n  return [o.y, \"s%d\"].length\n}\n" % (i, i, i))
        src = os.path.join(tmp, "big.zjs")
        with open(src, "w") as f:
            f.write("".join(body))
        size = os.path.getsize(src)
        out = os.path.join(tmp, "big.qn")
        walls, rss = [], []
        for _ in range(3):
            _, kb, wall = run([zarn, "build", src, out])
            walls.append(wall)
            rss.append(kb)
        _, base_kb, base_wall = run([zarn, "--version"])
        w = statistics.median(walls) - base_wall
        print("\ncompile: %.1f MB source, %.0f ms (start-up %.0f ms off), %.1f MB/s, "
              "%.1f bytes resident per source byte"
              % (size / 1e6, w, base_wall, size / 1e6 / (max(w, 1) / 1000),
                 (statistics.median(rss) - base_kb) * 1024 / size))


if __name__ == "__main__":
    main()
