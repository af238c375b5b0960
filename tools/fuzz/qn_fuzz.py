#!/usr/bin/env python3
"""Mutation fuzzer for compiled program files (developer tool, not part of `make test`):
builds .qn files from the given scripts, then runs mutants (flipped, overwritten, cut,
inserted and duplicated bytes, length-like words set to extremes) through zarn. A
signal, a sanitizer report or a run past the time limit is a finding.

  tools/fuzz/qn_fuzz.py --zarn build-asan/zarn --seconds 120 tests/scripts/engine/*.zjs
"""
import argparse, concurrent.futures as cf, os, random, shutil, subprocess, tempfile, time

SIGNS = ['AddressSanitizer', 'runtime error:', 'stack-overflow', 'terminate called', 'Assertion']
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:allocator_may_return_null=1', NO_COLOR='1', TZ='UTC')


def mutate(data, rnd):
    b = bytearray(data)
    for _ in range(rnd.randint(1, 6)):
        if not b:
            break
        i = rnd.randrange(len(b))
        op = rnd.randrange(6)
        if op == 0:
            b[i] ^= 1 << rnd.randrange(8)
        elif op == 1:
            b[i] = rnd.choice([0, 0xff, 0x7f, 0x80, 1])
        elif op == 2:
            del b[rnd.randrange(len(b)):]
        elif op == 3:
            b[i:i] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
        elif op == 4:
            b[i:i + 4] = rnd.choice([b'\xff\xff\xff\xff', b'\x7f\xff\xff\xff', b'\x00\x00\x00\x00', b'\x80\x00\x00\x00'])
        else:
            j = rnd.randrange(len(b))
            b[i:i] = b[j:j + rnd.randint(1, 64)]
    return bytes(b)


def run(zarn, data, timeout):
    tmp = tempfile.mkdtemp(prefix='zarnqn-')
    try:
        with open(os.path.join(tmp, 'm.qn'), 'wb') as f:
            f.write(data)
        try:
            p = subprocess.run([zarn, 'm.qn'], cwd=tmp, env=ENV, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            return 'hang', ''
        err = p.stderr.decode('utf8', 'replace')
        if p.returncode < 0:
            return 'signal %d' % -p.returncode, err[-4000:]
        for s in SIGNS:
            if s in err:
                return s, err[-6000:]
        return None, ''
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--zarn', required=True)
    ap.add_argument('--seconds', type=float, default=60)
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    ap.add_argument('--timeout', type=float, default=10)
    ap.add_argument('--seed', type=int, default=int(time.time()))
    ap.add_argument('--out', default='/tmp/zarn-qn-findings')
    ap.add_argument('scripts', nargs='+')
    a = ap.parse_args()
    zarn = os.path.abspath(a.zarn)
    seeds = []
    for s in a.scripts:
        tmp = tempfile.mkdtemp(prefix='zarnqnb-')
        shutil.copy(s, tmp)
        subprocess.run([zarn, 'build', os.path.basename(s), 'x.qn'], cwd=tmp, env=ENV, capture_output=True)
        q = os.path.join(tmp, 'x.qn')
        if os.path.exists(q):
            seeds.append(open(q, 'rb').read())
        shutil.rmtree(tmp, ignore_errors=True)
    print('seeds', len(seeds))
    os.makedirs(a.out, exist_ok=True)
    rnd = random.Random(a.seed)
    end = time.time() + a.seconds
    runs = found = 0
    with cf.ThreadPoolExecutor(a.jobs) as pool:
        pending = set()
        while time.time() < end or pending:
            while time.time() < end and len(pending) < a.jobs * 2:
                data = mutate(rnd.choice(seeds), rnd)
                fut = pool.submit(run, zarn, data, a.timeout)
                fut.data = data
                pending.add(fut)
            done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
            for fut in done:
                runs += 1
                what, detail = fut.result()
                if what:
                    found += 1
                    base = os.path.join(a.out, 'qn-%d' % found)
                    open(base + '.qn', 'wb').write(fut.data)
                    open(base + '.txt', 'w').write(what + '\n' + detail)
                    print('FOUND', what, base, flush=True)
    print('runs %d, findings %d, seed %d' % (runs, found, a.seed))


if __name__ == '__main__':
    main()
