// File operations on Windows, made with the Win32 wide-character calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "fileio.h"

namespace {

// How long a create waits for a file that another run holds, and how often
// it looks again meanwhile.
constexpr ULONGLONG kHeldWaitMs = 60000;
constexpr DWORD kHeldRetryMs = 10;

// Each byte of the name becomes the UTF-16 character of the same value.
std::wstring wide(const char* name) {
  std::wstring w;
  for (const char* p = name; *p != '\0'; ++p) w.push_back(static_cast<unsigned char>(*p));
  return w;
}

HANDLE as_win(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle as_handle(HANDLE h) { return reinterpret_cast<Handle>(h); }

// Windows matches names without regard to case, and also by a file's short
// name; the search result counts only for the name itself, never for what a
// pattern could match.
bool same_name(const std::wstring& name, const wchar_t* entry) {
  return entry[0] != L'\0' && CompareStringOrdinal(name.c_str(), -1, entry, -1, TRUE) == CSTR_EQUAL;
}

bool win_exists(const char* name) {
  const std::wstring w = wide(name);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(w.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    found = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            (same_name(w, entry.cFileName) || same_name(w, entry.cAlternateFileName));
  } while (!found && FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

Handle win_open_read(const char* name) {
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoHandle : as_handle(h);
}

bool win_read(Handle h, std::size_t limit, std::string& out) {
  out.clear();
  if (h == kNoHandle) return false;
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < limit) {
    std::size_t want = limit - out.size();
    if (want > kChunk) want = kChunk;
    std::size_t had = out.size();
    out.resize(had + want);
    DWORD got = 0;
    if (!ReadFile(as_win(h), out.data() + had, static_cast<DWORD>(want), &got, nullptr)) {
      out.clear();
      return false;
    }
    out.resize(had + got);
    if (got == 0) break;  // end of file
  }
  return true;
}

// The read-only attribute: Windows itself refuses to create over such a
// file, but wine started by root follows the Unix permissions, which do not
// stop root, and would empty it.
bool read_only_file(const std::wstring& name) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
             FILE_ATTRIBUTE_READONLY;
}

// Share mode 0 holds the file for this run alone until it is closed. A second
// run finds it held and waits here, so runs in one folder take turns; the
// wait has a bound so that a file held for good does not hang the run.
Handle win_create(const char* name) {
  const std::wstring w = wide(name);
  if (read_only_file(w)) return kNoHandle;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return as_handle(h);
    if (GetLastError() != ERROR_SHARING_VIOLATION || GetTickCount64() - start >= kHeldWaitMs)
      return kNoHandle;
    Sleep(kHeldRetryMs);
  }
}

std::size_t win_write(Handle h, const std::string& text) {
  if (h == kNoHandle) return 0;
  constexpr std::size_t kChunk = 1 << 20;
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t want = text.size() - done;
    if (want > kChunk) want = kChunk;
    DWORD put = 0;
    if (!WriteFile(as_win(h), text.data() + done, static_cast<DWORD>(want), &put, nullptr) ||
        put == 0)
      break;
    done += put;
  }
  return done;
}

bool win_close(Handle h) { return h != kNoHandle && CloseHandle(as_win(h)); }

bool win_remove(const char* name) { return DeleteFileW(wide(name).c_str()); }

Handle win_create_beside(const char* target, std::string& name_out) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  // CREATE_NEW never opens an entry that is there already; another name is
  // tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(target) + "." + pid + "-" + std::to_string(attempt) + ".tmp";
    HANDLE h = CreateFileW(wide(name.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      name_out = name;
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
  // Windows refuses both cases by itself, but wine started by root replaces
  // a read-only file all the same; asking first keeps such a table in place.
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
    return false;
  return MoveFileExW(wide(from).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops = {win_exists, win_open_read, win_read,   win_create,
                              win_write,  win_close,     win_remove, win_create_beside,
                              win_flush,  win_replace};
  return ops;
}
