#!/usr/bin/env bash
# Configures every build the scripts make (scripts/builds.sh) in a scratch folder and fails naming
# each one that does not configure: the test command builds only the test build, and a CMake call
# that only holds with tests on stops every other one. A few seconds a build.
#
#   scripts/check-builds.sh [scratch-folder]   (default: a new temporary folder, removed after)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh

scratch=${1:-}
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
failed=()
for name in "${KAVREL_BUILDS[@]}"; do
  [ "$name" = test ] && continue  # the test command builds it for real
  select_build "$name"
  dir=$scratch/$name
  rm -rf "$dir"
  if build_env cmake -S . -B "$dir" -G Ninja "${BUILD_OPTIONS[@]}" >"$scratch/$name.log" 2>&1; then
    echo "check-builds: $name ($BUILD_DIR/) configures"
  else
    echo "check-builds: $name ($BUILD_DIR/) does not configure:"
    sed -n '/CMake Error/,$p' "$scratch/$name.log" | head -40 | sed 's/^/  /'
    failed+=("$name")
  fi
done
((${#failed[@]} == 0)) || { echo "check-builds: failed: ${failed[*]}"; exit 1; }
