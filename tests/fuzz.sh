#!/usr/bin/env bash
# Builds the row fuzz target with clang and runs it for a bounded time.
#   tests/fuzz.sh [build folder] [seconds]
# Exits non-zero when the fuzzer finds a fault; the input that shows it is
# kept in <build folder>/artifacts.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-fuzz}"
seconds="${2:-60}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# The library sources of this platform: everything but the program's main
# and the other platform's file access.
sources=()
for file in "$repo"/src/*.cpp; do
  case "$(basename "$file")" in
    main.cpp | fileio_win32.cpp) ;;
    *) sources+=("$file") ;;
  esac
done

clang++ -std=c++2b -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I "$repo/src" "$repo/tests/fuzz_row.cpp" "${sources[@]}" -o "$build/fuzz_row"

# The fuzzer adds what it finds to its corpus folder: a scratch copy of the
# seeds, so the repository's seed folder stays as it is.
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus" "$build/artifacts"
cp "$repo"/tests/fuzz_corpus/* "$corpus"/

"$build/fuzz_row" -max_total_time="$seconds" -max_len=60000 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$corpus"
