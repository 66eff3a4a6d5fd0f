#!/usr/bin/env bash
# Checks the install path of a machine without a usable Kokkos: builds a wheel with pip (build
# isolation, fresh build folder), with the installed Kokkos ignored and Kokkos compiled from
# its release source; installs it into a fresh virtual environment; checks that the module
# needs no Kokkos library; runs the Python suite there.
#
#   bash scripts/check-source-build.sh
#
# The Kokkos release archive: PNM_KOKKOS_SOURCE if set, else the copy in ../shared/third-party/
# beside the clone or in /work/shared/third-party/, else the build downloads it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}

release=$(sed -n 's/^set(PNM_KOKKOS_RELEASE \(.*\))$/\1/p' "$here/cmake/ChooseKokkos.cmake")
if [ -z "${PNM_KOKKOS_SOURCE:-}" ]; then
  for dir in "$here/../shared/third-party" /work/shared/third-party; do
    if [ -f "$dir/kokkos-$release.tar.gz" ]; then
      export PNM_KOKKOS_SOURCE=$dir/kokkos-$release.tar.gz
      break
    fi
  done
fi
echo "Kokkos $release from ${PNM_KOKKOS_SOURCE:-the release download}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pnm-source-build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$python" -m venv "$tmp/venv"
py=$tmp/venv/bin/python

PNM_KOKKOS_FROM_SOURCE=ON "$py" -m pip wheel -q --disable-pip-version-check --no-deps \
  --config-settings=build-dir="$tmp/build" -w "$tmp/dist" "$here"
wheel=$(ls "$tmp"/dist/porenet-*.whl)
echo "wheel: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB"
"$py" -m pip install -q --disable-pip-version-check "$wheel[test]"

module=$(cd "$tmp" && "$py" -c 'import _pnm, porenet; print(_pnm.__file__)' 2>/dev/null)
ldd "$module"
if ldd "$module" | grep -i kokkos >/dev/null; then  # no -q: grep reads all of ldd's output
  echo "the module built with Kokkos from source still needs a Kokkos library"
  exit 1
fi

# From a neutral folder, so the tests import the installed module and package.
cd "$tmp"
rc=0
"$py" -m pytest "$here/tests" -q -p no:cacheprovider || rc=$?
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests: the suite is missing, which counts as a failure"
fi
exit "$rc"
