// File operations on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileio.h"

namespace {

// Root may write any file, so the write bits alone stand for the read-only
// attribute that stops everyone on Windows.
bool write_protected(const struct stat& st) { return (st.st_mode & 0222) == 0; }

bool posix_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

Handle posix_open_read(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNoHandle;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

bool posix_read(Handle h, std::size_t limit, std::string& out) {
  out.clear();
  if (h < 0) return false;
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < limit) {
    std::size_t want = limit - out.size();
    if (want > kChunk) want = kChunk;
    std::size_t had = out.size();
    out.resize(had + want);
    ssize_t got = ::read(static_cast<int>(h), out.data() + had, want);
    if (got < 0) {
      out.resize(had);
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    out.resize(had + static_cast<std::size_t>(got));
    if (got == 0) break;  // end of file
  }
  return true;
}

Handle posix_create(const char* name) {
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kNoHandle;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || write_protected(st)) {
    ::close(fd);
    return kNoHandle;
  }
  // The lock is taken before the file is emptied, so a second run waits here
  // until the first one is done with the file, and never cuts it short.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return kNoHandle;
    }
  }
  if (ftruncate(fd, 0) != 0) {
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

std::size_t posix_write(Handle h, const std::string& text) {
  if (h < 0) return 0;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(static_cast<int>(h), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

bool posix_close(Handle h) { return h >= 0 && ::close(static_cast<int>(h)) == 0; }

bool posix_remove(const char* name) {
  struct stat st;
  if (lstat(name, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(name) == 0;
}

Handle posix_create_beside(const char* target, std::string& name_out) {
  mode_t mode = 0666;
  struct stat st;
  bool copy_mode = stat(target, &st) == 0 && S_ISREG(st.st_mode);
  if (copy_mode) mode = st.st_mode & 07777;
  // O_EXCL with O_NOFOLLOW: an entry of the name, a link included, is never
  // opened; another name is tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(target) + "." + std::to_string(getpid()) + "-" +
                       std::to_string(attempt) + ".tmp";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return kNoHandle;
    }
    // Set after creation: the umask would otherwise take bits the stored
    // table has; a new table gets what any new file would.
    if (!copy_mode) {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
      ::close(fd);
      unlink(name.c_str());
      return kNoHandle;
    }
    name_out = name;
    return fd;
  }
  return kNoHandle;
}

bool posix_flush(Handle h) {
  if (h < 0) return false;
  while (fsync(static_cast<int>(h)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool posix_replace(const char* from, const char* to) {
  struct stat st;
  if (stat(to, &st) == 0 && (S_ISDIR(st.st_mode) || write_protected(st))) return false;
  if (rename(from, to) != 0) return false;
  // The rename lives in the folder: flush it too so it survives a crash. The
  // new table is in place already, so a failure here changes nothing.
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops = {posix_exists, posix_open_read, posix_read,   posix_create,
                              posix_write,  posix_close,     posix_remove, posix_create_beside,
                              posix_flush,  posix_replace};
  return ops;
}
