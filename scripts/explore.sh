#!/usr/bin/env bash
# Runs the explorer on new seeds for as long as asked (default 600 seconds), against the test
# build (scripts/test.sh builds it). Every failing seed is shrunk, printed with its replay
# command and appended to e2e/explore_seeds.txt, which the ctests run from then on
# (e2e_explore_seed_<seed>).
#
#   scripts/explore.sh            ten minutes of new seeds
#   scripts/explore.sh 3600 -v    an hour, every step shown
#
# The seeds start from a random point, so that runs on several machines try different ones;
# EXPLORE_FIRST_SEED fixes it. The local system uses fixed ports: the explorer runs in a network
# namespace of its own where the machine allows one, and otherwise cannot run beside the tests or
# scripts/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds=${1:-600}
verbose=()
[ "${2:-}" = "-v" ] && verbose=(--verbose)
build_dir=build-test
explore="$build_dir/e2e/explore"
if [ ! -x "$explore" ]; then
  echo "no $explore: build the tests first (scripts/test.sh -R e2e_explore)" >&2
  exit 2
fi
launcher=()
if scripts/own-network.sh true 2>/dev/null; then
  launcher=(scripts/own-network.sh)
else
  reserve_fixed_ports
fi
first=${EXPLORE_FIRST_SEED:-$(( (RANDOM << 15 | RANDOM) + 1000 ))}
echo "explore: new seeds from $first for $seconds s"
KAVREL_SOURCE_DIR=$PWD exec "${launcher[@]}" "$explore" --seed "$first" --seconds "$seconds" \
  --regressions e2e/explore_seeds.txt "${verbose[@]}"
