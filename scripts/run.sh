#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole local system on 127.0.0.1: the programs and the
# stand-ins for the outside services they use (build/bin/local_system; see README.md, "The local
# system"). Ctrl-C stops everything. Arguments go to local_system, e.g. scripts/run.sh -sidecars 3.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/builds.sh

select_build run
scripts/setup.sh run
exec "$BUILD_DIR/bin/local_system" -bin "$BUILD_DIR/bin" -source . "$@"
