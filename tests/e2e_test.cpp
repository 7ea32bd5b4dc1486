// End-to-end tests: each program is started as its own process in a fresh
// scratch folder, and afterwards the folder must hold exactly the expected
// files with exactly the expected bytes.
//
// REGCONV_BIN_DIR names the folder of the programs, REGCONV_EXE_SUFFIX is put
// behind each program's name (".exe"), and REGCONV_RUNNER, when set, starts
// the program ("wine"), so the same cases check the Windows programs too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

extern char** environ;

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Starting the programs

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Taken before any test changes the working directory, so that a relative
// REGCONV_BIN_DIR still names the right folder from inside a scratch folder.
const std::string kBinDir = [] {
  std::string dir = env_or_empty("REGCONV_BIN_DIR");
  return dir.empty() ? dir : std::filesystem::absolute(dir).string();
}();

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Starts the program in the current working directory, with `extra_args`
// behind its name; returns its process id, or -1 when it could not be started.
pid_t start_program(const std::string& program, const std::vector<std::string>& extra_args = {}) {
  if (kBinDir.empty()) {
    ADD_FAILURE() << "REGCONV_BIN_DIR is not set: it must name the folder of the programs";
    return -1;
  }
  std::vector<std::string> words = split_words(env_or_empty("REGCONV_RUNNER"));
  words.push_back(kBinDir + "/" + program + env_or_empty("REGCONV_EXE_SUFFIX"));
  words.insert(words.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << words.front() << ": " << std::strerror(error);
    return -1;
  }
  return pid;
}

// Waits for the process and returns its exit status; -1 when it was killed
// by a signal or had not ended after two minutes (then it is killed).
int wait_for_exit(pid_t pid) {
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      ADD_FAILURE() << "waitpid failed for process " << pid;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end within two minutes";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "process " << pid << " ended by a signal";
    return -1;
  }
  return WEXITSTATUS(status);
}

int run_program(const std::string& program, const std::vector<std::string>& extra_args = {}) {
  return wait_for_exit(start_program(program, extra_args));
}

// The programs run under wine: Windows' file calls, and what wine makes of
// Unix links, owners and permissions, differ from Linux.
bool under_wine() { return !env_or_empty("REGCONV_RUNNER").empty(); }

// Sanitized programs reserve more address space than any small limit allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Runs the program natively in a child that first calls `prepare` (to give
// up root or to limit its memory); returns its exit status, or -1.
int run_program_prepared(const std::string& program, void (*prepare)()) {
  std::string path = kBinDir + "/" + program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    prepare();
    execv(argv[0], argv);
    _exit(127);
  }
  return wait_for_exit(pid);
}

// ---------------------------------------------------------------------------
// Expected bytes

// Each line followed by CR LF.
std::string crlf_lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Day entries "D001;D002;..." up to day `count`.
std::string numbered_days(int count) {
  std::string text;
  char entry[8];
  for (int day = 1; day <= count; ++day) {
    std::snprintf(entry, sizeof entry, "D%03d;", day);
    text += entry;
  }
  return text;
}

