// A library that the end-to-end tests preload into a program (LD_PRELOAD) to
// make chosen calls into the C library fail with a chosen error, as a file
// system that refuses them would, or to stop the program at a chosen call;
// every other call passes on to the C library unchanged.
//
// REGCONV_FAULTS names the calls and their errors, e.g.
// "fchmod=EPERM,renameat2=EINVAL,lstat:tabelle.csv=EIO". A call may name its
// subject behind a colon: then only the calls on that subject fail. The
// subject of a call on a name is that name (for rename, renameat2, link and
// linkat the new name); of fcntl, its command (F_OFD_SETLKW, F_SETLK, ...).
//
// REGCONV_STOPS names points at which the program stops itself with SIGSTOP,
// e.g. "before:open:tabelle.csv,after:rename": right before or right after
// the first call of that name (on that subject, where one is named), so that
// a test can act while the program waits at a known point, then let it go on
// (SIGCONT) or kill it. Each point stops the program once.
//
// REGCONV_FAULTS_LOG, when set, names a file to which the name of each call
// that was made to fail is appended, one per line, so that a test can tell
// that its fault was met at all, or that a call was never made. A call,
// error or point this library does not know ends the program with status
// 125 before it starts, so that a mistyped fault never passes as one that
// was simply not met.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* const kCalls[] = {"fchmod", "chmod",  "fchown", "renameat2", "link",
                                     "linkat", "rename", "lstat",  "open",      "fcntl"};

static const struct {
  const char* name;
  int code;
} kErrors[] = {
    {"EPERM", EPERM},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EROFS", EROFS},
    {"EINVAL", EINVAL}, {"EIO", EIO},       {"ENOLCK", ENOLCK},
};

// The fcntl commands a fault or a stop can name.
static const struct {
  const char* name;
  int command;
} kCommands[] = {
    {"F_OFD_SETLKW", F_OFD_SETLKW}, {"F_OFD_SETLK", F_OFD_SETLK}, {"F_OFD_GETLK", F_OFD_GETLK},
    {"F_SETLKW", F_SETLKW},         {"F_SETLK", F_SETLK},         {"F_GETLK", F_GETLK},
    {"F_GETFL", F_GETFL},           {"F_SETFL", F_SETFL},
};

// The length of the entry of the list that starts at `entry`.
static size_t entry_length(const char* entry) {
  const char* comma = strchr(entry, ',');
  return comma ? (size_t)(comma - entry) : strlen(entry);
}

// The `length` bytes at `text` are exactly `word`.
static int is_word(const char* text, size_t length, const char* word) {
  return strlen(word) == length && strncmp(word, text, length) == 0;
}

// The error named by the `length` bytes at `name`, or 0 for none known.
static int error_code(const char* name, size_t length) {
  for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
    if (is_word(name, length, kErrors[i].name)) return kErrors[i].code;
  }
  return 0;
}

// The call named by the `length` bytes at `name`, which may end in
// ":subject", is one this library makes fail or stops at.
static int known_call(const char* name, size_t length) {
  const char* colon = memchr(name, ':', length);
  if (colon) {
    if (colon + 1 == name + length) return 0;  // an empty subject
    length = (size_t)(colon - name);
  }
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
    if (is_word(name, length, kCalls[i])) return 1;
  }
  return 0;
}

// The `length` bytes at `entry` ("call" or "call:subject") name this call on
// this subject.
static int names_call(const char* entry, size_t length, const char* call, const char* subject) {
  const size_t call_length = strlen(call);
  if (length < call_length || strncmp(entry, call, call_length) != 0) return 0;
  if (length == call_length) return 1;
  return entry[call_length] == ':' &&
         is_word(entry + call_length + 1, length - call_length - 1, subject);
}

// A fault entry: "call=ERROR" or "call:subject=ERROR".
static int valid_fault(const char* entry, size_t length) {
  const char* equals = memchr(entry, '=', length);
  return equals && known_call(entry, (size_t)(equals - entry)) &&
         error_code(equals + 1, length - (size_t)(equals + 1 - entry));
}

// The length of "before:" or "after:" at the start of a stop entry, or 0.
static size_t stop_when_length(const char* entry, size_t length) {
  if (length > 7 && strncmp(entry, "before:", 7) == 0) return 7;
  if (length > 6 && strncmp(entry, "after:", 6) == 0) return 6;
  return 0;
}

// A stop entry: "before:call", "after:call:subject", ...
static int valid_stop(const char* entry, size_t length) {
  const size_t when = stop_when_length(entry, length);
  return when > 0 && known_call(entry + when, length - when);
}

// Every entry of the list in the variable passes `valid`; otherwise the
// program ends before it starts.
static void check_list(const char* variable, int (*valid)(const char*, size_t)) {
  const char* list = getenv(variable);
  if (!list) return;
  for (const char* entry = list; *entry;) {
    const size_t length = entry_length(entry);
    if (!valid(entry, length)) {
      fprintf(stderr, "fault_shim: cannot make this %s entry: %.*s\n", variable, (int)length,
              entry);
      _exit(125);
    }
    entry += length;
    if (*entry == ',') ++entry;
  }
}

