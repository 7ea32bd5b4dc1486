#!/usr/bin/env bash
# Builds the three programs and converts the bundled example mail with
# regconv in a scratch folder, then shows the protocol and the table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -DREGCONV_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
scratch=$(mktemp -d)
cp "$root/example/mail.txt" "$root/example/tage.txt" "$scratch/"
cd "$scratch"
"$root/build/regconv"
echo "== $scratch/prot.txt"
cat prot.txt
echo "== $scratch/tabelle.csv"
cat tabelle.csv
