#!/usr/bin/env bash
# Runs the README's walkthrough against a freshly started local system, exactly as a newcomer
# would paste it, and checks that it ends with real images on disk; then, in the same shell, the
# README's route examples, each of which must answer success.
#
#   e2e/walkthrough_test.sh <bin-dir> <source-dir>
#
# Also checks that local_system prints the same walkthrough as the README holds. Needs the local
# edition's fixed ports; fails (does not skip) when they are taken.
set -euo pipefail

bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
state=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-walkthrough-test.XXXXXX")
out="$state/local_system.out"
pid=

stop() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
}
trap stop EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- local_system output:" >&2
  cat "$out" >&2 || true
  for log in "$state"/system/logs/*.log; do
    [ -f "$log" ] || continue
    echo "--- end of $log:" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

# The block between the markers, without the Markdown fence lines.
extract() {
  awk -v begin="$2" -v end="$3" '
    $0 == end { inside = 0 }
    inside && !/^```/ { print }
    $0 == begin { inside = 1 }' "$1"
}

readme_block=$(extract "$source_dir/README.md" "<!-- walkthrough:begin -->" "<!-- walkthrough:end -->")
[ -n "$readme_block" ] || fail "README.md holds no walkthrough between the markers"
routes_block=$(extract "$source_dir/README.md" "<!-- routes:begin -->" "<!-- routes:end -->")
[ -n "$routes_block" ] || fail "README.md holds no route examples between the markers"
# Every example call (a line that starts with "get " or "post ") is printed and must answer an
# envelope whose "success" is true; the other lines run as they stand.
routes_checked=$(awk '
  /^(get|post) / {
    n++
    printf "out=$(%s)\necho \"$out\"\n", $0
    printf "jq -e .success <<<\"$out\" >/dev/null || { echo \"route example %d (line %d of the block) failed\" >&2; exit 1; }\n", n, NR
    next
  }
  { print }' <<<"$routes_block")

# A private MongoDB stand-in port, so that a MongoDB on 27017 does not get in the way; quick
# generations keep the run short.
"$bin/local_system" -bin "$bin" -source "$source_dir" -state "$state/system" -mongoPort 0 \
  -generationMs 200 >"$out" 2>&1 &
pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -q '^local system ready' "$out" && break
  kill -0 "$pid" 2>/dev/null || fail "local_system ended while starting"
  sleep 0.1
done
grep -q '^local system ready' "$out" || fail "local_system was not ready within 120 s"

printed_block=$(extract "$out" "----- walkthrough -----" "----- end of walkthrough -----")
[ "$printed_block" = "$readme_block" ] ||
  fail "local_system printed another walkthrough than README.md holds:
$(diff <(echo "$readme_block") <(echo "$printed_block") || true)"

cd "$source_dir"

# A run whose every unit fails still ends as an execution with the status "Success": the
# walkthrough shows each unit's failure and ends with a non-zero status. It runs first: the route
# examples create tasks quickly, and a task created right after them would be refused (2010).
script_webuis() {
  for port in 60040 60140; do
    curl -sS -d "{\"generate_status\":$1}" "http://127.0.0.1:$port/_standin/faults" >/dev/null ||
      fail "cannot script the web UI stand-in on $port"
  done
}
script_webuis 500
if OUT="$state/no-images" bash -euo pipefail -c "$readme_block" >"$state/failed.out" 2>&1; then
  cat "$state/failed.out" >&2
  fail "the walkthrough exited 0 though no image succeeded"
fi
cat "$state/failed.out"
grep -q '^unit: .* Failed' "$state/failed.out" || fail "the walkthrough did not show the failed units"
echo "the walkthrough of a failed run ended non-zero"
script_webuis 200

images="$state/images"
OUT="$images" bash -euo pipefail -c "$readme_block"$'\n'"$routes_checked" >"$state/walkthrough.out" 2>&1 ||
  { cat "$state/walkthrough.out" >&2; fail "the walkthrough or its route examples failed"; }
cat "$state/walkthrough.out"

count=0
for f in "$images"/*; do
  [ -f "$f" ] || continue
  # The signature of a PNG, a JPEG or a WebP file.
  magic=$(od -An -tx1 -N12 "$f" | tr -d ' \n')
  case "$magic" in
    89504e470d0a1a0a* | ffd8ff* | 52494646????????57454250) count=$((count + 1)) ;;
    *) fail "$f is not an image (starts with $magic)" ;;
  esac
done
[ "$count" -ge 1 ] || fail "the walkthrough downloaded no image into $images"
echo "walkthrough downloaded $count image(s)"
rm -rf "$state"
