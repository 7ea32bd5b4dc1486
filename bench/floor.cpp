// The floor of a run: the file work of one run of regconv, in the same order,
// with plain system calls and no conversion at all. Whatever a run costs
// beyond this program is what the conversion and its way of handling the
// files add.
//
//   regconv_floor ROW_BYTES
//
// runs in the working folder: takes the folder's turn, opens prot.txt and
// takes a write lock far beyond its end, empties prot.txt, reads mail.txt and
// tage.txt, reads tabelle.csv whole into one buffer with room for a row, lists
// the folder once, writes the table plus a fixed row of ROW_BYTES bytes (CR LF
// included) to a new file beside it, flushes it, renames it over tabelle.csv,
// flushes the folder and writes a fixed protocol. Exit status 0, or 1 when a
// file step failed, 2 on a wrong argument.
//
// It uses the C library alone (malloc, no C++ library), so that it costs what
// a C program doing this work would; a run is measured against that.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run.h"

namespace {

constexpr char kProtocol[] =
    "mail.txt gelesen\r\ntage.txt gelesen\r\ntabelle.csv eingelesen\r\n"
    "tabelle.csv um eine Zeile ergaenzt\r\n";

// Reads until `limit` bytes or the end of the file; false on a read error.
bool read_up_to(int fd, char* buffer, std::size_t limit, std::size_t& got) {
  got = 0;
  while (got < limit) {
    ssize_t n = read(fd, buffer + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_small_file(const char* name, char* buffer, std::size_t limit) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got;
  bool read = read_up_to(fd, buffer, limit, got);
  return close(fd) == 0 && read;
}

// The table is read whole into `buffer`, allocated here once from the file's
// size plus `room` bytes and never filled beforehand (the caller frees it);
// `size` and `mode` are the stored table's.
bool read_table(char*& buffer, std::size_t room, std::size_t& size, mode_t& mode) {
  int fd = open("tabelle.csv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  size = static_cast<std::size_t>(st.st_size);
  mode = st.st_mode & 07777;
  buffer = static_cast<char*>(std::malloc(size + room));
  std::size_t got;
  bool read = buffer && read_up_to(fd, buffer, size, got) && got == size;
  return close(fd) == 0 && read;
}

// The locked protocol file still has its name: the turn is still this run's.
bool still_named(int fd, const char* name) {
  struct stat held;
  struct stat named;
  return fd < 0 || (fstat(fd, &held) == 0 && lstat(name, &named) == 0 &&
                    held.st_dev == named.st_dev && held.st_ino == named.st_ino);
}

bool list_folder() {
  DIR* dir = opendir(".");
  if (!dir) return false;
  while (readdir(dir)) {
  }
  return closedir(dir) == 0;
}

// The new table goes to a new file beside the stored one, flushed, and takes
// its place; the folder is flushed so the rename lasts.
bool store_table(int folder, const char* bytes, std::size_t size, mode_t mode) {
  char temp_name[64];
  std::snprintf(temp_name, sizeof temp_name, "tabelle.csv.%ld-0.tmp", static_cast<long>(getpid()));
  int fd = open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool stored = fchmod(fd, mode) == 0 && write_all(fd, bytes, size) && fsync(fd) == 0;
  stored = close(fd) == 0 && stored;
  stored = stored && rename(temp_name, "tabelle.csv") == 0;
  if (!stored) {
    unlink(temp_name);
    return false;
  }
  return fsync(folder) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long row_size = argc == 2 ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || row_size < 2) {
    std::fprintf(stderr, "usage: regconv_floor ROW_BYTES (at least 2)\n");
    return 2;
  }

  // The turn: the working folder held exclusively for the whole run.
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 1;
  while (flock(folder, LOCK_EX) != 0) {
    if (errno != EINTR) return 1;
  }
  // Beside the folder's lock, a run waits for a write lock on one byte of
  // prot.txt far beyond its end and holds it to the end; where that lock
  // cannot be taken, the run goes on with the folder's lock alone.
  int prot_lock = open("prot.txt", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (prot_lock >= 0) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0x7FFFFFFF00000000;
    range.l_len = 1;
    int locked;
    while ((locked = fcntl(prot_lock, F_OFD_SETLKW, &range)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || !still_named(prot_lock, "prot.txt")) {
      close(prot_lock);
      prot_lock = -1;
    }
  }
  int prot = open("prot.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (prot < 0) return 1;

  char mail[kMailLimit];
  char days[kDayListLimit];
  char* table = nullptr;
  std::size_t stored_size = 0;
  mode_t mode = 0;
  if (!read_small_file("mail.txt", mail, sizeof mail) ||
      !read_small_file("tage.txt", days, sizeof days) ||
      !read_table(table, row_size, stored_size, mode) || !list_folder())
    return 1;

  // A row of the given size, ended by CR LF like every row.
  char* row = table + stored_size;
  std::memset(row, '-', row_size - 2);
  std::memcpy(row + row_size - 2, "\r\n", 2);

  if (!still_named(prot_lock, "prot.txt") ||
      !store_table(folder, table, stored_size + row_size, mode))
    return 1;
  std::free(table);
  bool done = write_all(prot, kProtocol, sizeof kProtocol - 1);
  done = close(prot) == 0 && done;
  if (prot_lock >= 0) done = close(prot_lock) == 0 && done;
  return close(folder) == 0 && done ? 0 : 1;
}
