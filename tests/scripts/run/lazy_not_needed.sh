#!/usr/bin/env bash
# Each library opened on first use stays out of the binary's load-time list: a direct call
# the forwarders do not cover (a variadic function, say) links it again at every start.
set -u
zarn=$1
src=$2
command -v readelf > /dev/null || { echo "no readelf"; exit 0; }
needed=$(readelf -d "$zarn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
sonames=$(grep -rhoE 'ZARN_LAZY_LIBRARY\([A-Za-z0-9_]+, *"[^"]+"' "$src" | sed 's/.*"\(.*\)"/\1/' | sort -u)
[ -n "$sonames" ] || { echo "FAIL: no library opened on first use was found in $src"; exit 1; }
status=0
for so in $sonames; do
  if grep -qxF "$so" <<< "$needed"; then
    echo "FAIL: $so is loaded at start"
    status=1
  fi
done
exit $status
