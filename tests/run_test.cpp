// Whole runs in a scratch folder, through the file operations: the POSIX
// operations on their own, then runs with a double that records every
// operation and fails a chosen one, so that each failure road of a run can be
// reached even when the tests run as root.
#include "run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "layout.h"
#include "scratch.h"

using namespace std::string_literals;

// Memory that runs out: once armed, the allocations go on for a count and
// then every one fails, as they do when memory is gone, until disarmed.
namespace {
long allocations_left = -1;  // -1: never fail
bool allocation_failed = false;
}  // namespace

// Not inlined: a call site that saw free() in place of the delete of a new
// would be taken for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using Entries = std::set<std::string>;

bool is_dir(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t mode_of(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

off_t size_of(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void make_dir(const std::string& name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name; }

void write_file_mode(const std::string& name, const std::string& bytes, mode_t mode) {
  write_file(name, bytes);
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

// Bytes 0x80 to 0xFF, each once.
std::string high_bytes() {
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// A text in which every position holds a byte that tells it apart from its
// neighbours, so a shifted or cut copy shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// Restores the process's umask when the test is done with it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// ---------------------------------------------------------------------------
// The POSIX file operations.

const char* found_name(Found found) {
  return found == Found::file ? "file" : found == Found::none ? "none" : "error";
}

// Opens "in" for reading, following links.
Handle open_in(const FileOps& fs, const char* name = "in") {
  Handle h = kNoHandle;
  EXPECT_EQ(found_name(fs.open_read(name, false, h)), found_name(Found::file)) << name;
  return h;
}

// Only "no such entry" is missing; an entry that is no regular file counts as
// none too, and every other failure is an error. A handle comes only with a
// file, and reads its bytes.
TEST(PosixFileOps, OpenReadTellsAFileFromNoneAndFromAnError) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::function<void()> make;  // makes the entry "x", or nothing
    Found following;             // the answer when links are followed
    Found refusing;              // and when they are refused
  };
  const Case cases[] = {
      {"a file", [] { write_file("x", "abc"); }, Found::file, Found::file},
      {"an empty file", [] { write_file("x", ""); }, Found::file, Found::file},
      {"a file with mode 000", [] { write_file_mode("x", "abc", 0); },
       geteuid() == 0 ? Found::file : Found::error, geteuid() == 0 ? Found::file : Found::error},
      {"no entry", [] {}, Found::none, Found::none},
      {"a path through a file", [] { write_file("f", "abc"); }, Found::none, Found::none},
      {"a directory", [] { make_dir("x"); }, Found::none, Found::none},
      // Opened without waiting for a writer.
      {"a FIFO", [] { ASSERT_EQ(mkfifo("x", 0644), 0); }, Found::none, Found::none},
      {"a link to a file",
       [] {
         write_file("t", "abc");
         ASSERT_EQ(symlink("t", "x"), 0);
       },
       Found::file, Found::error},
      {"a link to a directory",
       [] {
         make_dir("t");
         ASSERT_EQ(symlink("t", "x"), 0);
       },
       Found::none, Found::error},
      {"a dangling link", [] { ASSERT_EQ(symlink("t", "x"), 0); }, Found::none, Found::error},
      {"a link to itself", [] { ASSERT_EQ(symlink("x", "x"), 0); }, Found::error, Found::error},
  };
  for (const Case& c : cases) {
    for (bool refuse_link : {false, true}) {
      SCOPED_TRACE(c.what + (refuse_link ? ", links refused"s : ", links followed"s));
      ScratchDir dir;
      c.make();
      const Entries before = folder_entries();
      const char* name = std::string(c.what) == "a path through a file" ? "f/x" : "x";
      Handle h = 123;
      const Found expected = refuse_link ? c.refusing : c.following;
      EXPECT_EQ(found_name(fs.open_read(name, refuse_link, h)), found_name(expected));
      if (expected == Found::file) {
        std::string out;
        EXPECT_TRUE(fs.read(h, 1000, 0, out));
        EXPECT_EQ(out, read_file(name));
        EXPECT_TRUE(fs.close(h));
      } else {
        EXPECT_EQ(h, kNoHandle);
      }
      EXPECT_EQ(folder_entries(), before);
    }
  }
}

TEST(PosixFileOps, ReadDeliversTheFileBytesUpToTheLimit) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::string file;
    std::size_t limit;
    std::string expected;
  };
  const std::string long_file = patterned(1003);
  const std::string huge_file = patterned(300000);  // more than one request of the read
  const Case cases[] = {
      {"CR LF, lone CR and LF", "a\r\nb\rc\nd\r\n", 50000, "a\r\nb\rc\nd\r\n"},
      {"bytes 0x80 to 0xFF", high_bytes(), 50000, high_bytes()},
      {"zero bytes are kept by the read", "ab\0cd\0"s, 50000, "ab\0cd\0"s},
      {"a file that starts with a zero byte", "\0xy"s, 1000, "\0xy"s},
      {"1003 bytes, limit 1000", long_file, 1000, long_file.substr(0, 1000)},
      {"7 bytes, limit 1000", "1234567", 1000, "1234567"},
      {"exactly the limit", "12345", 5, "12345"},
      {"an empty file", "", 1000, ""},
      {"a large file read whole", huge_file, SIZE_MAX, huge_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("in", c.file);
    Handle h = open_in(fs);
    ASSERT_NE(h, kNoHandle);
    std::string out = "stale";
    EXPECT_TRUE(fs.read(h, c.limit, 0, out));
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(fs.close(h));
    EXPECT_EQ(read_file("in"), c.file);
  }
}

// The table is read into one allocation with room for the new row, so that
// appending the row moves no byte and the table is held in memory once.
TEST(PosixFileOps, ReadLeavesTheRoomAskedForBehindTheText) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  const std::string table = patterned(3'000'000);
  write_file("in", table);
  Handle h = open_in(fs);
  ASSERT_NE(h, kNoHandle);
  std::string out;
  ASSERT_TRUE(fs.read(h, SIZE_MAX, 60000, out));
  fs.close(h);
  EXPECT_EQ(out, table);
  // Sized from the file, not grown by doubling past it.
  EXPECT_GE(out.capacity(), table.size() + 60000);
  EXPECT_LT(out.capacity(), table.size() + 60000 + 4096);
  const char* held = out.data();
  out.append(60000, 'r');
  EXPECT_EQ(out.data(), held) << "appending the room's bytes moved the text";
}

// A file that tells no size, as those of /proc, is read all the same, up to
// its end or the limit.
TEST(PosixFileOps, ReadTakesBytesBeyondTheToldSize) {
  const FileOps& fs = system_file_ops();
  struct stat st;
  ASSERT_EQ(stat("/proc/self/maps", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  auto read_maps = [&](std::size_t limit) {
    Handle h = open_in(fs, "/proc/self/maps");
    std::string out;
    EXPECT_TRUE(fs.read(h, limit, 0, out));
    fs.close(h);
    return out;
  };
  const std::string whole = read_maps(SIZE_MAX);
  EXPECT_NE(whole.find("[stack]"), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with("\n"));
  EXPECT_EQ(read_maps(10), whole.substr(0, 10));
}

// A FIFO tells no size and its bytes come in pieces: each one of them is
// kept, in order, up to the end or to the limit.
TEST(PosixFileOps, ReadTakesEveryByteOfAFileThatTellsNoSize) {
  const FileOps& fs = system_file_ops();
  const std::string fed = patterned(100000);
  for (std::size_t limit : {SIZE_MAX, std::size_t{70001}}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    std::thread feeder([&] {
      // The reader may close its end while this thread still writes: the
      // write must then fail with EPIPE, not end the test process by SIGPIPE.
      // The signal goes to the writing thread, so blocking it here suffices.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      int fd = open("fifo", O_WRONLY);
      // Pieces of uneven size, so that no read ends where a piece does.
      for (std::size_t at = 0, piece = 1; fd >= 0 && at < fed.size(); at += piece, piece += 997) {
        const std::size_t size = std::min(piece, fed.size() - at);
        if (write(fd, fed.data() + at, size) != static_cast<ssize_t>(size)) break;
      }
      if (fd >= 0) close(fd);
    });
    int fd = open("fifo", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string out;
    EXPECT_TRUE(fs.read(fd, limit, 0, out));
    close(fd);  // a feeder still writing meets a closed FIFO and stops
    feeder.join();
    EXPECT_EQ(out, fed.substr(0, std::min(limit, fed.size())));
  }
}

TEST(PosixFileOps, AFailedReadGivesFalseAndAnEmptyText) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  std::string out = "stale";
  EXPECT_FALSE(fs.read(kNoHandle, 1000, 0, out));
  EXPECT_EQ(out, "");

  // A handle the system refuses to read from: a directory's.
  int folder = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  out = "stale";
  EXPECT_FALSE(fs.read(folder, 1000, 0, out));
  EXPECT_EQ(out, "");
  close(folder);
}

TEST(PosixFileOps, OperationsOnNoHandleTouchNoFile) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("f", "keep");
  EXPECT_EQ(fs.write(kNoHandle, "abc"), 0u);
  EXPECT_FALSE(fs.close(kNoHandle));
  EXPECT_FALSE(fs.flush(kNoHandle));
  EXPECT_EQ(folder_entries(), Entries{"f"});
  EXPECT_EQ(read_file("f"), "keep");
}

TEST(PosixFileOps, CreateEmptiesAnExistingFileAtOnce) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("f", std::string(200, 'x'));
  Handle h = fs.create("f");
  ASSERT_NE(h, kNoHandle);
  EXPECT_EQ(size_of("f"), 0);  // before anything is written
  EXPECT_EQ(fs.write(h, "new"), 3u);
  EXPECT_TRUE(fs.close(h));
  EXPECT_EQ(read_file("f"), "new");
}

TEST(PosixFileOps, CreateMakesANewFileAndWriteKeepsEveryByte) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  std::string text = "a\r\nb\rc\nd\0e"s + high_bytes() + patterned(200000);
  Handle h = fs.create("f");
  ASSERT_NE(h, kNoHandle);
  EXPECT_EQ(read_file("f"), "");
  EXPECT_EQ(fs.write(h, text), text.size());
  EXPECT_TRUE(fs.flush(h));
  EXPECT_TRUE(fs.close(h));
  EXPECT_EQ(read_file("f"), text);
}

