#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole local system on 127.0.0.1: the programs and the
# stand-ins for the outside services they use. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build_dir=build
scripts/setup.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_TESTS=OFF
bin=$build_dir/bin
state=$(mktemp -d)

trap stop_all EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

start_mongo_standin 27017 "$state/mongo.port"
echo "MongoDB stand-in         mongodb://127.0.0.1:27017/?replicaSet=rs0"

echo "local system is up; Ctrl-C stops it"
wait
