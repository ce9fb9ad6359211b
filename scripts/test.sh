#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: the C++ core (GoogleTest through CTest)
# and the Python face (pytest, against the installed packages). Fails when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
venv=${QUOREL_VENV:-$PWD/.venv}
export PATH=$venv/bin:$PATH
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

mkdir -p build
status=0
echo "== C++ core tests"
if cmake -S . -B build/cpp-tests -G Ninja -DQUOREL_PACKAGES=none -DQUOREL_BUILD_TESTS=ON >build/cpp-tests.log 2>&1 \
   && cmake --build build/cpp-tests >>build/cpp-tests.log 2>&1; then
  ctest --test-dir build/cpp-tests --output-on-failure || status=1
else
  cat build/cpp-tests.log
  echo "C++ test build failed"
  status=1
fi

echo "== Python tests"
# Run from the tests folder so the packages come from the installed build only.
(cd tests/py && python -m pytest -q -p no:cacheprovider "$@") || status=1
exit $status