TEST(PosixFileOps, CreateFailsOnADirectoryALinkAndAWriteProtectedFile) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;  // the entry is as it was
  };
  const std::string bytes(200, 'x');
  const Case cases[] = {
      {"a directory", [] { make_dir("f"); }, [] { EXPECT_TRUE(is_dir("f")); }},
      {"a file with mode 0444", [&] { write_file_mode("f", bytes, 0444); },
       [&] {
         EXPECT_EQ(read_file("f"), bytes);
         EXPECT_EQ(mode_of("f"), 0444u);
       }},
      {"a file with mode 0500", [&] { write_file_mode("f", bytes, 0500); },
       [&] {
         EXPECT_EQ(read_file("f"), bytes);
         EXPECT_EQ(mode_of("f"), 0500u);
       }},
      // Never through a link: its target may lie outside the folder.
      {"a link to a file",
       [&] {
         write_file("t", bytes);
         ASSERT_EQ(symlink("t", "f"), 0);
       },
       [&] {
         EXPECT_EQ(read_file("t"), bytes);
         EXPECT_EQ(link_target("f"), "t");
       }},
      {"a dangling link", [] { ASSERT_EQ(symlink("t", "f"), 0); },
       [] { EXPECT_EQ(link_target("f"), "t"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    c.make();
    const Entries before = folder_entries();
    EXPECT_EQ(fs.create("f"), kNoHandle);
    c.check();
    EXPECT_EQ(folder_entries(), before);
  }
}

// Only regular files are listed: what is removed by name from the list is
// never a folder or a link.
TEST(PosixFileOps, ListFilesNamesRegularFilesAlone) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("a.tmp", "a");
  write_file("b", "");
  make_dir("d.tmp");
  ASSERT_EQ(symlink("a.tmp", "l.tmp"), 0);
  std::vector<std::string> names = {"stale"};
  EXPECT_TRUE(fs.list_files(names));
  EXPECT_EQ(Entries(names.begin(), names.end()), (Entries{"a.tmp", "b"}));
  EXPECT_EQ(names.size(), 2u);
}

TEST(PosixFileOps, RemoveDeletesAFileAndNothingElse) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("keep", "k");
  write_file("gone", "g");
  make_dir("d");
  fs.remove("missing");
  fs.remove("d");
  EXPECT_EQ(folder_entries(), (Entries{"keep", "gone", "d"}));
  EXPECT_TRUE(fs.remove("gone"));
  EXPECT_EQ(folder_entries(), (Entries{"keep", "d"}));
  EXPECT_EQ(read_file("keep"), "k");
}

