#!/usr/bin/env bash
# Cross-builds the three Windows programs with mingw-w64, checks that each is
# an x86-64 GUI-subsystem program that needs no DLL beyond those of Windows,
# and runs the end-to-end tests against them under wine, with no display.
#
# Usage: tests/windows.sh [build-folder] [e2e_tests]
#   build-folder  where the .exe files are built (default: build-win); the
#                 wine prefix lives in it too
#   e2e_tests     the native end-to-end test program; without it, one is
#                 built in <build-folder>/native and run through ctest
set -euo pipefail
# Now and then wine cannot start a program at all ("failed to map the shared
# user data") when address space randomisation has put something where
# Windows keeps that page; the run then ends with status 1 before the
# program's first instruction. Every wine process started from here runs
# with a fixed layout instead.
if [ -z "${REGCONV_FIXED_LAYOUT:-}" ]; then
  export REGCONV_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)
e2e=${2:-}
[ -z "$e2e" ] || e2e=$(cd "$(dirname "$e2e")" && pwd)/$(basename "$e2e")
jobs=$(nproc)
mingw=x86_64-w64-mingw32
programs=(regconv regconv-tail regconv-yes)

step() { printf '\n--- %s\n' "$*"; }
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

step "Cross-build the Windows programs in $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DREGCONV_WERROR=ON
cmake --build "$build" -j "$jobs"

step "Each program is an x86-64 GUI-subsystem PE file that needs only Windows' own DLLs"
for program in "${programs[@]}"; do
  exe=$build/$program.exe
  [ -f "$exe" ] || fail "$exe was not built"
  headers=$("$mingw-objdump" -p "$exe")
  grep -q 'file format pei-x86-64' <<<"$headers" || fail "$program.exe is not an x86-64 PE file"
  grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || fail "$program.exe is not PE32+"
  # Subsystem 2 is the Windows GUI: no console window opens.
  grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$headers" ||
    fail "$program.exe is not of the GUI subsystem: $(grep "^Subsystem" <<<"$headers")"
  dlls=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers")
  [ -n "$dlls" ] || fail "$program.exe imports nothing, not even kernel32"
  for dll in $dlls; do
    case ${dll,,} in
      kernel32.dll | ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll) ;;
      *) fail "$program.exe needs $dll, which Windows does not bring" ;;
    esac
  done
  echo "$program.exe: PE32+, GUI subsystem, imports" $dlls
done

step "Prepare wine without a display"
export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No Mono and no Gecko: their installers would ask in a dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
scratch=$(mktemp -d)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  chmod -R u+w "$scratch"
  rm -rf "$scratch"
}
trap cleanup EXIT
# One wine server for all runs, so that each run does not start its own.
# It and the services that wineboot starts get no pipe of this script, which
# would otherwise stay open behind them.
wineserver -p </dev/null >/dev/null 2>&1 || true
wineboot -i </dev/null >"$build/wineboot.log" 2>&1 || {
  cat "$build/wineboot.log"
  fail "wine could not prepare its prefix $WINEPREFIX"
}
# A first run on the abort road shows whether wine starts the programs here.
(cd "$scratch" && wine "$build/regconv.exe") || fail "wine cannot start regconv.exe"
cmp -s "$scratch/prot.txt" <(printf 'mail.txt nicht gefunden - Abbruch\r\n') ||
  fail "regconv.exe under wine did not write the abort line"
echo "wine $(wine --version) runs the programs without a display"

step "End-to-end tests of the Windows programs under wine"
if [ -n "$e2e" ]; then
  started=$SECONDS
  REGCONV_BIN_DIR=$build REGCONV_RUNNER=wine REGCONV_EXE_SUFFIX=.exe "$e2e"
else
  cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Release -DREGCONV_WERROR=ON \
    -DREGCONV_WINE_BIN_DIR="$build"
  cmake --build "$build/native" --target e2e_tests -j "$jobs"
  started=$SECONDS
  ctest --test-dir "$build/native" -R '^e2e_wine$' --output-on-failure
fi
echo "end-to-end tests under wine took $((SECONDS - started)) s"

step "A table that another program holds stays as it was"
# Only a Windows program can hold a file in the way Windows programs see:
# the helper opens the file with a share mode and runs a program meanwhile.
cat >"$build/hold.cpp" <<'EOF'
// hold shared|alone <file> <program>: runs the program while this process
// holds the file open, sharing reading and writing (as an editor does) or
// sharing nothing; exits with the program's exit status.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 100;
  DWORD share = std::wstring(argv[1]) == L"shared" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE held = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 101;
  std::wstring command = L"\"" + std::wstring(argv[3]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return 102;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 103;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(held);
  return static_cast<int>(status);
}
EOF
"$mingw-g++" -std=c++20 -Wall -Wextra -Werror -municode -static -O2 -o "$build/hold.exe" \
  "$build/hold.cpp"
table=$'Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\nalt;\r\n'
protocol_start=$'mail.txt gelesen\r\ntage.txt nicht vorhanden - Tage werden nicht verarbeitet\r\n'
not_stored=$'tabelle.csv nicht geschrieben - Zeile nicht gespeichert\r\n'
# mode, then the protocol line of the table step
for held in shared:$'tabelle.csv eingelesen\r\n' alone:$'tabelle.csv nicht lesbar\r\n'; do
  mode=${held%%:*}
  table_line=${held#*:}
  for program in "${programs[@]}"; do
    folder=$scratch/held-$mode-$program
    mkdir "$folder"
    printf 'Name: Erika\r\n' >"$folder/mail.txt"
    printf '%s' "$table" >"$folder/tabelle.csv"
    status=0
    (cd "$folder" && wine "$build/hold.exe" "$mode" tabelle.csv "$(winepath -w "$build/$program.exe")") ||
      status=$?
    [ "$status" = 1 ] || fail "$program.exe, table held ($mode): exit status $status, not 1"
    cmp -s "$folder/tabelle.csv" <(printf '%s' "$table") ||
      fail "$program.exe, table held ($mode): tabelle.csv changed"
    cmp -s "$folder/prot.txt" <(printf '%s' "$protocol_start$table_line$not_stored") ||
      fail "$program.exe, table held ($mode): prot.txt is $(od -c "$folder/prot.txt")"
    [ "$(cd "$folder" && LC_ALL=C ls -A | tr '\n' ' ')" = "mail.txt prot.txt tabelle.csv " ] ||
      fail "$program.exe, table held ($mode): the folder holds $(ls -A "$folder")"
  done
  echo "table held ($mode): every program keeps it, says so and exits with 1"
done

step "The Windows programs passed"
