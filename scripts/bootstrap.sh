#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libxml2-dev libcpp-httplib-dev libssl-dev libsqlite3-dev sqlite3
  libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates fonts-dejavu-core
  xvfb xauth imagemagick xdotool
  python3 python3-zeep python3-jsonschema curl libxml2-utils perl
  dpkg-dev file help2man
  locales
  wrk python3-locust cppzmq-dev time
  libtcmalloc-minimal4
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
