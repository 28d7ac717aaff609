#!/usr/bin/env bash
# Longer fuzzing runs than the short `fuzz` ctests: builds the libFuzzer targets with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/ (through scripts/setup.sh) and
# runs one target, or all of them one after the other, for the given time each.
#
#   scripts/fuzz.sh list                              # the targets
#   scripts/fuzz.sh appserver_http_web_request_fuzz 600
#   scripts/fuzz.sh all 300
#
# Each target's corpus grows between runs in build-fuzz/fuzz-corpus/<target>/ (the checked-in
# seeds beside the code are read, never written). An input that crashes or trips a sanitizer is
# kept in build-fuzz/fuzz-artifacts/<target>/; reproduce it with
# `build-fuzz/fuzz/<target> <file>`, and once the cause is fixed copy it into the target's seed
# folder so the ctest replays it from then on. Exit status: 0 when no target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
seconds=${2:-600}
if [[ -z "$target" ]]; then
  echo "usage: scripts/fuzz.sh <target|all|list> [seconds per target, default 600]" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: seconds must be a whole number, got '$seconds'" >&2
  exit 2
fi

source scripts/builds.sh
select_build fuzz
build=$BUILD_DIR
scripts/setup.sh fuzz

# One line per fuzzer: name|seed folder|max input length|dictionary (kavrel_fuzz_target writes it).
mapfile -t lines < "$build/fuzz/targets.txt"
if [[ "$target" == list ]]; then
  for line in "${lines[@]}"; do echo "${line%%|*}"; done
  exit 0
fi

failed=()
ran=0
for line in "${lines[@]}"; do
  IFS='|' read -r name seeds max_len dict <<< "$line"
  [[ "$target" == all || "$target" == "$name" ]] || continue
  ran=$((ran + 1))
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [[ -n "$max_len" ]] && args+=(-max_len="$max_len")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  echo "fuzz: $name for ${seconds}s (corpus $corpus)"
  # New inputs go to the first folder only: the seeds stay as they are.
  if ! "$build/fuzz/$name" "${args[@]}" "$corpus" "$seeds"; then
    failed+=("$name")
  fi
done

if ((ran == 0)); then
  echo "fuzz: no target named '$target' (scripts/fuzz.sh list)" >&2
  exit 2
fi
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz: $ran target(s) ran without a finding"