// Escapes the bytes so that a mismatch shows CR, LF and zero bytes.
std::string visible(const std::string& bytes) {
  std::string text;
  char hex[8];
  for (unsigned char byte : bytes) {
    if (byte == '\r')
      text += "\\r";
    else if (byte == '\n')
      text += "\\n";
    else if (byte < 0x20 || byte >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

// Byte-for-byte equality; a mismatch shows both lengths and the stretch
// around the first differing byte.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "lengths " << actual.size() << " (actual) and " << expected.size()
         << " (expected), first difference at byte offset " << at << "\n  actual:   ..."
         << visible(actual.substr(from, 160)) << "\n  expected: ..."
         << visible(expected.substr(from, 160));
}

// The working folder holds exactly these files, each with exactly these bytes.
void expect_folder(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  EXPECT_EQ(folder_entries(), names);
  for (const auto& [name, bytes] : files) EXPECT_TRUE(same_bytes(read_file(name), bytes)) << name;
}

bool is_directory(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// The three programs

struct Program {
  const char* name;
  bool tail;      // day columns after the Text cell; no day count, no header copy
  bool checkbox;  // the checkbox form layout
};

const Program kRegconv{"regconv", false, false};
const Program kRegconvTail{"regconv-tail", true, false};
const Program kRegconvYes{"regconv-yes", false, true};

// Names the program in a failure message.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

std::string program_test_name(const ::testing::TestParamInfo<Program>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Picks the expectation of the program from one written out per program.
struct PerProgram {
  std::string regconv, tail, yes;
  const std::string& of(const Program& program) const {
    return program.tail ? tail : program.checkbox ? yes : regconv;
  }
};

const std::string kHeaderNoDays = "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\n";
const std::string kMailRead = "mail.txt gelesen";
const std::string kNoDayList = "tage.txt nicht vorhanden - Tage werden nicht verarbeitet";
const std::string kTableRead = "tabelle.csv eingelesen";
const std::string kTableCreated = "tabelle.csv erzeugt";
const std::string kRowAdded = "tabelle.csv um eine Zeile ergaenzt";
const std::string kRowNotStored = "tabelle.csv nicht geschrieben - Zeile nicht gespeichert";
const std::string kTableUnreadable = "tabelle.csv nicht lesbar";
const std::string kAbort = "mail.txt nicht gefunden - Abbruch";

// A mail with a name in both form layouts and nothing else; no day list.
const std::string kIdaMail = "Name: Ida\r\nFrom: Ida\r\n";
const PerProgram kIdaRow{
    .regconv = "Ida;;;?;T ;?;;\r\n",
    .tail = "Ida;;;?;T ;?;;\r\n",
    .yes = "Ida;;;-;T ;-;;\r\n",
};
// The protocol of a run on kIdaMail with a stored table and no day list.
const std::string kIdaProtocolStored = crlf_lines({kMailRead, kNoDayList, kTableRead, kRowAdded});

// The protocol of a run that creates the table: the header copy and its
// empty line come before "tabelle.csv erzeugt", except in regconv-tail.
std::string protocol_new_table(const Program& program, const std::string& day_line,
                               const std::string& header, const std::string& last_line) {
  std::string text = crlf_lines({kMailRead, day_line});
  if (!program.tail) text += header + "\r\n";
  return text + crlf_lines({kTableCreated, last_line});
}

class EveryProgram : public ::testing::TestWithParam<Program> {};

// ---------------------------------------------------------------------------
// Without mail.txt the run stops at once.

TEST_P(EveryProgram, MissingMailWritesTheAbortLineAloneAndTouchesNothingElse) {
  const Program& program = GetParam();
  const std::string abort_protocol = "mail.txt nicht gefunden - Abbruch\r\n";  // 35 bytes
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // before the run
  };
  const std::string stored = kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Text;\r\n";
  const Case cases[] = {
      {"empty folder", {}},
      {"day list and table present",
       {{"tage.txt", "Mo01;Di02;Mi03;\r\n"}, {"tabelle.csv", stored}}},
      {"old protocol of an earlier run",
       {{"prot.txt", crlf_lines({kMailRead, kNoDayList, kTableRead, kRowAdded}) + "Rest\r\n"},
        {"tage.txt", "Mo01;Di02;"},
        {"tabelle.csv", stored}}},
      {"empty table present", {{"tabelle.csv", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& [name, bytes] : c.files) write_file(name, bytes);
    EXPECT_EQ(run_program(program.name), 0);
    std::map<std::string, std::string> after = c.files;
    after["prot.txt"] = abort_protocol;
    expect_folder(after);
  }
}

// A directory does not count as a file, so a folder named mail.txt is a
// missing mail; it stays as it was.
TEST_P(EveryProgram, DirectoryNamedMailIsAMissingMail) {
  ScratchDir dir;
  ASSERT_EQ(mkdir("mail.txt", 0755), 0);
  write_file("mail.txt/inside.txt", "Name: Ida\r\n");
  write_file("tabelle.csv", kHeaderNoDays);
  EXPECT_EQ(run_program(GetParam().name), 0);
  EXPECT_EQ(folder_entries(), (std::set<std::string>{"mail.txt", "prot.txt", "tabelle.csv"}));
  EXPECT_TRUE(same_bytes(read_file("prot.txt"), crlf_lines({kAbort})));
  EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kHeaderNoDays));
  EXPECT_TRUE(is_directory("mail.txt"));
  EXPECT_EQ(folder_entries("mail.txt"), std::set<std::string>{"inside.txt"});
  EXPECT_TRUE(same_bytes(read_file("mail.txt/inside.txt"), "Name: Ida\r\n"));
}

// ---------------------------------------------------------------------------
// The day list, seen through a new table: its header, the day-list line of
// the protocol and the number of day marks in the row.

TEST_P(EveryProgram, DayListShapesProtocolHeaderAndDayMarks) {
  const Program& program = GetParam();
  struct Case {
    const char* what;
    bool present;
    std::string file;     // the bytes of tage.txt
    std::string mail;     // names one day in both form layouts, or none
    PerProgram day_line;  // the protocol's day-list line
    PerProgram header;    // the new table's header row
    std::string marks;    // the day marks of the new row
  };
  const std::string days10 = "Mo01;Di02;Mi03;Do04;Fr05;Sa06;So07;Mo08;Di09;Mi10;";
  const std::string days100 = numbered_days(100);
  const std::string days200 = numbered_days(200);
  const std::string kMo01Mail = "Mo01 ja yes\r\n";  // names the first day of a list, if counted
  const Case cases[] = {
      {"no tage.txt",
       false,
       "",
       kMo01Mail,
       {kNoDayList, kNoDayList, kNoDayList},
       {kHeaderNoDays, kHeaderNoDays, kHeaderNoDays},
       ""},
      {"empty day list",
       true,
       "",
       kMo01Mail,
       {"tage.txt gelesen:  wird nicht verwendet", "tage.txt gelesen:  wird nicht verwendet",
        "tage.txt gelesen:  wird nicht verwendet"},
       {kHeaderNoDays, kHeaderNoDays, kHeaderNoDays},
       ""},
      {"4 bytes: one label without its separator",
       true,
       "Mo01",
       kMo01Mail,
       {"tage.txt gelesen: Mo01 wird nicht verwendet",
        "tage.txt gelesen: Mo01 wird nicht verwendet",
        "tage.txt gelesen: Mo01 wird nicht verwendet"},
       {kHeaderNoDays, "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01\r\n", kHeaderNoDays},
       ""},
      {"9 bytes: still no day",
       true,
       "Mo01;Di02",
       kMo01Mail,
       {"tage.txt gelesen: Mo01;Di02 wird nicht verwendet",
        "tage.txt gelesen: Mo01;Di02 wird nicht verwendet",
        "tage.txt gelesen: Mo01;Di02 wird nicht verwendet"},
       {kHeaderNoDays, "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01;Di02\r\n", kHeaderNoDays},
       ""},
      {"10 bytes: two days",
       true,
       "Mo01;Di02;",
       "Di02 ja yes\r\n",
       {"tage.txt gelesen: Mo01;Di02; 2 Tage - okay", "tage.txt gelesen: Mo01;Di02; okay",
        "tage.txt gelesen: Mo01;Di02; 2 Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01;Di02;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n"},
       "-;J;"},
      {"15 bytes: three whole entries",
       true,
       "Mo01;Di02;Mi03;",
       "Mo01 ja yes\r\n",
       {"tage.txt gelesen: Mo01;Di02;Mi03; 3 Tage - okay", "tage.txt gelesen: Mo01;Di02;Mi03; okay",
        "tage.txt gelesen: Mo01;Di02;Mi03; 3 Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Mi03;Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01;Di02;Mi03;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Mi03;Text;\r\n"},
       "J;-;-;"},
      // The closing CR LF is no day; regconv-tail's header carries it and
      // then its own, so the table's second line is empty.
      {"17 bytes: three entries and CR LF",
       true,
       "Mo01;Di02;Mi03;\r\n",
       "Mi03 ja yes\r\n",
       {"tage.txt gelesen: Mo01;Di02;Mi03;\r\n 3 Tage - okay",
        "tage.txt gelesen: Mo01;Di02;Mi03;\r\n okay",
        "tage.txt gelesen: Mo01;Di02;Mi03;\r\n 3 Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Mi03;Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01;Di02;Mi03;\r\n\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Mi03;Text;\r\n"},
       "-;-;J;"},
      {"50 bytes: ten entries, the count right behind the last separator",
       true,
       days10,
       "Mi10 ja yes\r\n",
       {"tage.txt gelesen: " + days10 + "10 Tage - okay", "tage.txt gelesen: " + days10 + " okay",
        "tage.txt gelesen: " + days10 + "10 Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;" + days10 + "Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;" + days10 + "\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;" + days10 + "Text;\r\n"},
       repeat("-;", 9) + "J;"},
      {"500 bytes: 100 days, count shown as **",
       true,
       days100,
       "D100 ja yes\r\n",
       {"tage.txt gelesen: " + days100 + "** Tage - okay", "tage.txt gelesen: " + days100 + " okay",
        "tage.txt gelesen: " + days100 + "** Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;" + days100 + "Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;" + days100 + "\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;" + days100 + "Text;\r\n"},
       repeat("-;", 99) + "J;"},
      {"1003 bytes: only the first 1000 are read",
       true,
       days200 + "XYZ",
       "D200 ja yes\r\n",
       {"tage.txt gelesen: " + days200 + "** Tage - okay", "tage.txt gelesen: " + days200 + " okay",
        "tage.txt gelesen: " + days200 + "** Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;" + days200 + "Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;" + days200 + "\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;" + days200 + "Text;\r\n"},
       repeat("-;", 199) + "J;"},
      {"zero byte as the 13th byte ends the day list",
       true,
       "Mo01;Di02;Mi\0"
       "03;Do04;Fr05;"s,
       "Di02 ja yes\r\n",
       {"tage.txt gelesen: Mo01;Di02;Mi 2 Tage - okay", "tage.txt gelesen: Mo01;Di02;Mi okay",
        "tage.txt gelesen: Mo01;Di02;Mi 2 Tage - okay"},
       {"Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;Mo01;Di02;Mi\r\n",
        "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n"},
       "-;J;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", c.mail);
    if (c.present) write_file("tage.txt", c.file);
    EXPECT_EQ(run_program(program.name), 0);

    // None of these mails holds a value label, an answer phrase or a free
    // text, so the rows differ in their day marks alone.
    std::string row = program.checkbox ? ";;;-;T ;-;" : ";;;?;T ;?;";
    row += program.tail ? ";" + c.marks : c.marks + ";";
    row += "\r\n";

    const std::string& header = c.header.of(program);
    std::map<std::string, std::string> after{
        {"mail.txt", c.mail},
        {"prot.txt", protocol_new_table(program, c.day_line.of(program), header, kRowAdded)},
        {"tabelle.csv", header + row}};
    if (c.present) after["tage.txt"] = c.file;
    expect_folder(after);
  }
}

// ---------------------------------------------------------------------------
// A stored table is written back whole, followed by the new row.

TEST_P(EveryProgram, StoredTableIsKeptWholeAndGetsTheNewRow) {
  const Program& program = GetParam();
  std::string large = kHeaderNoDays;
  char row[80];
  for (int n = 1; large.size() <= 60000; ++n) {
    std::snprintf(row, sizeof row, "Gast %05d;gast%05d@example.org;2;J;T 0301 %05d;-;Gruss;\r\n", n,
                  n, n);
    large += row;
  }
  ASSERT_GT(large.size(), 60000u);
  struct Case {
    const char* what;
    std::string stored;
    std::string before_row;  // what stands between the stored bytes and the new row
  };
  const Case cases[] = {
      // The header is never rebuilt, though it names days this run does not count.
      {"header and two rows",
       "Name;Mail;Anzahl;Eink;Tel;Nacht;Mo01;Di02;Text;\r\n"
       "Erika;e@example.org;2;J;T 0123;-;J;-;Hallo;\r\n"
       "Max;m@example.org;1;-;T ;?;-;J;;\r\n",
       ""},
      {"empty table: the new row alone, no header", "", ""},
      {"beyond 50000 bytes", large, ""},
      {"zero bytes inside", kHeaderNoDays + "Al\0x;a@b;1;J;T 1;-;\0;\r\n\0\r\n"s, ""},
      {"last line without CR LF", kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Ende;", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    write_file("tabelle.csv", c.stored);
    EXPECT_EQ(run_program(program.name), 0);
    expect_folder({{"mail.txt", kIdaMail},
                   {"prot.txt", kIdaProtocolStored},
                   {"tabelle.csv", c.stored + c.before_row + kIdaRow.of(program)}});
  }
}

// A table with no write bit at all is write-protected (for root too, as the
// read-only attribute on Windows): it keeps every byte, and the protocol and
// the exit status say that the row was not stored.
TEST_P(EveryProgram, WriteProtectedTableStaysAndRowIsNotStored) {
  const Program& program = GetParam();
  const std::string stored = kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Hallo;\r\n";
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", stored);
  ASSERT_EQ(chmod("tabelle.csv", 0444), 0);
  EXPECT_EQ(run_program(program.name), 1);
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", crlf_lines({kMailRead, kNoDayList, kTableRead, kRowNotStored})},
                 {"tabelle.csv", stored}});
  struct stat st;
  ASSERT_EQ(stat("tabelle.csv", &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the table is no longer write-protected";
}

// A write-protected prot.txt cannot be created anew: it keeps an earlier
// run's protocol, and the run still stores its row.
TEST_P(EveryProgram, WriteProtectedProtocolStaysAndRowIsStored) {
  const Program& program = GetParam();
  const std::string old_protocol = crlf_lines({kMailRead, kNoDayList, kTableRead, kRowAdded});
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kHeaderNoDays);
  write_file("prot.txt", old_protocol + "alt\r\n");
  ASSERT_EQ(chmod("prot.txt", 0444), 0);
  EXPECT_EQ(run_program(program.name), 0);
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", old_protocol + "alt\r\n"},
                 {"tabelle.csv", kHeaderNoDays + kIdaRow.of(program)}});
}

// A directory named tabelle.csv is no table: the run builds a new header,
// cannot put the table in the directory's place, and leaves it as it was.
TEST_P(EveryProgram, DirectoryNamedTableStaysAndRowIsNotStored) {
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  ASSERT_EQ(mkdir("tabelle.csv", 0755), 0);
  write_file("tabelle.csv/inside.txt", "Alt;a@b;\r\n");
  EXPECT_EQ(run_program(program.name), 1);
  EXPECT_EQ(folder_entries(), (std::set<std::string>{"mail.txt", "prot.txt", "tabelle.csv"}));
  EXPECT_TRUE(same_bytes(read_file("mail.txt"), kIdaMail));
  EXPECT_TRUE(same_bytes(read_file("prot.txt"),
                         protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowNotStored)));
  EXPECT_TRUE(is_directory("tabelle.csv"));
  EXPECT_EQ(folder_entries("tabelle.csv"), std::set<std::string>{"inside.txt"});
  EXPECT_TRUE(same_bytes(read_file("tabelle.csv/inside.txt"), "Alt;a@b;\r\n"));
}

