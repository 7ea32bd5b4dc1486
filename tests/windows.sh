#!/usr/bin/env bash
# Cross-builds the three Windows programs with mingw-w64, checks that each is
# an x86-64 GUI-subsystem program that needs no DLL beyond those of Windows,
# and runs the end-to-end tests against them under wine, with no display.
#
# Usage: tests/windows.sh [build-folder] [native-build]
#   build-folder  where the .exe files are built (default: build-win); the
#                 wine prefix lives in it too, and in its native/ the
#                 end-to-end tests are built and run through ctest
#   native-build  the build folder of the Linux programs, whose runs take
#                 turns with those of the Windows programs in one folder;
#                 without it, that step is skipped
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
native=${2:-}
[ -z "$native" ] || native=$(cd "$native" && pwd)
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
# One CTest entry per case (wine.<case>, label wine), each with the wine
# environment exported above, so that CTest names and counts the cases that
# ran and those that do not apply to the Windows programs.
cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Release -DREGCONV_WERROR=ON \
  -DREGCONV_WINE_BIN_DIR="$build"
cmake --build "$build/native" --target e2e_tests -j "$jobs"
started=$SECONDS
ctest --test-dir "$build/native" -L '^wine$' --output-on-failure -j "$jobs"
echo "end-to-end tests under wine took $((SECONDS - started)) s"

step "A table that another program holds stays as it was"
# Only a Windows program can hold a file in the way Windows programs see:
# the helper opens the file with a share mode and runs a program meanwhile.
cat >"$build/hold.cpp" <<'EOF'
// hold shared|alone|moment <file> <program>: runs the program while this
// process holds the file, and exits with the program's exit status.
//   shared  open for reading and writing, sharing both (as an editor does),
//           for the whole run;
//   alone   the same, sharing nothing;
//   moment  open for reading, sharing reading and writing but not deletion,
//           as a virus scanner does: from the start until 1.5 s after the
//           run's new table file <file>.*.tmp appeared, which is held so too
//           from then; 104 when the run stored its row before that file
//           could be held.
// hold turn <file> <held> <release>: takes the turn of the Windows programs
//   (the lock on one byte of <file>), creates <held>, and gives the turn up
//   once <release> exists.
// hold link <link> [<target>]: makes <link> a symbolic link to the file
//   <target>; exits with 0 when <link> then is a reparse point, 2 when not.
#include <windows.h>

#include <string>

