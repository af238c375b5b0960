#!/usr/bin/env python3
"""Mutation fuzzer for the script runtime (developer tool, not part of `make test`).

Takes the script tests, mutates their tokens (swap, duplicate, delete, literals turned
into other kinds, huge numbers, deep nesting) and runs each mutant through a zarn binary,
ideally an ASan/UBSan build, in a throw-away copy of the script's folder. A signal, a
sanitizer report or a run past the time limit is written to the findings folder with
the mutant that caused it.

  tools/fuzz/script_fuzz.py --zarn build-asan/zarn --seconds 300 --jobs 8 \
      tests/scripts/values tests/scripts/engine tests/scripts/globals tests/scripts/core
"""
import argparse, concurrent.futures as cf, os, random, re, shutil, subprocess, sys, tempfile, time

TOKEN = re.compile(r'''
    (?P<str>"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)
  | (?P<num>\b\d+(?:\.\d+)?(?:e[+-]?\d+)?n?\b|\b0x[0-9a-fA-F]+\b)
  | (?P<id>[A-Za-z_$][\w$]*)
  | (?P<comment>//[^\n]*)
  | (?P<ws>\s+)
  | (?P<op>=>|\.\.\.|[=!]==?|[<>]=?|&&|\|\||\?\?|\?\.|\+\+|--|[-+*/%]=?|[{}()\[\];,.:?!&|^~]|.)
''', re.X | re.S)

VALUES = ['undefined', 'null', '1e300', '-1', 'NaN', '""', '{}', '[]', '(() => 1)', '0',
          '-0', '2147483648', '9007199254740993', '1e-320', 'Infinity', '-Infinity',
          '"\\u0000"', '"é漢"', 'new Buffer()', 'new Date()', 'new Map()', 'new Set()',
          '/a+/g', '123n', 'true', '"9".repeat(100000)', '[[[[[[[[]]]]]]]]',
          '(' * 300 + '1' + ')' * 300, '[' * 300 + ']' * 300, '{a:' * 200 + '1' + '}' * 200,
          '"%s%d%v%x"', '-2147483649', '4294967296', '1.5', '"-1"', '"1e300"']
SIGNS = ['AddressSanitizer', 'runtime error:', 'LeakSanitizer', 'stack-overflow',
         'Segmentation fault', 'terminate called', 'Assertion', 'GC Warning: Out of Memory',
         'pure virtual']


def tokens(src):
    return [(m.lastgroup, m.group()) for m in TOKEN.finditer(src)]


def mutate(toks, rnd):
    toks = list(toks)
    sig = [i for i, (k, _) in enumerate(toks) if k not in ('ws', 'comment')]
    if not sig:
        return toks
    for _ in range(rnd.randint(1, 4)):
        i = rnd.choice(sig)
        op = rnd.randrange(7)
        kind, text = toks[i]
        if op == 0:                                   # swap two tokens
            j = rnd.choice(sig)
            toks[i], toks[j] = toks[j], toks[i]
        elif op == 1:                                 # duplicate
            toks.insert(i, (kind, text))
        elif op == 2:                                 # delete
            toks[i] = ('ws', ' ')
        elif op in (3, 4) and kind in ('str', 'num') or kind == 'id' and text in ('null', 'undefined', 'true', 'false'):
            toks[i] = ('id', rnd.choice(VALUES))      # literal to another kind
        elif op == 5 and kind == 'op' and text in ('(', '['):
            close = ')' if text == '(' else ']'       # deep nesting around a sub-expression
            n = rnd.choice([50, 500, 3000])
            toks[i] = ('op', text * n)
            for j in range(i + 1, min(len(toks), i + 40)):
                if toks[j][1] == close:
                    toks[j] = ('op', close * n)
                    break
        else:                                         # an argument list gets a strange value
            if kind == 'op' and text == '(':
                toks.insert(i + 1, ('id', rnd.choice(VALUES) + ', '))
            elif kind == 'num':
                toks[i] = ('num', rnd.choice(['1e300', '-1', '0', '4294967295', '1e15', '-9007199254740992']))
    return toks


def run_one(zarn, script, text, timeout):
    tmp = tempfile.mkdtemp(prefix='zarnfuzz-')
    try:
        shutil.copytree(os.path.dirname(script), tmp, dirs_exist_ok=True)
        name = os.path.join(tmp, '__fuzz.zjs')
        with open(name, 'w') as f:
            f.write(text)
        env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:allocator_may_return_null=1',
                   UBSAN_OPTIONS='print_stacktrace=1', TZ='UTC', NO_COLOR='1')
        t = time.time()
        try:
            p = subprocess.run([zarn, '__fuzz.zjs'], cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, start_new_session=True)
        except OSError as e:  # the binary is being rebuilt
            return None, str(e)
        except subprocess.TimeoutExpired as e:
            return 'hang', (e.stderr or b'').decode('utf8', 'replace')[-3000:]
        err = p.stderr.decode('utf8', 'replace')
        if p.returncode < 0:
            return 'signal %d' % -p.returncode, err[-4000:]
        for s in SIGNS:
            if s in err:
                return s, err[-6000:]
        return None, '%.1fs' % (time.time() - t)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--zarn', required=True)
    ap.add_argument('--seconds', type=float, default=60)
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    ap.add_argument('--timeout', type=float, default=5)
    ap.add_argument('--seed', type=int, default=int(time.time()))
    ap.add_argument('--out', default='/tmp/zarn-fuzz-findings')
    ap.add_argument('--skip', action='append', default=['shared.zjs', 'sleep_forever.zjs'],
                    help='script names left out (ones that loop or sleep by design)')
    ap.add_argument('dirs', nargs='+')
    a = ap.parse_args()
    scripts = sorted(os.path.join(d, f) for d in a.dirs for f in os.listdir(d)
                     if f.endswith('.zjs') and f not in a.skip)
    corpus = {s: tokens(open(s, encoding='utf8').read()) for s in scripts}
    os.makedirs(a.out, exist_ok=True)
    rnd = random.Random(a.seed)
    end = time.time() + a.seconds
    runs = found = 0
    zarn = os.path.abspath(a.zarn)
    with cf.ThreadPoolExecutor(a.jobs) as pool:
        pending = set()
        while time.time() < end or pending:
            while time.time() < end and len(pending) < a.jobs * 2:
                s = rnd.choice(scripts)
                text = ''.join(t for _, t in mutate(corpus[s], rnd))
                fut = pool.submit(run_one, zarn, s, text, a.timeout)
                fut.meta = (s, text)
                pending.add(fut)
            done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
            for fut in done:
                runs += 1
                what, detail = fut.result()
                if what:
                    found += 1
                    s, text = fut.meta
                    base = os.path.join(a.out, '%s-%d' % (os.path.basename(s)[:-4], found))
                    with open(base + '.zjs', 'w') as f:
                        f.write(text)
                    with open(base + '.txt', 'w') as f:
                        f.write('%s\nfrom %s\n%s' % (what, s, detail))
                    print('FOUND', what, base, flush=True)
    print('runs %d, findings %d, seed %d' % (runs, found, a.seed))


if __name__ == '__main__':
    main()
