#!/usr/bin/env bash
# Builds and runs every test: the tests of the Linux programs, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz target
# for a bounded time, the benchmark build, the Windows programs under wine, and
# the installation and the Windows download zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${REGCONV_FUZZ_SECONDS:-60}

step() { printf '\n=== %s\n' "$*"; }

step "Linux programs and tests"
cmake -S "$root" -B "$root/build-test" -DREGCONV_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build-test" -j "$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j "$jobs"

step "The same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-asan" -DREGCONV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DREGCONV_SANITIZE=address,undefined
cmake --build "$root/build-asan" -j "$jobs"
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

step "Fuzz target, ${fuzz_seconds} s"
bash "$root/tests/fuzz.sh" "$root/build-fuzz" "$fuzz_seconds"

step "Benchmark build"
cmake -S "$root" -B "$root/build-bench" -DREGCONV_WERROR=ON -DREGCONV_TESTS=OFF -DREGCONV_BENCH=ON
cmake --build "$root/build-bench" -j "$jobs"

step "Whole runs beside the floor program (a check that they build and run; the figures never fail it)"
bash "$root/bench/compare.sh" "$root/build-bench" --runs 3

step "Windows programs under wine"
bash "$root/tests/windows.sh" "$root/build-win" "$root/build-test"

step "Installation and the Windows download"
bash "$root/tests/package.sh" "$root/build-test" "$root/build-win"

step "All tests passed"
