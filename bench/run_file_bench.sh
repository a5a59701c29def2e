#!/bin/bash
# Starts KADU10 on a fresh temporary home (the DB_CONFIG of make run) and a
# free loopback port, runs file_bench against it, then prints the most locks
# held at once and the deadlock redoes the server logged, and stops it.
#
#   bench/run_file_bench.sh [MB ...]      (default: 1 100 big1000)
set -euo pipefail
BUILD=${BUILD:-build}
SERVER=$BUILD/src/server/KADU10
BENCH=$BUILD/bench/file_bench
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(1 100 big1000)

HOME_DIR=$(mktemp -d /tmp/kadu-file-bench.XXXXXX)
printf '%s\n' 'set_cachesize 0 67108864 1' 'rep_set_priority 100' 'set_lk_max_lockers 2000' \
  'set_lk_max_locks 50000' 'set_lk_max_objects 50000' > "$HOME_DIR/DB_CONFIG"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
unset KADUADMINPASSWORD
KADUSYSLOGSTDERR=1 KADUSYSLOGUPTO=info "$SERVER" -h "$HOME_DIR" -p "$PORT" >/dev/null 2>"$HOME_DIR/server.log" &
PID=$!
cleanup() { kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOME_DIR"; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2)" 2>/dev/null; then break; fi
  sleep 0.1
done
"$BENCH" "$PORT" "$PID" "${SIZES[@]}" || echo "file_bench failed"
db5.3_stat -c -h "$HOME_DIR" | grep -i 'maximum number of locks at any one time' || true
echo "deadlock redoes logged: $(grep -c 'Retrying after deadlock' "$HOME_DIR/server.log" "$HOME_DIR"/*DB_Err* 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}')"
