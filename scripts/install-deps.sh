#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain and tests
  g++ cmake ninja-build make libgtest-dev libxml2-utils
  # Debian's readers that check report output (csv, json, html.parser, xlrd;
  # PDF pages, texts, fonts, outline and QR codes; Type 1 fonts to load)
  python3 python3-xlrd poppler-utils zbar-tools qpdf fonts-urw-base35
  # the journal programs' tests: a server that writes records on chosen days
  faketime
  # the free-space test: a loop-mounted ext4 of its own
  e2fsprogs mount
  # libraries
  libdb5.3-dev db5.3-util db-util zlib1g-dev libssl-dev libcurl4-openssl-dev
  libconfig-dev libhpdf-dev libqrcodegen-dev libcjson-dev
  libgeoip-dev geoip-database libbpf-dev bpftool uthash-dev
  # the mail tests' SMTP peer (run as /usr/bin/python3)
  python3-aiosmtpd
  # the tests' syslog daemon on a host that runs none (scripts/with-syslog.sh)
  rsyslog
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# a new machine has no package lists yet; fetch them once
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
   || ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
