#!/usr/bin/env bash
# Installs every build and test dependency that is missing. The only place packages are named.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgc-dev libgmp-dev libpcre2-dev libre2-dev libicu-dev
  libssl-dev zlib1g-dev libsqlite3-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libgit2-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  python3 duktape openssl
  libhiredis-dev libmemcached-dev redis-server memcached
  librabbitmq-dev rabbitmq-server activemq
  libpq-dev libmariadb-dev postgresql mariadb-server
  etcd-server etcd-client
  libpng-dev libjpeg-dev libexif-dev libqrencode-dev libzbar-dev libgif-dev libtiff-dev
  # document-store client and its wire-protocol test peer (peer checked with an independent client)
  libmongoc-dev python3-bson python3-mongomock python3-pymongo
  # SQL Server driver over TDS and its test peer's independent client
  freetds-dev tdsodbc unixodbc-dev python3-tds
)

missing=()
for p in "${PACKAGES[@]}"; do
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
