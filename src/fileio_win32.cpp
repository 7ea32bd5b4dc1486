// File operations on Windows, made with the Win32 wide-character calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio.h"

namespace {

// How often a run looks again for prot.txt when it vanishes and reappears
// under its hands; a name that stays neither there nor creatable (under wine
// a link that points nowhere) ends the search.
constexpr int kTurnOpenAttempts = 3;

// How often a run takes the turn again after the protocol's name went to
// another file while it waited.
constexpr int kTurnAttempts = 100;

// How many names a new table file may try before the run gives up.
constexpr int kNewNameAttempts = 100;

// Virus scanners, indexers and sync clients open a freshly written file for a
// moment, sharing reading and writing but not deletion; meanwhile Windows
// refuses to replace or delete it, and to open it when they share nothing.
// Such a call is tried again after pauses that double from the first, until
// they add up to the whole wait; then it fails as it answered.
constexpr DWORD kFirstHeldPauseMs = 50;
constexpr DWORD kHeldWaitMs = 4000;

// The largest request one ReadFile or WriteFile takes.
constexpr std::size_t kMaxRequest = MAXDWORD;

// How much a text grows at least when its file turns out longer than its size
// told.
constexpr std::size_t kGrowStep = 1 << 16;

// A name in the form the wide-character calls take, held without a heap
// block, so that the protocol's road needs no memory. Every name of a run is
// short: the longest is tabelle.csv.<process id>-<n>.tmp.
struct WideName {
  wchar_t text[64];
};

// Each byte of the name becomes the UTF-16 character of the same value. False
// for a name that does not fit: cut, it would name another file.
bool widen(const char* name, WideName& out) {
  std::size_t at = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (at + 1 == std::size(out.text)) return false;
    out.text[at++] = static_cast<unsigned char>(*p);
  }
  out.text[at] = L'\0';
  return true;
}

// The way back: false for a name with a character that no byte stands for.
bool narrow(const wchar_t* name, std::string& out) {
  out.clear();
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p > 0xFF) return false;
    out.push_back(static_cast<char>(*p));
  }
  return true;
}

HANDLE as_win(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle as_handle(HANDLE h) { return reinterpret_cast<Handle>(h); }

// Closes the handle and leaves the error of the call that failed before it.
void close_keeping_error(HANDLE h) {
  const DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
}

// The answer of a call that a passing holder of the file may have caused.
// Windows also answers ERROR_ACCESS_DENIED for a read-only file, a folder and
// a file whose deletion is pending; the first two stay so, and a call on such
// a `name` is not tried again.
bool held_answer(DWORD error, const wchar_t* name) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
  if (error != ERROR_ACCESS_DENIED) return false;
  if (name == nullptr) return true;
  const DWORD attributes = GetFileAttributesW(name);
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Calls `attempt` (true when it succeeded, else with the last error set)
// until it succeeds, answers something no holder causes, or the wait is
// over. The last error stays that of the last attempt.
template <typename Attempt>
bool retry_while_held(Attempt attempt, const wchar_t* name = nullptr) {
  DWORD waited = 0;
  for (DWORD pause = kFirstHeldPauseMs;; pause *= 2) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    if (waited >= kHeldWaitMs || !held_answer(error, name)) {
      SetLastError(error);
      return false;
    }
    pause = std::min(pause, kHeldWaitMs - waited);
    Sleep(pause);
    waited += pause;
  }
}

// Only a name surrogate stands for another entry: a symbolic link, a
// junction, a mount point. Every other reparse point (a cloud file of a
// synced folder, a deduplicated file, a compressed system file) is a file
// whose content the system supplies when it is opened without
// FILE_FLAG_OPEN_REPARSE_POINT.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

// The attributes and reparse tag of what the handle was opened on.
bool tag_info(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& info) {
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
}

// Both handles are on one file: the name was not given to another file
// between two opens.
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// `open` opens the name of the reparse point `entry` again without
// FILE_FLAG_OPEN_REPARSE_POINT, so that the system supplies its content.
// Closes `entry`; INVALID_HANDLE_VALUE when the reopen fails or meets another
// file than `entry`.
template <typename Open>
HANDLE reopen_content(HANDLE entry, Open open) {
  HANDLE content = open();
  if (content != INVALID_HANDLE_VALUE && !same_file(entry, content)) {
    CloseHandle(content);
    content = INVALID_HANDLE_VALUE;
  }
  CloseHandle(entry);
  return content;
}

