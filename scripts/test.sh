#!/usr/bin/env bash
# Runs every test: the C++ unit tests (ctest) and the Python suite (pytest) against the
# installed module. Run scripts/setup.sh once first.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}
status=0

mkdir -p "$here/build"
build=$here/build/cpp-tests
if PNM_BUILD_TESTS=ON bash "$here/scripts/dev-build.sh" "$build" >"$build.log" 2>&1 ||
   { cat "$build.log"; false; }; then
  ctest --test-dir "$build" --output-on-failure || status=1
else
  echo "C++ tests failed to build"
  status=1
fi

# From a neutral folder, so the tests import the installed module.
(cd /tmp && "$python" -m pytest "$here/tests" -q -p no:cacheprovider)
rc=$?
case $rc in
  0) ;;
  5) echo "pytest collected no tests: the suite is missing, which counts as a failure"; status=1 ;;
  *) status=1 ;;
esac
exit $status
