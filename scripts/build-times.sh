#!/usr/bin/env bash
# Prints what the last build and test run in a build folder cost: the build's wall time and summed
# compile time, the ten costliest steps, the test run's wall time and its ten longest tests, and
# the folder's size. Usage: scripts/build-times.sh [build-dir]   (default build-test)
#
# The build figures come from ninja's log of its last run, so they describe a whole build only
# after a build from a clean folder (a fresh ccache too, CCACHE_DISABLE=1, for compile figures).
# Per-header costs: configure with -DCMAKE_CXX_FLAGS=-ftime-trace and read the .json files that
# clang writes beside each object.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-test}
[ -d "$build_dir" ] || { echo "build-times: no folder $build_dir" >&2; exit 2; }

python3 - "$build_dir" <<'EOF'
import os, re, sys, datetime

build = sys.argv[1]

def last_run(path):
    # Ninja appends one line per finished step, so end times rise within a run; a fall starts the
    # next run.
    runs, current = [], []
    with open(path) as f:
        for line in f:
            parts = line.rstrip('\n').split('\t')
            if line.startswith('#') or len(parts) < 4:
                continue
            step = (int(parts[0]), int(parts[1]), parts[3])
            if current and step[1] < current[-1][1]:
                runs.append(current)
                current = []
            current.append(step)
    if current:
        runs.append(current)
    return runs[-1] if runs else []

log = os.path.join(build, '.ninja_log')
if os.path.exists(log):
    steps = last_run(log)
    compiles = [s for s in steps if s[2].endswith('.o') or s[2].endswith('.pch')]
    links = [s for s in steps if not (s[2].endswith('.o') or s[2].endswith('.pch') or s[2].endswith('.a'))]
    wall = max(e for _, e, _ in steps) - min(s for s, _, _ in steps) if steps else 0
    print(f"build: {len(steps)} steps in {wall / 1000:.0f} s wall")
    print(f"  compiling: {len(compiles)} files, {sum(e - s for s, e, _ in compiles) / 1000:.0f} s summed")
    print(f"  linking and other steps: {len(links)}, {sum(e - s for s, e, _ in links) / 1000:.0f} s summed")
    print("  ten costliest steps (s):")
    for s, e, out in sorted(steps, key=lambda t: t[0] - t[1])[:10]:
        print(f"    {(e - s) / 1000:7.1f}  {out}")
else:
    print(f"build: no {log}")

last_test = os.path.join(build, 'Testing', 'Temporary', 'LastTest.log')
if os.path.exists(last_test):
    text = open(last_test, errors='replace').read()
    times = {}
    for kind, stamp in re.findall(r'^(Start|End) testing: (\w+ +\d+ \d+:\d+)', text, re.M):
        times[kind] = datetime.datetime.strptime(stamp, '%b %d %H:%M')
    tests = re.findall(r'^\d+/\d+ Test: (\S+)$.*?^"?Test time =\s*([\d.]+) sec', text, re.M | re.S)
    total = sum(float(t) for _, t in tests)
    print(f"tests: {len(tests)} run, {total:.0f} s summed", end='')
    if 'Start' in times and 'End' in times:
        print(f", {(times['End'] - times['Start']).seconds // 60} min wall (to the minute)", end='')
    print()
    print("  ten longest tests (s):")
    for name, t in sorted(tests, key=lambda x: -float(x[1]))[:10]:
        print(f"    {float(t):7.1f}  {name}")
else:
    print(f"tests: no {last_test}")
EOF

size() { du -sh "$1" 2>/dev/null | cut -f1; }
echo "size: $(size "$build_dir") in $build_dir (tests $(size "$build_dir/tests"), fuzz $(size "$build_dir/fuzz"), programs $(size "$build_dir/bin"))"