// The entry itself, a link not followed, with `access` and no access to its
// data, so that no holder stands in the way. INVALID_HANDLE_VALUE, with the
// last error set, when it cannot be opened; a folder or read-only file that
// refuses it is not waited for.
HANDLE open_entry(const wchar_t* name, DWORD access) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retry_while_held(
      [&] {
        h = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      name);
  return h;
}

// The attributes and reparse tag of the entry itself. False, with the last
// error set, when it cannot be asked.
bool entry_info(const wchar_t* name, FILE_ATTRIBUTE_TAG_INFO& info) {
  HANDLE h = open_entry(name, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool asked = tag_info(h, info);
  close_keeping_error(h);
  return asked;
}

// The handle is open on the very file that `name` names now, the name itself
// not followed.
bool names_file(const wchar_t* name, HANDLE held) {
  HANDLE named = open_entry(name, FILE_READ_ATTRIBUTES);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = same_file(held, named);
  CloseHandle(named);
  return same;
}

// Other runs and editors keep prot.txt open while a run waits or works, so
// the handles that carry or wait for the turn share reading and writing. Not
// deletion: while one is open, Windows refuses to remove prot.txt or to
// rename a file over it, which would give the turn's byte to a new file.
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points to.
// A passing holder is waited out as for any held file.
HANDLE open_turn_file(const wchar_t* name, DWORD access, DWORD disposition) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retry_while_held(
      [&] {
        h = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      name);
  return h;
}

// A handle on the protocol that can carry the turn, creating the file when
// there is none. Not OPEN_ALWAYS: wine follows a link that points nowhere
// and creates its target, while CREATE_NEW never creates through a link. A
// write-protected file (or one an editor shares for reading only) is opened
// for reading, which carries a lock just as well. A folder gives no handle:
// without FILE_FLAG_BACKUP_SEMANTICS it cannot be opened, and with it no
// lock can be taken on it (wine answers ERROR_INVALID_HANDLE).
HANDLE turn_file(const wchar_t* name) {
  for (int attempt = 0; attempt < kTurnOpenAttempts; ++attempt) {
    HANDLE h = open_turn_file(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_FILE_NOT_FOUND)
      return open_turn_file(name, GENERIC_READ, OPEN_EXISTING);
    h = open_turn_file(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) return h;
    // Another run created it meanwhile: open that one.
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// The turn is an exclusive lock on one byte of prot.txt. Without
// LOCKFILE_FAIL_IMMEDIATELY the call waits, with no time bound, until the run
// that holds the byte closes its handle or ends.
bool lock_turn_byte(HANDLE h) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kTurnByte);
  at.OffsetHigh = static_cast<DWORD>(kTurnByte >> 32);
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

// A program that does not share the deletion refusal (a Linux or wine
// program, a user's rm) may still remove prot.txt or rename a file over it
// while this run waits; the new file's byte is free, so the wait starts again
// there. A name that keeps changing hands ends the search with the last lock,
// which turn_held then refuses before the write-back.
bool win_take_turn(const char* protocol, Turn& turn) {
  turn = Turn{};
  WideName name;
  if (!widen(protocol, name)) return false;
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    HANDLE h = turn_file(name.text);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (!lock_turn_byte(h)) {
      CloseHandle(h);
      return false;
    }
    if (names_file(name.text, h) || attempt + 1 == kTurnAttempts) {
      turn.protocol = as_handle(h);
      return true;
    }
    CloseHandle(h);
  }
  return false;
}

bool win_turn_held(const char* protocol, const Turn& turn) {
  if (turn.protocol == kNoHandle) return true;
  WideName name;
  return widen(protocol, name) && names_file(name.text, as_win(turn.protocol));
}

// FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is told apart
// from a file that cannot be opened (without it, a folder answers
// ERROR_ACCESS_DENIED). A folder that may not be opened is not waited for.
HANDLE open_for_reading(const wchar_t* name, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retry_while_held(
      [&] {
        h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      name);
  return h;
}

// Only "no such file" and "no such folder on the way" tell that nothing is
// there; any other failure may hide a file. A folder that the user may not
// open is no file either: it counts as missing, as any folder of the name
// does. Not a link, when links are refused: it stays an error.
Found missing_or_error(const wchar_t* name, bool refuse_link, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Found::none;
  if (error != ERROR_ACCESS_DENIED) return Found::error;
  const DWORD attributes = GetFileAttributesW(name);
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      !(refuse_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  return folder ? Found::none : Found::error;
}

// What the open found, asked on the handle itself: a regular file stays
// open in `out`; a folder or a device counts as none.
Found opened_as(HANDLE h, Handle& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return Found::error;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Found::none;
  }
  out = as_handle(h);
  return Found::file;
}

// Without `refuse_link` the open follows a link to what it points to. With
// it, the entry itself is opened and asked, so that a link is seen and never
// followed; a reparse point that is no link is opened again for its content.
Found win_open_read(const char* name, bool refuse_link, Handle& out) {
  out = kNoHandle;
  WideName w;
  if (!widen(name, w)) return Found::error;
  HANDLE h = open_for_reading(w.text, refuse_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (h == INVALID_HANDLE_VALUE) return missing_or_error(w.text, refuse_link, GetLastError());
  if (!refuse_link) return opened_as(h, out);
  FILE_ATTRIBUTE_TAG_INFO entry;
  if (!tag_info(h, entry) || is_link(entry.FileAttributes, entry.ReparseTag)) {
    CloseHandle(h);
    return Found::error;
  }
  if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    h = reopen_content(h, [&] { return open_for_reading(w.text, 0); });
    if (h == INVALID_HANDLE_VALUE) return Found::error;
  }
  return opened_as(h, out);
}

// One ReadFile, tried again while another program's lock on the bytes stands
// in the way.
bool read_once(HANDLE h, char* at, DWORD want, DWORD& got) {
  return retry_while_held([&] {
    got = 0;
    return ReadFile(h, at, want, &got, nullptr) != 0;
  });
}

// Reads into `at` until `want` bytes or the end of the file, and counts them
// in `got`. False when a ReadFile fails.
bool read_into(HANDLE h, char* at, std::size_t want, std::size_t& got) {
  got = 0;
  while (got < want) {
    DWORD step = static_cast<DWORD>(std::min(want - got, kMaxRequest));
    DWORD n = 0;
    if (!read_once(h, at + got, step, n)) return false;
    if (n == 0) break;  // end of file
    got += n;
  }
  return true;
}

// Reads the text, `told` bytes of it expected, into `out` with `room` bytes
// free behind it. False when a ReadFile fails or the text is too long for a
// string; an allocation that fails throws.
bool read_text(HANDLE h, std::size_t limit, std::size_t told, std::size_t room, std::string& out) {
  if (room > out.max_size() || told > out.max_size() - room) return false;
  bool ok = true;
  // The bytes go straight into the string's one allocation, never zero-filled
  // first; its length ends where the last read stopped.
  out.resize_and_overwrite(told + room, [&](char* data, std::size_t) {
    std::size_t got = 0;
    ok = read_into(h, data, told, got);
    return got;
  });
  // The file grew since its size was taken. One byte read aside tells so
  // without a larger allocation for a file that ends where its size said.
  while (ok && out.size() == told && told < limit) {
    char next = 0;
    DWORD n = 0;
    if (!read_once(h, &next, 1, n)) return false;
    if (n == 0) break;  // end of file
    const std::size_t had = out.size();
    const std::size_t grow = std::max(told, kGrowStep);
    told = grow < limit - told ? told + grow : limit;
    if (told > out.max_size() - room) return false;
    out.resize_and_overwrite(told + room, [&](char* data, std::size_t) {
      data[had] = next;
      std::size_t got = 0;
      ok = read_into(h, data + had + 1, told - had - 1, got);
      return had + 1 + got;
    });
  }
  return ok;
}

bool win_read(Handle h, std::size_t limit, std::size_t room, std::string& out) {
  std::string().swap(out);  // empty, and no memory left from before
  if (h == kNoHandle) return false;
  // A size that cannot be taken (not a disk file) starts the text empty; it
  // grows as the bytes come.
  LARGE_INTEGER size{};
  std::size_t told = 0;
  if (GetFileSizeEx(as_win(h), &size) && size.QuadPart > 0)
    told = static_cast<std::size_t>(std::min<ULONGLONG>(size.QuadPart, limit));
  bool ok = false;
  try {
    ok = read_text(as_win(h), limit, told, room, out);
  } catch (const std::bad_alloc&) {
    ok = false;  // a text too large to hold counts as a read that failed
  } catch (const std::length_error&) {
    ok = false;
  }
  if (!ok) std::string().swap(out);
  return ok;
}

// The file is opened as it is, its attributes are asked, and only then is it
// emptied: CREATE_ALWAYS would empty it before anything could be asked.
// Windows refuses to open a read-only file for writing, but wine started by
// root follows the Unix permissions, which do not stop root. The entry itself
// is opened: a link is refused, and a reparse point that is no link is opened
// again for its content before it is emptied. CREATE_NEW, for a name that is
// not there, never creates through a link (under wine, OPEN_ALWAYS and
// CREATE_ALWAYS do so for a link that points nowhere). The sharing lets this
// run's turn handle and those of the runs waiting for theirs stay open on
// prot.txt. A passing holder is waited out as for any held file.
Handle win_create(const char* name) {
  WideName w;
  if (!widen(name, w)) return kNoHandle;
  auto open = [&](DWORD disposition, DWORD flags) {
    HANDLE h = INVALID_HANDLE_VALUE;
    retry_while_held(
        [&] {
          h = CreateFileW(w.text, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
          return h != INVALID_HANDLE_VALUE;
        },
        w.text);
    return h;
  };
  HANDLE h = open(OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
    h = open(CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  FILE_ATTRIBUTE_TAG_INFO entry;
  if (!tag_info(h, entry) ||
      (entry.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      is_link(entry.FileAttributes, entry.ReparseTag)) {
    CloseHandle(h);
    return kNoHandle;
  }
  if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    h = reopen_content(h, [&] { return open(OPEN_EXISTING, 0); });
    if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  }
  if (!SetEndOfFile(h)) {
    CloseHandle(h);
    return kNoHandle;
  }
  return as_handle(h);
}

// One WriteFile takes the whole text; only what a short write left, or what
// lies beyond the largest request, needs another.
std::size_t win_write(Handle h, std::string_view text) {
  if (h == kNoHandle) return 0;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD want = static_cast<DWORD>(std::min(text.size() - done, kMaxRequest));
    DWORD put = 0;
    if (!WriteFile(as_win(h), text.data() + done, want, &put, nullptr) || put == 0) break;
    done += put;
  }
  return done;
}

bool win_close(Handle h) { return h != kNoHandle && CloseHandle(as_win(h)); }

// DeleteFileW removes a link itself, never its target, and leaves a folder
// alone; a file that another program holds for a moment is tried again.
bool win_remove(const char* name) {
  WideName w;
  return widen(name, w) && retry_while_held([&] { return DeleteFileW(w.text) != 0; }, w.text);
}

// The search lists each entry itself; a link, whatever it points to, carries
// FILE_ATTRIBUTE_REPARSE_POINT and its tag in dwReserved0. The search is
// closed on every way out, a failed allocation of a name included.
bool win_list_files(std::vector<std::string>& names) {
  names.clear();
  WIN32_FIND_DATAW entry;
  HANDLE first = FindFirstFileW(L"*", &entry);
  // Only the root folder of a drive can be empty of "." and "..".
  if (first == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  const std::unique_ptr<void, decltype(&FindClose)> search(first, FindClose);
  std::string name;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        !is_link(entry.dwFileAttributes, entry.dwReserved0) && narrow(entry.cFileName, name))
      names.push_back(name);
  } while (FindNextFileW(search.get(), &entry));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

// The access list of the stored table, to be given to the new one. `list`
// stays empty where there is nothing to copy: no stored table, an entry that
// is no regular file, or a file system without access lists (FAT), which
// answers with no list or not at all.
struct AccessList {
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // holds `list`; LocalFree frees it
  PACL list = nullptr;
  bool inherits = false;  // takes entries from the folder: not protected
};

// False when the stored table cannot be looked up or its list cannot be
// read: only "no such file" means that there is none.
bool stored_access_list(const wchar_t* target, AccessList& out) {
  HANDLE stored = open_entry(target, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (stored == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FILE_ATTRIBUTE_TAG_INFO entry;
  if (!tag_info(stored, entry)) {
    CloseHandle(stored);
    return false;
  }
  if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      is_link(entry.FileAttributes, entry.ReparseTag)) {
    CloseHandle(stored);
    return true;
  }
  const DWORD asked = GetSecurityInfo(stored, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &out.list, nullptr, &out.descriptor);
  CloseHandle(stored);
  if (asked == ERROR_NOT_SUPPORTED) return true;
  if (asked != ERROR_SUCCESS) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(out.descriptor, &control, &revision)) return false;
  out.inherits = (control & SE_DACL_PROTECTED) == 0;
  return true;
}

// The new file has that list already, with the same protection: the folder
// handed down what the stored table has.
bool has_access_list(HANDLE h, const AccessList& access) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return list != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision) &&
         ((control & SE_DACL_PROTECTED) == 0) == access.inherits &&
         list->AclSize == access.list->AclSize &&
         std::memcmp(list, access.list, list->AclSize) == 0;
}

// A protected list is set as it is. An unprotected one is set so that the
// entries it inherits come from the new file's folder again, not as copies.
// A list the new file has already is not set again: wine maps every list it
// is given to Unix mode bits, and would turn the owner's rights into the
// group's too.
bool give_access_list(HANDLE h, const AccessList& access) {
  if (access.list == nullptr || has_access_list(h, access)) return true;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (access.inherits ? UNPROTECTED_DACL_SECURITY_INFORMATION
                                                   : PROTECTED_DACL_SECURITY_INFORMATION);
  return SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, access.list, nullptr) ==
         ERROR_SUCCESS;
}

// A new file takes the access list the folder hands down. Where the stored
// table has one of its own (a table only one department may read), the new
// file gets it before any row is written into it, or the write-back ends
// there: a table readable by everyone who may read the folder would let in
// those whom the stored one kept out.
Handle win_create_beside(const char* target, std::string& name_out) {
  WideName stored;
  if (!widen(target, stored)) return kNoHandle;
  AccessList access;
  const bool looked_up = stored_access_list(stored.text, access);
  const std::unique_ptr<void, decltype(&LocalFree)> descriptor(access.descriptor, LocalFree);
  if (!looked_up) return kNoHandle;
  const std::string pid = std::to_string(GetCurrentProcessId());
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string name;
  WideName w;
  // CREATE_NEW never opens an entry that is there already; the next name is
  // tried instead, as after ERROR_ACCESS_DENIED, Windows' answer for a file
  // whose deletion is pending. A sharing or lock violation, or a denial for
  // the last name too, is waited out as for any held file.
  retry_while_held([&] {
    for (int attempt = 0; attempt < kNewNameAttempts; ++attempt) {
      name = std::string(target) + "." + pid + "-" + std::to_string(attempt) + ".tmp";
      if (!widen(name.c_str(), w)) return false;
      h = CreateFileW(w.text, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return true;
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
          error != ERROR_ACCESS_DENIED)
        return false;
    }
    return false;
  });
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  if (!give_access_list(h, access)) {
    CloseHandle(h);
    win_remove(name.c_str());
    return kNoHandle;
  }
  name_out = std::move(name);
  return as_handle(h);
}

// FlushFileBuffers has the system write the file's data from its cache to the
// storage device before it returns.
bool win_flush(Handle h) { return h != kNoHandle && FlushFileBuffers(as_win(h)); }

// MoveFileExW within one folder is a rename: the new table, its data already
// flushed, takes the name in one step, and readers see the old table or the
// new one, never part of either. Nothing here writes the folder's changed
// entry to the device, so a power cut soon after may undo the rename and
// leave the old table; MOVEFILE_WRITE_THROUGH would not change that, as it
// waits only for the copy of a move to another volume.
bool rename_over(const char* from, const char* to, DWORD flags) {
  WideName source;
  WideName target;
  return widen(from, source) && widen(to, target) &&
         retry_while_held([&] { return MoveFileExW(source.text, target.text, flags) != 0; },
                          target.text);
}

// The new file already carries the stored table's access list (see
// win_create_beside); MoveFileExW keeps a file's list as it moves it, and,
// unlike ReplaceFileW, never leaves the name without a file when it fails.
bool win_replace(const char* from, const char* to) {
  WideName target;
  if (!widen(to, target)) return false;
  // Windows refuses a read-only file and a folder by itself, but wine started
  // by root replaces a read-only file all the same; asking first keeps such a
  // table in place. A link would be replaced itself while its target kept
  // the old bytes. An entry that cannot be asked is not replaced either.
  FILE_ATTRIBUTE_TAG_INFO stored;
  if (entry_info(target.text, stored)) {
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
    if ((stored.FileAttributes & refused) != 0 || is_link(stored.FileAttributes, stored.ReparseTag))
      return false;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;
  }
  return rename_over(from, to, MOVEFILE_REPLACE_EXISTING);
}

// Without MOVEFILE_REPLACE_EXISTING the rename fails (ERROR_ALREADY_EXISTS)
// when an entry took the name meanwhile.
bool win_rename_new(const char* from, const char* to) { return rename_over(from, to, 0); }

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops = {
      .take_turn = win_take_turn,
      .turn_held = win_turn_held,
      .open_read = win_open_read,
      .read = win_read,
      .create = win_create,
      .write = win_write,
      .close = win_close,
      .remove = win_remove,
      .list_files = win_list_files,
      .create_beside = win_create_beside,
      .flush = win_flush,
      .replace = win_replace,
      .rename_new = win_rename_new,
  };
  return ops;
}
