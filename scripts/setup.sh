#!/usr/bin/env bash
# Installs what _pnm needs, builds and installs the package, then runs the built-in example.
# Safe to run again: every step checks first.
#
# On Debian 12 or 13, as root or with sudo, Kokkos and the C++ tools come from Debian: the
# fast path. Anywhere else, or without root, nothing is installed from the system's package
# sources: the package build uses an installed Kokkos (4 or newer, OpenMP backend) if it finds
# one, and otherwise compiles Kokkos from its release source, which it downloads (or takes
# from PNM_KOKKOS_SOURCE, a local copy of the archive).
#
#   bash scripts/setup.sh            # install, build, run the example
#   PNM_SKIP_EXAMPLE=1 bash scripts/setup.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}
export DEBIAN_FRONTEND=noninteractive

say() { echo "setup: $*"; }
sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Root, or a sudo that works without a password (or asks for one on a terminal).
can_be_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  command -v sudo >/dev/null || return 1
  sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }
}

# "12" or "13" on Debian, empty elsewhere.
debian_release() { (. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") 2>/dev/null || true; }
os_name() { (. /etc/os-release && echo "${PRETTY_NAME:-$ID}") 2>/dev/null || uname -s; }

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

install_from_debian() {
  # What Debian's own suites hold needs no extra suite.
  if [ ${#need_apt[@]} -gt 0 ]; then
    sudo_ apt-get update -qq
    sudo_ apt-get install -y -qq "${need_apt[@]}"
  fi
  kokkos_ready && return
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || { sudo_ apt-get update -qq; sudo_ apt-get install -y -qq debian-archive-keyring; }
  add_suite unstable sid
  if ! glibc_at_least_2_38; then add_suite trixie trixie; fi
  sudo_ apt-get update -qq
  if ! glibc_at_least_2_38; then
    sudo_ apt-get install -y -qq -t trixie libc6 libstdc++6 libgomp1
  fi
  sudo_ apt-get install -y -qq libkokkos-dev/sid libkokkos5.2/sid
}

# Without Debian's packages: say what the build will do, and stop early only for what it
# cannot do without (a C++ compiler).
from_source_note() {  # why
  say "$1: nothing is installed from the system's package sources."
  kokkos_ready || say "The package build uses an installed Kokkos (4 or newer, OpenMP backend)" \
    "if it finds one, otherwise it builds Kokkos from source (a few minutes more; where there" \
    "is no internet, set PNM_KOKKOS_SOURCE to a local copy of the release archive)."
  if ! command -v "${CXX:-c++}" >/dev/null && ! command -v g++ >/dev/null && ! command -v clang++ >/dev/null; then
    say "No C++ compiler found: install a C++20 compiler (for example g++ 12 or newer) first."
    exit 1
  fi
}

need_apt=()
installed doctest-dev || need_apt+=(doctest-dev)
installed libexpat1-dev || need_apt+=(libexpat1-dev)  # XML of the VTI reader
installed zlib1g-dev || need_apt+=(zlib1g-dev)        # compressed VTI data
command -v g++ >/dev/null || need_apt+=(g++)
if ! kokkos_ready || [ ${#need_apt[@]} -gt 0 ]; then
  case "$(debian_release)" in
    12 | 13)
      if can_be_root; then
        install_from_debian
      else
        from_source_note "Not root, and sudo is not available"
      fi
      ;;
    *) from_source_note "This is $(os_name), not Debian 12 or 13" ;;
  esac
fi

# --- Python build and test dependencies from PyPI -----------------------------------
# Test-only: pyevtk and vtk write the real-world VTI files the reader's tests read; SciPy's
# distance transform and filters are the references of sdf_from_image and the benchmarks.
# porenet's optional extras: tifffile (TIFF stacks), vtk (.vtp/.vti output), scipy (the
# network solver), tqdm (progress bars), and the chunks extra: dask, distributed and zarr, for
# volumes processed chunk by chunk. Test-only too: openpnm (the network loads into it; 3.6.4
# runs with NumPy 2 and SciPy 1.17) and mypy (the stubs and annotations are checked with it).
# Benchmark-only: pyamg (the SciPy reference of the Stokes solver) and porespy (its blobs
# scan).
"$python" -m pip install -q --disable-pip-version-check \
  'nanobind>=2.8' 'scikit-build-core>=0.11' 'numpy>=1.24' 'pytest>=7' cmake ninja \
  'scipy>=1.10' 'pyevtk>=1.6' 'vtk>=9.3' 'tifffile>=2023.1' 'openpnm==3.6.4' 'mypy>=1.10' \
  'tqdm>=4.60' 'pyamg>=5' 'porespy>=3' 'dask[array]>=2024.1' 'distributed>=2024.1' 'zarr>=3.0'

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
