// File operations on Windows, made with the Win32 wide-character calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"

namespace {

// The byte whose lock is the turn: far beyond anything a protocol holds, so
// that a program reading or writing prot.txt never meets the lock and only
// runs hold each other back. Windows locks bytes beyond the end of a file.
constexpr ULONGLONG kTurnByte = 0x7FFFFFFF00000000;

// How often a run looks again for prot.txt when it vanishes and reappears
// under its hands; a name that stays neither there nor creatable (under wine
// a link that points nowhere) ends the search.
constexpr int kTurnOpenAttempts = 3;

// The largest request one ReadFile or WriteFile takes.
constexpr std::size_t kMaxRequest = MAXDWORD;

// How much a text grows at least when its file turns out longer than its size
// told.
constexpr std::size_t kGrowStep = 1 << 16;

// Each byte of the name becomes the UTF-16 character of the same value.
std::wstring wide(const char* name) {
  std::wstring w;
  for (const char* p = name; *p != '\0'; ++p) w.push_back(static_cast<unsigned char>(*p));
  return w;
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

// The attributes of the entry itself: GetFileAttributesW does not follow a
// reparse point. 0 when there is no such entry.
DWORD entry_attributes(const std::wstring& name) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

// Windows matches names without regard to case, and also by a file's short
// name; the search result counts only for the name itself, never for what a
// pattern could match.
bool same_name(const std::wstring& name, const wchar_t* entry) {
  return entry[0] != L'\0' && CompareStringOrdinal(name.c_str(), -1, entry, -1, TRUE) == CSTR_EQUAL;
}

// Other runs and editors keep prot.txt open while a run waits or works, so
// every handle on it shares everything; FILE_FLAG_OPEN_REPARSE_POINT opens a
// link itself, never what it points to.
HANDLE open_turn_file(const std::wstring& name, DWORD access, DWORD disposition) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// A handle on the protocol that can carry the turn, creating the file when
// there is none. Not OPEN_ALWAYS: wine follows a link that points nowhere
// and creates its target, while CREATE_NEW never creates through a link. A
// write-protected file (or one an editor shares for reading only) is opened
// for reading, which carries a lock just as well. A folder gives no handle:
// without FILE_FLAG_BACKUP_SEMANTICS it cannot be opened, and with it no
// lock can be taken on it (wine answers ERROR_INVALID_HANDLE).
HANDLE turn_file(const std::wstring& name) {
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
Handle win_take_turn(const char* protocol) {
  HANDLE h = turn_file(wide(protocol));
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kTurnByte);
  at.OffsetHigh = static_cast<DWORD>(kTurnByte >> 32);
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    CloseHandle(h);
    return kNoHandle;
  }
  return as_handle(h);
}

// What a link points to is a file, not a folder and not nothing. Opened
// without FILE_FLAG_OPEN_REPARSE_POINT the link is followed; no access is
// asked for, so that no holder of the file stands in the way.
bool link_to_file(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool file = GetFileInformationByHandle(h, &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return file;
}

// The search shows a link itself; a link counts by what it points to.
bool win_exists(const char* name) {
  const std::wstring w = wide(name);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(w.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    found = same_name(w, entry.cFileName) || same_name(w, entry.cAlternateFileName);
  } while (!found && FindNextFileW(search, &entry));
  FindClose(search);
  if (!found) return false;
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return link_to_file(w);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool win_is_link(const char* name) {
  return (entry_attributes(wide(name)) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Handle win_open_read(const char* name) {
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoHandle : as_handle(h);
}

// Reads into `at` until `want` bytes or the end of the file, and counts them
// in `got`. False when a ReadFile fails.
bool read_into(HANDLE h, char* at, std::size_t want, std::size_t& got) {
  got = 0;
  while (got < want) {
    DWORD step = static_cast<DWORD>(std::min(want - got, kMaxRequest));
    DWORD n = 0;
    if (!ReadFile(h, at + got, step, &n, nullptr)) return false;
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
    if (!ReadFile(h, &next, 1, &n, nullptr)) return false;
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
// root follows the Unix permissions, which do not stop root. A link is opened
// itself and refused; CREATE_NEW, for a name that is not there, never creates
// through a link (under wine, OPEN_ALWAYS and CREATE_ALWAYS do so for a link
// that points nowhere). The sharing lets this run's turn handle and those of
// the runs waiting for theirs stay open on prot.txt.
Handle win_create(const char* name) {
  const std::wstring w = wide(name);
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
    h = CreateFileW(w.c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD refused =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & refused) != 0 ||
      !SetEndOfFile(h)) {
    CloseHandle(h);
    return kNoHandle;
  }
  return as_handle(h);
}

// One WriteFile takes the whole text; only what a short write left, or what
// lies beyond the largest request, needs another.
std::size_t win_write(Handle h, const std::string& text) {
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
// alone.
bool win_remove(const char* name) { return DeleteFileW(wide(name).c_str()); }

// The search lists each entry itself, a link with FILE_ATTRIBUTE_REPARSE_POINT
// whatever it points to.
bool win_list_files(std::vector<std::string>& names) {
  names.clear();
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(L"*", &entry);
  // Only the root folder of a drive can be empty of "." and "..".
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::string name;
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        narrow(entry.cFileName, name))
      names.push_back(name);
  } while (FindNextFileW(search, &entry));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete;
}

// Windows has no owner or permission bits to copy: the new file takes the
// access rules the folder hands down, as the stored table did.
Handle win_create_beside(const char* target, std::string& name_out) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  // CREATE_NEW never opens an entry that is there already; another name is
  // tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(target) + "." + pid + "-" + std::to_string(attempt) + ".tmp";
    HANDLE h = CreateFileW(wide(name.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      name_out = std::move(name);
      return as_handle(h);
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return kNoHandle;
  }
  return kNoHandle;
}

bool win_flush(Handle h) { return h != kNoHandle && FlushFileBuffers(as_win(h)); }

bool win_replace(const char* from, const char* to) {
  const std::wstring target = wide(to);
  // Windows refuses a read-only file and a folder by itself, but wine started
  // by root replaces a read-only file all the same; asking first keeps such a
  // table in place. A link would be replaced itself while its target kept
  // the old bytes.
  const DWORD refused =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((entry_attributes(target) & refused) != 0) return false;
  return MoveFileExW(wide(from).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops = {
      .take_turn = win_take_turn,
      .exists = win_exists,
      .is_link = win_is_link,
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
  };
  return ops;
}
