#!/usr/bin/env bash
# Builds the extension module into a folder of its own, for development:
#   bash scripts/dev-build.sh /tmp/pnm-build
#   PYTHONPATH=/tmp/pnm-build:python python3 -m pytest tests
# (the extension module lands in the build folder; the porenet package is plain Python in
# python/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$here/build/dev}
cmake -S "$here" -B "$out" -G Ninja -DSKBUILD_PROJECT_NAME=pnm -DCMAKE_BUILD_TYPE=Release \
  -DPNM_BUILD_TESTS=${PNM_BUILD_TESTS:-OFF} \
  -Dnanobind_DIR="$(python3 -c 'import nanobind; print(nanobind.cmake_dir())')" >/dev/null
cmake --build "$out"
