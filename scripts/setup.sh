#!/usr/bin/env bash
# Installs everything _pnm needs on a Debian 12 or 13 machine, builds and installs the
# package, then runs the built-in example. Safe to run again: every step checks first.
#
#   bash scripts/setup.sh            # install, build, run the example
#   PNM_SKIP_EXAMPLE=1 bash scripts/setup.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}
export DEBIAN_FRONTEND=noninteractive

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- Kokkos (5.2, OpenMP backend) from Debian ---------------------------------------
# Only unstable carries Kokkos >= 4. Its runtime wants glibc >= 2.38, which Debian 12
# lacks, so on Debian 12 the C runtime comes from trixie first. Both extra suites are
# pinned to priority 1: nothing is ever taken from them unless asked for by name.
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q 'install ok installed'; }
kokkos_ready() { installed libkokkos-dev && installed libkokkos5.2; }

add_suite() {  # name suite
  local file=/etc/apt/sources.list.d/pnm-$1.sources
  if [ ! -f "$file" ]; then
    sudo_ tee "$file" >/dev/null <<SRC
Types: deb
URIs: http://deb.debian.org/debian
Suites: $2
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  local pin=/etc/apt/preferences.d/pnm-$1
  if [ ! -f "$pin" ]; then
    sudo_ tee "$pin" >/dev/null <<PIN
Package: *
Pin: release n=$2
Pin-Priority: 1
PIN
  fi
}

glibc_at_least_2_38() {
  local v
  v=$(ldd --version 2>/dev/null | head -1 | grep -oE '[0-9]+\.[0-9]+$' || echo 0.0)
  [ "$(printf '%s\n2.38\n' "$v" | sort -V | head -1)" = 2.38 ]
}

need_apt=()
installed doctest-dev || need_apt+=(doctest-dev)
installed libexpat1-dev || need_apt+=(libexpat1-dev)  # XML of the VTI reader
installed zlib1g-dev || need_apt+=(zlib1g-dev)        # compressed VTI data
command -v g++ >/dev/null || need_apt+=(g++)
if ! kokkos_ready || [ ${#need_apt[@]} -gt 0 ]; then
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || { sudo_ apt-get update -qq; sudo_ apt-get install -y -qq debian-archive-keyring; }
  add_suite unstable sid
  if ! glibc_at_least_2_38; then add_suite trixie trixie; fi
  sudo_ apt-get update -qq
  if ! glibc_at_least_2_38; then
    sudo_ apt-get install -y -qq -t trixie libc6 libstdc++6 libgomp1
  fi
  [ ${#need_apt[@]} -eq 0 ] || sudo_ apt-get install -y -qq "${need_apt[@]}"
  if ! kokkos_ready; then
    sudo_ apt-get install -y -qq libkokkos-dev/sid libkokkos5.2/sid
  fi
fi

# --- Python build and test dependencies from PyPI -----------------------------------
# pyevtk and vtk are test-only: their writers produce the real-world VTI files the reader's
# tests read.
"$python" -m pip install -q --disable-pip-version-check \
  'nanobind>=2.8' 'scikit-build-core>=0.10' 'numpy>=1.24' 'pytest>=7' cmake ninja \
  'pyevtk>=1.6' 'vtk>=9.3'

# --- Build and install the package --------------------------------------------------
# No build isolation: the build tools installed just above are the ones to use, and the
# build then works without a second round of downloads.
# Earlier versions of this project were distributed as "pnm" (a name that belongs to an
# unrelated package on PyPI); remove that distribution only if it is ours, so that a single
# copy of _pnm is installed.
if [[ "$("$python" -m pip show -f pnm 2>/dev/null || true)" == *_pnm* ]]; then
  "$python" -m pip uninstall -q -y pnm
fi
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$here"

if [ -z "${PNM_SKIP_EXAMPLE:-}" ]; then
  (cd /tmp && "$python" "$here/examples/demo.py")
fi
