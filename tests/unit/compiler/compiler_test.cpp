// Record listings of every statement and expression form, the refusals with their exact
// console lines, and the string-escape decoder.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.h"
#include "value/number.h"
#include "compiler/disasm.h"
#include "compiler/string_escape.h"
#include "syntax/parser.h"
#include "util/gc.h"

namespace zarn {
namespace {

int g_exitStatus = -1;
void RecordExit(int status) { g_exitStatus = status; }

// Installs the recording exit hook for one test.
struct ExitHookScope {
  CompileExitHook saved;
  ExitHookScope() : saved(SetCompileExitHook(&RecordExit)) { g_exitStatus = -1; }
  ~ExitHookScope() { SetCompileExitHook(saved); }
};

std::string Resolve(std::string_view importer, std::string_view text) {
  if (importer == "/t/m.zjs" && text == "./m") return "/t/m.zjs";
  return {};
}

std::string Listing(std::string_view source) {
  CompileResult r = CompileSource(source, "/t/m.zjs", &Resolve);
  return Disassemble(r.code);
}

struct ListingCase {
  const char* source;
  const char* listing;
};

const ListingCase kListings[] = {
    {R"~(let a = 1, b)~",
     R"~(0 loadVal 1
1 createVar let a @1:4
2 createVar let b @1:11
3 command eos
)~"},
    {R"~(const x = 1; function f() {} f(); function g(a, b = 2, ...r) { return a })~",
     R"~(0 function (a, b, ...r)
  0 loadVar a @1:70
  1 command return
1 createVar const g @1:34
2 command eos
3 function ()
4 createVar const f @1:13
5 command eos
6 loadVal 1
7 createVar const x @1:6
8 command eos
9 loadVar f @1:29
10 call 0 @1:29
11 command eos
)~"},
    {R"~(function a() {} { let q = 1; function b() {} } function c() {})~",
     R"~(0 function ()
1 createVar none c @1:47
2 command eos
3 function ()
4 createVar none a @1:0
5 command eos
6 block
  0 function ()
  1 createVar let b @1:29
  2 command eos
  3 loadVal 1
  4 createVar let q @1:22
  5 command eos
)~"},
    {R"~({ let a = 1 })~",
     R"~(0 block
  0 loadVal 1
  1 createVar let a @1:6
  2 command eos
)~"},
    {R"~(let [a, b] = c)~",
     R"~(0 loadVar c @1:13
1 createVar let [a,b] @1:4
2 command eos
)~"},
    {R"~(;)~",
     R"~()~"},
    {R"~(if (a) { x() } else if (b) { y() } else { z() })~",
     R"~(0 loadVar a @1:4
1 command if
2 to 3 -> 5
3 block
  0 loadVar x @1:9
  1 call 0 @1:9
  2 command eos
4 to 7 -> 11
5 loadVar b @1:24
6 command if
7 to 3 -> 10
8 block
  0 loadVar y @1:29
  1 call 0 @1:29
  2 command eos
9 to 2 -> 11
10 block
  0 loadVar z @1:42
  1 call 0 @1:42
  2 command eos
11 command eos
)~"},
    {R"~(if (a) b())~",
     R"~(0 loadVar a @1:4
1 command if
2 to 5 -> 7
3 loadVar b @1:7
4 call 0 @1:7
5 command eos
6 command eos
)~"},
    {R"~(if (a) function h() {})~",
     R"~(0 function ()
1 createVar none h @1:7
2 command eos
3 loadVar a @1:4
4 command if
5 to 2 -> 7
6 command eos
)~"},
    {R"~(while (i < 3) { i++ })~",
     R"~(0 iteration
  0 loadVar i @1:7
  1 loadVal 3
  2 operate <
  3 command while
  4 block
    0 loadVar i @1:16
    1 loadVar i @1:16
    2 loadVal 1 @1:16
    3 operate +
    4 modifyVar i @1:16
    5 command eos
  5 to -5 -> 0
  6 command eos
1 command eos
)~"},
    {R"~(do { i-- } while (i))~",
     R"~(0 iteration
  0 block
    0 loadVar i @1:5
    1 loadVar i @1:5
    2 loadVal 1 @1:5
    3 operate -
    4 modifyVar i @1:5
    5 command eos
  1 loadVar i @1:18
  2 command while
  3 to -3 -> 0
  4 command eos
1 command eos
)~"},
    {R"~(for (let i = 0; i < n; i++) { f(i) })~",
     R"~(0 iteration
  0 loadVal 0
  1 createVar let i @1:9
  2 command eos
  3 loadVar i @1:16
  4 loadVar n @1:20
  5 operate <
  6 command while
  7 block
    0 loadVar f @1:30
    1 loadVar i @1:32
    2 call 1 @1:30
    3 command eos
  8 loadVar i @1:23
  9 loadVar i @1:23
  10 loadVal 1 @1:23
  11 operate +
  12 modifyVar i @1:23
  13 command eos
  14 to -11 -> 3
1 command eos
)~"},
    {R"~(for (;;) { break })~",
     R"~(0 iteration
  0 loadVal true @1:0
  1 command while
  2 block
    0 cmd break @1:11
  3 command eos
  4 to -4 -> 0
1 command eos
)~"},
    {R"~(for (i = 0, j = 1; ; ) continue)~",
     R"~(0 iteration
  0 loadVal 0
  1 modifyVar i @1:5
  2 loadVal 1
  3 modifyVar j @1:12
  4 loadVal true @1:0
  5 command while
  6 command continue
  7 command eos
  8 to -4 -> 4
1 command eos
)~"},
    {R"~(for (const [a, , c] of rows) { f(c) })~",
     R"~(0 iteration
  0 loadVar rows @1:23
  1 loadVal undefined
  2 createVar const a
  3 loadVal undefined
  4 createVar const c
  5 forOf (a, [], c) list
  6 block
    0 loadVar f @1:31
    1 loadVar c @1:33
    2 call 1 @1:31
    3 command eos
  7 to -2 -> 5
1 command eos
)~"},
    {R"~(for (let x of xs) g(x))~",
     R"~(0 iteration
  0 loadVar xs @1:14
  1 loadVal undefined
  2 createVar let x
  3 forOf (x)
  4 loadVar g @1:18
  5 loadVar x @1:20
  6 call 1 @1:18
  7 command eos
  8 to -5 -> 3
1 command eos
)~"},
    {R"~(for (let [k] of m) {})~",
     R"~(0 iteration
  0 loadVar m @1:16
  1 loadVal undefined
  2 createVar let k
  3 forOf (k) list
  4 block
  5 to -2 -> 3
1 command eos
)~"},
    {R"~(switch (x) { case 1: a(); case 2: b(); default: c() })~",
     R"~(0 iteration
  0 loadVar x @1:8
  1 command dup
  2 loadVal 1
  3 operate ==
  4 command if
  5 to 3 -> 8
  6 block
    0 loadVar a @1:21
    1 call 0 @1:21
    2 command eos
  7 to 9 -> 16
  8 command dup
  9 loadVal 2
  10 operate ==
  11 command if
  12 to 3 -> 15
  13 block
    0 loadVar b @1:34
    1 call 0 @1:34
    2 command eos
  14 to 2 -> 16
  15 block
    0 loadVar c @1:48
    1 call 0 @1:48
    2 command eos
  16 command eos
1 command eos
)~"},
    {R"~(switch (x) { default: c(); case 1: a() })~",
     R"~(0 iteration
  0 loadVar x @1:8
  1 command dup
  2 loadVal 1
  3 operate ==
  4 command if
  5 to 3 -> 8
  6 block
    0 loadVar a @1:35
    1 call 0 @1:35
    2 command eos
  7 to 2 -> 9
  8 block
    0 loadVar c @1:22
    1 call 0 @1:22
    2 command eos
  9 command eos
1 command eos
)~"},
    {R"~(switch (f()) { case 1: })~",
     R"~(0 iteration
  0 loadVar f @1:8
  1 call 0 @1:8
  2 command dup
  3 loadVal 1
  4 operate ==
  5 command if
  6 to 3 -> 9
  7 block
  8 to 1 -> 9
  9 command eos
1 command eos
)~"},
    // A continue inside a switch sets the switch's flag and leaves it; the block around
    // the switch then continues the loop.
    {R"~(for (;;) switch (x) { case 1: continue })~",
     R"~(0 iteration
  0 loadVal true @1:0
  1 command while
  2 block
    0 loadVal false
    1 createVar let #continue1
    2 iteration
      0 loadVar x @1:17
      1 command dup
      2 loadVal 1
      3 operate ==
      4 command if
      5 to 3 -> 8
      6 block
        0 loadVal true
        1 modifyVar #continue1
        2 cmd break
      7 to 1 -> 8
      8 command eos
    3 loadVar #continue1
    4 command if
    5 to 2 -> 7
    6 command continue
  3 command eos
  4 command eos
  5 to -5 -> 0
1 command eos
)~"},
    {R"~(try { a() } catch (e) { b(e) } finally { c() })~",
     R"~(0 try
  try:
    0 loadVar a @1:6
    1 call 0 @1:6
    2 command eos
  finally:
    0 loadVar c @1:41
    1 call 0 @1:41
    2 command eos
  catch e:
    0 loadVar b @1:24
    1 loadVar e @1:26
    2 call 1 @1:24
    3 command eos
1 command eos
)~"},
    {R"~(try { a() } catch { b() })~",
     R"~(0 try
  try:
    0 loadVar a @1:6
    1 call 0 @1:6
    2 command eos
  finally:
  catch:
    0 loadVar b @1:20
    1 call 0 @1:20
    2 command eos
1 command eos
)~"},
    {R"~(try { a() } finally { c() })~",
     R"~(0 try
  try:
    0 loadVar a @1:6
    1 call 0 @1:6
    2 command eos
  finally:
    0 loadVar c @1:22
    1 call 0 @1:22
    2 command eos
  catch:
1 command eos
)~"},
    {R"~(throw e)~",
     R"~(0 loadVar e @1:6
1 cmd throw @1:0
)~"},
    {R"~(return)~",
     R"~(0 command return
)~"},
    {R"~(return a, b)~",
     R"~(0 block
  0 loadVar a @1:7
  1 command eos
1 loadVar b @1:10
2 command return
)~"},
    {R"~(a?.b(x))~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 skip 2 -> 5
3 loadVar x @1:5
4 call 1 @1:0
5 command eos
)~"},
    {R"~(a?.b())~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 call 0 @1:0
3 skip 0 -> 4
4 command eos
)~"},
    {R"~(f?.())~",
     R"~(0 loadVar f @1:0
1 call 0 optional @1:0
2 skip 0 -> 3
3 command eos
)~"},
    // An optional call tests its callee before the arguments run.
    {R"~(f?.(x))~",
     R"~(0 loadVar f @1:0
1 command dup
2 loadVal null
3 operate ==
4 command if
5 to 2 -> 7
6 property ? optional
7 skip 3 -> 11
8 loadVar x @1:4
9 call 1 optional @1:0
10 skip 0 -> 11
11 command eos
)~"},
    {R"~(a?.b?.(x))~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 command dup
3 loadVal null
4 operate ==
5 command if
6 to 2 -> 8
7 property ? optional
8 skip 3 -> 12
9 loadVar x @1:7
10 call 1 optional @1:0
11 skip 0 -> 12
12 command eos
)~"},
    {R"~(f(a?.b))~",
     R"~(0 loadVar f @1:0
1 loadVar a @1:2
2 property b optional @1:2
3 skip 0 -> 4
4 call 1 @1:0
5 command eos
)~"},
    {R"~(let v = a?.b)~",
     R"~(0 loadVar a @1:8
1 property b optional @1:8
2 skip 0 -> 3
3 createVar let v @1:4
4 command eos
)~"},
    {R"~(v = a?.b)~",
     R"~(0 loadVar a @1:4
1 property b optional @1:4
2 skip 0 -> 3
3 modifyVar v @1:0
4 command eos
)~"},
    {R"~(a?.b.c)~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 property c @1:0
3 skip 0 -> 4
4 command eos
)~"},
    {R"~(x = a?.b + 1)~",
     R"~(0 loadVar a @1:4
1 property b optional @1:4
2 skip 0 -> 3
3 loadVal 1
4 operate +
5 modifyVar x @1:0
6 command eos
)~"},
    {R"~([a?.b, {k: a?.b}])~",
     R"~(0 loadVar a @1:1
1 property b optional @1:1
2 skip 0 -> 3
3 createObject
  0 loadVar a @1:11
  1 property b optional @1:11
  2 skip 0 -> 3
  3 createVar none k @1:8
4 array 2
5 command eos
)~"},
    {R"~(a?.b(x).c)~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 skip 4 -> 7
3 loadVar x @1:5
4 call 1 @1:0
5 property c @1:0
6 skip 0 -> 7
7 command eos
)~"},
    {R"~(f?.().x)~",
     R"~(0 loadVar f @1:0
1 call 0 optional @1:0
2 property x @1:0
3 skip 0 -> 4
4 command eos
)~"},
    // An optional index tests its object before the key runs.
    {R"~(a?.[k])~",
     R"~(0 loadVar a @1:0
1 command dup
2 loadVal null
3 operate ==
4 command if
5 to 2 -> 7
6 property ? optional
7 loadVar k @1:4
8 property [] optional @1:0
9 skip 0 -> 10
10 command eos
)~"},
    {R"~(a?.b[c?.d])~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 skip 5 -> 8
3 loadVar c @1:5
4 property d optional @1:5
5 skip 0 -> 6
6 property [] @1:0
7 skip 0 -> 8
8 command eos
)~"},
    {R"~(a?.b = v)~",
     R"~(0 loadVar v @1:7
1 loadVar a @1:0
2 property b optional @1:0
3 skip 0 -> 4
4 command eos
)~"},
    {R"~(delete a?.b)~",
     R"~(0 loadVar a @1:7
1 property b delete optional @1:0
2 skip 0 -> 3
3 command eos
)~"},
    {R"~(a?.b += 1)~",
     R"~(0 loadVar a @1:0
1 property b optional @1:0
2 skip 0 -> 3
3 loadVal 1
4 operate +
5 loadVar a @1:0
6 modifyProperty b @1:0
7 skip 0 -> 8
8 command eos
)~"},
    {R"~(sync f(1); async g(2))~",
     R"~(0 loadVar f @1:5
1 loadVal 1
2 call 1 sync @1:0
3 command eos
4 loadVar g @1:17
5 loadVal 2
6 call 1 async @1:11
7 command eos
)~"},
    {R"~(async a?.b())~",
     R"~(0 loadVar a @1:6
1 property b optional @1:6
2 call 0 async @1:0
3 skip 0 -> 4
4 command eos
)~"},
    {R"~(new C(1, 2))~",
     R"~(0 loadVar C @1:0
1 loadVal 1
2 loadVal 2
3 call 2 new @1:0
4 command eos
)~"},
    {R"~(f(a, ...b))~",
     R"~(0 loadVar f @1:0
1 loadVar a @1:2
2 loadVar b @1:8
3 command spread
4 call 2 @1:0
5 command eos
)~"},
    {R"~(o.m(x))~",
     R"~(0 loadVar o @1:0
1 property m @1:0
2 loadVar x @1:4
3 call 1 @1:0
4 command eos
)~"},
    {R"~(a - b * c)~",
     R"~(0 loadVar a @1:0
1 loadVar b @1:4
2 loadVar c @1:8
3 operate *
4 operate -
5 command eos
)~"},
    {R"~(a ** b ** c)~",
     R"~(0 loadVar a @1:0
1 loadVar b @1:5
2 loadVar c @1:10
3 operate **
4 operate **
5 command eos
)~"},
    {R"~(a || b; a && b; a ?? b)~",
     R"~(0 loadVar a @1:0
1 operate ||
2 to 2 -> 4
3 loadVar b @1:5
4 command eos
5 loadVar a @1:8
6 operate &&
7 to 2 -> 9
8 loadVar b @1:13
9 command eos
10 loadVar a @1:16
11 operate ??
12 to 2 -> 14
13 loadVar b @1:21
14 command eos
)~"},
    {R"~(c ? 1 : 2)~",
     R"~(0 loadVar c @1:0
1 command if
2 to 3 -> 5
3 loadVal 1
4 to 2 -> 6
5 loadVal 2
6 command eos
)~"},
    {R"~(x++; ++x; x--; --x)~",
     R"~(0 loadVar x @1:0
1 loadVar x @1:0
2 loadVal 1 @1:0
3 operate +
4 modifyVar x @1:0
5 command eos
6 loadVar x @1:7
7 loadVal 1 @1:5
8 operate +
9 modifyVar x @1:7
10 loadVar x @1:7
11 command eos
12 loadVar x @1:10
13 loadVar x @1:10
14 loadVal 1 @1:10
15 operate -
16 modifyVar x @1:10
17 command eos
18 loadVar x @1:17
19 loadVal 1 @1:15
20 operate -
21 modifyVar x @1:17
22 loadVar x @1:17
23 command eos
)~"},
    {R"~(a.b++)~",
     R"~(0 loadVar a @1:0
1 property b @1:0
2 loadVar a @1:0
3 property b @1:0
4 loadVal 1 @1:0
5 operate +
6 loadVar a @1:0
7 modifyProperty b @1:0
8 command eos
)~"},
    {R"~(--a[i])~",
     R"~(0 loadVar a @1:2
1 loadVar i @1:4
2 property [] @1:2
3 loadVal 1 @1:0
4 operate -
5 loadVar a @1:2
6 loadVar i @1:4
7 modifyProperty [] @1:0
8 loadVar a @1:2
9 loadVar i @1:4
10 property [] @1:2
11 command eos
)~"},
    {R"~((x)++)~",
     R"~(0 loadVar x @1:1
1 loadVar x @1:1
2 loadVal 1 @1:0
3 operate +
4 modifyVar x @1:1
5 command eos
)~"},
    {R"~(x = 1; a.b = v; a[0] = v; a["k"] = v; a[k] = v; a[c ? 1 : 2] = v)~",
     R"~(0 loadVal 1
1 modifyVar x @1:0
2 command eos
3 loadVar v @1:13
4 loadVar a @1:7
5 modifyProperty b @1:7
6 command eos
7 loadVar v @1:23
8 loadVar a @1:16
9 modifyProperty 0 @1:16
10 command eos
11 loadVar v @1:35
12 loadVar a @1:26
13 modifyProperty k @1:26
14 command eos
15 loadVar v @1:45
16 loadVar a @1:38
17 loadVar k @1:40
18 modifyProperty [] @1:38
19 command eos
20 loadVar v @1:63
21 loadVar a @1:48
22 loadVar c @1:50
23 command if
24 to 3 -> 27
25 loadVal 1
26 to 2 -> 28
27 loadVal 2
28 modifyProperty [] @1:48
29 command eos
)~"},
    {R"~((x) = 1)~",
     R"~(0 loadVal 1
1 loadVar x @1:0
2 command eos
)~"},
    {R"~(f() = 1)~",
     R"~(0 loadVal 1
1 loadVar f @1:0
2 call 0 @1:0
3 command eos
)~"},
    {R"~(x += 1; x ??= y; a.b -= 2; a[i] ??= v)~",
     R"~(0 loadVar x @1:0
1 loadVal 1
2 operate +
3 modifyVar x @1:0
4 command eos
5 loadVar x @1:8
6 operate ??
7 to 2 -> 9
8 loadVar y @1:14
9 modifyVar x @1:8
10 command eos
11 loadVar a @1:17
12 property b @1:17
13 loadVal 2
14 operate -
15 loadVar a @1:17
16 modifyProperty b @1:17
17 command eos
18 loadVar a @1:27
19 loadVar i @1:29
20 property [] @1:27
21 operate ??
22 to 2 -> 24
23 loadVar v @1:36
24 loadVar a @1:27
25 loadVar i @1:29
26 modifyProperty [] @1:27
27 command eos
)~"},
    {R"~(x *= 2; x /= 2; x %= 2; x **= 2; x &= 2; x |= 2; x ^= 2; x <<= 2; x >>= 2; x >>>= 2)~",
     R"~(0 loadVar x @1:0
1 loadVal 2
2 operate *
3 modifyVar x @1:0
4 command eos
5 loadVar x @1:8
6 loadVal 2
7 operate /
8 modifyVar x @1:8
9 command eos
10 loadVar x @1:16
11 loadVal 2
12 operate %
13 modifyVar x @1:16
14 command eos
15 loadVar x @1:24
16 loadVal 2
17 operate **
18 modifyVar x @1:24
19 command eos
20 loadVar x @1:33
21 loadVal 2
22 operate &
23 modifyVar x @1:33
24 command eos
25 loadVar x @1:41
26 loadVal 2
27 operate |
28 modifyVar x @1:41
29 command eos
30 loadVar x @1:49
31 loadVal 2
32 operate ^
33 modifyVar x @1:49
34 command eos
35 loadVar x @1:57
36 loadVal 2
37 operate <<
38 modifyVar x @1:57
39 command eos
40 loadVar x @1:66
41 loadVal 2
42 operate >>
43 modifyVar x @1:66
44 command eos
45 loadVar x @1:75
46 loadVal 2
47 operate >>>
48 modifyVar x @1:75
49 command eos
)~"},
    {R"~(delete x; delete a.b; delete a[k])~",
     R"~(0 loadVar x @1:0
1 command eos
2 loadVar a @1:17
3 property b delete @1:10
4 command eos
5 loadVar a @1:29
6 loadVar k @1:31
7 property [] delete @1:22
8 command eos
)~"},
    {R"~(!a; -a; +a; ~a; a in b; a == b; a != b; a === b; a !== b; a < b; a > b; a <= b; a >= b; a & b; a | b; a ^ b; a << b; a >> b; a >>> b; a % b; a / b)~",
     R"~(0 loadVar a @1:1
1 operate !
2 command eos
3 loadVar a @1:5
4 operate neg
5 command eos
6 loadVar a @1:9
7 operate pos
8 command eos
9 loadVar a @1:13
10 operate ~
11 command eos
12 loadVar a @1:16
13 loadVar b @1:21
14 operate in
15 command eos
16 loadVar a @1:24
17 loadVar b @1:29
18 operate ==
19 command eos
20 loadVar a @1:32
21 loadVar b @1:37
22 operate !=
23 command eos
24 loadVar a @1:40
25 loadVar b @1:46
26 operate ===
27 command eos
28 loadVar a @1:49
29 loadVar b @1:55
30 operate !==
31 command eos
32 loadVar a @1:58
33 loadVar b @1:62
34 operate <
35 command eos
36 loadVar a @1:65
37 loadVar b @1:69
38 operate >
39 command eos
40 loadVar a @1:72
41 loadVar b @1:77
42 operate <=
43 command eos
44 loadVar a @1:80
45 loadVar b @1:85
46 operate >=
47 command eos
48 loadVar a @1:88
49 loadVar b @1:92
50 operate &
51 command eos
52 loadVar a @1:95
53 loadVar b @1:99
54 operate |
55 command eos
56 loadVar a @1:102
57 loadVar b @1:106
58 operate ^
59 command eos
60 loadVar a @1:109
61 loadVar b @1:114
62 operate <<
63 command eos
64 loadVar a @1:117
65 loadVar b @1:122
66 operate >>
67 command eos
68 loadVar a @1:125
69 loadVar b @1:131
70 operate >>>
71 command eos
72 loadVar a @1:134
73 loadVar b @1:138
74 operate %
75 command eos
76 loadVar a @1:141
77 loadVar b @1:145
78 operate /
79 command eos
)~"},
    {R"~(f(), g())~",
     R"~(0 loadVar f @1:0
1 call 0 @1:0
2 loadVar g @1:5
3 call 0 @1:5
4 command eos
)~"},
    {R"~(x = (1, 2))~",
     R"~(0 block
  0 loadVal 1
  1 command eos
1 loadVal 2
2 modifyVar x @1:0
3 command eos
)~"},
    // Loop heads drop their values: their sequences run in order without a block.
    {R"~(for (i = 0, j = 1; ; i++, j--) ;)~",
     R"~(0 iteration
  0 loadVal 0
  1 modifyVar i @1:5
  2 loadVal 1
  3 modifyVar j @1:12
  4 loadVal true @1:0
  5 command while
  6 loadVar i @1:21
  7 loadVar i @1:21
  8 loadVal 1 @1:21
  9 operate +
  10 modifyVar i @1:21
  11 loadVar j @1:26
  12 loadVar j @1:26
  13 loadVal 1 @1:26
  14 operate -
  15 modifyVar j @1:26
  16 command eos
  17 to -13 -> 4
1 command eos
)~"},
    {R"~(this.a)~",
     R"~(0 cmd this @1:0
1 property a @1:0
2 command eos
)~"},
    {R"~([1, , 2, ...xs])~",
     R"~(0 loadVal 1
1 loadVal 2
2 loadVar xs @1:12
3 command spread
4 array 3
5 command eos
)~"},
    {R"~([])~",
     R"~(0 array 0
1 command eos
)~"},
    {R"~(({a: 1, "b": 2, 0x10: 3, [k]: 4, m() { return this.a }, ...o, c}))~",
     R"~(0 createObject
  0 loadVal 1
  1 createVar none a @1:2
  2 loadVal 2
  3 createVar none b @1:8
  4 loadVal 3
  5 createVar none 0x10 @1:16
  6 loadVal 4
  7 loadVar k @1:26
  8 createVar none [] @1:25
  9 function ()
    0 cmd this @1:46
    1 property a @1:46
    2 command return
  10 createVar none m @1:33
  11 loadVar o @1:59
  12 command spread
  13 loadVar c @1:62
  14 createVar none c @1:62
1 command eos
)~"},
    {R"~(const k = 1; ({[k]: 4}))~",
     R"~(0 loadVal 1
1 createVar const k @1:6
2 command eos
3 createObject
  0 loadVal 4
  1 loadVar k @1:16
  2 createVar none [] @1:15
4 command eos
)~"},
    {R"~(({class: 1, 'x\ty': 2, ["n"]: 3}))~",
     R"~(0 createObject
  0 loadVal 1
  1 createVar none class @1:2
  2 loadVal 2
  3 createVar none "x\ty" @1:12
  4 loadVal 3
  5 loadVal "n"
  6 createVar none [] @1:23
1 command eos
)~"},
    {R"~(`ab${x}c`)~",
     R"~(0 loadVal "a" @1:0
1 loadVal "b" @1:0
2 operate +
3 loadVar x @1:5
4 operate +
5 loadVal "c" @1:0
6 operate +
7 command eos
)~"},
    {R"~(``)~",
     R"~(0 loadVal ""
1 command eos
)~"},
    {R"~(`${1}${2}`)~",
     R"~(0 loadVal 1
1 loadVal 2
2 operate +
3 command eos
)~"},
    {R"~(`${x}`)~",
     R"~(0 loadVar x @1:3
1 command eos
)~"},
    {R"~(`a\n`)~",
     R"~(0 loadVal "a" @1:0
1 loadVal "\\" @1:0
2 operate +
3 loadVal "n" @1:0
4 operate +
5 command eos
)~"},
    {R"~(null; undefined; true; false; NaN; Infinity)~",
     R"~(0 loadVal null
1 command eos
2 loadVal undefined
3 command eos
4 loadVal true
5 command eos
6 loadVal false
7 command eos
8 loadVal NaN
9 command eos
10 loadVal +Inf
11 command eos
)~"},
    {R"~('it\'s'; 'a"b'; "\x41\012\u4e2d\U0001F600"; "\\\"")~",
     R"~(0 loadVal "it's"
1 command eos
2 loadVal "a\"b"
3 command eos
4 loadVal "A\n中😀"
5 command eos
6 loadVal "\\\""
7 command eos
)~"},
    {R"~(0x10; 1_000; 1.5e3; 1e400; 1e-400; 0o17; 0b101; .5)~",
     R"~(0 loadVal 16
1 command eos
2 loadVal 1000
3 command eos
4 loadVal 1500
5 command eos
6 loadVal NaN
7 command eos
8 loadVal 0
9 command eos
10 loadVal 15
11 command eos
12 loadVal 5
13 command eos
14 loadVal 0.5
15 command eos
)~"},
    {R"~(123n; 0x10n; 0o17n; 0b11n)~",
     R"~(0 loadVal 123n
1 command eos
2 loadVal 16n
3 command eos
4 loadVal 15n
5 command eos
6 loadVal 3n
7 command eos
)~"},
    {R"~(/ab/)~",
     R"~(0 loadVal regexp "/ab/"
1 command eos
)~"},
    {R"~(const f = (a) => a + 1; const g = x => { return x }; const h = function (a, [b, c], {d}) {}; const e = () => {})~",
     R"~(0 function (a)
  0 loadVar a @1:17
  1 loadVal 1
  2 operate +
1 createVar const f @1:6
2 command eos
3 function (x)
  0 loadVar x @1:48
  1 command return
4 createVar const g @1:30
5 command eos
6 function (a, [b,c], {d})
7 createVar const h @1:59
8 command eos
9 function ()
10 createVar const e @1:99
11 command eos
)~"},
    {R"~(import d from "./m")~",
     R"~(0 importModule "./m" file "/t/m.zjs" default d @1:7
1 command eos
)~"},
    {R"~(import * as n from "core")~",
     R"~(0 importModule "core" namespace n @1:7
1 command eos
)~"},
    {R"~(import d as e, * as n from "x")~",
     R"~(0 importModule "x" default e namespace n @1:7
1 command eos
)~"},
    {R"~(import { a, b as c, default as z } from "./m")~",
     R"~(0 importModule "./m" file "/t/m.zjs" items {a, b as c, default as z} @1:7
1 command eos
)~"},
    {R"~(import d as x, { a } from "./m")~",
     R"~(0 importModule "./m" file "/t/m.zjs" default x items {a} @1:7
1 command eos
)~"},
    {R"~(import {} from "y")~",
     R"~(0 importModule "y" items {} @1:7
1 command eos
)~"},
    {R"~(export { a, b as c })~",
     R"~(0 exportItem a @1:0
1 exportItem b as c @1:0
)~"},
    {R"~(export const a = 1, b = 2)~",
     R"~(0 block
  0 loadVal 1
  1 createVar const a @1:13
  2 loadVal 2
  3 createVar const b @1:20
  4 command eos
  5 cmd exportDecl @1:0
)~"},
    {R"~(export function f() {})~",
     R"~(0 block
  0 function ()
  1 createVar none f @1:7
  2 command eos
  3 cmd exportDecl @1:0
)~"},
    {R"~(export default 1 + 2
)~",
     R"~(0 block
  0 loadVal 1
  1 loadVal 2
  2 operate +
  3 cmd exportDefault @1:0
1 command eos
)~"},
};

TEST(CompilerListing, EveryForm) {
  ExitHookScope hook;
  for (const ListingCase& c : kListings) {
    SCOPED_TRACE(c.source);
    testing::internal::CaptureStdout();
    std::string got;
    try {
      got = Listing(c.source);
    } catch (const CompileAborted&) {
      got = "<aborted>";
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.listing);
    EXPECT_EQ(printed, "");
  }
}

// Sources the compiler refuses, with everything they print. Each ends with the red
// "编译错误: " line and status 1.
struct FailureCase {
  const char* source;
  const char* printed;
};

#define RED(s) "\x1b[31m" s "\x1b[0m\n"

const FailureCase kFailures[] = {
    {"export a as b from \"./m\"",
     RED("SyntaxError: 语法暂不支持(ExportFromBlock)") "\t/t/m.zjs:1:0 exportaasbfrom\"./m\"<EOF><EOF> \r\n" RED("编译错误: ")},
    {"let s = a`x`",
     RED("SyntaxError: 语法暂不支持(TemplateStringExpression)") "\t/t/m.zjs:1:8 a`x` \r\n" RED("编译错误: ")},
    {"x = ({ k: 1, ...a.b })",
     RED("SyntaxError: Unexpected identifier '...a.b'") "\t/t/m.zjs:1:5 {k:1,...a.b} \r\n" RED("编译错误: ")},
    {"function f(a, ...[b]) {}",
     RED("SyntaxError: Unexpected token '...[b]'") "\t/t/m.zjs:1:14 ...[b] \r\n" RED("编译错误: ")},
    {"f()++",
     RED("SyntaxError: Invalid left-hand side in assignment") "\t/t/m.zjs:1:0 f()++ \r\n" RED("编译错误: ")},
    {"--(a.b)",
     RED("SyntaxError: Invalid left-hand side in assignment") "\t/t/m.zjs:1:0 --(a.b) \r\n" RED("编译错误: ")},
    // A literal whose escapes cannot be read is reported at its place.
    {"\"\\q\"", RED("SyntaxError: 字符串字面量：\"\\q\"解析错误") "\t/t/m.zjs:1:0 \"\\q\" \r\n" RED("编译错误: ")},
    {"'a\"b\\q'",
     RED("SyntaxError: 字符串字面量：\"a\\\"b\\q\"解析错误") "\t/t/m.zjs:1:0 'a\"b\\q' \r\n" RED("编译错误: ")},
    {"\"\\0\"", RED("SyntaxError: 字符串字面量：\"\\0\"解析错误") "\t/t/m.zjs:1:0 \"\\0\" \r\n" RED("编译错误: ")},
    {"x = \"a\\\nb\"",
     RED("SyntaxError: 字符串字面量：\"a\\\nb\"解析错误") "\t/t/m.zjs:1:4 \"a\\\nb\" \r\n" RED("编译错误: ")},
    {"let x = 1_000n", RED("编译错误: &{RangeError 无法将非int类型的字符串转换为BigInt [] []}")},
    {"({'a\"b': 1})",
     RED("SyntaxError: 字符串字面量：\"a\"b\"解析错误") "\t/t/m.zjs:1:2 'a\"b' \r\n" RED("编译错误: ")},
    {"import * as yield from \"m\"", RED("编译错误: SyntaxError: Unexpected token 'yield'")},
    {"import { \"s\" as t } from \"m\"", RED("编译错误: SyntaxError: Unexpected token '\"s\"'")},
    {"export { \"s\" }", RED("编译错误: SyntaxError: Unexpected token '\"s\"'")},
    // A failure inside a nested function body ends the compile the same way.
    {"function f() { return () => { g(...[x]); return `${a`y`}` } }",
     RED("SyntaxError: 语法暂不支持(TemplateStringExpression)") "\t/t/m.zjs:1:51 a`y` \r\n" RED("编译错误: ")},
    // A syntax error never reaches the compiler: the parser's report is printed.
    {"let = ;", "\n" RED("语法错误: =") "\t/t/m.zjs:1:4 = \r\n"},
};

TEST(CompilerFailures, PrintExactLinesAndExit1) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.source);
    ExitHookScope hook;
    testing::internal::CaptureStdout();
    bool aborted = false;
    try {
      Listing(c.source);
    } catch (const CompileAborted& a) {
      aborted = a.status == 1;
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(g_exitStatus, 1);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(CompilerFailures, BadRegularExpressionEndsTheProcess) {
  EXPECT_EXIT(Listing("let r = /a(/"), testing::ExitedWithCode(1), "");
}

TEST(CompilerFailures, DefaultExitEndsWithStatus1) {
  EXPECT_EXIT(
      {
        SetCompileExitHook(nullptr);
        Listing("f()++");
      },
      testing::ExitedWithCode(1), "");
}

TEST(CompilerEntry, EmptyFileAndNoElements) {
  EXPECT_EQ(CompileSource("", "/t/e.zjs").code->size, 0u);
  EXPECT_EQ(CompileSource("// only a comment\n;;", "/t/e.zjs").code->size, 0u);
  EXPECT_EQ(CompileProgram(nullptr, SourceFileInfo{"/t/e.zjs", 3}).code->size, 0u);
}

TEST(CompilerEntry, ImportsResolvePerImportingFileAndShareRecords) {
  auto resolver = [](std::string_view importer, std::string_view text) -> std::string {
    if (text != "./lib") return {};
    return importer == "/a/main.zjs" ? "/a/lib.zjs" : "/b/lib.zjs";
  };
  const char* src = "import x from \"./lib\"\nimport * as c from \"core\"\nfunction f() { import y from \"./lib\" }";
  CompileResult a = CompileSource(src, "/a/main.zjs", resolver);
  CompileResult b = CompileSource(src, "/b/main.zjs", resolver);
  ASSERT_EQ(a.modules.size(), 2u);  // the import inside f belongs to f's body
  EXPECT_EQ(a.modules[0]->File->view(), "/a/lib.zjs");
  EXPECT_EQ(b.modules[0]->File->view(), "/b/lib.zjs");
  EXPECT_EQ(a.modules[1]->File->view(), "core");
  // The records in the list are the entries of the module list.
  const InstructList* code = a.code;
  ASSERT_EQ((*code)[3].tag(), Tag::ImportModule);
  EXPECT_EQ((*code)[3].import(), a.modules[0]);
  EXPECT_EQ((*code)[5].import(), a.modules[1]);
  ASSERT_NE(a.modules[0]->src, nullptr);
  EXPECT_EQ(a.modules[0]->src->StartLine, 1);
  EXPECT_EQ(a.modules[0]->src->StartColumn, 7);
  EXPECT_EQ(a.modules[1]->src->StartLine, 2);
}

TEST(CompilerEntry, PositionsCarryTheNodeTextAndStop) {
  CompileResult r = CompileSource("x\n  = f( a,\n b )", "/t/p.zjs");
  // loadVar b, loadVar a, ... call, modifyVar x
  const InstructList* code = r.code;
  const Instruct* call = nullptr;
  for (const Instruct& i : code->span()) {
    if (i.tag() == Tag::Call) call = &i;
  }
  ASSERT_NE(call, nullptr);
  const Src* s = call->src();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->StartLine, 2);
  EXPECT_EQ(s->StartColumn, 4);
  EXPECT_EQ(s->Token(), "f(a,b)");
  EXPECT_EQ(s->stopLine, 3);
  EXPECT_EQ(s->stopColumn, 3);
  // Constants of literals carry no position.
  CompileResult lit = CompileSource("1", "/t/p.zjs");
  EXPECT_EQ((*lit.code)[0].src(), nullptr);
}

