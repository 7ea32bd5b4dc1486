// A library that the end-to-end tests preload into a program (LD_PRELOAD) to
// make chosen calls into the C library fail with a chosen error, as a file
// system that refuses them would; every other call passes on to the C
// library unchanged.
//
// REGCONV_FAULTS names the calls and their errors, e.g.
// "fchmod=EPERM,renameat2=EINVAL,link=EPERM". REGCONV_FAULTS_LOG, when set,
// names a file to which the name of each call that was made to fail is
// appended, one per line, so that a test can tell that its fault was met at
// all. A name or error this library does not know ends the program with
// status 125 before it starts, so that a mistyped fault never passes as one
// that was simply not met.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* const kCalls[] = {"fchmod", "renameat2", "link", "linkat"};

static const struct {
  const char* name;
  int code;
} kErrors[] = {
    {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EROFS", EROFS}, {"EINVAL", EINVAL},
};

// The length of the entry of the list that starts at `entry`.
static size_t entry_length(const char* entry) {
  const char* comma = strchr(entry, ',');
  return comma ? (size_t)(comma - entry) : strlen(entry);
}

// The error named by the `length` bytes at `name`, or 0 for none known.
static int error_code(const char* name, size_t length) {
  for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
    if (strlen(kErrors[i].name) == length && strncmp(kErrors[i].name, name, length) == 0)
      return kErrors[i].code;
  }
  return 0;
}

static int known_call(const char* name, size_t length) {
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
    if (strlen(kCalls[i]) == length && strncmp(kCalls[i], name, length) == 0) return 1;
  }
  return 0;
}

// Checks the whole list before the program starts.
__attribute__((constructor)) static void check_faults(void) {
  const char* list = getenv("REGCONV_FAULTS");
  if (!list) return;
  for (const char* entry = list; *entry;) {
    const size_t length = entry_length(entry);
    const char* equals = memchr(entry, '=', length);
    if (!equals || !known_call(entry, (size_t)(equals - entry)) ||
        !error_code(equals + 1, length - (size_t)(equals + 1 - entry))) {
      fprintf(stderr, "fault_shim: cannot make this fault: %.*s\n", (int)length, entry);
      _exit(125);
    }
    entry += length;
    if (*entry == ',') ++entry;
  }
}

// The error the call is to fail with, or 0 when it is to pass.
static int fault_of(const char* call) {
  const char* list = getenv("REGCONV_FAULTS");
  if (!list) return 0;
  const size_t call_length = strlen(call);
  for (const char* entry = list; *entry;) {
    const size_t length = entry_length(entry);
    if (length > call_length && strncmp(entry, call, call_length) == 0 && entry[call_length] == '=')
      return error_code(entry + call_length + 1, length - call_length - 1);
    entry += length;
    if (*entry == ',') ++entry;
  }
  return 0;
}

// True when the call is to fail: then errno holds its error and the call is
// noted in the log.
static int refuse(const char* call) {
  const int code = fault_of(call);
  if (code == 0) return 0;
  const char* log = getenv("REGCONV_FAULTS_LOG");
  if (log) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char line[32];
      const int length = snprintf(line, sizeof line, "%s\n", call);
      if (write(fd, line, (size_t)length) != length) fprintf(stderr, "fault_shim: log\n");
      close(fd);
    }
  }
  errno = code;
  return 1;
}

// The C library's own function of that name.
static void* next(const char* call) {
  void* function = dlsym(RTLD_NEXT, call);
  if (!function) {
    fprintf(stderr, "fault_shim: no %s in the C library\n", call);
    _exit(125);
  }
  return function;
}

int fchmod(int fd, mode_t mode) {
  if (refuse("fchmod")) return -1;
  return ((int (*)(int, mode_t))next("fchmod"))(fd, mode);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (refuse("renameat2")) return -1;
  return ((int (*)(int, const char*, int, const char*, unsigned int))next("renameat2"))(
      from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  if (refuse("link")) return -1;
  return ((int (*)(const char*, const char*))next("link"))(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refuse("linkat")) return -1;
  return ((int (*)(int, const char*, int, const char*, int))next("linkat"))(from_dir, from, to_dir,
                                                                            to, flags);
}
