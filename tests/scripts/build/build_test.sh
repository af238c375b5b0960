#!/usr/bin/env bash
# Builds a multi-file project into a program file, removes the sources and runs the
# program file; also trimmed paths, the derived output name and the failure cases.
set -u
zarn=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if ! "$@"; then
    echo "FAIL: $name"
    fail=1
  fi
}
run() {  # run OUTFILE ARGS... ; sets rc
  env -u NO_COLOR TZ=UTC "$zarn" "${@:2}" > "$1" 2> "$1.err" < /dev/null
  rc=$?
}

cd "$work" || exit 2
mkdir -p app/lib/deep
cat > app/main.zjs <<'JS'
import { twice, label } from "./lib/util.zjs"
import * as more from "./lib/deep/more.zjs"
console.log(label, twice(21), more.greet("qn"))
console.log(config.name)
JS
cat > app/lib/util.zjs <<'JS'
import { suffix } from "./deep/more.zjs"
export function twice(n) { return n * 2 }
export let label = "util" + suffix
JS
cat > app/lib/deep/more.zjs <<'JS'
export let suffix = "!"
export function greet(who) { return "hello " + who }
JS
cat > app/config.zjs <<'JS'
export default { name: "from config" }
JS

cd app || exit 2
run ../src.out main.zjs
check "source run" test "$rc" = 0
grep -v '^正在编译\.\.\.$' ../src.out | grep -v '^编译完成,耗时 [0-9]*ms$' > ../want.out
check "source run prints the program's lines" test "$(wc -l < ../want.out)" = 2

run ../build.out build main.zjs
check "build status" test "$rc" = 0
check "build banner" test "$(sed -n 1p ../build.out)" = "正在编译..."
check "build done line" grep -qE '^编译完成,耗时 [0-9]+ms$' ../build.out
check "program file derived from the script name" test -f main.qn
check "program file head" test "$(head -c 7 main.qn | od -An -tx1 | tr -d ' \n')" = "5a41524e000900"
check "untrimmed paths are absolute" grep -q "$work/app/lib/util.zjs" main.qn

run ../trim.out build --trimpath main.zjs out/sub/trim.qn
check "trimmed build status" test "$rc" = 0
check "trimmed build creates the output folders" test -f out/sub/trim.qn
check "trimmed paths keep no local folder" bash -c "! grep -q '$work' out/sub/trim.qn"

# Without sources: the program file alone (and the configuration script beside it).
mv main.qn ../main.qn
mv out/sub/trim.qn ../trim.qn
rm -rf lib main.zjs out
cp config.zjs ../config.zjs
cd .. || exit 2
run qn.out main.qn
check "program file status" test "$rc" = 0
check "program file output equals the source run" cmp -s qn.out want.out
run trimqn.out trim.qn
check "trimmed program file status" test "$rc" = 0
check "trimmed program file output equals the source run" cmp -s trimqn.out want.out

# A script without an extension gets ".qn" appended.
printf 'console.log("plain")\n' > noext
run noext.out build noext
check "output name of a script without extension" test -f noext.qn

# Failures: one error line each, status 1, no file written.
printf 'not a program file' > bad.qn
run bad.out bad.qn
check "bad head status" test "$rc" = 1
check "bad head line" grep -q 'ERROR.*Error:文件类型校验失败' bad.out
head -c 20 main.qn > cut.qn
run cut.out cut.qn
check "truncated status" test "$rc" = 1
check "truncated error line" grep -q 'ERROR.*Error:' cut.out
run missing.out absent.qn
check "missing program file status" test "$rc" = 1
check "missing program file line" grep -q 'ERROR.*Error:open absent.qn' missing.out
: > empty.zjs
run empty.out build empty.zjs
check "empty program status" test "$rc" = 1
check "empty program line" grep -q 'ERROR.*SyntaxError:编译错误' empty.out
check "empty program writes nothing" test ! -e empty.qn
run unwritable.out build noext noext.qn/inside.qn
check "unwritable output status" test "$rc" = 1
check "unwritable output line" grep -q 'ERROR.*Error:' unwritable.out
check "unwritable output prints no done line" bash -c "! grep -q '编译完成' unwritable.out"
# A list the format cannot hold (a text over 65535 bytes) in an imported file, after the
# entry file's list was encoded: nothing is written, an older program file stays as it was.
mkdir -p wide
printf 'import { w } from "./w.zjs"\nconsole.log(w.length)\n' > wide/main.zjs
{ printf 'export let w = "'; head -c 70000 /dev/zero | tr '\0' a; printf '"\n'; } > wide/w.zjs
printf 'older' > wide/main.qn
run wide.out build wide/main.zjs
check "unencodable list status" test "$rc" = 1
check "unencodable list line" grep -q 'ERROR.*Error:指令无法编码:文本超过65535字节' wide.out
check "unencodable list leaves the older file" test "$(cat wide/main.qn)" = older

if [ "$fail" != 0 ]; then
  for f in *.out; do echo "== $f"; cat "$f"; done
fi
exit $fail