__attribute__((constructor)) static void check_lists(void) {
  check_list("REGCONV_FAULTS", valid_fault);
  check_list("REGCONV_STOPS", valid_stop);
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

// The error the call on the subject is to fail with, or 0 when it is to pass.
static int fault_of(const char* call, const char* subject) {
  const char* list = getenv("REGCONV_FAULTS");
  if (!list) return 0;
  for (const char* entry = list; *entry;) {
    const size_t length = entry_length(entry);
    const char* equals = memchr(entry, '=', length);
    if (equals && names_call(entry, (size_t)(equals - entry), call, subject))
      return error_code(equals + 1, length - (size_t)(equals + 1 - entry));
    entry += length;
    if (*entry == ',') ++entry;
  }
  return 0;
}

// Stops the program at the first call that a stop entry of `when` names;
// each entry stops it once. errno is left as it was.
static void stop_at(const char* when, const char* call, const char* subject) {
  static unsigned long long stopped;  // one bit per entry of the list
  const char* list = getenv("REGCONV_STOPS");
  if (!list) return;
  unsigned index = 0;
  for (const char* entry = list; *entry && index < 64; ++index) {
    const size_t length = entry_length(entry);
    const size_t when_length = strlen(when);
    const int match = length > when_length + 1 && strncmp(entry, when, when_length) == 0 &&
                      entry[when_length] == ':' &&
                      names_call(entry + when_length + 1, length - when_length - 1, call, subject);
    if (match && !(stopped & (1ULL << index))) {
      stopped |= 1ULL << index;
      const int saved = errno;
      raise(SIGSTOP);
      errno = saved;
    }
    entry += length;
    if (*entry == ',') ++entry;
  }
}

// Notes the call in the log, through the C library's own open.
static void log_fault(const char* call) {
  const char* log = getenv("REGCONV_FAULTS_LOG");
  if (!log) return;
  const int fd = ((int (*)(const char*, int, ...))next("open"))(
      log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[32];
  const int length = snprintf(line, sizeof line, "%s\n", call);
  if (write(fd, line, (size_t)length) != length) fprintf(stderr, "fault_shim: log\n");
  close(fd);
}

// Called right before the call: stops there where asked, then answers true
// when the call is to fail; errno then holds its error and the log notes it.
static int refused(const char* call, const char* subject) {
  stop_at("before", call, subject);
  const int code = fault_of(call, subject);
  if (code == 0) return 0;
  log_fault(call);
  errno = code;
  return 1;
}

// Called with the call's result: stops there where asked, then returns it.
static int ended(const char* call, const char* subject, int result) {
  stop_at("after", call, subject);
  return result;
}

// The subject of an fcntl command: its name, or "" for one not listed.
static const char* command_name(int command) {
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
    if (kCommands[i].command == command) return kCommands[i].name;
  }
  return "";
}

// open and open64 take a mode only where they may create a file.
static mode_t open_mode(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = open_mode(flags, arguments);
  va_end(arguments);
  if (refused("open", path)) return ended("open", path, -1);
  return ended("open", path, ((int (*)(const char*, int, ...))next("open"))(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = open_mode(flags, arguments);
  va_end(arguments);
  if (refused("open", path)) return ended("open", path, -1);
  return ended("open", path, ((int (*)(const char*, int, ...))next("open64"))(path, flags, mode));
}

// What a fortified open of a constant flag set calls.
int __open_2(const char* path, int flags) {
  if (refused("open", path)) return ended("open", path, -1);
  return ended("open", path, ((int (*)(const char*, int))next("__open_2"))(path, flags));
}

// The third argument of fcntl is an int or a pointer by command: it passes on
// as a pointer, as the C library itself hands it to the system. `call` names
// the C library's function that takes it.
static int pass_fcntl(const char* call, int fd, int command, void* argument) {
  const char* subject = command_name(command);
  if (refused("fcntl", subject)) return ended("fcntl", subject, -1);
  return ended("fcntl", subject, ((int (*)(int, int, ...))next(call))(fd, command, argument));
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return pass_fcntl("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return pass_fcntl("fcntl64", fd, command, argument);
}

int lstat(const char* path, struct stat* st) {
  if (refused("lstat", path)) return ended("lstat", path, -1);
  return ended("lstat", path, ((int (*)(const char*, struct stat*))next("lstat"))(path, st));
}

int lstat64(const char* path, struct stat64* st) {
  if (refused("lstat", path)) return ended("lstat", path, -1);
  return ended("lstat", path, ((int (*)(const char*, struct stat64*))next("lstat64"))(path, st));
}

int fchmod(int fd, mode_t mode) {
  if (refused("fchmod", "")) return ended("fchmod", "", -1);
  return ended("fchmod", "", ((int (*)(int, mode_t))next("fchmod"))(fd, mode));
}

int chmod(const char* path, mode_t mode) {
  if (refused("chmod", path)) return ended("chmod", path, -1);
  return ended("chmod", path, ((int (*)(const char*, mode_t))next("chmod"))(path, mode));
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (refused("fchown", "")) return ended("fchown", "", -1);
  return ended("fchown", "", ((int (*)(int, uid_t, gid_t))next("fchown"))(fd, owner, group));
}

int rename(const char* from, const char* to) {
  if (refused("rename", to)) return ended("rename", to, -1);
  return ended("rename", to, ((int (*)(const char*, const char*))next("rename"))(from, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (refused("renameat2", to)) return ended("renameat2", to, -1);
  return ended("renameat2", to,
               ((int (*)(int, const char*, int, const char*, unsigned int))next("renameat2"))(
                   from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) {
  if (refused("link", to)) return ended("link", to, -1);
  return ended("link", to, ((int (*)(const char*, const char*))next("link"))(from, to));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refused("linkat", to)) return ended("linkat", to, -1);
  return ended("linkat", to,
               ((int (*)(int, const char*, int, const char*, int))next("linkat"))(
                   from_dir, from, to_dir, to, flags));
}