TEST(PosixFileOps, CreateBesideTakesTheStoredTablesPermissionBits) {
  const FileOps& fs = system_file_ops();
  UmaskGuard mask(022);  // a mode set through the umask alone would lose bits here
  for (mode_t mode : {mode_t{0640}, mode_t{0666}, mode_t{0604}, mode_t{02640}}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file_mode("tabelle.csv", "stored\r\n", mode);
    std::string name;
    Handle h = fs.create_beside("tabelle.csv", name);
    ASSERT_NE(h, kNoHandle);
    EXPECT_TRUE(fs.close(h));
    EXPECT_EQ(folder_entries(), (Entries{"tabelle.csv", name}));
    EXPECT_EQ(mode_of(name), mode);
    EXPECT_EQ(read_file(name), "");
    EXPECT_EQ(read_file("tabelle.csv"), "stored\r\n");
  }
}

// A root run gives the new file the stored table's owner and group, so that
// the owner can still read the table once it is replaced.
TEST(PosixFileOps, CreateBesideTakesTheStoredTablesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  // The group's execute bit makes setgid a bit that a change of owner clears.
  write_file_mode("tabelle.csv", "stored\r\n", 02750);
  ASSERT_EQ(chown("tabelle.csv", 4321, 4322), 0);
  ASSERT_EQ(chmod("tabelle.csv", 02750), 0);
  std::string name;
  Handle h = fs.create_beside("tabelle.csv", name);
  ASSERT_NE(h, kNoHandle);
  EXPECT_TRUE(fs.close(h));
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
}

TEST(PosixFileOps, CreateBesideWithoutAStoredTableGivesANewFilesBits) {
  const FileOps& fs = system_file_ops();
  UmaskGuard mask(027);
  ScratchDir dir;
  std::string name;
  Handle h = fs.create_beside("tabelle.csv", name);
  ASSERT_NE(h, kNoHandle);
  EXPECT_TRUE(fs.close(h));
  EXPECT_EQ(folder_entries(), Entries{name});
  EXPECT_EQ(mode_of(name), 0640u);
}

TEST(PosixFileOps, CreateBesideNeverReusesOrFollowsAnExistingName) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("tabelle.csv", "stored\r\n");
  // The names the first tries would take: a file, a dangling link and a folder.
  const std::string prefix = "tabelle.csv." + std::to_string(getpid()) + "-";
  write_file(prefix + "0.tmp", "older temp");
  ASSERT_EQ(symlink("victim", (prefix + "1.tmp").c_str()), 0);
  make_dir(prefix + "2.tmp");
  const Entries before = folder_entries();

  std::string first;
  Handle h1 = fs.create_beside("tabelle.csv", first);
  ASSERT_NE(h1, kNoHandle);
  EXPECT_EQ(before.count(first), 0u) << first;
  EXPECT_EQ(fs.write(h1, "one"), 3u);

  std::string second;  // while the first is still there
  Handle h2 = fs.create_beside("tabelle.csv", second);
  ASSERT_NE(h2, kNoHandle);
  EXPECT_NE(second, first);
  EXPECT_EQ(before.count(second), 0u) << second;
  EXPECT_EQ(fs.write(h2, "two"), 3u);
  EXPECT_TRUE(fs.close(h1));
  EXPECT_TRUE(fs.close(h2));

  Entries expected = before;
  expected.insert(first);
  expected.insert(second);
  EXPECT_EQ(folder_entries(), expected);
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");
  EXPECT_EQ(read_file(prefix + "0.tmp"), "older temp");
  EXPECT_EQ(read_file("victim"), "<missing>");
  EXPECT_EQ(read_file("tabelle.csv"), "stored\r\n");
}

TEST(PosixFileOps, ReplacePutsTheNewFileInPlace) {
  const FileOps& fs = system_file_ops();
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "over a stored file" : "without a stored file");
    ScratchDir dir;
    if (target_exists) write_file("tabelle.csv", "old\r\n");
    write_file("new", "new\r\n");
    EXPECT_TRUE(fs.replace("new", "tabelle.csv"));
    EXPECT_EQ(folder_entries(), Entries{"tabelle.csv"});
    EXPECT_EQ(read_file("tabelle.csv"), "new\r\n");
  }
}

