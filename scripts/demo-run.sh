#!/usr/bin/env bash
# Starts one text-to-image run in the local system started by scripts/run.sh (in another terminal)
# and waits for its images: the scheduler preprocesses it, sends each unit through the broker and
# the sidecar to the web UI stand-in, stores the images in the file-store stand-in and finishes
# the execution. Arguments go to demo_run, e.g. scripts/demo-run.sh -images 4 -prompt "a red dress".
set -euo pipefail
cd "$(dirname "$0")/.."
export APP_PORT_NUM=${APP_PORT_NUM:-30000} APP_CONFIG_DIR=resources/configs
bin=build/bin/demo_run
[ -x "$bin" ] || { echo "build/bin/demo_run is missing: start scripts/run.sh first (it builds it)" >&2; exit 1; }
exec "$bin" "$@"
