#!/usr/bin/env bash
# Times each bench/scripts/*.js workload as a whole process under zarn, node --jitless and
# duktape (duk), and prints one table with the ratios. Figures come from one run; nothing
# here is asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
zarn=${1:-$here/../build/zarn}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

prelude_zarn='function print_result(x) { console.log(x) }'
prelude_node='function print_result(x) { console.log(x) }'
prelude_duk='function print_result(x) { print(x) }'

ms() { # command... -> elapsed milliseconds (or "-" when it failed)
  local start end
  start=$(date +%s%N)
  if "$@" > "$tmp/out" 2>&1; then
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
  else
    echo "-"
  fi
}

printf "%-10s %10s %10s %10s %12s %12s\n" workload zarn_ms node_ms duk_ms zarn/node zarn/duk
for f in "$here"/scripts/*.js; do
  name=$(basename "$f" .js)
  { echo "$prelude_zarn"; cat "$f"; } > "$tmp/$name.zjs"
  { echo "$prelude_node"; cat "$f"; } > "$tmp/$name.node.js"
  # duktape speaks ES5: declarations become var.
  { echo "$prelude_duk"; sed -E 's/\b(let|const) /var /g' "$f"; } > "$tmp/$name.duk.js"
  z=$(ms "$zarn" "$tmp/$name.zjs")
  n=$(command -v node >/dev/null && ms node --jitless "$tmp/$name.node.js" || echo "-")
  d=$(command -v duk >/dev/null && ms duk "$tmp/$name.duk.js" || echo "-")
  rn="-"; rd="-"
  [[ $z != "-" && $n != "-" && $n != 0 ]] && rn=$(awk "BEGIN{printf \"%.2f\", $z/$n}")
  [[ $z != "-" && $d != "-" && $d != 0 ]] && rd=$(awk "BEGIN{printf \"%.2f\", $z/$d}")
  printf "%-10s %10s %10s %10s %12s %12s\n" "$name" "$z" "$n" "$d" "$rn" "$rd"
done
