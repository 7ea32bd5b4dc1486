// File operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio.h"

namespace {

// Root may write any file, so the write bits alone stand for the read-only
// attribute that stops everyone on Windows.
bool write_protected(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Only "no such entry" and "a path part is no folder" mean that a name is
// missing; any other failure may hide a file that is there.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// How often a run takes the turn again after the protocol's name went to
// another file while it waited.
constexpr int kTurnAttempts = 100;

// Waits for the write lock on the turn's byte, as a lock of the open file
// description, which no close of another descriptor of the file drops.
bool lock_turn_byte(int fd) {
  struct flock byte = {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(kTurnByte);
  byte.l_len = 1;
  int locked;
  do locked = fcntl(fd, F_OFD_SETLKW, &byte);
  while (locked != 0 && errno == EINTR);
  return locked == 0;
}

// The descriptor is open on the very file that `name` names now: the same
// device and inode, the name itself not followed.
bool same_entry(int fd, const char* name) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The turn is first a lock on the working folder itself: it needs no extra
// file and holds whatever prot.txt is (missing, write-protected, a folder or
// a link), but only among the Linux programs of one machine. Then the run
// also takes the lock the Windows programs take, on one byte of prot.txt, as
// an open file description's lock, which no close of another descriptor of
// the file drops; a network file system that hands byte locks to its server
// thus holds the turn across machines too. Where prot.txt cannot be opened
// for writing or the file system takes no byte lock, the folder's lock alone
// stands: the byte lock only adds to the turn, it never keeps a run from its
// row.
bool posix_take_turn(const char* protocol, Turn& turn) {
  turn = Turn{};
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  while (flock(dir, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(dir);
      return false;
    }
  }
  turn.folder = dir;
  // Another program may remove prot.txt or rename a file over it while this
  // run waits; the new file's byte is free, so the wait starts again there.
  // A name that keeps changing hands ends the search with the last lock,
  // which turn_held then refuses before the write-back.
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    int prot = open(protocol, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (prot < 0) return true;
    if (!lock_turn_byte(prot)) {
      ::close(prot);
      return true;
    }
    if (same_entry(prot, protocol) || attempt + 1 == kTurnAttempts) {
      turn.protocol = prot;
      return true;
    }
    ::close(prot);
  }
  return true;
}

bool posix_turn_held(const char* protocol, const Turn& turn) {
  return turn.protocol == kNoHandle || same_entry(static_cast<int>(turn.protocol), protocol);
}

// The answer for an entry that could not be opened: one that is there but is
// no regular file (a folder or FIFO the user may not read) keeps the answer
// of any such entry.
Found failed_open(const char* name, bool refuse_link, int error) {
  if (missing(error)) return Found::none;
  struct stat st;
  const int looked = refuse_link ? lstat(name, &st) : stat(name, &st);
  if ((error == EACCES || error == EPERM) && looked == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return Found::none;
  return Found::error;
}

// The open itself tells what is there. O_NONBLOCK, so that a FIFO of the name
// does not hold the run until a writer comes; O_NOFOLLOW makes a link of the
// name fail with ELOOP, whatever it points to.
Found posix_open_read(const char* name, bool refuse_link, Handle& out) {
  out = kNoHandle;
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0);
  int fd;
  do fd = open(name, flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed_open(name, refuse_link, errno);
  struct stat st;
  Found found = Found::error;
  if (fstat(fd, &st) == 0) found = S_ISREG(st.st_mode) ? Found::file : Found::none;
  // Reads wait for their bytes again once the entry is known to be a file.
  const int status = found == Found::file ? fcntl(fd, F_GETFL) : 0;
  if (found == Found::file && (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0))
    found = Found::error;
  if (found == Found::file)
    out = fd;
  else
    ::close(fd);
  return found;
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

std::size_t posix_write(Handle h, std::string_view text) {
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
  // Closed however the listing ends, also when memory for a name runs out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return false;
  // An entry whose lookup fails may be a regular file: the listing is not
  // whole then. One that is gone meanwhile is no longer in the folder.
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) return errno == 0;
    struct stat st;
    if (lstat(entry->d_name, &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISREG(st.st_mode)) names.push_back(entry->d_name);
  }
}

// A file system that keeps no owner or mode of its own (FAT, also through
// FUSE), or a mount that fixes them for every file, refuses a change of mode.
bool mode_change_refused(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EROFS;
}

// The stored mode with group bits no wider than the stored "other" bits and
// no setgid bit: what a new table may allow when its group is not the stored
// table's, whose members could otherwise do more than before.
mode_t group_as_others(mode_t mode) {
  return (mode & ~(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
}

// The permission bits of a new table that replaces the stored one, given the
// owner and group the new file has. The setuid bit goes only with the stored
// owner and the setgid bit only with the stored group: on anyone else's file
// they would hand that user's or group's rights to whoever runs it.
mode_t table_mode(const struct stat& stored, const struct stat& made) {
  mode_t mode = stored.st_mode & 07777;
  if (made.st_uid != stored.st_uid) mode &= ~S_ISUID;
  return made.st_gid == stored.st_gid ? mode : group_as_others(mode);
}

// The new table belongs to whoever owned the stored one, so that a run by
// root leaves it readable to its owner. Only root may give a file away; a
// member of the stored table's group may still give it that group, so that
// the group keeps its table. What the new file then has decides its bits.
// The bits come after the owner, whose change clears the setuid and setgid
// bits, and after creation, where the umask would take bits the stored table
// has. A system that refuses the change of mode keeps the bits the file was
// made with. False on any other failure.
bool take_stored_owner_and_mode(int fd, const struct stat& stored) {
  if (fchown(fd, stored.st_uid, stored.st_gid) != 0)
    (void)!fchown(fd, static_cast<uid_t>(-1), stored.st_gid);
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  return fchmod(fd, table_mode(stored, made)) == 0 || mode_change_refused(errno);
}

Handle posix_create_beside(const char* target, std::string& name_out) {
  // Only "no such file" means that there is no stored table: after any other
  // failed lookup its bits and owner are unknown, and nothing is made.
  struct stat stored;
  bool copy_stored = false;
  if (lstat(target, &stored) == 0)
    copy_stored = S_ISREG(stored.st_mode);
  else if (errno != ENOENT)
    return kNoHandle;
  // Made with no read or write bit the stored table lacks, and with the
  // group bits it may keep if its group cannot be kept, less the umask: so
  // the rows are never open to more users than before, not even for a moment
  // or when a change below is refused. A new table gets what any new file gets.
  const mode_t create_mode = copy_stored ? group_as_others(stored.st_mode) & 0666 : 0666;
  // O_EXCL with O_NOFOLLOW: an entry of the name, a link included, is never
  // opened; another name is tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(target) + "." + std::to_string(getpid()) + "-" +
                       std::to_string(attempt) + ".tmp";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return kNoHandle;
    }
    if (copy_stored && !take_stored_owner_and_mode(fd, stored)) {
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

// A rename lives in the folder: flush the folder too, so that it survives a
// crash. The new file is in place already, so a failure here changes nothing.
void flush_folder() {
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
}

bool posix_replace(const char* from, const char* to) {
  // A link is never replaced: its target would keep its old bytes.
  // Only "no such file" means that there is none; after any other failed
  // lookup the stored table may be write-protected, a link or a folder.
  struct stat st;
  const bool stored = lstat(to, &st) == 0;
  if (!stored && errno != ENOENT) return false;
  if (stored && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || write_protected(st))) return false;
  // A write by anyone but root clears the setuid bit of the file it writes,
  // and its setgid bit where the group may execute: the new file gets back
  // those the stored table has and it may keep, right before it takes its place.
  if (stored && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
    struct stat made;
    if (lstat(from, &made) != 0) return false;
    const mode_t mode = table_mode(st, made);
    if ((mode & (S_ISUID | S_ISGID)) != 0 && chmod(from, mode) != 0 && !mode_change_refused(errno))
      return false;
  }
  if (rename(from, to) != 0) return false;
  flush_folder();
  return true;
}

// What a file system answers that knows no RENAME_NOREPLACE.
bool no_replace_unknown(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// What a file system answers that makes no hard links (FAT: EPERM).
bool links_unknown(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// renameat2 with RENAME_NOREPLACE fails when the name is taken. A file system
// that knows no such flag may still make links, and a link, too, fails on a
// name that is taken. One that knows neither (FAT has no links) gets a plain
// rename, so that a new table can still be stored there: no other run takes
// the name during this run's turn.
bool posix_rename_new(const char* from, const char* to) {
  bool renamed = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
  if (!renamed && no_replace_unknown(errno)) {
    if (link(from, to) == 0) {
      unlink(from);
      renamed = true;
    } else if (links_unknown(errno)) {
      struct stat st;
      renamed = lstat(to, &st) != 0 && errno == ENOENT && rename(from, to) == 0;
    }
  }
  if (renamed) flush_folder();
  return renamed;
}

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops = {
      .take_turn = posix_take_turn,
      .turn_held = posix_turn_held,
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
      .rename_new = posix_rename_new,
  };
  return ops;
}
