// File operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"

namespace {

// Root may write any file, so the write bits alone stand for the read-only
// attribute that stops everyone on Windows.
bool write_protected(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// The turn is a lock on the working folder itself: it needs no extra file and
// holds whatever prot.txt is (missing, write-protected, a folder or a link).
Handle posix_take_turn(const char*) {
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return kNoHandle;
  while (flock(dir, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(dir);
      return kNoHandle;
    }
  }
  return dir;
}

bool posix_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool posix_is_link(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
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

// Bytes from the handle's position into `out` at `at`, until `out` holds
// `want` bytes in all or the file ends. Returns false when a read fails.
bool read_into(int fd, std::string& out, std::size_t at, std::size_t want) {
  bool ok = true;
  // The new bytes are written straight into the string, never zero-filled
  // first; its length ends where the last read stopped.
  out.resize_and_overwrite(want, [&](char* data, std::size_t) {
    std::size_t done = at;
    while (done < want) {
      ssize_t got = ::read(fd, data + done, want - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ok = false;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  });
  return ok;
}

bool posix_read(Handle h, std::size_t limit, std::size_t room, std::string& out) {
  out.clear();
  if (h < 0) return false;
  const int fd = static_cast<int>(h);
  struct stat st;
  std::size_t want = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<std::size_t>(st.st_size);
  if (want > limit) want = limit;
  try {
    // One allocation holds the text the file's size tells of and the caller's
    // room behind it.
    out.reserve(want + room);
    for (;;) {
      if (!read_into(fd, out, out.size(), want)) {
        out = std::string();
        return false;
      }
      if (out.size() < want || want == limit) break;  // the file ended, or the limit is met
      // All the size told of is read. One byte more shows whether the file
      // grew meanwhile (or tells no size); only then does the text grow.
      char next;
      ssize_t got;
      do got = ::read(fd, &next, 1);
      while (got < 0 && errno == EINTR);
      if (got < 0) {
        out = std::string();
        return false;
      }
      if (got == 0) break;
      out.push_back(next);
      const std::size_t grow = out.size() > 65536 ? out.size() : 65536;
      want = grow < limit - out.size() ? out.size() + grow : limit;
    }
  } catch (const std::bad_alloc&) {
    out = std::string();  // a text too large to hold counts as a read that failed
    return false;
  } catch (const std::length_error&) {
    out = std::string();
    return false;
  }
  return true;
}

Handle posix_create(const char* name) {
  // Not O_TRUNC: a write-protected file must keep its bytes, and for root the
  // open itself would not fail. O_NOFOLLOW: never a file through a link.
  int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return kNoHandle;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || write_protected(st) || ftruncate(fd, 0) != 0) {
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

bool posix_list_files(std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(".");
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    struct stat st;
    if (lstat(entry->d_name, &st) == 0 && S_ISREG(st.st_mode)) names.push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

Handle posix_create_beside(const char* target, std::string& name_out) {
  struct stat stored;
  const bool copy_stored = lstat(target, &stored) == 0 && S_ISREG(stored.st_mode);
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
    // The new table belongs to whoever owned the stored one, so that a run
    // by root leaves it readable to its owner. Only root or the owner may
    // do so; anyone else goes on with a table of their own.
    if (copy_stored) (void)!fchown(fd, stored.st_uid, stored.st_gid);
    // The bits are set after the owner, which may clear some, and after
    // creation, where the umask would take bits the stored table has; a new
    // table gets what any new file would.
    mode_t mode;
    if (copy_stored) {
      mode = stored.st_mode & 07777;
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
      ::close(fd);
      unlink(name.c_str());
      return kNoHandle;
    }
    name_out = std::move(name);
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
  // A link is never replaced: its target would keep its old bytes.
  struct stat st;
  if (lstat(to, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || write_protected(st)))
    return false;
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
  static const FileOps ops = {
      .take_turn = posix_take_turn,
      .exists = posix_exists,
      .is_link = posix_is_link,
      .open_read = posix_open_read,
      .read = posix_read,
      .create = posix_create,
      .write = posix_write,
      .close = posix_close,
      .remove = posix_remove,
      .list_files = posix_list_files,
      .create_beside = posix_create_beside,
      .flush = posix_flush,
      .replace = posix_replace,
  };
  return ops;
}
