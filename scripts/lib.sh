# Used by scripts/test.sh: starting and stopping background processes.

# The MongoDB stand-in needs Debian's own interpreter: python3-mongomock is not visible to
# other Pythons that may come first on PATH.
DEBIAN_PYTHON=/usr/bin/python3

KAVREL_PIDS=()

# start_mongo_standin <port|0> <port-file>: starts the stand-in and waits until it listens.
start_mongo_standin() {
  local port=$1 port_file=$2
  rm -f "$port_file"
  "$DEBIAN_PYTHON" standins/mongo/mongo_standin.py --port "$port" --port-file "$port_file" &
  KAVREL_PIDS+=($!)
  wait_for_file "$port_file" 20 || { echo "MongoDB stand-in did not start" >&2; return 1; }
}

wait_for_file() {
  local file=$1 seconds=$2
  for ((i = 0; i < seconds * 10; i++)); do
    [ -s "$file" ] && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_port <port> <seconds>
wait_for_port() {
  local port=$1 seconds=$2
  for ((i = 0; i < seconds * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

stop_all() {
  local pid
  for pid in "${KAVREL_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${KAVREL_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  KAVREL_PIDS=()
}

# The local edition's fixed ports 60020-60140 lie in Linux's ephemeral range, where a test's
# outgoing connection or port-0 server may take one just before a system test binds it.
# Reserving them (when this user may) keeps the kernel from handing them out.
reserve_fixed_ports() {
  local file=/proc/sys/net/ipv4/ip_local_reserved_ports
  local ports=60020,60030,60040-60041,60050,60140 current
  [ -w "$file" ] || return 0
  current=$(cat "$file")
  echo "${current:+$current,}$ports" >"$file" 2>/dev/null || true
}

# A free loopback port below the ephemeral range, so that it is never one of the fixed ports.
free_low_port() {
  "$DEBIAN_PYTHON" - <<'PY'
import socket
for port in range(27100, 32000):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}