// ---------------------------------------------------------------------------
// Runs as a whole

TEST_P(EveryProgram, CommandLineArgumentsAreIgnored) {
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kHeaderNoDays);
  EXPECT_EQ(run_program(program.name, {"andere.txt", "--help", "/?", "tabelle.csv"}), 0);
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", kIdaProtocolStored},
                 {"tabelle.csv", kHeaderNoDays + kIdaRow.of(program)}});
}

// Nothing tells whether a mail was converted before: the same mail twice
// gives two rows, the first run creating the table and the second reading it.
TEST_P(EveryProgram, TwoRunsAddTwoRows) {
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  EXPECT_EQ(run_program(program.name), 0);
  EXPECT_TRUE(same_bytes(read_file("prot.txt"),
                         protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowAdded)));
  EXPECT_EQ(run_program(program.name), 0);
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", kIdaProtocolStored},
                 {"tabelle.csv", kHeaderNoDays + kIdaRow.of(program) + kIdaRow.of(program)}});
}

// What a state of prot.txt gives the Windows programs.
enum class OnWindows {
  same,       // as on Linux
  no_turn,    // no lock can be taken on a folder: every run reports its row not stored
  not_tried,  // wine shows a Unix link as the file it points to
};

// Runs started together in one folder take turns, whatever prot.txt is:
// every run adds its row, and prot.txt is left as each case says.
TEST_P(EveryProgram, RunsAtOnceTakeTurnsWhateverProtTxtIs) {
  const Program& program = GetParam();
  constexpr int kRuns = 20;
  const std::string old_protocol = crlf_lines({kMailRead, kNoDayList, kRowAdded});
  struct Case {
    const char* what;
    std::function<void()> make;   // the prot.txt entry before the runs
    std::function<void()> check;  // and after them
    OnWindows on_windows;
  };
  const Case cases[] = {
      // The last run found the table the others had written.
      {"no prot.txt", [] {},
       [] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), kIdaProtocolStored)); }, OnWindows::same},
      {"prot.txt of an earlier run", [&] { write_file("prot.txt", old_protocol); },
       [] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), kIdaProtocolStored)); }, OnWindows::same},
      {"write-protected prot.txt",
       [&] {
         write_file("prot.txt", old_protocol);
         ASSERT_EQ(chmod("prot.txt", 0444), 0);
       },
       [&] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), old_protocol)); }, OnWindows::same},
      {"a directory named prot.txt", [] { ASSERT_EQ(mkdir("prot.txt", 0755), 0); },
       [] {
         EXPECT_TRUE(is_directory("prot.txt"));
         EXPECT_EQ(folder_entries("prot.txt"), std::set<std::string>{});
       },
       OnWindows::no_turn},
      // Never written through: the link and the file it points to stay.
      {"prot.txt a link to a file outside the folder",
       [&] {
         ASSERT_EQ(mkdir("aussen", 0755), 0);
         write_file("aussen/ziel.txt", old_protocol);
         ASSERT_EQ(symlink("aussen/ziel.txt", "prot.txt"), 0);
       },
       [&] {
         EXPECT_TRUE(same_bytes(read_file("aussen/ziel.txt"), old_protocol));
         EXPECT_EQ(link_target("prot.txt"), "aussen/ziel.txt");
       },
       OnWindows::not_tried},
  };
  for (const Case& c : cases) {
    if (under_wine() && c.on_windows == OnWindows::not_tried) continue;
    const bool stored = !under_wine() || c.on_windows == OnWindows::same;
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    c.make();
    const std::set<std::string> entries_before = folder_entries();
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(start_program(program.name));
    for (pid_t pid : runs) EXPECT_EQ(wait_for_exit(pid), stored ? 0 : 1);
    EXPECT_TRUE(
        same_bytes(read_file("tabelle.csv"),
                   stored ? kHeaderNoDays + repeat(kIdaRow.of(program), kRuns) : "<missing>"));
    std::set<std::string> entries_after = entries_before;
    entries_after.insert("prot.txt");
    if (stored) entries_after.insert("tabelle.csv");
    EXPECT_EQ(folder_entries(), entries_after);
    c.check();
  }
}

