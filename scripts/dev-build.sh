#!/usr/bin/env bash
# Builds the extension module into a folder of its own, for development:
#   bash scripts/dev-build.sh /tmp/pnm-build
#   PYTHONPATH=/tmp/pnm-build:python python3 -m pytest tests
# (the extension module lands in the build folder; the porenet package is plain Python in
# python/). The Kokkos settings of cmake/ChooseKokkos.cmake apply here too, for example
#   PNM_KOKKOS_FROM_SOURCE=1 PNM_KOKKOS_SOURCE=/path/kokkos-4.6.01.tar.gz bash scripts/dev-build.sh /tmp/b
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$here/build/dev}
cmake -S "$here" -B "$out" -G Ninja -DSKBUILD_PROJECT_NAME=pnm -DCMAKE_BUILD_TYPE=Release \
  -DPNM_BUILD_TESTS=${PNM_BUILD_TESTS:-OFF} \
  -Dnanobind_DIR="$(python3 -c 'import nanobind; print(nanobind.cmake_dir())')" >/dev/null
cmake --build "$out"
