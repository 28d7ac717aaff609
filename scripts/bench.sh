#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/), runs every program in build-bench/bench/
# against one MongoDB stand-in, and prints each figure beside the baseline measured in the same run
# and its target.
#
#   scripts/bench.sh [--quick] [--no-build] [program...]
#
#   --quick     shorter runs (fewer rounds and samples): about 2 minutes instead of 4, noisier
#   --no-build  use build-bench/ as it is
#   program     run only these (e.g. broker_dispatch_bench web_health_bench)
#
# Every program prints its own table (kept in build-bench/bench-logs/<program>.log) and, for each
# figure, a line "BENCH<TAB>name<TAB>value<TAB>unit<TAB>baseline<TAB>target" (bench/report).
# Exits 1 when a program failed or ran out of time; a missed target is only reported.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/builds.sh

quick=0
build=1
only=()
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) only+=("$arg") ;;
  esac
done

select_build bench
build_dir=$BUILD_DIR
if ((build)); then
  scripts/setup.sh bench
fi

# Arguments per program: normal run, then quick run. A program not named here runs without any.
declare -A normal_args=(
  [broker_relay_bench]="20"
  [broker_dispatch_bench]="200"
  [broker_scale_bench]="1000 2000 10"
  [broker_memory_bench]="200 4"
  [broker_heartbeat_bench]=""
  [executor_bench]="1000"
  [first_image_bench]="50 20"
  [job_reads_bench]="10000"
  [mongodb_codec_bench]=""
  [preprocess_bench]="5"
  [sidecar_final_reply_bench]="20 15"
  [web_health_bench]="3"
  [web_executions_bench]="5"
  [webui_picture_bench]="20"
)
declare -A quick_args=(
  [broker_relay_bench]="5"
  [broker_dispatch_bench]="50"
  [broker_scale_bench]="1000 2000 3"
  [broker_memory_bench]="100 4"
  [broker_heartbeat_bench]=""
  [executor_bench]="200"
  [first_image_bench]="10 5"
  [job_reads_bench]="2000"
  [mongodb_codec_bench]="--benchmark_min_time=0.05"
  [preprocess_bench]="2"
  [sidecar_final_reply_bench]="20 5"
  [web_health_bench]="1"
  [web_executions_bench]="2"
  [webui_picture_bench]="5"
)
limit_seconds=600

programs=()
for path in "$build_dir"/bench/*; do
  [ -f "$path" ] && [ -x "$path" ] || continue
  name=$(basename "$path")
  if ((${#only[@]})); then
    [[ " ${only[*]} " == *" $name "* ]] || continue
  fi
  programs+=("$name")
done
if ((${#programs[@]} == 0)); then
  echo "no benchmark programs in $build_dir/bench${only:+ named ${only[*]}}" >&2
  exit 2
fi

logs=$build_dir/bench-logs
state=$(mktemp -d)
mkdir -p "$logs"
trap 'stop_all; rm -rf "$state"' EXIT
trap 'exit 130' INT TERM

# One MongoDB stand-in for every program that needs a database (each uses databases of its own).
start_mongo_standin 0 "$state/mongo.port" >"$logs/mongo_standin.log" 2>&1
export KAVREL_TEST_MONGODB_URI="mongodb://127.0.0.1:$(cat "$state/mongo.port")/?replicaSet=rs0"
export KAVREL_SOURCE_DIR=$PWD

figures=$state/figures.tsv
: >"$figures"
failed=()
started=$SECONDS
for name in "${programs[@]}"; do
  if ((quick)); then args=${quick_args[$name]-}; else args=${normal_args[$name]-}; fi
  echo
  echo "=== $name $args"
  log=$logs/$name.log
  program_started=$SECONDS
  set +e
  # shellcheck disable=SC2086  # the arguments are words
  timeout --kill-after=10 "$limit_seconds" "$build_dir/bench/$name" $args 2>&1 | tee "$log" |
    grep -v $'^BENCH\t'
  status=${PIPESTATUS[0]}
  set -e
  grep $'^BENCH\t' "$log" | cut -f2- | sed "s/^/$name\t/" >>"$figures" || true
  echo "($name: $((SECONDS - program_started)) s)"
  if ((status != 0)); then
    ((status == 124)) && reason="ran out of time (${limit_seconds} s)" || reason="exit status $status"
    failed+=("$name: $reason")
    printf '%s\t%s\t\t\t\t\n' "$name" "FAILED ($reason)" >>"$figures"
  fi
done

echo
echo "=== figures ($((SECONDS - started)) s$( ((quick)) && echo ", quick run"); logs in $logs)"
awk -F'\t' '
  function num(x) { return (x >= 10000 || x <= -10000) ? sprintf("%.0f", x) : sprintf("%.4g", x) }
  BEGIN {
    printf "%-58s %16s %16s %8s %14s %5s\n", "figure", "value", "baseline", "ratio", "target", "met?"
  }
  NF < 6 || $2 ~ /^FAILED/ { printf "%-58s %s\n", $1, $2; next }
  {
    program = $1; name = $2; value = $3; unit = $4; baseline = $5; target = $6
    unit_text = (unit == "-" ? "" : " " unit)
    ratio = "-"
    if (baseline != "-" && baseline + 0 != 0) ratio = num(value / baseline)
    met = "-"
    if (target != "-") {
      of = substr(target, 1, 5); op = substr(target, 6, 2); limit = substr(target, 8) + 0
      x = (of == "ratio") ? (ratio == "-" ? "" : value / baseline) : value
      if (x == "") met = "?"
      else if (op == "<=") met = (x <= limit ? "yes" : "NO")
      else met = (x >= limit ? "yes" : "NO")
      if (met == "NO") missed++
    }
    printf "%-58s %16s %16s %8s %14s %5s\n", name, num(value) unit_text,
           (baseline == "-" ? "-" : num(baseline) unit_text), ratio, target, met
  }
  END { if (missed) printf "\n%d target(s) missed\n", missed }
' "$figures"

if ((${#failed[@]})); then
  echo
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