// ---------------------------------------------------------------------------
// Folder states that must not cost a stored row.

// A tabelle.csv that is a symbolic link is neither read nor replaced: the
// row would reach a plain file in the link's place and never its target.
TEST_P(EveryProgram, LinkedTableIsNeitherReadNorReplaced) {
  if (under_wine()) GTEST_SKIP() << "wine shows Unix links as the files they point to";
  const Program& program = GetParam();
  const std::string stored = kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Hallo;\r\n";
  struct Case {
    const char* what;
    const char* target;
    std::function<void()> make;  // what the link points to
  };
  const Case cases[] = {
      {"a link to a table outside the folder", "aussen/tabelle.csv",
       [&] { write_file("aussen/tabelle.csv", stored); }},
      {"a link to a folder", "aussen/ordner", [] { ASSERT_EQ(mkdir("aussen/ordner", 0755), 0); }},
      {"a dangling link", "aussen/fehlt.csv", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    ASSERT_EQ(mkdir("aussen", 0755), 0);
    c.make();
    ASSERT_EQ(symlink(c.target, "tabelle.csv"), 0);
    const std::set<std::string> outside = folder_entries("aussen");
    EXPECT_EQ(run_program(program.name), 1);
    EXPECT_EQ(folder_entries(),
              (std::set<std::string>{"aussen", "mail.txt", "prot.txt", "tabelle.csv"}));
    EXPECT_TRUE(same_bytes(read_file("prot.txt"),
                           crlf_lines({kMailRead, kNoDayList, kTableUnreadable, kRowNotStored})));
    EXPECT_EQ(link_target("tabelle.csv"), c.target);
    EXPECT_EQ(folder_entries("aussen"), outside);
    if (outside.count("tabelle.csv")) {
      EXPECT_TRUE(same_bytes(read_file("aussen/tabelle.csv"), stored));
    }
  }
}

// A root run gives the new table the stored table's owner, group and bits,
// so that its owner can still read it.
TEST_P(EveryProgram, NewTableKeepsTheStoredTablesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  if (under_wine()) GTEST_SKIP() << "Windows gives files no Unix owner";
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kHeaderNoDays);
  ASSERT_EQ(chown("tabelle.csv", 4321, 4322), 0);
  ASSERT_EQ(chmod("tabelle.csv", 0600), 0);
  EXPECT_EQ(run_program(program.name), 0);
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", kIdaProtocolStored},
                 {"tabelle.csv", kHeaderNoDays + kIdaRow.of(program)}});
  struct stat st;
  ASSERT_EQ(stat("tabelle.csv", &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A tage.txt that is there but cannot be read ends the run: a row without
// day cells would shift the columns under a header that has them. Root reads
// every file, so the run is made by an unprivileged user then.
TEST_P(EveryProgram, UnreadableDayListAbortsTheRun) {
  if (under_wine()) GTEST_SKIP() << "wine runs only as the owner of its prefix";
  const Program& program = GetParam();
  const std::string stored = kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Hallo;\r\n";
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tage.txt", "Mo01;Di02;");
  write_file("tabelle.csv", stored);
  ASSERT_EQ(chmod("tage.txt", 0), 0);
  ASSERT_EQ(chmod("tabelle.csv", 0666), 0);
  ASSERT_EQ(chmod(".", 0777), 0);
  int status = run_program_prepared(program.name, [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(folder_entries(),
            (std::set<std::string>{"mail.txt", "prot.txt", "tage.txt", "tabelle.csv"}));
  EXPECT_TRUE(same_bytes(read_file("prot.txt"),
                         crlf_lines({kMailRead, "tage.txt nicht lesbar - Abbruch"})));
  EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), stored));
}

// New table files of killed runs are removed by the next run; nothing else
// is, however alike its name.
TEST_P(EveryProgram, StaleTableFilesOfKilledRunsAreRemoved) {
  const Program& program = GetParam();
  const std::vector<std::string> stale = {"tabelle.csv.4711-0.tmp", "tabelle.csv.1-23.tmp"};
  const std::vector<std::string> kept = {
      "tabelle.csv.bak",      "tabelle.csv.tmp",       "tabelle.csv.12-.tmp",
      "tabelle.csv.-3.tmp",   "tabelle.csv.1a-2.tmp",  "tabelle.csv.1-2.tmp.x",
      "xtabelle.csv.1-2.tmp", "tabelle.csv.1-2-3.tmp", "tabelle.csv.1_2.tmp",
  };
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kHeaderNoDays);
  for (const std::string& name : stale) write_file(name, kHeaderNoDays + "halb");
  for (const std::string& name : kept) write_file(name, name);
  ASSERT_EQ(mkdir("tabelle.csv.7-8.tmp", 0755), 0);
  write_file("tabelle.csv.7-8.tmp/drin", "drin");
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"mail.txt", "prot.txt", "tabelle.csv", "tabelle.csv.7-8.tmp"});
  if (!under_wine()) {  // wine shows a Unix link as the file it points to
    write_file("ziel.txt", "ziel");
    ASSERT_EQ(symlink("ziel.txt", "tabelle.csv.5-6.tmp"), 0);
    expected.insert({"ziel.txt", "tabelle.csv.5-6.tmp"});
  }
  EXPECT_EQ(run_program(program.name), 0);
  EXPECT_EQ(folder_entries(), expected);
  EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kHeaderNoDays + kIdaRow.of(program)));
  for (const std::string& name : kept) EXPECT_TRUE(same_bytes(read_file(name), name)) << name;
  EXPECT_EQ(folder_entries("tabelle.csv.7-8.tmp"), std::set<std::string>{"drin"});
  if (!under_wine()) {
    EXPECT_TRUE(same_bytes(read_file("tabelle.csv.5-6.tmp"), "ziel"));
  }
}

