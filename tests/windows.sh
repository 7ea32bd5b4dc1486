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
# Every start of wine, of a program under it or of a helper ends within a time
# bound, so that a build that waits or retries forever fails its step instead
# of holding up CI: wine and winepath are started through timeout, here and in
# every subshell, and so is every other helper below.
limit=120
wine_bin=$(type -P wine)
winepath_bin=$(type -P winepath)
wine() { timeout "$limit" "$wine_bin" "$@"; }
winepath() { timeout "$limit" "$winepath_bin" "$@"; }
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
  timeout "$limit" wineserver -k >/dev/null 2>&1 || true
  timeout "$limit" wineserver -w >/dev/null 2>&1 || true
  [ ! -d "$scratch/nobody/prefix" ] || as_nobody wineserver -k >/dev/null 2>&1 || true
  chmod -R u+w "$scratch"
  rm -rf "$scratch"
}
trap cleanup EXIT
# One wine server for all runs, so that each run does not start its own.
# It and the services that wineboot starts get no pipe of this script, which
# would otherwise stay open behind them.
timeout "$limit" wineserver -p </dev/null >/dev/null 2>&1 || true
timeout 600 wineboot -i </dev/null >"$build/wineboot.log" 2>&1 || {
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
ctest --test-dir "$build/native" -L '^wine$' --output-on-failure -j "$jobs" --timeout 600
echo "end-to-end tests under wine took $((SECONDS - started)) s"

step "A table that another program holds stays as it was"
# Only a Windows program can hold a file in the way Windows programs see:
# the helper opens the file with a share mode and runs a program meanwhile.
cat >"$build/hold.cpp" <<'EOF'
// hold shared|alone <file> <program>: runs the program while this process
//   holds the file, open for reading and writing, sharing both (as an editor
//   does) or nothing, and exits with the program's exit status.
// hold moment <file> <program>: the same while the file is open for reading,
//   sharing reading and writing but not deletion, as a virus scanner does, so
//   that Windows refuses to rename another file over it. The file is let go
//   1.5 s after the run's new table file <file>.*.tmp appeared; 104 when that
//   file was gone before, so that the run did not wait for the held file.
// hold turn <file> <held> <release>: takes the turn of the Windows programs
//   (the lock on one byte of <file>), creates <held>, and gives the turn up
//   once <release> exists.
// hold waited <file> <seen>: creates <seen> once a handle is open on <file>
//   that refuses its deletion, as the handle of a run waiting for its turn.
// hold pause <file> <paused> <go> <program>: holds <file> sharing nothing,
//   starts the program, and suspends it once it holds its turn (the byte of
//   prot.txt cannot be locked) and has emptied prot.txt to write its protocol
//   (so prot.txt must not be empty before), which is before it reads <file>;
//   then lets <file> go, creates <paused>, and once <go> exists resumes the
//   program and exits with its exit status; 105 when it ended before it was
//   seen so.
// hold plant <program>: starts the program suspended, creates the read-only
//   file tabelle.csv.<its process id>-0.tmp holding "Reste;" CR LF, resumes
//   it and exits with its exit status.
// hold acl <file>: prints the access list of <file> as wine shows it.
// hold link <link> [<target>]: makes <link> a symbolic link to the file
//   <target>; exits with 0 when <link> then is a reparse point, 2 when not.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD kAllSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool start(const wchar_t* program, DWORD flags, PROCESS_INFORMATION& process) {
  std::wstring command = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process);
}

