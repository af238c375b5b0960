#!/usr/bin/env bash
# Runs one script test: zarn NAME.zjs in the script's folder; standard output must equal
# NAME.out byte for byte and the exit status NAME.exit (default 0).
# NAME.args, when present, holds the command-line words to use instead of the script path
# (one per line; the word @SCRIPT stands for the script's file name).
set -u
zarn=$1
script=$2
dir=$(dirname "$script")
name=$(basename "$script" .zjs)
cd "$dir" || exit 2
want_exit=0
[ -f "$name.exit" ] && want_exit=$(tr -d '[:space:]' < "$name.exit")
args=("$name.zjs")
if [ -f "$name.args" ]; then
  args=()
  while IFS= read -r line || [ -n "$line" ]; do
    [ "$line" = "@SCRIPT" ] && line="$name.zjs"
    args+=("$line")
  done < "$name.args"
fi
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
env -u NO_COLOR TZ=${TZ:-UTC} "$zarn" "${args[@]}" > "$actual" 2>/dev/null < /dev/null
got_exit=$?
status=0
if ! cmp -s "$actual" "$name.out"; then
  echo "output differs for $script:"
  diff -u "$name.out" "$actual" | head -60
  status=1
fi
if [ "$got_exit" != "$want_exit" ]; then
  echo "exit status $got_exit, expected $want_exit for $script"
  status=1
fi
exit $status
