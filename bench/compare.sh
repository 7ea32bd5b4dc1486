#!/usr/bin/env bash
# Whole-process comparison of regconv with the floor program, which does the
# same file work and no conversion: builds both in Release, runs each N times
# on the typical case (the bundled example with a 200-row table) and on the
# worst case (after one warm-up each per case) and prints, per case, the
# median wall time and peak memory of each and the ratios regconv/floor.
#
#   bench/compare.sh [build-folder] [--runs N]     (default build-bench, 41 runs)
#
# Fails when the build or a run fails, never because of the figures: they
# depend on the machine, so a small N only checks that all of it works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [build-folder] [--runs N]" >&2
  exit 2
}

build=""
runs=41
while [ $# -gt 0 ]; do
  case "$1" in
    --runs)
      [ $# -ge 2 ] || usage
      runs=$2
      shift 2
      ;;
    -*) usage ;;
    *)
      [ -z "$build" ] || usage
      build=$1
      shift
      ;;
  esac
done
build=${build:-$root/build-bench}

cmake -S "$root" -B "$build" -DREGCONV_BENCH=ON -DREGCONV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target regconv regconv_floor timed_run compare_runs
"$build/bench/compare_runs" "$build/regconv" "$build/bench/regconv_floor" \
  "$build/bench/timed_run" "$root/example" "$runs"