int exit_status(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 103;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

bool exists(const wchar_t* name) { return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES; }

void wait_for(const wchar_t* name) {
  while (!exists(name)) Sleep(20);
}

bool create_mark(const wchar_t* name) {
  HANDLE mark = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return false;
  CloseHandle(mark);
  return true;
}

// A name matches the pattern.
bool found(const std::wstring& pattern) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

int run_held(const std::wstring& mode, const wchar_t* file, const wchar_t* program) {
  const bool moment = mode == L"moment";
  DWORD access = moment ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  DWORD share = mode == L"alone" ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE held =
      CreateFileW(file, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 101;
  PROCESS_INFORMATION process{};
  if (!start(program, 0, process)) return 102;
  bool met = true;  // the run waited for the held file
  if (moment) {
    const std::wstring pattern = std::wstring(file) + L".*.tmp";
    while (!found(pattern) && WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
    }
    Sleep(1500);
    // Still there: the run is waiting to rename it over the held file.
    met = found(pattern);
    CloseHandle(held);
  }
  const int status = exit_status(process);
  if (!moment) CloseHandle(held);
  return !met && status == 0 ? 104 : status;
}

bool lock_turn(HANDLE protocol, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;  // the byte 0x7FFFFFFF00000000
  return LockFileEx(protocol, flags | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

int hold_turn(const wchar_t* file, const wchar_t* held, const wchar_t* release) {
  HANDLE protocol = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, kAllSharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (protocol == INVALID_HANDLE_VALUE || !lock_turn(protocol, 0)) return 101;
  if (!create_mark(held)) return 102;
  wait_for(release);
  CloseHandle(protocol);
  return 0;
}

// Another handle refuses deletion: an open asking for it is refused.
int see_waiter(const wchar_t* file, const wchar_t* seen) {
  for (;; Sleep(10)) {
    HANDLE probe = CreateFileW(file, DELETE, kAllSharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) break;
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  }
  return create_mark(seen) ? 0 : 102;
}

// Another process holds the turn (the byte cannot be locked) and has emptied
// prot.txt.
bool turn_taken() {
  HANDLE protocol = CreateFileW(L"prot.txt", GENERIC_READ, kAllSharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (protocol == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  const bool taken = !lock_turn(protocol, LOCKFILE_FAIL_IMMEDIATELY) &&
                     GetFileSizeEx(protocol, &size) && size.QuadPart == 0;
  CloseHandle(protocol);  // gives up the lock if it was taken
  return taken;
}

int pause_run(const wchar_t* file, const wchar_t* paused, const wchar_t* go,
              const wchar_t* program) {
  HANDLE held = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 101;
  PROCESS_INFORMATION process{};
  if (!start(program, 0, process)) return 102;
  while (!turn_taken()) {
    if (WaitForSingleObject(process.hProcess, 5) != WAIT_TIMEOUT) return 105;
  }
  if (SuspendThread(process.hThread) == static_cast<DWORD>(-1)) return 106;
  CloseHandle(held);
  if (!create_mark(paused)) return 107;
  wait_for(go);
  ResumeThread(process.hThread);
  return exit_status(process);
}

int plant(const wchar_t* program) {
  PROCESS_INFORMATION process{};
  if (!start(program, CREATE_SUSPENDED, process)) return 102;
  const std::wstring name = L"tabelle.csv." + std::to_wstring(process.dwProcessId) + L"-0.tmp";
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD put = 0;
  const bool planted =
      file != INVALID_HANDLE_VALUE && WriteFile(file, "Reste;\r\n", 8, &put, nullptr) && put == 8 &&
      CloseHandle(file) && SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY);
  if (!planted) {
    TerminateProcess(process.hProcess, 1);
    return 106;
  }
  ResumeThread(process.hThread);
  return exit_status(process);
}

int show_access_list(const wchar_t* file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  LPWSTR text = nullptr;
  if (GetNamedSecurityInfoW(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &list, nullptr, &descriptor) != ERROR_SUCCESS ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return 101;
  std::printf("%ls\n", text);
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
  if (mode == L"waited" && argc == 4) return see_waiter(argv[2], argv[3]);
  if (mode == L"pause" && argc == 6) return pause_run(argv[2], argv[3], argv[4], argv[5]);
  if (mode == L"plant" && argc == 3) return plant(argv[2]);
  if (mode == L"acl" && argc == 3) return show_access_list(argv[2]);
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
    fail "$program.exe, table held for a moment: it did not wait for the held table"
  [ "$status" = 0 ] || fail "$program.exe, table held for a moment: exit status $status, not 0"
  cmp -s "$folder/tabelle.csv" "$free/tabelle.csv" ||
    fail "$program.exe, table held for a moment: tabelle.csv is $(od -c "$folder/tabelle.csv")"
  cmp -s "$folder/prot.txt" "$free/prot.txt" ||
    fail "$program.exe, table held for a moment: prot.txt is $(od -c "$folder/prot.txt")"
  [ "$(entries "$folder")" = "mail.txt prot.txt tabelle.csv " ] ||
    fail "$program.exe, table held for a moment: the folder holds $(entries "$folder")"
done
echo "table held until 1.5 s after the new table file appeared: every program waits, then stores its row"

# The stored table, and what regconv.exe makes of it: the stored bytes and
# one row.
stored_table=$scratch/stored.csv
printf '%s' "$table" >"$stored_table"
one_row=$scratch/free-regconv/tabelle.csv
two_rows=$scratch/two-rows.csv
{ cat "$one_row"; tail -c +$((${#table} + 1)) "$one_row"; } >"$two_rows"
# Waits up to a minute for the file $1 to appear.
await() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do [ ! -e "$1" ] || return 0; sleep 0.1; done
  return 1
}

step "A leftover that carries the run's own process id keeps its bytes"
# The program is started suspended and the file is planted under the name of
# its first new table file, read-only, so that the run cannot remove it as a
# leftover: its new table must take another name.
folder=$scratch/own-pid
table_folder "$folder"
(cd "$folder" && wine "$build/hold.exe" plant "$(winepath -w "$build/regconv.exe")") ||
  fail "own process id: exit status $?, not 0"
planted=$(cd "$folder" && find . -maxdepth 1 -name 'tabelle.csv.*-0.tmp' -printf '%f\n')
[ -n "$planted" ] || fail "own process id: the planted file is gone"
cmp -s "$folder/$planted" <(printf 'Reste;\r\n') ||
  fail "own process id: $planted is $(od -c "$folder/$planted")"
cmp -s "$folder/tabelle.csv" "$one_row" ||
  fail "own process id: tabelle.csv is $(od -c "$folder/tabelle.csv")"
cmp -s "$folder/prot.txt" <(printf '%s' "$stored_protocol") ||
  fail "own process id: prot.txt is $(od -c "$folder/prot.txt")"
[ "$(entries "$folder")" = "mail.txt prot.txt tabelle.csv $planted " ] ||
  fail "own process id: the folder holds $(entries "$folder")"
echo "a file under the run's own first name stays as it was; the row takes the next name"

step "A run whose turn went to another prot.txt stores no row; one that waited takes its turn again"
# Another program removes prot.txt (rm) or renames a file over it (mv), as a
# user tidying the folder or a sync client would; Windows refuses both to
# Windows programs while a run holds or waits for its turn, so they come
# from Linux here. The first file stays reachable as prot.first, so that what
# the first run wrote into it can be read.
take_prot() {
  ln "$1/prot.txt" "$1/prot.first"
  case $2 in
    rm) rm "$1/prot.txt" ;;
    mv) printf 'neu\r\n' >"$1/prot.neu" && mv "$1/prot.neu" "$1/prot.txt" ;;
  esac
}
# A second run of regconv, $2 telling which kind, in the folder $1.
second_run() {
  case $2 in
    windows) (cd "$1" && wine "$build/regconv.exe") ;;
    linux) (cd "$1" && timeout "$limit" "$native/regconv") ;;
  esac
}
# The first run is paused once it holds its turn and has opened its
# protocol, before its read of the table; prot.txt is taken from it and a
# second run goes; then the first goes on. Its turn is no longer its own: it
# must store nothing, although it read the table.
for taken in rm:windows mv:linux rm:linux mv:windows; do
  how=${taken%%:*}
  second=${taken#*:}
  what="turn held, prot.txt taken ($how), a $second run meanwhile"
  if [ "$second" = linux ] && [ -z "$native" ]; then
    echo "skipped: $what (no build folder of the Linux programs given)"
    continue
  fi
  folder=$scratch/taken-$how-$second
  table_folder "$folder"
  printf 'alt\r\n' >"$folder/prot.txt"
  (cd "$folder" && exec timeout "$limit" "$wine_bin" "$build/hold.exe" pause tabelle.csv \
    "$(winepath -w "$folder.paused")" "$(winepath -w "$folder.go")" \
    "$(winepath -w "$build/regconv.exe")") &
  first=$!
  await "$folder.paused" || fail "$what: the first run was not seen holding its turn"
  take_prot "$folder" "$how"
  status=0
  second_run "$folder" "$second" || status=$?
  [ "$status" = 0 ] || fail "$what: the second run's exit status is $status, not 0"
  touch "$folder.go"
  status=0
  wait "$first" || status=$?
  [ "$status" = 1 ] || fail "$what: the first run's exit status is $status, not 1"
  cmp -s "$folder/prot.first" <(printf '%s' "$protocol_start"$'tabelle.csv eingelesen\r\n'"$not_stored") ||
    fail "$what: the first run's protocol is $(od -c "$folder/prot.first")"
  cmp -s "$folder/prot.txt" <(printf '%s' "$stored_protocol") ||
    fail "$what: prot.txt is $(od -c "$folder/prot.txt")"
  cmp -s "$folder/tabelle.csv" "$one_row" ||
    fail "$what: tabelle.csv is not the stored table and the second run's row"
  [ "$(entries "$folder")" = "mail.txt prot.first prot.txt tabelle.csv " ] ||
    fail "$what: the folder holds $(entries "$folder")"
  echo "$what: the first run stores nothing and says so, the second run's row is kept"
done
# The first run waits for the turn that another program holds when prot.txt
# is taken; a second run goes meanwhile. Once the holder lets go, the first
# run holds the byte of a file that has no name: it must take its turn again
# on the file that has the name, and store its row.
for taken in rm:windows mv:linux; do
  how=${taken%%:*}
  second=${taken#*:}
  what="turn awaited, prot.txt taken ($how), a $second run meanwhile"
  if [ "$second" = linux ] && [ -z "$native" ]; then
    echo "skipped: $what (no build folder of the Linux programs given)"
    continue
  fi
  folder=$scratch/waiting-$how-$second
  table_folder "$folder"
  printf 'alt\r\n' >"$folder/prot.txt"
  (cd "$folder" && exec timeout "$limit" "$wine_bin" "$build/hold.exe" turn prot.txt \
    "$(winepath -w "$folder.held")" "$(winepath -w "$folder.release")") &
  holder=$!
  await "$folder.held" || fail "$what: the holder did not take the turn"
  (cd "$folder" && exec timeout "$limit" "$wine_bin" "$build/regconv.exe") &
  first=$!
  (cd "$folder" && wine "$build/hold.exe" waited prot.txt "$(winepath -w "$folder.seen")") ||
    fail "$what: no run was seen waiting for its turn"
  take_prot "$folder" "$how"
  status=0
  second_run "$folder" "$second" || status=$?
  [ "$status" = 0 ] || fail "$what: the second run's exit status is $status, not 0"
  touch "$folder.release"
  wait "$holder" || fail "$what: the holder failed"
  status=0
  wait "$first" || status=$?
  [ "$status" = 0 ] || fail "$what: the first run's exit status is $status, not 0"
  cmp -s "$folder/tabelle.csv" "$two_rows" ||
    fail "$what: tabelle.csv is not the stored table and the rows of both runs"
  cmp -s "$folder/prot.txt" <(printf '%s' "$stored_protocol") ||
    fail "$what: prot.txt is $(od -c "$folder/prot.txt")"
  cmp -s "$folder/prot.first" <(printf 'alt\r\n') ||
    fail "$what: the first prot.txt is $(od -c "$folder/prot.first")"
  [ "$(entries "$folder")" = "mail.txt prot.first prot.txt tabelle.csv " ] ||
    fail "$what: the folder holds $(entries "$folder")"
  echo "$what: both runs store their rows"
done

step "The new table keeps the stored table's access list, as far as wine shows one"
# Wine shows an access list made from the Unix mode bits, and turns a list it
# is given back into mode bits, the owner's rights into the owner's and the
# group's, together with what the folder hands down to everyone. What it can
# show: the new table has the list of the stored one, and gives everyone no
# right that the stored one withheld. A protected list it does not keep.
for modes in 700:600 755:644; do
  folder_mode=${modes%:*}
  table_mode=${modes#*:}
  what="table $table_mode in a folder $folder_mode"
  folder=$scratch/access-$table_mode
  table_folder "$folder"
  chmod "$table_mode" "$folder/tabelle.csv"
  chmod "$folder_mode" "$folder"
  before=$(cd "$folder" && wine "$build/hold.exe" acl tabelle.csv) ||
    fail "$what: the access list cannot be read"
  (cd "$folder" && wine "$build/regconv.exe") || fail "$what: exit status $?, not 0"
  cmp -s "$folder/tabelle.csv" "$one_row" || fail "$what: tabelle.csv is $(od -c "$folder/tabelle.csv")"
  after=$(cd "$folder" && wine "$build/hold.exe" acl tabelle.csv) ||
    fail "$what: the new table's access list cannot be read"
  [ "$after" = "$before" ] || fail "$what: the access list ${before%$'\r'} became ${after%$'\r'}"
  mode=$(stat -c %a "$folder/tabelle.csv")
  (((8#$mode & ~8#$table_mode & 7) == 0)) || fail "$what: the new table is $mode"
  echo "$what: the new table's list is ${after%$'\r'} (mode $mode)"
done

step "Where the permissions stop the user"
# Wine started by root ignores the Unix permissions, so these runs are made by
# the unprivileged user 65534, with a wine prefix of its own.
home=$scratch/nobody
mkdir "$home"
chown 65534:65534 "$home"
chmod 711 "$scratch"
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$home" WINEPREFIX="$home/prefix" "$@"
}
as_nobody timeout 600 wineboot -i </dev/null >"$build/wineboot-nobody.log" 2>&1 || {
  cat "$build/wineboot-nobody.log"
  fail "wine could not prepare a prefix for the user 65534"
}
not_found=$'mail.txt nicht gefunden - Abbruch\r\n'
unreadable_days=$'mail.txt gelesen\r\ntage.txt nicht lesbar - Abbruch\r\n'
new_table_not_stored=$protocol_start$'Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\n\r\n'
new_table_not_stored+=$'tabelle.csv erzeugt\r\n'$not_stored
# case: the exit status, the protocol, the table after the run (none where
# the name is a folder), the folder's entries
for access in prot-read-only days-unreadable mail-folder days-folder table-folder; do
  folder=$home/$access
  table_folder "$folder"
  case $access in
    prot-read-only) # the turn is taken on a handle for reading
      printf 'alt\r\n' >"$folder/prot.txt"
      chmod 444 "$folder/prot.txt"
      want=(0 $'alt\r\n' "$one_row" "mail.txt prot.txt tabelle.csv ") ;;
    days-unreadable)
      printf 'Mo 1.Di 2.' >"$folder/tage.txt"
      chmod 000 "$folder/tage.txt"
      want=(1 "$unreadable_days" "$stored_table" "mail.txt prot.txt tabelle.csv tage.txt ") ;;
    mail-folder)
      rm "$folder/mail.txt"
      mkdir -m 000 "$folder/mail.txt"
      want=(0 "$not_found" "$stored_table" "mail.txt prot.txt tabelle.csv ") ;;
    days-folder)
      mkdir -m 000 "$folder/tage.txt"
      want=(0 "$stored_protocol" "$one_row" "mail.txt prot.txt tabelle.csv tage.txt ") ;;
    table-folder) # a new table, which cannot take the folder's name
      rm "$folder/tabelle.csv"
      mkdir -m 000 "$folder/tabelle.csv"
      want=(1 "$new_table_not_stored" none "mail.txt prot.txt tabelle.csv ") ;;
  esac
  chown -R 65534:65534 "$folder"
  status=0
  (cd "$folder" && as_nobody timeout "$limit" wine "$build/regconv.exe") || status=$?
  [ "$status" = "${want[0]}" ] || fail "$access: exit status $status, not ${want[0]}"
  cmp -s "$folder/prot.txt" <(printf '%s' "${want[1]}") ||
    fail "$access: prot.txt is $(od -c "$folder/prot.txt")"
  [ "${want[2]}" = none ] || cmp -s "$folder/tabelle.csv" "${want[2]}" ||
    fail "$access: tabelle.csv is $(od -c "$folder/tabelle.csv")"
  [ "$(entries "$folder")" = "${want[3]}" ] || fail "$access: the folder holds $(entries "$folder")"
  echo "$access: exit status $status, $(tail -n 1 "$folder/prot.txt" | tr -d '\r')"
done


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
      (cd "$1" && exec timeout "$limit" "$wine_bin" "$build/regconv.exe") &
      started+=($!)
      (cd "$1" && exec timeout "$limit" "$native/regconv") &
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
      (cd "$folder" && exec timeout "$limit" "$wine_bin" "$build/hold.exe" turn prot.txt \
        "$(winepath -w "$held")" "$(winepath -w "$release")") &
    else
      (cd "$folder" && exec timeout "$limit" python3 -c "$linux_turn" "$held" "$release") &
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
