#!/usr/bin/env python3
"""Calls every method of the built-in method tables with wrong-kind arguments (developer
tool, not part of `make test`): no argument, undefined, null, 1e300, -1, NaN, "", {}, [],
a function, and pairs of them. Errors are expected; a signal, a sanitizer report or a hang
is a finding. One script per receiver, run in a temporary folder.

  tools/fuzz/method_sweep.py --zarn build-asan/zarn
"""
import argparse, itertools, os, subprocess, sys, tempfile

ARGS = ['undefined', 'null', '1e300', '-1', 'NaN', '""', '{}', '[]', '(() => 1)', '0', '-1e300',
        '"abc"', '2147483648', '-0', 'Infinity', 'new Buffer()', 'new Date(NaN)', '[1,"a",null]',
        '{length: -1}', '"\\u0000"', '123n', '/x/g', '"é漢字"', '4294967296', '0.5', 'new Map()']

STR = ('length after afterLast before beforeLast camelCase kebabCase snakeCase compare count startsWith '
       'endsWith endsWithAny startsWithAny equalFold fields fieldsFunc includes includesAny indexFunc '
       'indexAny indexOf indexOffset lastIndexFunc lastIndexAny lastIndexOf repeat parseNumber '
       'removeNonPrintable reverse lowerFirst toLower upperFirst toUpper isBlank isNotBlank substring '
       'subInBetween pad padEnd padStart charAt charCodeAt replace split splitAfter splitEx trim '
       'trimStart trimEnd decodeURI encodeURI match slice toBuffer').split()
ARR = 'join push pop unshift shift slice splice indexOf lastIndexOf filter sort map copy includes reverse unique delete'.split()
DATE = ('add after before format getAgo getDate getDay getFullYear getHours getMilliseconds getMinutes '
        'getMonth getSeconds getTime getTimezoneOffset toString').split()
NUM = 'toString toFixed toPrecision toExponential'.split()
BUF = 'toString size reset writeByte toByteString read write close'.split()
MAP = 'set keys values get has delete clear'.split()
SET = 'add has delete clear'.split()
RE = 'match find replace'.split()
RECEIVERS = {
    'string_ascii': ('"Hello, World 12"', STR), 'string_empty': ('""', STR),
    'string_wide': ('"é漢字😀ab"', STR), 'array': ('[3, 1, "x", null, [2]]', ARR),
    'array_empty': ('[]', ARR), 'number': ('1.5', NUM), 'number_nan': ('NaN', NUM),
    'number_big': ('1e300', NUM), 'bigint': ('123456789012345678901234567890n', ['toString']),
    'buffer': ('(() => { const b = new Buffer(); b.write("abc"); return b })()', BUF),
    'buffer_empty': ('new Buffer()', BUF), 'date': ('new Date(0)', DATE),
    'date_nan': ('new Date(NaN)', DATE), 'map': ('new Map([[1, 2]])', MAP), 'set': ('new Set([1])', SET),
    'regexp': ('/(a)(b)?/g', RE), 'regexp_empty': ('/x*/', RE),
    'global': ('global', 'set get delete'.split()),
    'cache': ('new Cache()', 'set get del has'.split()),
    'buffer_reader': ('new BufferReader((() => { const b = new Buffer(); b.write("a\\nb"); return b })())',
                      'readString readChar read close'.split()),
    'error': ('new Error("x")', ['toString']),
    'json': ('JSON', 'stringify parse'.split()), 'console': ('console', ['log']),
    'math': ('core.math', 'sqrt abs acos asin atan ceil cos exp floor log round sin tan tanh trunc pow random min max'.split()),
    'objects': ('core.objects', 'keys values entries assign hasOwnProperty isEmpty deepClone'.split()),
    'system': ('core.system', 'arch numCpu os hostname setEnv getEnv unsetEnv cwd exec pid ppid memoryUsage tempDir'.split()),
    'stdout': ('core.system.stdout', ['write']),
    'fs': ('core.fs', 'openFile mkdir stat readDir rename remove'.split()),
    'file': ('core.fs.openFile("f.txt", ["create", "readWrite"])', 'stat read write close'.split()),
    'path': ('core.path', 'join resolve dirname extname basename isAbsolute'.split()),
    'crypto': ('core.crypto', 'md5 sha256 sha1 sha512 uuid ulid nanoid snowflake'.split()),
    'aes': ('core.crypto.aes', 'encrypt decrypt'.split()), 'des': ('core.crypto.des', 'encrypt decrypt'.split()),
    'rsa': ('core.crypto.rsa', 'encrypt decrypt sign verify'.split()),
    'pem': ('core.crypto.pem', 'encode decode'.split()),
    'x509': ('core.crypto.x509', 'parsePKCS1PublicKey parsePKCS1PrivateKey marshalPKCS1PrivateKey marshalPKCS1PublicKey'.split()),
    'numbers': ('core.numbers', 'toFixed toPrecision toExponential isNaN isFinite'.split()),
    'net': ('core.net', ['interfaces']),
    'globals': ('{typeOf, valid, sleep, setTimeout, clearInterval, log}', 'typeOf valid clearInterval log'.split()),
    'classes': ('{Date, Map, Set, Buffer, BufferReader, Cache, Error}', 'Date Map Set Buffer BufferReader Cache Error'.split()),
}
PRELUDE = 'import * as core from "core"\n'


def script(recv, methods, pairs):
    out = [PRELUDE, 'const R = () => %s\n' % recv,
           'const t = (l, f) => { try { f() } catch (e) { if (e == null) console.log(l, "null error") } }\n']
    lists = [[]] + [[a] for a in ARGS]
    if pairs:
        lists += [list(p) for p in itertools.product(ARGS[:10], repeat=2)] + [[a, a, a] for a in ARGS[:10]]
    for m in methods:
        for args in lists:
            a = ', '.join(args)
            if recv.startswith('{Date'):
                out.append('t(%r, () => { const C = R().%s; return new C(%s) })\n' % (m + '(' + a + ')', m, a))
            out.append('t(%r, () => R().%s(%s))\n' % (m + '(' + a + ')', m, a))
    return ''.join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--zarn', required=True)
    ap.add_argument('--timeout', type=float, default=60)
    ap.add_argument('--no-pairs', action='store_true')
    ap.add_argument('only', nargs='*')
    a = ap.parse_args()
    zarn = os.path.abspath(a.zarn)
    bad = 0
    for name, (recv, methods) in RECEIVERS.items():
        if a.only and name not in a.only:
            continue
        with tempfile.TemporaryDirectory(prefix='zarnsweep-') as tmp:
            with open(os.path.join(tmp, name + '.zjs'), 'w') as f:
                f.write(script(recv, methods, not a.no_pairs))
            env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0', UBSAN_OPTIONS='print_stacktrace=1', NO_COLOR='1')
            try:
                p = subprocess.run([zarn, name + '.zjs'], cwd=tmp, env=env, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=a.timeout)
                err = p.stderr.decode('utf8', 'replace')
                out = p.stdout.decode('utf8', 'replace')
                sick = p.returncode < 0 or 'Sanitizer' in err or 'runtime error' in err or 'null error' in out
                status = 'signal %d' % -p.returncode if p.returncode < 0 else 'rc %d' % p.returncode
            except subprocess.TimeoutExpired:
                sick, status, err, out = True, 'hang', '', ''
            if sick or p.returncode != 0:
                bad += sick
                print('%-14s %s%s' % (name, status, ' FINDING' if sick else ''))
                print('   ', (err + out)[-1500:].replace('\n', '\n    '))
            else:
                print('%-14s ok' % name)
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
