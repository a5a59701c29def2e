#!/bin/bash
# The peer of ADDVOLUME: PostgreSQL (Debian's, installed on the bench host
# only) inserting the same 300-byte volume record with the same indexes, a
# journal row and a history row in one durable transaction (fsync on,
# synchronous_commit on), at 1 and 8 clients, in a temporary cluster on a
# unix socket. Each round runs the peer and then volume_write_bench's
# ADDVOLUME and bare put roads, so that both stand in the same run. The
# peer of GETVOLUME is a primary-key SELECT of one volume at 1 and 8 clients,
# alone and beside 8 clients inserting; volume_write_bench's MIXED road runs
# GETVOLUME the same ways in the same round. Medians of [runs] with the
# spread.
#
#   bench/pg_volume_peer.sh [seconds=3] [runs=3] [volume_write_bench binary]
set -euo pipefail
SECONDS_PER_ROAD=${1:-3}
RUNS=${2:-3}
WRITE_BENCH=${3:-${BUILD:-build}/bench/volume_write_bench}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}
RUNAS=()
[ "$(id -u)" = 0 ] && RUNAS=(runuser -u postgres --)

DIR=$(mktemp -d /tmp/kadu-pg-peer.XXXXXX)
chmod 755 "$DIR"
[ "$(id -u)" = 0 ] && chown postgres "$DIR"
cleanup() {
  "${RUNAS[@]}" "$PGBIN/pg_ctl" -D "$DIR/data" -m immediate stop >/dev/null 2>&1 || true
  [ -s "$DIR/pgbench.err" ] && tail -3 "$DIR/pgbench.err" >&2
  rm -rf "$DIR"
}
trap cleanup EXIT
"${RUNAS[@]}" "$PGBIN/initdb" -D "$DIR/data" -A trust -U bench >/dev/null
"${RUNAS[@]}" "$PGBIN/pg_ctl" -D "$DIR/data" -l "$DIR/log" -w \
  -o "-k $DIR -c listen_addresses='' -c fsync=on -c synchronous_commit=on -c max_connections=50" start >/dev/null
PSQL=("${RUNAS[@]}" "$PGBIN/psql" -h "$DIR" -U bench -d postgres -q -v ON_ERROR_STOP=1)
"${PSQL[@]}" <<'SQL'
CREATE TABLE volume (customer char(4), media char(4), serial char(10), record bytea,
                     PRIMARY KEY (customer, media, serial));
CREATE INDEX volume_customer ON volume (customer);
CREATE INDEX volume_media ON volume (customer, media);
CREATE INDEX volume_repository ON volume (customer, media, substring(record from 1 for 4));
CREATE INDEX volume_dup_global ON volume (serial);
CREATE INDEX volume_dup_customer ON volume (customer, serial);
CREATE TABLE journal (n bigserial PRIMARY KEY, type int, payload bytea);
CREATE TABLE history (customer char(4), media char(4), serial char(10), n bigserial, record bytea,
                      PRIMARY KEY (customer, media, serial, n));
CREATE SEQUENCE volume_serial;
INSERT INTO volume SELECT 'ACME', 'LTO', 'S' || n, convert_to(repeat('LIB', 100), 'UTF8')
  FROM generate_series(1, 10000) AS n;
VACUUM ANALYZE volume;
SQL
cat > "$DIR/insert.sql" <<'SQL'
BEGIN;
WITH v AS (INSERT INTO volume VALUES ('ACME', 'LTO', 'T' || :client_id || 'N' || nextval('volume_serial'),
                                      convert_to(repeat('LIB', 100), 'UTF8'))
           RETURNING serial)
INSERT INTO history (customer, media, serial, record)
  SELECT 'ACME', 'LTO', serial, convert_to(repeat('h', 84), 'UTF8') FROM v;
INSERT INTO journal (type, payload) VALUES (1, convert_to(repeat('j', 120), 'UTF8'));
COMMIT;
SQL
cat > "$DIR/select.sql" <<'SQL'
\set n random(1, 10000)
SELECT record FROM volume WHERE customer = 'ACME' AND media = 'LTO' AND serial = ('S' || :n)::char(10);
SQL
chmod 644 "$DIR/insert.sql" "$DIR/select.sql"

pgbench_tps() {  # clients script
  "${RUNAS[@]}" "$PGBIN/pgbench" -h "$DIR" -U bench -n -M simple -c "$1" -j "$1" \
    -T "$SECONDS_PER_ROAD" -f "$DIR/$2" postgres 2>>"$DIR/pgbench.err" | awk '/^tps/ {print $3}' || true
}

median() { sort -g | awk '{a[NR]=$1} END {printf "%.0f  (%.0f-%.0f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
declare -A RATES
for run in $(seq 1 "$RUNS"); do
  for clients in 1 8; do
    RATES["PostgreSQL insert@$clients"]+="$(pgbench_tps "$clients" insert.sql) "
    RATES["PostgreSQL select@$clients"]+="$(pgbench_tps "$clients" select.sql) "
    # The inserting clients start first and end after the selects.
    SECONDS_PER_ROAD=$((SECONDS_PER_ROAD + 2)) pgbench_tps 8 insert.sql >/dev/null &
    WRITERS=$!
    sleep 1
    RATES["PostgreSQL select@$clients +8 insert"]+="$(pgbench_tps "$clients" select.sql) "
    wait "$WRITERS"
  done
  if [ -x "$WRITE_BENCH" ]; then
    while IFS='|' read -r road rate; do
      RATES["$road"]+="$rate "
    done < <("$WRITE_BENCH" "$SECONDS_PER_ROAD" /tmp 1 ADD |
             awk '/^ADDVOLUME@/ && $2 ~ /^[0-9]+$/ {print $1 "|" $2}
                  /^bare durable put@/ && $4 ~ /^[0-9]+$/ {print $1 " " $2 " " $3 "|" $4}')
    while IFS='|' read -r road rate; do
      RATES["$road"]+="$rate "
    done < <("$WRITE_BENCH" "$SECONDS_PER_ROAD" /tmp 1 MIXED |
             awk '/^GETVOLUME@/ {name = substr($0, 1, 26); sub(/ +$/, "", name);
                                 split(substr($0, 27), f, " "); if (f[1] ~ /^[0-9]+$/) print name "|" f[1]}')
  fi
done
printf '%-26s %12s  %s\n' road "per second" "(lowest-highest)"
for road in "PostgreSQL insert@1" "PostgreSQL insert@8" "ADDVOLUME@1" "ADDVOLUME@8" "bare durable put@1" \
            "bare durable put@8" "PostgreSQL select@1" "PostgreSQL select@8" "PostgreSQL select@1 +8 insert" \
            "PostgreSQL select@8 +8 insert" "GETVOLUME@1" "GETVOLUME@8" "GETVOLUME@1 +8 add" "GETVOLUME@8 +8 add"; do
  [ -n "${RATES[$road]:-}" ] || continue
  printf '%-26s %s\n' "$road" "$(tr ' ' '\n' <<<"${RATES[$road]}" | grep . | median)"
done
