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
logs=$state/logs
mkdir -p "$logs"
export APP_PORT_NUM=${APP_PORT_NUM:-30000}
export APP_CONFIG_DIR=resources/configs I18N_DIR=resources/i18n

trap stop_all EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

# start <name> <port> <command...>: starts a process with its output in $logs/<name>.log and
# waits until it listens on <port>.
start() {
  local name=$1 port=$2
  shift 2
  "$@" >"$logs/$name.log" 2>&1 &
  KAVREL_PIDS+=($!)
  wait_for_port "$port" 30 || { echo "$name did not start; see $logs/$name.log" >&2; exit 1; }
}

start_mongo_standin 27017 "$state/mongo.port"
echo "MongoDB stand-in          mongodb://127.0.0.1:27017/?replicaSet=rs0"
start fileserver 60020 "$bin/fileserver_standin" -upload 127.0.0.1:60020 -origin "127.0.0.1:$APP_PORT_NUM"
echo "file store stand-in       upload http://127.0.0.1:60020, origin http://127.0.0.1:$APP_PORT_NUM"
start gpu 60030 "$bin/gpu_standin" -port 127.0.0.1:60030
echo "GPU service stand-in      http://127.0.0.1:60030"
start webui 60040 "$bin/webui_standin" -port 127.0.0.1:60040
echo "web UI stand-in           http://127.0.0.1:60040"
# The built-in segmentation ("default", "fine") and upscale endpoints share port 30001.
start segment 30001 "$bin/segment_standin" -port 127.0.0.1:30001
echo "segmentation + upscale    http://127.0.0.1:30001 (stand-in)"
echo "PSD service stand-in      http://127.0.0.1:30001/download (served by segment_standin)"
start rewrite 60050 "$bin/rewrite_standin" -port 127.0.0.1:60050
echo "prompt-rewrite stand-in   http://127.0.0.1:60050"

# The local edition runs the broker without token checks; a deployment keeps them on.
start broker 60041 "$bin/broker" -port 60041 -verifyToken=false
echo "broker                    127.0.0.1:60041 (gRPC, token checks off)"
"$bin/sidecar" -broker 127.0.0.1:60041 -webui http://127.0.0.1:60040 >"$logs/sidecar.log" 2>&1 &
KAVREL_PIDS+=($!)
echo "sidecar                   attached to the broker, driving the web UI stand-in"

start scheduler 3001 "$bin/scheduler"
echo "scheduler                 metrics http://127.0.0.1:3001/metrics"
start web 8080 "$bin/web"
echo "web                       API http://127.0.0.1:8080, metrics http://127.0.0.1:3000/metrics"

echo "logs in $logs; Ctrl-C stops everything"
wait
