#!/usr/bin/env bash
# Runs one script test: zarn NAME.zjs in the script's folder; standard output must equal
# NAME.out byte for byte and the exit status NAME.exit (default 0).
# NAME.args, when present, holds the command-line words to use instead of the script path
# (one per line; the word @SCRIPT stands for the script's file name).
# NAME.env, when present, holds VAR=value lines added to the environment of the run
# (values taken literally; a relative path is relative to the script's folder).
# NAME.setup, when present, is run with bash in the script's folder before zarn (a set-up
# that fails fails the test, and its output goes to the test log), and NAME.after after it; the standard output of NAME.after is appended to zarn's before the
# comparison (to show files a command made or removed).
# Measured times ("耗时 12ms", a test's "( 3 ms )") and the clock at the start of a log line
# are replaced by fixed texts on both sides before the comparison; the absolute path of the
# script's folder in the output reads as @DIR (so NAME.out holds "@DIR/NAME.zjs").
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
envs=()
if [ -f "$name.env" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] && envs+=("$line")
  done < "$name.env"
fi
actual=$(mktemp)
want=$(mktemp)
got=$(mktemp)
errors=$(mktemp)
setup_out=$(mktemp)
trap 'rm -f "$actual" "$want" "$got" "$errors" "$setup_out"' EXIT
if [ -f "$name.setup" ]; then
  bash "$name.setup" > "$setup_out" 2>&1
  setup_status=$?
  if [ "$setup_status" != 0 ]; then
    echo "set-up $name.setup failed with status $setup_status for $script:"
    cat "$setup_out"
    exit 1
  fi
  [ -s "$setup_out" ] && { echo "--- output of $name.setup"; cat "$setup_out"; }
fi
env -u NO_COLOR TZ=${TZ:-UTC} "${envs[@]}" "$zarn" "${args[@]}" > "$actual" 2> "$errors" < /dev/null
got_exit=$?
[ -f "$name.after" ] && bash "$name.after" >> "$actual" 2>&1
normalise() {
  sed -E -e 's/耗时 [0-9]+ms/耗时 Nms/g' -e 's/\( [0-9]+ ms( ?)\)/( N ms\1)/g' \
    -e 's/^(\x1b\[[0-9;]*m)?[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}((\x1b\[0m)? (\x1b\[[0-9;]*m)?(INFO |WARN |ERROR|DEBUG|FATAL|PANIC))/\1TIME\2/' "$1"
}
normalise "$name.out" > "$want"
here=$(pwd -P)
DIR=$here perl -pe 's/\Q$ENV{DIR}\E/\@DIR/g' "$actual" | normalise /dev/stdin > "$got"
status=0
if ! cmp -s "$got" "$want"; then
  echo "output differs for $script:"
  diff -u "$want" "$got" | head -60
  status=1
fi
if [ "$got_exit" != "$want_exit" ]; then
  echo "exit status $got_exit, expected $want_exit for $script"
  status=1
fi
if [ "$status" != 0 ] && [ -s "$errors" ]; then
  echo "--- standard error of zarn (last 40 lines)"
  tail -40 "$errors"
fi
exit $status
