#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (idempotent) and builds the
# project. Usage: scripts/setup.sh [build-dir] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git openssl
  # The test build uses clang with lld, and clang's sanitizer and libFuzzer runtimes.
  clang lld libclang-rt-14-dev
  protobuf-compiler libprotobuf-dev protobuf-compiler-grpc libgrpc++-dev libgrpc-dev
  libmongoc-dev libbson-dev
  # Boost is pinned to 1.81: the unversioned -dev packages pull 1.74.
  libboost1.81-dev libboost-url1.81-dev
  prometheus-cpp-dev prometheus-pushgateway
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libsimdjson-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libgflags-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev libssl-dev libre2-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # The MongoDB stand-in runs on Debian's own interpreter with mongomock.
  python3 python3-mongomock python3-bson python3-pymongo
  # The README's walkthrough (and its test) drives the local system with curl and jq.
  curl jq
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir"