TEST(PosixFileOps, ReplaceFailsOnADirectoryALinkOrAWriteProtectedTarget) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;  // the target is as it was
  };
  const Case cases[] = {
      {"a directory",
       [] {
         make_dir("tabelle.csv");
         write_file("tabelle.csv/inside", "in");
       },
       [] {
         EXPECT_TRUE(is_dir("tabelle.csv"));
         EXPECT_EQ(folder_entries("tabelle.csv"), Entries{"inside"});
         EXPECT_EQ(read_file("tabelle.csv/inside"), "in");
       }},
      {"a file with mode 0444", [] { write_file_mode("tabelle.csv", "old\r\n", 0444); },
       [] {
         EXPECT_EQ(read_file("tabelle.csv"), "old\r\n");
         EXPECT_EQ(mode_of("tabelle.csv"), 0444u);
       }},
      {"a link", [] { ASSERT_EQ(symlink("new", "tabelle.csv"), 0); },
       [] { EXPECT_EQ(link_target("tabelle.csv"), "new"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    c.make();
    write_file("new", "new\r\n");
    EXPECT_FALSE(fs.replace("new", "tabelle.csv"));
    c.check();
    EXPECT_EQ(folder_entries(), (Entries{"tabelle.csv", "new"}));
    EXPECT_EQ(read_file("new"), "new\r\n");
  }
}

// A new table takes its name only while no entry has it: whatever took the
// name meanwhile stays as it was, and so does the new file.
TEST(PosixFileOps, RenameNewTakesOnlyAFreeName) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::function<void()> make;  // what holds the name "tabelle.csv", or nothing
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a free name", [] {}, [] { EXPECT_EQ(read_file("tabelle.csv"), "new\r\n"); }},
      {"a file", [] { write_file("tabelle.csv", "taken\r\n"); },
       [] { EXPECT_EQ(read_file("tabelle.csv"), "taken\r\n"); }},
      {"an empty file", [] { write_file("tabelle.csv", ""); },
       [] { EXPECT_EQ(read_file("tabelle.csv"), ""); }},
      {"a directory", [] { make_dir("tabelle.csv"); },
       [] { EXPECT_EQ(folder_entries("tabelle.csv"), Entries{}); }},
      {"a dangling link", [] { ASSERT_EQ(symlink("nowhere", "tabelle.csv"), 0); },
       [] { EXPECT_EQ(link_target("tabelle.csv"), "nowhere"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    c.make();
    write_file("new", "new\r\n");
    const bool free = folder_entries().count("tabelle.csv") == 0;
    EXPECT_EQ(fs.rename_new("new", "tabelle.csv"), free);
    c.check();
    EXPECT_EQ(folder_entries(), free ? Entries{"tabelle.csv"} : (Entries{"tabelle.csv", "new"}));
    if (!free) {
      EXPECT_EQ(read_file("new"), "new\r\n");
    }
  }
}

ino_t inode_of(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(Handle h) {
  struct stat st;
  return fstat(static_cast<int>(h), &st) == 0 ? st.st_ino : 0;
}

// The turn is this run's only while prot.txt is still the file whose byte it
// locked: another file under the name carries a byte that is free to others.
TEST(PosixFileOps, TurnHeldOnlyWhileTheLockedFileHasTheName) {
  const FileOps& fs = system_file_ops();
  struct Case {
    const char* what;
    std::function<void()> before;  // the folder before the turn is taken
    std::function<void()> after;   // what another program does meanwhile
    bool byte_lock;
    bool held;
  };
  const Case cases[] = {
      {"untouched", [] {}, [] {}, true, true},
      {"removed", [] {}, [] { ASSERT_EQ(unlink("prot.txt"), 0); }, true, false},
      {"removed and made anew", [] {},
       [] {
         ASSERT_EQ(unlink("prot.txt"), 0);
         write_file("prot.txt", "");
       },
       true, false},
      {"another file renamed over it", [] {},
       [] {
         write_file("other", "");
         ASSERT_EQ(rename("other", "prot.txt"), 0);
       },
       true, false},
      {"the same file under the name again", [] {},
       [] {
         ASSERT_EQ(link("prot.txt", "again"), 0);
         ASSERT_EQ(unlink("prot.txt"), 0);
         ASSERT_EQ(rename("again", "prot.txt"), 0);
       },
       true, true},
      // No byte to lock: the folder's lock alone is the turn.
      {"a dangling link", [] { ASSERT_EQ(symlink("nowhere", "prot.txt"), 0); }, [] {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    c.before();
    Turn turn;
    ASSERT_TRUE(fs.take_turn("prot.txt", turn));
    EXPECT_NE(turn.folder, kNoHandle);
    EXPECT_EQ(turn.protocol != kNoHandle, c.byte_lock);
    c.after();
    EXPECT_EQ(fs.turn_held("prot.txt", turn), c.held);
    fs.close(turn.protocol);
    fs.close(turn.folder);
    EXPECT_EQ(link_target("prot.txt"), c.byte_lock ? "<no link>" : "nowhere");
  }
}

// True once /proc/locks shows a lock request that waits on the file with
// this inode.
bool lock_waits_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// A run that waited for the byte of a prot.txt that was replaced meanwhile
// takes the turn on the file that has the name now, whose byte nobody holds.
TEST(PosixFileOps, TakeTurnMovesToTheFileThatTookTheName) {
  const FileOps& fs = system_file_ops();
  ScratchDir dir;
  write_file("prot.txt", "");
  const ino_t first = inode_of("prot.txt");
  // Another run's turn: a lock of its own open file description.
  const int other = open("prot.txt", O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock byte = {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(kTurnByte);
  byte.l_len = 1;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &byte), 0);

  Turn turn;
  std::thread waiting([&] { fs.take_turn("prot.txt", turn); });
  while (!lock_waits_on(first)) std::this_thread::yield();
  write_file("new", "");
  ASSERT_EQ(rename("new", "prot.txt"), 0);
  const ino_t second = inode_of("prot.txt");
  ::close(other);  // the other run ends: the old file's byte is free
  waiting.join();

  ASSERT_NE(turn.protocol, kNoHandle);
  EXPECT_EQ(inode_of(turn.protocol), second);
  EXPECT_TRUE(fs.turn_held("prot.txt", turn));
  fs.close(turn.protocol);
  fs.close(turn.folder);
}

// ---------------------------------------------------------------------------
// The double: every operation goes on to the system's, is logged with the name
// of the file it touches, and the one chosen by `fault` fails instead.

enum class Op {
  take_turn,
  turn_held,
  open_read,
  read,
  create,
  write,
  close,
  remove,
  list_files,
  create_beside,
  flush,
  replace,
  rename_new
};

// Stands for whatever name the write-back's new file gets.
const std::string kTemp = "<temp>";

struct Fault {
  Op op;
  std::string file;            // the name, or kTemp
  bool partial = false;        // a write that puts half of the text and says so
  bool out_of_memory = false;  // the operation throws std::bad_alloc instead
};

struct Recorder {
  std::optional<Fault> fault;
  int fault_hits = 0;
  std::function<void()> before_rename;  // another program's doing, right before a rename
  std::vector<std::string> log;         // "<op> <file>", in the order of the calls
  std::map<Handle, std::string> open;   // the name behind each open handle
  std::map<std::string, std::size_t> read_limits;
  std::map<std::string, std::size_t> read_rooms;
  std::string temp_name;  // the last name create_beside gave
};
Recorder rec;

bool is_temp(const std::string& name) {
  return name.starts_with("tabelle.csv.") && name.ends_with(".tmp");
}

bool fails(Op op, const std::string& file) {
  if (!rec.fault || rec.fault->op != op) return false;
  bool hit = rec.fault->file == file || (rec.fault->file == kTemp && is_temp(file));
  if (hit) ++rec.fault_hits;
  if (hit && rec.fault->out_of_memory) throw std::bad_alloc();
  return hit;
}

std::string name_of(Handle h) {
  auto it = rec.open.find(h);
  return it == rec.open.end() ? "?" : it->second;
}

const FileOps& sys() { return system_file_ops(); }

bool rec_take_turn(const char* protocol, Turn& turn) {
  rec.log.push_back("take_turn "s + protocol);
  if (fails(Op::take_turn, protocol)) {
    turn = Turn{};
    return false;
  }
  bool taken = sys().take_turn(protocol, turn);
  if (turn.folder != kNoHandle) rec.open[turn.folder] = "<turn folder>";
  if (turn.protocol != kNoHandle) rec.open[turn.protocol] = "<turn byte>";
  return taken;
}

// A failing check answers that the turn was taken from the run.
bool rec_turn_held(const char* protocol, const Turn& turn) {
  rec.log.push_back("turn_held "s + protocol);
  return !fails(Op::turn_held, protocol) && sys().turn_held(protocol, turn);
}

// A failing open answers that the file may be there but cannot be opened.
Found rec_open_read(const char* name, bool refuse_link, Handle& out) {
  rec.log.push_back((refuse_link ? "open_read_no_link "s : "open_read "s) + name);
  if (fails(Op::open_read, name)) {
    out = kNoHandle;
    return Found::error;
  }
  Found found = sys().open_read(name, refuse_link, out);
  if (out != kNoHandle) rec.open[out] = name;
  return found;
}

// Operations on kNoHandle reach no file and are not logged.
bool rec_read(Handle h, std::size_t limit, std::size_t room, std::string& out) {
  if (h == kNoHandle) return sys().read(h, limit, room, out);
  std::string file = name_of(h);
  rec.log.push_back("read " + file);
  rec.read_limits[file] = limit;
  rec.read_rooms[file] = room;
  if (fails(Op::read, file)) {
    out.clear();
    return false;
  }
  return sys().read(h, limit, room, out);
}

Handle rec_create(const char* name) {
  rec.log.push_back("create "s + name);
  if (fails(Op::create, name)) return kNoHandle;
  Handle h = sys().create(name);
  if (h != kNoHandle) rec.open[h] = name;
  return h;
}

std::size_t rec_write(Handle h, std::string_view text) {
  if (h == kNoHandle) return sys().write(h, text);
  std::string file = name_of(h);
  rec.log.push_back("write " + file);
  if (fails(Op::write, file)) {
    return rec.fault->partial ? sys().write(h, text.substr(0, text.size() / 2)) : 0;
  }
  return sys().write(h, text);
}

// A failing close still releases the handle, as a close that reports a late
// write error does.
bool rec_close(Handle h) {
  if (h == kNoHandle) return sys().close(h);
  std::string file = name_of(h);
  rec.log.push_back("close " + file);
  rec.open.erase(h);
  bool closed = sys().close(h);
  return !fails(Op::close, file) && closed;
}

bool rec_remove(const char* name) {
  rec.log.push_back("remove "s + name);
  return !fails(Op::remove, name) && sys().remove(name);
}

bool rec_list_files(std::vector<std::string>& names) {
  rec.log.push_back("list_files");
  if (fails(Op::list_files, "")) return false;
  return sys().list_files(names);
}

Handle rec_create_beside(const char* target, std::string& name_out) {
  rec.log.push_back("create_beside "s + target);
  if (fails(Op::create_beside, target)) return kNoHandle;
  Handle h = sys().create_beside(target, name_out);
  if (h != kNoHandle) rec.open[h] = rec.temp_name = name_out;
  return h;
}

bool rec_flush(Handle h) {
  if (h == kNoHandle) return sys().flush(h);
  std::string file = name_of(h);
  rec.log.push_back("flush " + file);
  return !fails(Op::flush, file) && sys().flush(h);
}

bool rec_replace(const char* from, const char* to) {
  rec.log.push_back("replace "s + from + " " + to);
  if (rec.before_rename) rec.before_rename();
  return !fails(Op::replace, to) && sys().replace(from, to);
}

bool rec_rename_new(const char* from, const char* to) {
  rec.log.push_back("rename_new "s + from + " " + to);
  if (rec.before_rename) rec.before_rename();
  return !fails(Op::rename_new, to) && sys().rename_new(from, to);
}

const FileOps kRecording = {
    .take_turn = rec_take_turn,
    .turn_held = rec_turn_held,
    .open_read = rec_open_read,
    .read = rec_read,
    .create = rec_create,
    .write = rec_write,
    .close = rec_close,
    .remove = rec_remove,
    .list_files = rec_list_files,
    .create_beside = rec_create_beside,
    .flush = rec_flush,
    .replace = rec_replace,
    .rename_new = rec_rename_new,
};

// Runs once through the double, failing `fault` when given.
int run(std::optional<Fault> fault = std::nullopt, const Layout& layout = kLayoutLabelled) {
  rec = Recorder{};
  rec.fault = std::move(fault);
  return MELD(kRecording, layout);
}

bool logged_for(const std::string& file) {
  for (const std::string& line : rec.log) {
    if (line.ends_with(" " + file)) return true;
  }
  return false;
}

// The log holds no step of a write-back: nothing in the folder was made,
// removed or put in the stored table's place.
void expect_no_write_back() {
  for (const std::string& line : rec.log) {
    EXPECT_FALSE(line.starts_with("create_beside") || line.starts_with("replace") ||
                 line.starts_with("rename_new") || line.starts_with("remove"))
        << line;
  }
}

// ---------------------------------------------------------------------------
// Inputs and what the runs make of them.

const std::string kMail = "Name: Anna\r\n";
const std::string kDays = "Mo01;Di02;";  // two days
const std::string kHeader = "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n";
const std::string kStoredTable = kHeader + "Bert;;;?;T ;?;J;-;;\r\n";
// The row of kMail with kDays: no restaurant or overnight phrase, no day found.
const std::string kRow = "Anna;;;?;T ;?;-;-;;\r\n";

const std::string kMailRead = "mail.txt gelesen\r\n";
const std::string kMailUnreadable = "mail.txt nicht lesbar - Abbruch\r\n";
const std::string kMailMissing = "mail.txt nicht gefunden - Abbruch\r\n";
const std::string kDaysRead = "tage.txt gelesen: Mo01;Di02; 2 Tage - okay\r\n";
const std::string kTableRead = "tabelle.csv eingelesen\r\n";
const std::string kTableNew = kHeader + "\r\n" + "tabelle.csv erzeugt\r\n";
const std::string kTableUnreadable = "tabelle.csv nicht lesbar\r\n";
const std::string kStored = "tabelle.csv um eine Zeile ergaenzt\r\n";
const std::string kNotStored = "tabelle.csv nicht geschrieben - Zeile nicht gespeichert\r\n";

const Entries kAllInputs = {"mail.txt", "tage.txt", "tabelle.csv", "prot.txt"};
const Entries kNoTable = {"mail.txt", "tage.txt", "prot.txt"};

void write_inputs(bool with_table) {
  write_file("mail.txt", kMail);
  write_file("tage.txt", kDays);
  if (with_table) write_file("tabelle.csv", kStoredTable);
}

// ---------------------------------------------------------------------------
// The road of a run.

TEST(RunRoad, OperationsInOrderWithAllThreeFiles) {
  ScratchDir dir;
  write_inputs(true);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kStored);
  EXPECT_EQ(read_file("tabelle.csv"), kStoredTable + kRow);
  EXPECT_EQ(folder_entries(), kAllInputs);

  // The turn is taken before prot.txt is emptied and given up last. The
  // protocol is written once, after the new table has taken the stored one's
  // place; the stored table is never removed.
  const std::string& temp = rec.temp_name;
  ASSERT_TRUE(is_temp(temp)) << temp;
  const std::vector<std::string> expected = {
      "take_turn prot.txt",
      "create prot.txt",
      "open_read mail.txt",
      "read mail.txt",
      "open_read tage.txt",
      "read tage.txt",
      "open_read_no_link tabelle.csv",
      "read tabelle.csv",
      "close tabelle.csv",
      "turn_held prot.txt",
      "list_files",
      "create_beside tabelle.csv",
      "write " + temp,
      "flush " + temp,
      "close " + temp,
      "replace " + temp + " tabelle.csv",
      "write prot.txt",
      "close mail.txt",
      "close prot.txt",
      "close tage.txt",
      "close <turn byte>",
      "close <turn folder>",
  };
  EXPECT_EQ(rec.log, expected);
  EXPECT_EQ(rec.read_limits["mail.txt"], 50000u);
  EXPECT_EQ(rec.read_limits["tage.txt"], 1000u);
  // The stored table is read with room for the new row behind it, so that it
  // is held in memory once, not copied into a larger block for the row.
  EXPECT_GE(rec.read_rooms["tabelle.csv"], kRow.size());
}

// A new table takes the name only while it is free. Names that only look
// like the new table files of killed runs do not stop it.
TEST(RunRoad, NewTableTakesAFreeName) {
  ScratchDir dir;
  write_inputs(false);
  const Entries look_alikes = {"tabelle.csv.2024-12.bak", "tabelle.csv.1-2.tmp.bak",
                               "tabelle.csv.12.tmp", "tabelle.csv.-1.tmp", "tabelle.csv.1-.tmp"};
  for (const std::string& name : look_alikes) write_file(name, kStoredTable);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableNew + kStored);
  EXPECT_EQ(read_file("tabelle.csv"), kHeader + kRow);
  for (const std::string& name : look_alikes) EXPECT_EQ(read_file(name), kStoredTable) << name;
  Entries entries = kAllInputs;
  entries.insert(look_alikes.begin(), look_alikes.end());
  EXPECT_EQ(folder_entries(), entries);
  const std::string& temp = rec.temp_name;
  const std::vector<std::string> expected = {
      "take_turn prot.txt",
      "create prot.txt",
      "open_read mail.txt",
      "read mail.txt",
      "open_read tage.txt",
      "read tage.txt",
      "open_read_no_link tabelle.csv",
      "list_files",
      "turn_held prot.txt",
      "create_beside tabelle.csv",
      "write " + temp,
      "flush " + temp,
      "close " + temp,
      "rename_new " + temp + " tabelle.csv",
      "write prot.txt",
      "close mail.txt",
      "close prot.txt",
      "close tage.txt",
      "close <turn byte>",
      "close <turn folder>",
  };
  EXPECT_EQ(rec.log, expected);
}

// Beside a missing table, the new table file of a killed run may hold the
// only copy of the rows: every run leaves it and stores nothing until the
// user has decided, and says why. A folder that cannot be listed may hide
// one too.
TEST(RunSeam, LeftoverBesideAMissingTableStopsEveryRun) {
  const std::string leftover = "tabelle.csv.123-0.tmp";
  const std::string found =
      "tabelle.csv fehlt - Reste einer abgebrochenen Ausfuehrung gefunden\r\n";
  {
    SCOPED_TRACE("a leftover, two runs");
    ScratchDir dir;
    write_inputs(false);
    write_file(leftover, kStoredTable);
    for (int runs = 0; runs < 2; ++runs) {
      EXPECT_EQ(run(), 1);
      EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + found + kNotStored);
      EXPECT_EQ(read_file(leftover), kStoredTable);
      Entries entries = kNoTable;
      entries.insert(leftover);
      EXPECT_EQ(folder_entries(), entries);
      expect_no_write_back();
    }
  }
  {
    SCOPED_TRACE("a folder that cannot be listed");
    ScratchDir dir;
    write_inputs(false);
    EXPECT_EQ(run(Fault{Op::list_files, ""}), 1);
    EXPECT_EQ(rec.fault_hits, 1);
    EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kNotStored);
    EXPECT_EQ(folder_entries(), kNoTable);
    expect_no_write_back();
  }
}

// A file that takes the name of a missing table while the run builds its new
// one is never replaced by a table without that file's rows.
TEST(RunSeam, NewTableNeverReplacesAFileThatTookTheName) {
  ScratchDir dir;
  write_inputs(false);
  rec = Recorder{};
  rec.before_rename = [] { write_file("tabelle.csv", kStoredTable); };
  EXPECT_EQ(MELD(kRecording, kLayoutLabelled), 1);
  EXPECT_EQ(read_file("tabelle.csv"), kStoredTable);
  EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableNew + kNotStored);
  EXPECT_EQ(folder_entries(), kAllInputs);
}

TEST(RunRoad, MissingMailTouchesOnlyTheProtocol) {
  ScratchDir dir;
  write_file("tage.txt", kDays);
  write_file("tabelle.csv", kStoredTable);
  write_file("prot.txt", "older protocol\r\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file("prot.txt"), kMailMissing);
  EXPECT_EQ(read_file("tabelle.csv"), kStoredTable);
  EXPECT_EQ(folder_entries(), (Entries{"tage.txt", "tabelle.csv", "prot.txt"}));
  const std::vector<std::string> expected = {
      "take_turn prot.txt", "create prot.txt",   "open_read mail.txt",  "write prot.txt",
      "close prot.txt",     "close <turn byte>", "close <turn folder>",
  };
  EXPECT_EQ(rec.log, expected);
}

// ---------------------------------------------------------------------------
// A mail or a day list that is there but cannot be read ends the run: an
// empty mail would store a row of empty cells, and a row without its day
// cells would shift the columns under the header. No later file is touched.

// An open that fails with anything but "no such file" is no missing file,
// whether or not the file is there: the lookup may have failed on a file that
// is.
TEST(RunSeam, UnreadableInputAbortsAndTouchesNoLaterFile) {
  struct Case {
    const char* input;
    std::string protocol;
    std::vector<std::string> untouched;
  };
  const Case cases[] = {
      {"mail.txt", kMailUnreadable, {"tage.txt", "tabelle.csv"}},
      {"tage.txt", kMailRead + "tage.txt nicht lesbar - Abbruch\r\n", {"tabelle.csv"}},
  };
  for (const Case& c : cases) {
    for (Op op : {Op::open_read, Op::read}) {
      for (bool with_table : {true, false}) {
        for (bool input_there : {true, false}) {
          if (op == Op::read && !input_there) continue;  // nothing to read
          SCOPED_TRACE(c.input + (op == Op::open_read ? ": open fails, "s : ": read fails, "s) +
                       (with_table ? "stored table, " : "no table, ") +
                       (input_there ? "file there" : "no file"));
          ScratchDir dir;
          write_inputs(with_table);
          Entries entries = with_table ? kAllInputs : kNoTable;
          if (!input_there) {
            ASSERT_EQ(unlink(c.input), 0);
            entries.erase(c.input);
          }
          EXPECT_EQ(run(Fault{op, c.input}), 1);
          EXPECT_EQ(rec.fault_hits, 1);
          EXPECT_EQ(read_file("prot.txt"), c.protocol);
          EXPECT_EQ(read_file("tabelle.csv"), with_table ? kStoredTable : "<missing>");
          EXPECT_EQ(folder_entries(), entries);
          for (const std::string& file : c.untouched) EXPECT_FALSE(logged_for(file)) << file;
        }
      }
    }
  }
}

TEST(RunSeam, EmptyMailThatReadsFineStillAddsARow) {
  ScratchDir dir;
  write_inputs(true);
  write_file("mail.txt", "");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kStored);
  EXPECT_EQ(read_file("tabelle.csv"), kStoredTable + ";;;?;T ;?;-;-;;\r\n");
}

// ---------------------------------------------------------------------------
// A stored table that cannot be read is neither replaced nor extended.

// A failed open of a table that is not there must not start a new one
// either: the lookup may have failed on a stored table.
TEST(RunSeam, UnreadableTableIsLeftAsItWas) {
  for (Op op : {Op::open_read, Op::read}) {
    for (bool with_table : {true, false}) {
      if (op == Op::read && !with_table) continue;  // nothing to read
      SCOPED_TRACE((op == Op::open_read ? "open fails, "s : "read fails, "s) +
                   (with_table ? "stored table" : "no table"));
      ScratchDir dir;
      write_inputs(with_table);
      EXPECT_EQ(run(Fault{op, "tabelle.csv"}), 1);
      EXPECT_EQ(rec.fault_hits, 1);
      EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableUnreadable + kNotStored);
      EXPECT_EQ(read_file("tabelle.csv"), with_table ? kStoredTable : "<missing>");
      EXPECT_EQ(folder_entries(), with_table ? kAllInputs : kNoTable);
      expect_no_write_back();
    }
  }
}

