#!/usr/bin/env bash
# Builds everything (Release, into build/) and runs the whole test suite with ctest.
# Exits non-zero on any build or test failure. Tests that need an X display start their
# own Xvfb, so this runs on a machine without one.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh --tests

generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DFERNHOLLOW_TESTS=ON -DFERNHOLLOW_BENCHMARKS=ON
cmake --build build --parallel "$(nproc)"

# No test may hang the run: one that takes longer than this fails.
ctest --test-dir build --output-on-failure --no-tests=error --timeout 900
