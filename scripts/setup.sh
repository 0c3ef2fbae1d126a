#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. The one list of the
# project's packages: CI and the README call this script. Idempotent, non-interactive, and quiet
# when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  libsqlite3-dev libattr1-dev libclamav-dev libyara-dev
  # HTTP for the notices
  libcurl4-openssl-dev
  # disk temperature and running hours (SMART); the printers of the PC information page
  libatasmart-dev libcups2-dev
  # the front end: Qt 6 Widgets, the Korean fonts its windows map to, a display for screenshots
  qt6-base-dev fonts-nanum fonts-nanum-extra xvfb xauth
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev clamav-testfiles
  # a private message bus for the stand-ins of logind, UDisks2 and the desktop's idle monitor
  dbus-daemon
  # the scanners the service benchmark compares with: clamscan, and a clamd of its own with
  # clamdscan --multiscan
  clamav clamav-daemon clamdscan
  # formatting check
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet.
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/qz-setup.log 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/qz-setup.log 2>&1 ||
    { cat /tmp/qz-setup.log >&2; exit 1; }
fi