// ---------------------------------------------------------------------------
// A failure at any step of the write-back keeps the stored table byte for
// byte and leaves no new file behind.

struct WriteBackCase {
  const char* name;
  Fault fault;
  bool with_table;
};

void PrintTo(const WriteBackCase& c, std::ostream* os) {
  *os << c.name << (c.with_table ? ", stored table" : ", no table");
}

class WriteBackFailure : public ::testing::TestWithParam<WriteBackCase> {};

TEST_P(WriteBackFailure, KeepsTheStoredTableAndSaysSo) {
  const WriteBackCase& c = GetParam();
  ScratchDir dir;
  write_inputs(c.with_table);
  EXPECT_EQ(run(c.fault), 1);
  EXPECT_EQ(rec.fault_hits, 1);
  if (c.with_table) {
    EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kNotStored);
    EXPECT_EQ(read_file("tabelle.csv"), kStoredTable);
    EXPECT_EQ(folder_entries(), kAllInputs);
  } else {
    EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableNew + kNotStored);
    EXPECT_EQ(folder_entries(), kNoTable);
  }
  for (const std::string& line : rec.log) EXPECT_NE(line, "remove tabelle.csv");
}

std::vector<WriteBackCase> write_back_cases() {
  const Fault faults[] = {
      {Op::create_beside, "tabelle.csv"},
      {Op::write, kTemp},
      {Op::write, kTemp, true},
      {Op::flush, kTemp},
      {Op::close, kTemp},
  };
  const char* names[] = {"CreateBeside", "Write", "ShortWrite", "Flush", "Close"};
  std::vector<WriteBackCase> cases;
  for (bool with_table : {true, false}) {
    for (std::size_t i = 0; i < std::size(faults); ++i) {
      cases.push_back({names[i], faults[i], with_table});
    }
  }
  // A stored table is replaced, a new one takes a free name.
  cases.push_back({"Replace", {Op::replace, "tabelle.csv"}, true});
  // The turn was taken from the run: prot.txt names another file now.
  for (bool with_table : {true, false})
    cases.push_back({"TurnTaken", {Op::turn_held, "prot.txt"}, with_table});
  cases.push_back({"RenameNew", {Op::rename_new, "tabelle.csv"}, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStep, WriteBackFailure, ::testing::ValuesIn(write_back_cases()),
                         [](const ::testing::TestParamInfo<WriteBackCase>& info) {
                           return std::string(info.param.name) +
                                  (info.param.with_table ? "_StoredTable" : "_NoTable");
                         });

// ---------------------------------------------------------------------------
// Only a run that holds its turn writes the table back.

TEST(RunSeam, RunWithoutItsTurnStoresNothing) {
  for (bool with_table : {true, false}) {
    SCOPED_TRACE(with_table ? "stored table" : "no table");
    ScratchDir dir;
    write_inputs(with_table);
    // Beside a stored table, only a run in its turn may remove a leftover.
    if (with_table) write_file("tabelle.csv.99-0.tmp", "left by a killed run");
    EXPECT_EQ(run(Fault{Op::take_turn, "prot.txt"}), 1);
    EXPECT_EQ(rec.fault_hits, 1);
    EXPECT_EQ(read_file("prot.txt"),
              kMailRead + kDaysRead + (with_table ? kTableRead : kTableNew) + kNotStored);
    EXPECT_EQ(read_file("tabelle.csv"), with_table ? kStoredTable : "<missing>");
    Entries entries = with_table ? kAllInputs : kNoTable;
    if (with_table) entries.insert("tabelle.csv.99-0.tmp");
    EXPECT_EQ(folder_entries(), entries);
    expect_no_write_back();
  }
}

// A folder that cannot be listed only keeps its stale files for a later run.
TEST(RunSeam, FolderThatCannotBeListedStillGetsTheRow) {
  ScratchDir dir;
  write_inputs(true);
  write_file("tabelle.csv.99-0.tmp", "left by a killed run");
  EXPECT_EQ(run(Fault{Op::list_files, ""}), 0);
  EXPECT_EQ(rec.fault_hits, 1);
  EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kStored);
  EXPECT_EQ(read_file("tabelle.csv"), kStoredTable + kRow);
  Entries entries = kAllInputs;
  entries.insert("tabelle.csv.99-0.tmp");
  EXPECT_EQ(folder_entries(), entries);
}

// Memory that runs out anywhere in the run ends it with its protocol, which
// says that the row was not stored, and with the stored table as it was.
TEST(RunSeam, OutOfMemoryEndsTheRunWithItsProtocol) {
  struct Case {
    const char* what;
    Op op;
    const char* file;
    std::string protocol;
  };
  const std::string through_table = kMailRead + kDaysRead + kTableRead + kNotStored;
  const Case cases[] = {
      {"opening the mail", Op::open_read, "mail.txt", kNotStored},
      {"reading the day list", Op::read, "tage.txt", kMailRead + kNotStored},
      {"listing the folder", Op::list_files, "", through_table},
      {"making the new table file", Op::create_beside, "tabelle.csv", through_table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_inputs(true);
    Fault fault{c.op, c.file};
    fault.out_of_memory = true;
    EXPECT_EQ(run(fault), 1);
    EXPECT_EQ(rec.fault_hits, 1);
    EXPECT_EQ(read_file("prot.txt"), c.protocol);
    EXPECT_EQ(read_file("tabelle.csv"), kStoredTable);
    EXPECT_EQ(folder_entries(), kAllInputs);
    EXPECT_TRUE(rec.open.empty()) << "a handle was left open: " << rec.open.begin()->second;
  }
}

// However early memory runs out, and however long it stays gone, the run ends
// with its protocol, the stored table as it was and no file left behind.
TEST(RunOutOfMemory, EveryAllocationFromAnyPointOnFails) {
  auto open_descriptors = [] { return folder_entries("/proc/self/fd").size(); };
  const std::vector<std::string> protocols = {
      kMailUnreadable,
      kMailRead + "tage.txt nicht lesbar - Abbruch\r\n",
      kMailRead + kNotStored,
      kMailRead + kDaysRead + kNotStored,
      kMailRead + kDaysRead + kTableUnreadable + kNotStored,
      kMailRead + kDaysRead + kTableRead + kNotStored,
  };
  for (long first_failing = 0;; ++first_failing) {
    SCOPED_TRACE(first_failing);
    ScratchDir dir;
    write_inputs(true);
    const std::size_t descriptors = open_descriptors();
    allocation_failed = false;
    allocations_left = first_failing;
    const int status = MELD(system_file_ops(), kLayoutLabelled);
    allocations_left = -1;
    EXPECT_EQ(open_descriptors(), descriptors);
    if (!allocation_failed) {  // the run needed no more: it stores its row
      EXPECT_EQ(status, 0);
      EXPECT_EQ(read_file("tabelle.csv"), kStoredTable + kRow);
      EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kStored);
      EXPECT_GT(first_failing, 0);
      break;
    }
    EXPECT_EQ(status, 1);
    const std::string protocol = read_file("prot.txt");
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), protocol), protocols.end()) << protocol;
    EXPECT_EQ(read_file("tabelle.csv"), kStoredTable);
    EXPECT_EQ(folder_entries(), kAllInputs);
    ASSERT_LT(first_failing, 10000) << "a run that never ends its allocations";
  }
}

