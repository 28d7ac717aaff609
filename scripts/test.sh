#!/usr/bin/env bash
# Sets up the machine, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs every test. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/builds.sh

select_build test
build_dir=$BUILD_DIR
scripts/setup.sh test

trap stop_all EXIT
trap 'exit 130' INT TERM
state=$(mktemp -d)
reserve_fixed_ports
start_mongo_standin "$(free_low_port)" "$state/mongo.port"
export KAVREL_TEST_MONGODB_URI="mongodb://127.0.0.1:$(cat "$state/mongo.port")/?replicaSet=rs0"
echo "MongoDB stand-in for this run: $KAVREL_TEST_MONGODB_URI"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Two tests a core: the tests of the whole system spend most of their time waiting on the programs
# they start, so one a core leaves the cores a third idle (on two cores: 8 minutes against 5.5).
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(( $(nproc) * 2 ))" "$@"
