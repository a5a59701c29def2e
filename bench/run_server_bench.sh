#!/bin/bash
# Starts KADU10 on a fresh temporary home and a free loopback port, the way a
# production host runs it (KADUSYSLOGUPTO=info), runs server_bench against it
# and stops it.
#
#   bench/run_server_bench.sh [KADU10 binary] [server_bench binary] [seconds] [runs] [only]
set -euo pipefail
BUILD=${BUILD:-build}
SERVER=${1:-$BUILD/src/server/KADU10}
BENCH=${2:-$BUILD/bench/server_bench}
SECONDS_PER_ROAD=${3:-1}
RUNS=${4:-3}
ONLY=${5:-}

HOME_DIR=$(mktemp -d /tmp/kadu-bench.XXXXXX)
printf '%s\n' 'set_cachesize 0 67108864 1' 'rep_set_priority 100' > "$HOME_DIR/DB_CONFIG"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
unset KADUADMINPASSWORD KADUSYSLOGSTDERR
KADUSYSLOGUPTO=info "$SERVER" -h "$HOME_DIR" -p "$PORT" >/dev/null 2>&1 &
PID=$!
cleanup() { kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOME_DIR"; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2)" 2>/dev/null; then break; fi
  sleep 0.1
done
"$BENCH" "$PORT" "$SECONDS_PER_ROAD" "$RUNS" "$ONLY"
