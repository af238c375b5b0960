#!/usr/bin/env bash
# Installs the packages of the named groups that are missing. The only place packages are named.
#   build  what building and running zarn needs (make run)
#   test   the test libraries, tools and servers (make test, with build)
#   bench  the benchmark library and the interpreters compared against (make bench)
# With no group: build.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgc-dev libgmp-dev libpcre2-dev libre2-dev libicu-dev
  libssl-dev zlib1g-dev libsqlite3-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libgit2-dev libhowardhinnant-date-dev tzdata
  nlohmann-json3-dev
  libhiredis-dev libmemcached-dev librabbitmq-dev libpq-dev libmariadb-dev
  libpng-dev libjpeg-dev libexif-dev libqrencode-dev libzxing-dev libgif-dev libtiff-dev
  # document-store client; SQL Server driver over TDS (FreeTDS's ODBC driver is loaded at run time)
  libmongoc-dev freetds-dev tdsodbc unixodbc-dev
  # Kafka client
  librdkafka-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  git python3 openssl curl
  redis-server memcached rabbitmq-server activemq postgresql mariadb-server
  etcd-server etcd-client
  # independent clients that check the MongoDB and TDS test peers
  python3-bson python3-mongomock python3-pymongo python3-tds
  # the Kafka test peer's record codecs and its independent client
  python3-kafka python3-snappy python3-lz4 python3-zstandard python3-crc32c
  # TLS for python3-tds, the independent client of the TDS peer's encrypted mode
  python3-openssl
)
BENCH_PACKAGES=(
  libbenchmark-dev duktape
  # HTTP server load for bench/http-server.sh
  wrk
  # peak resident size of one program, for the bench scripts
  time
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)
wanted=()
for g in "${groups[@]}"; do
  case $g in
    build) wanted+=("${BUILD_PACKAGES[@]}") ;;
    test) wanted+=("${TEST_PACKAGES[@]}") ;;
    bench) wanted+=("${BENCH_PACKAGES[@]}") ;;
    *) echo "install-deps.sh: unknown group $g (build, test, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
