#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (idempotent) and configures and
# builds one of the project's builds (scripts/builds.sh).
# Usage: scripts/setup.sh <run|bench|fuzz|test> [more cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh

build=${1:-}
if ! select_build "$build"; then
  echo "usage: scripts/setup.sh <${KAVREL_BUILDS[*]// /|}> [cmake options...]" >&2
  exit 2
fi
shift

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

# A build folder configured with another compiler cannot be reconfigured in place.
compiler=$(build_env sh -c 'echo "${CXX:-c++}"')
if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
  ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$(basename "$compiler")\$" "$BUILD_DIR/CMakeCache.txt"; then
  rm -rf "$BUILD_DIR"
fi
build_env cmake -S . -B "$BUILD_DIR" -G Ninja "${BUILD_OPTIONS[@]}" "$@"
cmake --build "$BUILD_DIR"
