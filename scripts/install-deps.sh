#!/usr/bin/env bash
# Installs the Debian packages a use needs: "run" what building and running
# the server and the batch programs needs (and Berkeley DB's tools, which
# the README's backup and check recipes call), "test" that and what the
# tests need. Idempotent and quiet when everything is already there.
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  g++ cmake ninja-build make
  # libraries
  libdb5.3-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libconfig-dev libhpdf-dev libqrcodegen-dev libcjson-dev
  libgeoip-dev geoip-database libbpf-dev uthash-dev
  # Berkeley DB's tools (backup, check, log removal)
  db5.3-util db-util
)
TEST_PACKAGES=(
  libgtest-dev libxml2-utils
  # Debian's readers that check report output (csv, json, html.parser, xlrd;
  # PDF pages, texts, fonts, outline and QR codes; Type 1 fonts to load)
  python3 python3-xlrd poppler-utils zbar-tools qpdf fonts-urw-base35
  # the journal programs' tests: a server that writes records on chosen days
  faketime
  # the free-space test: a loop-mounted ext4 of its own
  e2fsprogs mount
  # the block-list tests: a pinned map made and read
  bpftool
  # the mail tests' SMTP peer (run as /usr/bin/python3)
  python3-aiosmtpd
)

case "${1:-}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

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
