#!/bin/bash
# Starts KADU10 on a fresh temporary home and a free loopback port, the way a
# production host runs it (KADUSYSLOGUPTO=info), runs server_bench against it
# and stops it. Given a second KADU10 (an earlier build), the two take turns,
# each on a fresh home, [rounds] times (default 2), in the same run.
#
#   bench/run_server_bench.sh [KADU10 binary] [server_bench binary] [seconds] [runs] [only] [earlier KADU10] [rounds]
set -euo pipefail
BUILD=${BUILD:-build}
SERVER=${1:-$BUILD/src/server/KADU10}
BENCH=${2:-$BUILD/bench/server_bench}
SECONDS_PER_ROAD=${3:-1}
RUNS=${4:-3}
ONLY=${5:-}
EARLIER=${6:-}
ROUNDS=${7:-2}

PID=
HOME_DIR=
cleanup() {
  if [ -n "$PID" ]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  if [ -n "$HOME_DIR" ]; then rm -rf "$HOME_DIR"; fi
  PID=
  HOME_DIR=
}
trap cleanup EXIT

run_one() {
  local server=$1
  HOME_DIR=$(mktemp -d /tmp/kadu-bench.XXXXXX)
  printf '%s\n' 'set_cachesize 0 67108864 1' 'rep_set_priority 100' > "$HOME_DIR/DB_CONFIG"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (
    unset KADUADMINPASSWORD KADUSYSLOGSTDERR
    exec env KADUSYSLOGUPTO=info "$server" -h "$HOME_DIR" -p "$port" >/dev/null 2>&1
  ) &
  PID=$!
  for _ in $(seq 1 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then break; fi
    sleep 0.1
  done
  "$BENCH" "$port" "$SECONDS_PER_ROAD" "$RUNS" "$ONLY"
  cleanup
}

if [ -z "$EARLIER" ]; then
  run_one "$SERVER"
  exit 0
fi
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round: earlier $EARLIER"
  run_one "$EARLIER"
  echo "== round $round: this $SERVER"
  run_one "$SERVER"
done
