#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need. Idempotent and quiet.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzip-dev libbz2-dev liblzma-dev libzstd-dev
  libxxhash-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libutfcpp-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev nginx openssl ca-certificates
  hyperfine aria2 curl zip unzip util-linux bsdiff xdelta3 python3
  lighttpd
  # libzip's CMake package names these tools of libzip and fails to load without them.
  zipcmp zipmerge ziptool
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
