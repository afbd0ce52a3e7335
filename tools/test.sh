#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the C++ suites and the Python
# suite, each plain and under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v ninja >/dev/null || need_apt+=(ninja-build)
command -v cmake >/dev/null || need_apt+=(cmake)
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

jobs=$(nproc)

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKO_BUILD_TESTS=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELKO_BUILD_TESTS=ON \
  -DPELKO_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

if [ -f pyproject.toml ]; then
  echo "== Python tests"
  python3 -m pip install -q --upgrade pip >/dev/null
  python3 -m pip install -q pytest hypothesis
  python3 -m pip install -q .
  python3 -m pytest -q pelko-python/tests
  python3 examples/quickstart.py >/dev/null

  echo "== Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash tools/test_python_sanitized.sh python3
fi
