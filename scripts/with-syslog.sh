#!/usr/bin/env bash
# Runs a command (the tests) beside a syslog daemon, as a site's server runs.
# On a host with none, every line of every test server would go to the
# console, one at a time: a virtual machine's serial console then sets the
# pace of the whole run and can freeze a processor for half a minute. When
# nothing answers on /dev/log and we are root, an rsyslogd of our own takes
# the lines (and drops them: the tests read the servers' standard error) for
# the length of the command. Exits with the command's status.
set -uo pipefail

answers() {
  python3 - <<'EOF' 2>/dev/null
import socket, sys
for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
    s = socket.socket(socket.AF_UNIX, kind)
    try:
        s.connect("/dev/log")
        sys.exit(0)
    except OSError:
        pass
    finally:
        s.close()
sys.exit(1)
EOF
}

if answers; then
  "$@"
  exit $?
fi
if [ "$(id -u)" -ne 0 ] || ! command -v rsyslogd >/dev/null; then
  echo "with-syslog: no syslog daemon on /dev/log; the servers' lines go to the console" >&2
  "$@"
  exit $?
fi

dir=$(mktemp -d /tmp/kadu-syslog.XXXXXX)
cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir")
module(load="imuxsock" SysSock.RateLimit.Interval="0")
*.* action(type="omfile" file="/dev/null")
EOF
rm -f /dev/log  # a socket nothing answers on, left by a daemon that died
rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/rsyslogd.out" 2>&1 &
daemon=$!
stop() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -f /dev/log
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  answers && break
  sleep 0.1
done
answers || { echo "with-syslog: rsyslogd did not start:" >&2; cat "$dir/rsyslogd.out" >&2; }
"$@"