// A run killed at any point leaves the stored table as it was or with its
// row added, never cut short; the next run clears what the killed one left
// and adds exactly its own row.
TEST_P(EveryProgram, KilledRunLosesNoRow) {
  if (under_wine()) GTEST_SKIP() << "a killed wine loader may leave its program running";
  const Program& program = GetParam();
  std::string stored = kHeaderNoDays;
  while (stored.size() < (8u << 20)) stored += "Gast;gast@example.org;2;J;T 0301;-;Gruss;\r\n";
  const std::string row = kIdaRow.of(program);
  for (int delay_ms : {0, 1, 2, 4, 8, 16, 32}) {
    SCOPED_TRACE(delay_ms);
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    write_file("tabelle.csv", stored);
    pid_t pid = start_program(program.name);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string after_kill = read_file("tabelle.csv");
    EXPECT_TRUE(after_kill == stored || after_kill == stored + row)
        << "the table holds " << after_kill.size() << " bytes";
    EXPECT_EQ(run_program(program.name), 0);
    EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), after_kill + row));
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"mail.txt", "prot.txt", "tabelle.csv"}));
  }
}

// A stored table larger than the memory the run may take is not read, and
// the run ends with its protocol saying so, not with an abort.
TEST_P(EveryProgram, TableTooLargeForMemoryIsNotStored) {
  if (under_wine()) GTEST_SKIP() << "wine needs more address space than the limit leaves";
  if (kSanitized) GTEST_SKIP() << "sanitized programs need more address space than the limit";
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kHeaderNoDays);
  // 512 MiB that take no disk: the header, then a hole of zero bytes.
  ASSERT_EQ(truncate("tabelle.csv", off_t{512} << 20), 0);
  struct stat before;
  ASSERT_EQ(stat("tabelle.csv", &before), 0);
  int status = run_program_prepared(program.name, [] {
    const rlimit limit = {128 << 20, 128 << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(folder_entries(), (std::set<std::string>{"mail.txt", "prot.txt", "tabelle.csv"}));
  EXPECT_TRUE(same_bytes(read_file("prot.txt"),
                         crlf_lines({kMailRead, kNoDayList, kTableUnreadable, kRowNotStored})));
  struct stat after;
  ASSERT_EQ(stat("tabelle.csv", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// ---------------------------------------------------------------------------
// Whole rows: each program on mails of both form layouts, with a day list of
// four days and a stored table, and an old protocol that must be replaced.

TEST_P(EveryProgram, WholeRowsOfTypicalMails) {
  const Program& program = GetParam();
  const std::string days = "Fr01;Sa02;So03;Mo04;\r\n";
  const std::string stored = "Name;Mail;Anzahl;Eink;Tel;Nacht;Fr01;Sa02;So03;Mo04;Text;\r\n";
  struct Case {
    const char* what;
    std::string mail;
    PerProgram row;
  };
  const Case cases[] = {
      // The 22 bytes before the end marker (dashes and CR LF) never reach the
      // text; the CR LF of the text line does, as "..".
      {"labelled mail",
       "Name: Erika Muster\r\n"
       "E-Mail: erika@example.org\r\n"
       "Anzahl teilnehmende Pers.: 2\r\n"
       "Restaurant: ja\r\n"
       "Telefoon: 0123 456789\r\n"
       "Uebernachte: nein\r\n"
       "Tage: Fr01 So03\r\n"
       "Text: Wir freuen uns; bis bald!\r\n"
       "--------------------\r\n"
       "Ende des Originals\r\n",
       {.regconv = "Erika Muster;erika@example.org;2;J;T 0123 456789;-;J;-;J;-;"
                   "Wir freuen uns: bis bald!..;\r\n",
        .tail = "Erika Muster;erika@example.org;2;J;T 0123 456789;-;"
                "Wir freuen uns: bis bald!..;J;-;J;-;\r\n",
        // No checkbox label but "Text", whose next byte is skipped; the
        // text runs to the mail's end.
        .yes = ";;;-;T ;-;-;-;-;-;"
               " Wir freuen uns: bis bald!..--------------------..Ende des Originals..;\r\n"}},
      {"labelled mail with header lines, no restaurant, overnight stay, 8-bit text",
       "From: Formular <form@verein.de>\r\n"
       "Subject: Anmeldung\r\n"
       "\r\n"
       "Name: J\xC3\xBCrgen Ko\r\n"
       "E-Mail: j.ko@example.de\r\n"
       "Anzahl teilnehmende Pers.: 12\r\n"
       "Restaurant: nein\r\n"
       "Telefoon: +49 171 2345678\r\n"
       "Uebernachte: ja\r\n"
       "Tage: Sa02, Mo04\r\n"
       "Text: Gr\xC3\xBC\xC3\x9F"
       "e\tund bis bald\r\n"
       "Zweite Zeile\r\n"
       "Mit freundlichen Gr.\r\n"
       "Ende des Originals\r\n",
       {.regconv = "J\xC3\xBCrgen Ko;j.ko@example.de;12;-;T +49 171 2345678;J;-;J;-;J;"
                   "Gr\xC3\xBC\xC3\x9F"
                   "e.und bis bald..Zweite Zeile..;\r\n",
        .tail = "J\xC3\xBCrgen Ko;j.ko@example.de;12;-;T +49 171 2345678;J;"
                "Gr\xC3\xBC\xC3\x9F"
                "e.und bis bald..Zweite Zeile..;-;J;-;J;\r\n",
        .yes = "Formular <form@verein.de>;;;-;T ;-;-;-;-;-;"
               " Gr\xC3\xBC\xC3\x9F"
               "e.und bis bald..Zweite Zeile..Mit freundlichen Gr..."
               "Ende des Originals..;\r\n"}},
      // Bare day labels count anywhere in the labelled form layout, so every
      // day is there; no labelled value label and no "Text: " gives empty cells.
      {"checkbox mail",
       "From: Max Beispiel\r\n"
       "Email: max@example.org\r\n"
       "Anz 3\r\n"
       "Rest ja yes\r\n"
       "Tel 0987 654321\r\n"
       "Nacht nein\r\n"
       "Fr01 ja yes\r\n"
       "Sa02 nein\r\n"
       "So03 ja yes\r\n"
       "Mo04\r\n"
       "Text:Hallo; wir kommen zu dritt!\r\n",
       {.regconv = ";;;?;T ;?;J;J;J;J;;\r\n",
        .tail = ";;;?;T ;?;;J;J;J;J;\r\n",
        .yes = "Max Beispiel;max@example.org;3;J;T 0987 654321;-;J;-;J;-;"
               "Hallo: wir kommen zu dritt!..;\r\n"}},
      // A ";" or a lone LF in a value would split a cell or the row: values
      // are cleaned like the free text.
      {"values holding ; and LF",
       "Name: Anna;Lena\nMaier\r\n"
       "From: Ben;Bo\nBerg\r\n"
       "Tage: Sa02\r\n",
       {.regconv = "Anna:Lena.Maier;;;?;T ;?;-;J;-;-;;\r\n",
        .tail = "Anna:Lena.Maier;;;?;T ;?;;-;J;-;-;\r\n",
        .yes = "Ben:Bo.Berg;;;-;T ;-;-;-;-;-;;\r\n"}},
      {"empty mail",
       "",
       {.regconv = ";;;?;T ;?;-;-;-;-;;\r\n",
        .tail = ";;;?;T ;?;;-;-;-;-;\r\n",
        .yes = ";;;-;T ;-;-;-;-;-;;\r\n"}},
  };
  const std::string day_line = program.tail
                                   ? "tage.txt gelesen: Fr01;Sa02;So03;Mo04;\r\n okay"
                                   : "tage.txt gelesen: Fr01;Sa02;So03;Mo04;\r\n 4 Tage - okay";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", c.mail);
    write_file("tage.txt", days);
    write_file("tabelle.csv", stored);
    write_file("prot.txt", repeat("alter Inhalt eines frueheren Laufs\r\n", 20));
    EXPECT_EQ(run_program(program.name), 0);
    expect_folder({{"mail.txt", c.mail},
                   {"tage.txt", days},
                   {"prot.txt", crlf_lines({kMailRead, day_line, kTableRead, kRowAdded})},
                   {"tabelle.csv", stored + c.row.of(program)}});
  }
}

// Only the first 50000 bytes of the mail are read, and a zero byte ends the
// mail text: phrases behind either do not count.
TEST_P(EveryProgram, MailTextEndsAtItsLimitAndAtAZeroByte) {
  const Program& program = GetParam();
  const std::string late = "Restaurant: ja\r\nRest ja yes\r\nText: spaet\r\n";
  std::string long_mail = kIdaMail;
  long_mail += std::string(50000 - long_mail.size(), 'x');
  long_mail += late;
  const std::string mails[] = {long_mail, kIdaMail + "\0"s + late};
  for (const std::string& mail : mails) {
    SCOPED_TRACE(mail.size());
    ScratchDir dir;
    write_file("mail.txt", mail);
    EXPECT_EQ(run_program(program.name), 0);
    expect_folder({{"mail.txt", mail},
                   {"prot.txt", protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowAdded)},
                   {"tabelle.csv", kHeaderNoDays + kIdaRow.of(program)}});
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram,
                         ::testing::Values(kRegconv, kRegconvTail, kRegconvYes), program_test_name);

}  // namespace