// ---------------------------------------------------------------------------
// Without a protocol file the run still does its work.

TEST(RunSeam, ProtocolThatCannotBeCreatedStopsNothing) {
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    std::function<void()> make;   // the prot.txt entry before the run
    std::function<void()> check;  // and after it
  };
  const Case cases[] = {
      {"create fails", Fault{Op::create, "prot.txt"},
       [] { write_file("prot.txt", "older protocol\r\n"); },
       [] { EXPECT_EQ(read_file("prot.txt"), "older protocol\r\n"); }},
      {"a directory named prot.txt", std::nullopt, [] { make_dir("prot.txt"); },
       [] {
         EXPECT_TRUE(is_dir("prot.txt"));
         EXPECT_EQ(folder_entries("prot.txt"), Entries{});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_inputs(true);
    c.make();
    EXPECT_EQ(run(c.fault), 0);
    c.check();
    EXPECT_EQ(read_file("tabelle.csv"), kStoredTable + kRow);
    EXPECT_EQ(folder_entries(), kAllInputs);
  }
}

// ---------------------------------------------------------------------------
// A stored table is written back whole, and the new row starts a line of its
// own.

TEST(RunSeam, StoredTableIsKeptWholeAheadOfTheNewRow) {
  // Longer than 50000 bytes, a zero byte early on, and no closing CR LF.
  std::string large = kHeader + "Zero\0Byte;;;?;T ;?;J;-;;\r\n"s;
  while (large.size() < 60000) large += "Bert;;;?;T ;?;J;-;" + patterned(40) + ";\r\n";
  large += "Last;;;?;T ;?;J;-;;";

  struct Case {
    const char* what;
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"over 50000 bytes, a zero byte, no CR LF", large, large + "\r\n" + kRow},
      {"ending with CR LF", kStoredTable, kStoredTable + kRow},
      {"empty", "", kRow},
      {"a last line without line end", "Bert;", "Bert;\r\n" + kRow},
      {"a last line ended by CR alone", "Bert;\r", "Bert;\r\r\n" + kRow},
      {"a last line ended by LF alone", "Bert;\n", "Bert;\n\r\n" + kRow},
      {"a zero byte at the end", "Bert;\r\n\0"s, "Bert;\r\n\0\r\n"s + kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_inputs(false);
    write_file("tabelle.csv", c.stored);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(read_file("tabelle.csv"), c.expected);
    EXPECT_EQ(read_file("prot.txt"), kMailRead + kDaysRead + kTableRead + kStored);
    EXPECT_EQ(folder_entries(), kAllInputs);
  }
}

}  // namespace
