#!/usr/bin/env bash
# Checks what a user gets: the Linux installation (cmake --install puts the
# three programs, and only them, into <prefix>/bin, and the installed regconv
# converts the bundled example) and the Windows download (cpack -G ZIP makes
# regconv-win64.zip with the three .exe files and README.md in one folder).
#
# Usage: tests/package.sh [native-build-folder] [windows-build-folder]
#   native-build-folder   the Linux build (default: build-test)
#   windows-build-folder  the mingw-w64 cross-build (default: build-win)
# A folder not configured yet is configured as tests/run_all.sh and
# tests/windows.sh do; the programs are built when they are not up to date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-$root/build-test}
win=${2:-$root/build-win}
mkdir -p "$native" "$win"
native=$(cd "$native" && pwd)
win=$(cd "$win" && pwd)
jobs=$(nproc)
programs=(regconv regconv-tail regconv-yes)
zip_name=regconv-win64

step() { printf '\n--- %s\n' "$*"; }
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step "Build the Linux programs in $native"
[ -f "$native/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$native" -DREGCONV_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$native" -j "$jobs" --target "${programs[@]}"

step "Install them into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$native" --prefix "$prefix"
installed=$(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$installed" = "./bin ./bin/regconv ./bin/regconv-tail ./bin/regconv-yes " ] ||
  fail "the installation holds $installed, not the three programs under bin/ alone"
for program in "${programs[@]}"; do
  if [ ! -f "$prefix/bin/$program" ] || [ ! -x "$prefix/bin/$program" ]; then
    fail "$prefix/bin/$program is not an executable file"
  fi
done
echo "installed: bin/regconv bin/regconv-tail bin/regconv-yes, nothing else"

step "The installed regconv converts the bundled example"
run=$scratch/run
mkdir "$run"
cp "$root/example/mail.txt" "$root/example/tage.txt" "$run/"
status=0
(cd "$run" && "$prefix/bin/regconv") || status=$?
[ "$status" = 0 ] || fail "the installed regconv exited with status $status, not 0"
for file in prot.txt tabelle.csv; do
  [ -f "$run/$file" ] || fail "the installed regconv wrote no $file"
done
# The day list is taken as it stands, its CR LF included, so the count
# follows on a line of its own; three days (17 bytes / 5), whose labels head
# the new table, which is copied into the protocol with an empty line.
expected=$'mail.txt gelesen\r\n'
expected+=$'tage.txt gelesen: Fr12;Sa13;So14;\r\n 3 Tage - okay\r\n'
expected+=$'Name;Mail;Anzahl;Eink;Tel;Nacht;Fr12;Sa13;So14;Text;\r\n\r\n'
expected+=$'tabelle.csv erzeugt\r\n'
expected+=$'tabelle.csv um eine Zeile ergaenzt\r\n'
cmp -s "$run/prot.txt" <(printf '%s' "$expected") ||
  fail "prot.txt of the example is not as expected:
$(od -c "$run/prot.txt")
expected:
$(printf '%s' "$expected" | od -c)"
cmp -s <(tail -c 2 "$run/tabelle.csv") <(printf '\r\n') ||
  fail "the last line of tabelle.csv does not end with CR LF: $(od -c "$run/tabelle.csv")"
[ "$(cd "$run" && LC_ALL=C ls -A | tr '\n' ' ')" = "mail.txt prot.txt tabelle.csv tage.txt " ] ||
  fail "the run folder holds $(ls -A "$run")"
echo "exit status 0, prot.txt as expected, tabelle.csv ends with CR LF"

step "Cross-build the Windows programs in $win"
[ -f "$win/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DREGCONV_WERROR=ON
cmake --build "$win" -j "$jobs"

step "Pack the Windows download"
zip=$win/$zip_name.zip
rm -f "$zip"
(cd "$win" && cpack -G ZIP)
[ -f "$zip" ] || fail "cpack made no $zip"
listing=$(cmake -E tar tf "$zip" | LC_ALL=C sort | tr '\n' ' ')
expected_listing="$zip_name/README.md $zip_name/regconv-tail.exe $zip_name/regconv-yes.exe $zip_name/regconv.exe "
[ "$listing" = "$expected_listing" ] ||
  fail "$zip_name.zip holds $listing, not $expected_listing"
unpacked=$scratch/unpacked
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
for program in "${programs[@]}"; do
  cmp -s "$unpacked/$zip_name/$program.exe" "$win/$program.exe" ||
    fail "$program.exe in $zip_name.zip differs from $win/$program.exe"
done
cmp -s "$unpacked/$zip_name/README.md" "$root/README.md" ||
  fail "README.md in $zip_name.zip differs from the project's"
echo "$zip: $listing"
echo "each .exe is the one of the build, byte for byte"

step "Installation and Windows download passed"