// Calls fn with every position of a list and its nested lists, in record order.
template <class F>
void ForEachPosition(const InstructList* l, const F& fn) {
  for (const Instruct& i : l->span()) {
    if (const Src* s = i.src()) fn(*s);
    switch (i.tag()) {
      case Tag::Block:
      case Tag::Iteration:
      case Tag::CreateObject: ForEachPosition(i.list(), fn); break;
      case Tag::Function: ForEachPosition(i.body(), fn); break;
      case Tag::Try:
        ForEachPosition(i.tryCode()->tryBody, fn);
        ForEachPosition(i.tryCode()->catchBody, fn);
        ForEachPosition(i.tryCode()->finallyBody, fn);
        break;
      default: break;
    }
  }
}

// Every position text of a list and its nested lists, in record order.
void CollectTexts(const InstructList* l, std::vector<std::string>* out) {
  ForEachPosition(l, [&](const Src& s) { out->push_back(s.HasToken() ? std::string(s.Token()) : "<null>"); });
}

// Position texts shared from the file's joined tokens read exactly as texts copied node by
// node: white space and comments left out, nodes closed by the end of the file holding its
// "<EOF>" once per statement end that met it, empty nodes empty.
TEST(CompilerEntry, SharedPositionTextsMatchCopiedOnes) {
  const char* cases[] = {
      "let a = f( x , /* c */ y )\n",
      "export const a = 1, b = 2",
      "export function e() {}",
      "for (i = 0, j = 1;;) continue",
      "import { m } from \"./m.zjs\"",
      "o?.p.q[ k ](1)\n  .r = `t ${ a + b } u`",
      "function g(a = 1, ...r) { return a ?? r }\nclass_ = { m() { return this.n }, [k]: 2 }",
      "try { throw e } catch (x) { x.y-- } finally { z ??= 0 }",
      "let v = o" ".m.m.m.m.m.m.m.m.m.m.m.m.m.m.m.m.m.m.m.m",
  };
  for (const char* src : cases) {
    SCOPED_TRACE(src);
    syntax::ParseResult p = syntax::Parse(src, "/t/s.zjs");
    ASSERT_TRUE(p.ok());
    CompileResult shared = CompileProgram(p.program(), SourceFileInfo{"/t/s.zjs", 0, &p.tokens()});
    CompileResult copied = CompileProgram(p.program(), SourceFileInfo{"/t/s.zjs", 0});
    std::vector<std::string> a, b;
    CollectTexts(shared.code, &a);
    CollectTexts(copied.code, &b);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

// Every position of a list and its nested lists as "line:column-stopLine:stopColumn text".
void CollectPositions(const InstructList* l, std::vector<std::string>* out) {
  ForEachPosition(l, [&](const Src& s) {
    out->push_back(std::to_string(s.StartLine) + ":" + std::to_string(s.StartColumn) + "-" +
                   std::to_string(s.stopLine) + ":" + std::to_string(s.stopColumn) + " " +
                   (s.HasToken() ? std::string(s.Token()) : "<null>"));
  });
}

// A file compiled statement by statement, whose tokens are let go of behind the statement
// being compiled, has the positions of the same file compiled from its whole tree with
// texts copied node by node: statements and one long function crossing many runs of
// tokens, multi-line texts and templates, names and texts beyond ASCII, and a last
// statement closed by the end of the file.
TEST(CompilerEntry, StreamedPositionsOfALargeFileMatchCopiedOnes) {
  std::string src;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    src += "let v" + n + " = f(a" + n + ", { k: [1, 2], 名字: \"é" + n + "\" }).m?.[n]\n";
    if (i % 500 == 0) {
      src += "function big" + n + "(x) {\n";
      for (int j = 0; j < 900; ++j) src += "  x = x + g(" + std::to_string(j) + ", `t ${x}\nu`)\n";
      src += "  return x\n}\n";
    }
    if (i % 7 == 0) src += "/* a comment\n over lines */ s" + n + " = 'a' + `\n${ 名字 }\n`;\n";
  }
  src += "o.p = q ?? r";  // no line end: the statement holds the end token
  CompileResult streamed = CompileSource(src, "/t/big.zjs");
  // The texts live in windows of the joined tokens that only the positions point into:
  // they must outlast a collection, while the compile below reuses what it frees.
  GC_gcollect();
  syntax::ParseResult p = syntax::Parse(src, "/t/big.zjs");
  ASSERT_TRUE(p.ok());
  CompileResult copied = CompileProgram(p.program(), SourceFileInfo{"/t/big.zjs", 0});
  std::vector<std::string> a, b;
  CollectPositions(streamed.code, &a);
  CollectPositions(copied.code, &b);
  ASSERT_GT(a.size(), 30000u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Disassemble(streamed.code), Disassemble(copied.code));
}

TEST(CompilerEntry, NamesAreInterned) {
  CompileResult r = CompileSource("let alpha = alpha2; alpha2 = alpha", "/t/n.zjs");
  const InstructList* c = r.code;
  EXPECT_EQ((*c)[1].name(), Intern("alpha"));
  EXPECT_EQ((*c)[0].name(), (*c)[4].name());
}

TEST(StringEscape, Decoding) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  };
  const Case cases[] = {
      {R"("abc")", true, "abc"},
      {R"("\a\b\f\n\r\t\v\\\"")", true, "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\x7a")", true, "Az"},
      {R"("\101\012\377")", true, "A\n\xff"},
      {R"("\u4e2d\U0001F600")", true, "中😀"},
      {R"("\400")", false, ""},
      {R"("\0")", false, ""},
      {R"("\01")", false, ""},
      {R"("\x4")", false, ""},
      {R"("\u12")", false, ""},
      {R"("\uD800")", false, ""},
      {R"("\U00110000")", false, ""},
      {R"("\u{41}")", false, ""},
      {R"("\'")", false, ""},
      {R"("\q")", false, ""},
      {"\"a\nb\"", false, ""},
      {"\"a\"b\"", false, ""},
      {"\"a\\", false, ""},
      {"abc", false, ""},
      {"\"\"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string out;
    EXPECT_EQ(UnquoteDouble(c.in, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  EXPECT_EQ(DoubleQuotedForm(R"('it\'s')"), R"("it's")");
  EXPECT_EQ(DoubleQuotedForm(R"('a"b')"), R"("a\"b")");
  EXPECT_EQ(DoubleQuotedForm(R"("x")"), R"("x")");
}

// Decimal literals of plain digits (read without the general number reader) and of every
// other form compile to the constant the general reader gives.
TEST(CompilerEntry, DecimalLiteralsAreTheNumbersTheySpell) {
  const char* texts[] = {"0", "7", "10", "999999999999999", "1000000000000000", "9007199254740993",
                         "123456789012345678901234567890", "1_000", "0.5", "1e3", ".5"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    CompileResult r = CompileSource(std::string("x = ") + t, "/t/n.zjs");
    ASSERT_GT(r.code->size, 0u);
    Value got = (*r.code)[0].value();
    ASSERT_TRUE(got.IsNumber());
    EXPECT_EQ(got.bits(), DecimalStrToNumber(t).bits());
  }
}

}  // namespace
}  // namespace zarn