namespace {

int run_held(const std::wstring& mode, const wchar_t* file, const wchar_t* program) {
  const bool moment = mode == L"moment";
  DWORD access = moment ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  DWORD share = mode == L"alone" ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE held =
      CreateFileW(file, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 101;
  std::wstring command = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return 102;
  bool met = true;  // the run met the held files
  if (moment) {
    // The run has its new file open sharing nothing while it writes; it is
    // opened as soon as the run lets go of it.
    const std::wstring pattern = std::wstring(file) + L".*.tmp";
    HANDLE fresh = INVALID_HANDLE_VALUE;
    while (fresh == INVALID_HANDLE_VALUE &&
           WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
      WIN32_FIND_DATAW entry;
      HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
      if (search == INVALID_HANDLE_VALUE) continue;
      FindClose(search);
      fresh = CreateFileW(entry.cFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    met = fresh != INVALID_HANDLE_VALUE;
    if (met) {
      Sleep(1500);
      CloseHandle(fresh);
    }
    CloseHandle(held);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 103;
  GetExitCodeProcess(process.hProcess, &status);
  if (!moment) CloseHandle(held);
  // A run that stored its row without meeting the held files tells nothing.
  return !met && status == 0 ? 104 : static_cast<int>(status);
}

int hold_turn(const wchar_t* file, const wchar_t* held, const wchar_t* release) {
  HANDLE protocol = CreateFileW(file, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;  // the byte 0x7FFFFFFF00000000
  if (protocol == INVALID_HANDLE_VALUE ||
      !LockFileEx(protocol, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return 101;
  HANDLE mark = CreateFileW(held, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return 102;
  CloseHandle(mark);
  while (GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  CloseHandle(protocol);
  return 0;
}

int make_link(int argc, wchar_t** argv) {
  if (argc == 4 &&
      !CreateSymbolicLinkW(argv[2], argv[3], SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return 1;
  DWORD attributes = GetFileAttributesW(argv[2]);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 2;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"turn" && argc == 5) return hold_turn(argv[2], argv[3], argv[4]);
  if (mode == L"link" && (argc == 3 || argc == 4)) return make_link(argc, argv);
  if ((mode == L"shared" || mode == L"alone" || mode == L"moment") && argc == 4)
    return run_held(mode, argv[2], argv[3]);
  return 100;
}
EOF
"$mingw-g++" -std=c++20 -Wall -Wextra -Werror -municode -static -O2 -o "$build/hold.exe" \
  "$build/hold.cpp"
table=$'Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\nalt;\r\n'
protocol_start=$'mail.txt gelesen\r\ntage.txt nicht vorhanden - Tage werden nicht verarbeitet\r\n'
not_stored=$'tabelle.csv nicht geschrieben - Zeile nicht gespeichert\r\n'
stored_protocol=$protocol_start$'tabelle.csv eingelesen\r\n'
stored_protocol+=$'tabelle.csv um eine Zeile ergaenzt\r\n'
# A new folder with the mail and the stored table.
table_folder() {
  mkdir "$1"
  printf 'Name: Erika\r\n' >"$1/mail.txt"
  printf '%s' "$table" >"$1/tabelle.csv"
}
entries() { (cd "$1" && LC_ALL=C ls -A | tr '\n' ' '); }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# A run given up on a held table must not wait long: it has tried for a few
# seconds, not for good.
bound_ms=15000
# mode, then the protocol line of the table step
for held in shared:$'tabelle.csv eingelesen\r\n' alone:$'tabelle.csv nicht lesbar\r\n'; do
  mode=${held%%:*}
  table_line=${held#*:}
  slowest=0
  for program in "${programs[@]}"; do
    folder=$scratch/held-$mode-$program
    table_folder "$folder"
    status=0
    started_ms=$(now_ms)
    (cd "$folder" && wine "$build/hold.exe" "$mode" tabelle.csv "$(winepath -w "$build/$program.exe")") ||
      status=$?
    took=$(($(now_ms) - started_ms))
    [ "$status" = 1 ] || fail "$program.exe, table held ($mode): exit status $status, not 1"
    cmp -s "$folder/tabelle.csv" <(printf '%s' "$table") ||
      fail "$program.exe, table held ($mode): tabelle.csv changed"
    cmp -s "$folder/prot.txt" <(printf '%s' "$protocol_start$table_line$not_stored") ||
      fail "$program.exe, table held ($mode): prot.txt is $(od -c "$folder/prot.txt")"
    [ "$(entries "$folder")" = "mail.txt prot.txt tabelle.csv " ] ||
      fail "$program.exe, table held ($mode): the folder holds $(entries "$folder")"
    ((took < bound_ms)) || fail "$program.exe, table held ($mode): it gave up only after $took ms"
    ((took < slowest)) || slowest=$took
  done
  echo "table held ($mode): every program keeps it, says so, exits with 1 (slowest: $slowest ms)"
done

step "A table that a virus scanner holds for a moment gets its row"
for program in "${programs[@]}"; do
  # What the program stores when nothing holds the table: the stored bytes
  # and one row, ended by CR LF.
  free=$scratch/free-$program
  table_folder "$free"
  (cd "$free" && wine "$build/$program.exe") || fail "$program.exe, table free: exit status $?"
  cmp -s "$free/prot.txt" <(printf '%s' "$stored_protocol") ||
    fail "$program.exe, table free: prot.txt is $(od -c "$free/prot.txt")"
  row=$(tail -c +$((${#table} + 1)) "$free/tabelle.csv" | od -An -c | tr -s ' \n' ' ')
  cmp -s <(head -c ${#table} "$free/tabelle.csv") <(printf '%s' "$table") &&
    [[ $row == *' \r \n ' && $row != *' \n '*' \r \n ' ]] ||
    fail "$program.exe, table free: tabelle.csv is not the stored table and one row"
  folder=$scratch/held-moment-$program
  table_folder "$folder"
  status=0
  (cd "$folder" && wine "$build/hold.exe" moment tabelle.csv "$(winepath -w "$build/$program.exe")") ||
    status=$?
  [ "$status" != 104 ] ||
    fail "$program.exe, table held for a moment: its new table file was never held"
  [ "$status" = 0 ] || fail "$program.exe, table held for a moment: exit status $status, not 0"
  cmp -s "$folder/tabelle.csv" "$free/tabelle.csv" ||
    fail "$program.exe, table held for a moment: tabelle.csv is $(od -c "$folder/tabelle.csv")"
  cmp -s "$folder/prot.txt" "$free/prot.txt" ||
    fail "$program.exe, table held for a moment: prot.txt is $(od -c "$folder/prot.txt")"
  [ "$(entries "$folder")" = "mail.txt prot.txt tabelle.csv " ] ||
    fail "$program.exe, table held for a moment: the folder holds $(entries "$folder")"
done
echo "table and new table file held for 1.5 s: every program waits, then stores its row"

step "Linux and Windows programs in one folder take turns"
if [ -z "$native" ]; then
  echo "skipped: no build folder of the Linux programs given (second argument)"
else
  runs=10
  [ -x "$native/regconv" ] || fail "$native/regconv was not built"
  # A stored table of some megabytes keeps each run a while in its turn, so
  # that runs of both kinds meet although wine starts its programs later.
  stored=$scratch/turn-stored.csv
  { printf '%s' "$table"
    awk 'BEGIN { for (i = 0; i < 400000; i++) printf "Alt;alt@example.org;2;J;T 01;-;frueher;\r\n" }'
  } >"$stored"
  # The row regconv appends for the mail, the same on Linux and on Windows.
  for kind in linux windows; do
    table_folder "$scratch/turn-alone-$kind"
  done
  (cd "$scratch/turn-alone-linux" && "$native/regconv") || fail "regconv alone: exit status $?"
  (cd "$scratch/turn-alone-windows" && wine "$build/regconv.exe") ||
    fail "regconv.exe alone: exit status $?"
  cmp -s "$scratch/turn-alone-linux/tabelle.csv" "$scratch/turn-alone-windows/tabelle.csv" ||
    fail "regconv and regconv.exe append different rows"
  expected=$scratch/turn-expected.csv
  { cat "$stored"
    for ((run = 0; run < 2 * runs; run++)); do
      tail -c +$((${#table} + 1)) "$scratch/turn-alone-linux/tabelle.csv"
    done
  } >"$expected"
  # Starts `runs` runs of each kind at once in the folder $1; a run that
  # still waits after two minutes is stopped and counts as failed.
  start_runs() {
    started=()
    for ((run = 0; run < runs; run++)); do
      (cd "$1" && exec timeout 120 wine "$build/regconv.exe") &
      started+=($!)
      (cd "$1" && exec timeout 120 "$native/regconv") &
      started+=($!)
    done
  }
  # Every run of the folder $1 ($2 tells what it was) ends with 0 and has
  # added its row.
  check_runs() {
    local failed=0 pid
    for pid in "${started[@]}"; do wait "$pid" || failed=$((failed + 1)); done
    ((failed == 0)) || fail "$2: $failed of $((2 * runs)) runs did not exit with 0"
    local more=$(($(wc -l <"$1/tabelle.csv") - $(wc -l <"$stored")))
    cmp -s "$1/tabelle.csv" "$expected" ||
      fail "$2: tabelle.csv is not the stored table and $((2 * runs)) rows (it has $more lines more)"
    cmp -s "$1/prot.txt" <(printf '%s' "$stored_protocol") ||
      fail "$2: prot.txt is $(od -c "$1/prot.txt" | head -20)"
    [ "$(entries "$1")" = "mail.txt prot.txt tabelle.csv " ] ||
      fail "$2: the folder holds $(entries "$1")"
  }
  # First one program of either kind holds the turn while all runs start:
  # none may go on meanwhile. Then they all meet at once. The Linux one
  # takes the byte's lock alone (a lock of the process, which meets the
  # runs' locks as theirs meet each other's) and gives it up when <release>
  # exists or <held> is gone with the scratch folder.
  linux_turn='
import fcntl, os, sys, time
protocol = os.open("prot.txt", os.O_RDWR)
fcntl.lockf(protocol, fcntl.LOCK_EX, 1, 0x7FFFFFFF00000000)
open(sys.argv[1], "x").close()
while os.path.exists(sys.argv[1]) and not os.path.exists(sys.argv[2]):
    time.sleep(0.02)
'
  for holder in windows linux; do
    folder=$scratch/turn-$holder
    table_folder "$folder"
    cp "$stored" "$folder/tabelle.csv"
    printf '%s' "$stored_protocol" >"$folder/prot.txt"
    held=$scratch/turn-$holder.held
    release=$scratch/turn-$holder.release
    if [ "$holder" = windows ]; then
      (cd "$folder" && exec wine "$build/hold.exe" turn prot.txt "$(winepath -w "$held")" \
        "$(winepath -w "$release")") &
    else
      (cd "$folder" && exec python3 -c "$linux_turn" "$held" "$release") &
    fi
    holder_pid=$!
    for ((tries = 0; tries < 600; tries++)); do [ ! -e "$held" ] || break; sleep 0.1; done
    [ -e "$held" ] || fail "the $holder program did not take the turn"
    start_runs "$folder"
    sleep 3
    cmp -s "$folder/prot.txt" <(printf '%s' "$stored_protocol") &&
      cmp -s "$folder/tabelle.csv" "$stored" ||
      fail "runs went on while a $holder program held the turn"
    touch "$release"
    wait "$holder_pid" || fail "the $holder program that held the turn failed"
    check_runs "$folder" "prot.txt plain, the turn held first by a $holder program"
    echo "prot.txt plain: $runs runs of each kind wait for a $holder program, then all rows arrive"
  done
  folder=$scratch/turn-missing
  table_folder "$folder"
  cp "$stored" "$folder/tabelle.csv"
  start_runs "$folder"
  check_runs "$folder" "prot.txt missing"
  echo "prot.txt missing: $runs runs of each kind started at once store $((2 * runs)) rows"
fi

step "A table that is a Windows symbolic link is neither read nor replaced"
probe=$scratch/link-probe
mkdir "$probe"
printf '%s' "$table" >"$probe/ziel.csv"
if ! (cd "$probe" && wine "$build/hold.exe" link probe.csv ziel.csv); then
  # Wine 8 answers CreateSymbolicLinkW with success and makes nothing, takes
  # no FSCTL_SET_REPARSE_POINT (ERROR_NOT_SUPPORTED), and shows a Unix link
  # as the file it points to: it has no reparse point to try.
  echo "not tried: $(wine --version) makes no symbolic link (nor any reparse point)"
else
  for program in "${programs[@]}"; do
    folder=$scratch/link-$program
    mkdir -p "$folder/aussen"
    printf 'Name: Erika\r\n' >"$folder/mail.txt"
    printf '%s' "$table" >"$folder/aussen/tabelle.csv"
    (cd "$folder" && wine "$build/hold.exe" link tabelle.csv 'aussen\tabelle.csv') ||
      fail "$program.exe, table a link: the link could not be made"
    status=0
    (cd "$folder" && wine "$build/$program.exe") || status=$?
    [ "$status" = 1 ] || fail "$program.exe, table a link: exit status $status, not 1"
    unreadable=$protocol_start$'tabelle.csv nicht lesbar\r\n'$not_stored
    cmp -s "$folder/prot.txt" <(printf '%s' "$unreadable") ||
      fail "$program.exe, table a link: prot.txt is $(od -c "$folder/prot.txt")"
    cmp -s "$folder/aussen/tabelle.csv" <(printf '%s' "$table") ||
      fail "$program.exe, table a link: the linked table changed"
    (cd "$folder" && wine "$build/hold.exe" link tabelle.csv) ||
      fail "$program.exe, table a link: the link is gone"
    [ "$(entries "$folder")" = "aussen mail.txt prot.txt tabelle.csv " ] ||
      fail "$program.exe, table a link: the folder holds $(entries "$folder")"
  done
  echo "table a symbolic link: every program leaves it and its target, says so and exits with 1"
fi

step "The Windows programs passed"
