// End-to-end tests: each program is started as its own process in a fresh
// scratch folder, and afterwards the folder must hold exactly the expected
// files with exactly the expected bytes.
//
// REGCONV_BIN_DIR names the folder of the programs, REGCONV_EXE_SUFFIX is put
// behind each program's name (".exe"), and REGCONV_RUNNER, when set, starts
// the program ("wine"), so the same cases check the Windows programs too.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
#include <tuple>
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

// The words that start the program: the runner's, then the program's path.
// Empty when REGCONV_BIN_DIR is not set.
std::vector<std::string> program_command(const std::string& program) {
  if (kBinDir.empty()) {
    ADD_FAILURE() << "REGCONV_BIN_DIR is not set: it must name the folder of the programs";
    return {};
  }
  std::vector<std::string> words = split_words(env_or_empty("REGCONV_RUNNER"));
  words.push_back(kBinDir + "/" + program + env_or_empty("REGCONV_EXE_SUFFIX"));
  return words;
}

// Pointers to the words, ended by a null pointer, as exec takes them.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the program in the current working directory, with `extra_args`
// behind its name; returns its process id, or -1 when it could not be started.
pid_t start_program(const std::string& program, const std::vector<std::string>& extra_args = {}) {
  std::vector<std::string> words = program_command(program);
  if (words.empty()) return -1;
  words.insert(words.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv = c_strings(words);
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

// Runs the program in a child that first calls `prepare` (to give up root,
// to limit its memory or file size, to set its umask), with the variables
// `extra_env` ("NAME=value") put in the place of any of the same names in its
// environment; returns its exit status, or -1.
int run_program_prepared(const std::string& program, const std::function<void()>& prepare,
                         const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> words = program_command(program);
  if (words.empty()) return -1;
  std::vector<char*> argv = c_strings(words);
  std::vector<std::string> variables = extra_env;
  for (char** variable = environ; *variable; ++variable) {
    const std::string text = *variable;
    const std::string name = text.substr(0, text.find('=') + 1);  // "NAME=", or "" without '='
    bool replaced = false;
    for (const std::string& extra : extra_env)
      replaced = replaced || (!name.empty() && extra.starts_with(name));
    if (!replaced) variables.push_back(text);
  }
  std::vector<char*> envp = c_strings(variables);
  pid_t pid = fork();
  if (pid == 0) {
    prepare();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return wait_for_exit(pid);
}

// Preparations of a child.

// Root reads and writes every file: a run meant to meet the access rules is
// made by an unprivileged user then.
void drop_root() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    _exit(126);
}

// The run may take no more address space than it needs for a small table.
void limit_memory() {
  const rlimit limit = {128 << 20, 128 << 20};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
}

// The run may write no file beyond 1 MiB. A Linux program must itself see
// to it that the kernel's signal for a write beyond the limit does not kill
// it. Windows has no such signal, and a Windows program can do nothing about
// the one that reaches wine: for it the signal is ignored here, so that the
// write fails as it would on Windows.
void limit_file_size() {
  const rlimit limit = {1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  if (under_wine() && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
}

// ---------------------------------------------------------------------------
// Expected bytes

// Each line followed by CR LF.
std::string crlf_lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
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

// The program's name as part of a test name: letters, digits and '_' alone.
std::string name_part(const Program& program) {
  std::string name = program.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::string program_test_name(const ::testing::TestParamInfo<Program>& info) {
  return name_part(info.param);
}

// Names a test of a program and a case by both: "regconv_tail_LinkedTable".
template <typename Case>
std::string program_and_case_name(const ::testing::TestParamInfo<std::tuple<Program, Case>>& info) {
  return name_part(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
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

// A state of prot.txt before runs that start together.
struct ProtocolState {
  const char* name;
  std::function<void()> make;   // the prot.txt entry before the runs
  std::function<void()> check;  // and after them
  OnWindows on_windows;
};

void PrintTo(const ProtocolState& state, std::ostream* out) { *out << state.name; }

const std::string kEarlierProtocol = crlf_lines({kMailRead, kNoDayList, kRowAdded});

const ProtocolState kProtocolStates[] = {
    // The last run found the table the others had written.
    {"NoProtTxt", [] {}, [] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), kIdaProtocolStored)); },
     OnWindows::same},
    {"ProtTxtOfAnEarlierRun", [] { write_file("prot.txt", kEarlierProtocol); },
     [] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), kIdaProtocolStored)); }, OnWindows::same},
    {"WriteProtectedProtTxt",
     [] {
       write_file("prot.txt", kEarlierProtocol);
       ASSERT_EQ(chmod("prot.txt", 0444), 0);
     },
     [] { EXPECT_TRUE(same_bytes(read_file("prot.txt"), kEarlierProtocol)); }, OnWindows::same},
    {"DirectoryNamedProtTxt", [] { ASSERT_EQ(mkdir("prot.txt", 0755), 0); },
     [] {
       EXPECT_TRUE(is_directory("prot.txt"));
       EXPECT_EQ(folder_entries("prot.txt"), std::set<std::string>{});
     },
     OnWindows::no_turn},
    // Never written through: the link and the file it points to stay.
    {"ProtTxtLinkedToAFileOutside",
     [] {
       ASSERT_EQ(mkdir("aussen", 0755), 0);
       write_file("aussen/ziel.txt", kEarlierProtocol);
       ASSERT_EQ(symlink("aussen/ziel.txt", "prot.txt"), 0);
     },
     [] {
       EXPECT_TRUE(same_bytes(read_file("aussen/ziel.txt"), kEarlierProtocol));
       EXPECT_EQ(link_target("prot.txt"), "aussen/ziel.txt");
     },
     OnWindows::not_tried},
};

class RunsAtOnce : public ::testing::TestWithParam<std::tuple<Program, ProtocolState>> {};

// Runs started together in one folder take turns, whatever prot.txt is:
// every run adds its row, and prot.txt is left as each case says.
TEST_P(RunsAtOnce, TakeTurnsWhateverProtTxtIs) {
  const auto& [program, c] = GetParam();
  if (under_wine() && c.on_windows == OnWindows::not_tried)
    GTEST_SKIP() << "wine shows a Unix link as the file it points to";
  constexpr int kRuns = 20;
  const bool stored = !under_wine() || c.on_windows == OnWindows::same;
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  c.make();
  if (HasFatalFailure()) return;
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

INSTANTIATE_TEST_SUITE_P(Programs, RunsAtOnce,
                         ::testing::Combine(::testing::Values(kRegconv, kRegconvTail, kRegconvYes),
                                            ::testing::ValuesIn(kProtocolStates)),
                         program_and_case_name<ProtocolState>);

// ---------------------------------------------------------------------------
// Folder states that must not cost a stored row.

// Each case makes a folder state, runs the program (in a child prepared as
// the case says) and checks the exit status, the protocol and the folder's
// entries. Every entry that was there before, but prot.txt and the one the
// run is to put anew, is still the very entry it was: the same inode, type,
// size and time of last change, so a file was neither replaced nor written.

// The state of each entry of the current folder, "." and ".." left out.
std::map<std::string, struct stat> entry_states() {
  std::map<std::string, struct stat> states;
  for (const std::string& name : folder_entries()) {
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) states[name] = st;
  }
  return states;
}

void expect_same_entry(const std::string& name, const struct stat& before) {
  struct stat after;
  ASSERT_EQ(lstat(name.c_str(), &after), 0) << name << " is gone";
  EXPECT_EQ(after.st_ino, before.st_ino) << name << " was replaced";
  EXPECT_EQ(after.st_mode, before.st_mode) << name;
  EXPECT_EQ(after.st_size, before.st_size) << name;
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << name << " was written";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << name << " was written";
}

struct FolderState {
  const char* name;
  // Why the case cannot run under wine; nullptr: it can.
  const char* not_under_wine = nullptr;
  // It needs root to make a folder that the run may not enter.
  bool needs_root = false;
  // It limits the address space below what a sanitizer needs.
  bool needs_unsanitized = false;
  std::function<void()> make;
  // Done in the child before the program starts; empty: started as usual.
  std::function<void()> prepare = {};
  int status;
  std::function<std::string(const Program&)> protocol;
  // The folder's entries after the run.
  std::set<std::string> entries;
  // The entry the run puts anew, or nullptr.
  const char* replaced = nullptr;
  // Bytes of files after the run.
  std::map<std::string, std::string> files = {};
  // What else holds afterwards, or empty.
  std::function<void(const Program&)> check = {};
};

void PrintTo(const FolderState& state, std::ostream* out) { *out << state.name; }

std::function<std::string(const Program&)> for_every_program(const std::string& protocol) {
  return [protocol](const Program&) { return protocol; };
}

const std::string kStoredTable = kHeaderNoDays + "Alt;a@b;1;J;T 1;-;Hallo;\r\n";
const std::string kTableNotStoredProtocol =
    crlf_lines({kMailRead, kNoDayList, kTableRead, kRowNotStored});
const std::string kTableUnreadableProtocol =
    crlf_lines({kMailRead, kNoDayList, kTableUnreadable, kRowNotStored});
const std::string kDayListUnreadableProtocol =
    crlf_lines({kMailRead, "tage.txt nicht lesbar - Abbruch"});
const std::string kMailUnreadableProtocol = crlf_lines({"mail.txt nicht lesbar - Abbruch"});
// Twice the file-size limit of limit_file_size().
const std::string kTwoMiBTable = [] {
  std::string table = kHeaderNoDays;
  while (table.size() < (2u << 20)) table += "Gast;gast@example.org;2;J;T 0301;-;;\r\n";
  return table;
}();
const char* const kWineLinks = "wine shows Unix links as the files they point to";
const char* const kWineOwner = "wine runs only as the owner of its prefix";
const char* const kWineFifo = "a FIFO or a device is nothing a Windows program meets in a folder";

// A folder that only root may enter; a run by anyone else cannot even tell
// whether a name inside it is there. The working folder is opened to all,
// so that the unprivileged run can write its protocol and table.
void make_closed_folder(const std::string& inside, const std::string& bytes) {
  ASSERT_EQ(chmod(".", 0777), 0);
  ASSERT_EQ(mkdir("zu", 0700), 0);
  write_file("zu/" + inside, bytes);
}

// A mail, and a stored table that anyone may write.
void make_mail_and_open_table() {
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kStoredTable);
  ASSERT_EQ(chmod("tabelle.csv", 0666), 0);
}

const FolderState kFolderStates[] = {
    // A table with no write bit at all is write-protected (for root too, as
    // the read-only attribute on Windows): it keeps every byte, and the
    // protocol and the exit status say that the row was not stored.
    {.name = "WriteProtectedTable",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv", kStoredTable);
           ASSERT_EQ(chmod("tabelle.csv", 0444), 0);
         },
     .status = 1,
     .protocol = for_every_program(kTableNotStoredProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"mail.txt", kIdaMail}, {"tabelle.csv", kStoredTable}},
     .check =
         [](const Program&) {
           struct stat st;
           ASSERT_EQ(stat("tabelle.csv", &st), 0);
           EXPECT_EQ(st.st_mode & 0222, 0u) << "the table is no longer write-protected";
         }},
    // A directory named tabelle.csv is no table: the run builds a new
    // header, cannot put the table in the directory's place, and leaves it
    // as it was.
    {.name = "DirectoryNamedTable",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkdir("tabelle.csv", 0755), 0);
           write_file("tabelle.csv/inside.txt", "Alt;a@b;\r\n");
         },
     .status = 1,
     .protocol =
         [](const Program& program) {
           return protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowNotStored);
         },
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"mail.txt", kIdaMail}, {"tabelle.csv/inside.txt", "Alt;a@b;\r\n"}},
     .check =
         [](const Program&) {
           EXPECT_TRUE(is_directory("tabelle.csv"));
           EXPECT_EQ(folder_entries("tabelle.csv"), std::set<std::string>{"inside.txt"});
         }},
    // A tabelle.csv that is a symbolic link is neither read nor replaced: the
    // row would reach a plain file in the link's place and never its target.
    {.name = "TableLinkedToATableOutside",
     .not_under_wine = kWineLinks,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkdir("aussen", 0755), 0);
           write_file("aussen/tabelle.csv", kStoredTable);
           ASSERT_EQ(symlink("aussen/tabelle.csv", "tabelle.csv"), 0);
         },
     .status = 1,
     .protocol = for_every_program(kTableUnreadableProtocol),
     .entries = {"aussen", "mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"aussen/tabelle.csv", kStoredTable}},
     .check =
         [](const Program&) {
           EXPECT_EQ(link_target("tabelle.csv"), "aussen/tabelle.csv");
           EXPECT_EQ(folder_entries("aussen"), std::set<std::string>{"tabelle.csv"});
         }},
    {.name = "TableLinkedToAFolder",
     .not_under_wine = kWineLinks,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkdir("aussen", 0755), 0);
           ASSERT_EQ(mkdir("aussen/ordner", 0755), 0);
           ASSERT_EQ(symlink("aussen/ordner", "tabelle.csv"), 0);
         },
     .status = 1,
     .protocol = for_every_program(kTableUnreadableProtocol),
     .entries = {"aussen", "mail.txt", "prot.txt", "tabelle.csv"},
     .check =
         [](const Program&) {
           EXPECT_EQ(link_target("tabelle.csv"), "aussen/ordner");
           EXPECT_EQ(folder_entries("aussen"), std::set<std::string>{"ordner"});
           EXPECT_EQ(folder_entries("aussen/ordner"), std::set<std::string>{});
         }},
    {.name = "DanglingTableLink",
     .not_under_wine = kWineLinks,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkdir("aussen", 0755), 0);
           ASSERT_EQ(symlink("aussen/fehlt.csv", "tabelle.csv"), 0);
         },
     .status = 1,
     .protocol = for_every_program(kTableUnreadableProtocol),
     .entries = {"aussen", "mail.txt", "prot.txt", "tabelle.csv"},
     .check =
         [](const Program&) {
           EXPECT_EQ(link_target("tabelle.csv"), "aussen/fehlt.csv");
           EXPECT_EQ(folder_entries("aussen"), std::set<std::string>{});
         }},
    // A tage.txt that is there but cannot be read ends the run: a row
    // without day cells would shift the columns under a header that has them.
    {.name = "UnreadableDayList",
     .not_under_wine = kWineOwner,
     .make =
         [] {
           make_mail_and_open_table();
           write_file("tage.txt", "Mo01;Di02;");
           ASSERT_EQ(chmod("tage.txt", 0), 0);
           ASSERT_EQ(chmod(".", 0777), 0);
         },
     .prepare = drop_root,
     .status = 1,
     .protocol = for_every_program(kDayListUnreadableProtocol),
     .entries = {"mail.txt", "prot.txt", "tage.txt", "tabelle.csv"},
     .files = {{"tabelle.csv", kStoredTable}}},
    // A day list the run cannot look up is not a missing one: it may be
    // there, and a row without its day cells would be misaligned.
    {.name = "DayListLinkedIntoAClosedFolder",
     .not_under_wine = kWineOwner,
     .needs_root = true,
     .make =
         [] {
           make_mail_and_open_table();
           make_closed_folder("tage.txt", "Mo01;Di02;");
           ASSERT_EQ(symlink("zu/tage.txt", "tage.txt"), 0);
         },
     .prepare = drop_root,
     .status = 1,
     .protocol = for_every_program(kDayListUnreadableProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tage.txt", "zu"},
     .files = {{"tabelle.csv", kStoredTable}, {"zu/tage.txt", "Mo01;Di02;"}},
     .check = [](const Program&) { EXPECT_EQ(link_target("tage.txt"), "zu/tage.txt"); }},
    // Nor is a mail the run cannot look up a missing one: the run ends, as
    // for a mail it cannot read, with nothing else touched.
    {.name = "MailLinkedIntoAClosedFolder",
     .not_under_wine = kWineOwner,
     .needs_root = true,
     .make =
         [] {
           make_mail_and_open_table();
           ASSERT_EQ(unlink("mail.txt"), 0);
           make_closed_folder("mail.txt", kIdaMail);
           ASSERT_EQ(symlink("zu/mail.txt", "mail.txt"), 0);
           write_file("tage.txt", "Mo01;Di02;");
         },
     .prepare = drop_root,
     .status = 1,
     .protocol = for_every_program(kMailUnreadableProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tage.txt", "zu"},
     .files = {{"tabelle.csv", kStoredTable}, {"tage.txt", "Mo01;Di02;"}},
     .check = [](const Program&) { EXPECT_EQ(link_target("mail.txt"), "zu/mail.txt"); }},
    // An entry that is no regular file is no mail and no day list, as a
    // folder is not; a FIFO must not hold the run until a writer comes.
    {.name = "FifoNamedMail",
     .not_under_wine = kWineFifo,
     .make =
         [] {
           ASSERT_EQ(mkfifo("mail.txt", 0666), 0);
           write_file("tabelle.csv", kStoredTable);
         },
     .status = 0,
     .protocol = for_every_program(crlf_lines({kAbort})),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"tabelle.csv", kStoredTable}}},
    {.name = "MailLinkedToADevice",
     .not_under_wine = kWineFifo,
     .make =
         [] {
           ASSERT_EQ(symlink("/dev/null", "mail.txt"), 0);
           write_file("tabelle.csv", kStoredTable);
         },
     .status = 0,
     .protocol = for_every_program(crlf_lines({kAbort})),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"tabelle.csv", kStoredTable}},
     .check = [](const Program&) { EXPECT_EQ(link_target("mail.txt"), "/dev/null"); }},
    {.name = "FifoNamedDayList",
     .not_under_wine = kWineFifo,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkfifo("tage.txt", 0666), 0);
           write_file("tabelle.csv", kStoredTable);
         },
     .status = 0,
     .protocol = for_every_program(kIdaProtocolStored),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tage.txt"},
     .replaced = "tabelle.csv",
     .check =
         [](const Program& program) {
           EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kStoredTable + kIdaRow.of(program)));
         }},
    {.name = "DirectoryNamedDayList",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           ASSERT_EQ(mkdir("tage.txt", 0755), 0);
           write_file("tabelle.csv", kStoredTable);
         },
     .status = 0,
     .protocol = for_every_program(kIdaProtocolStored),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tage.txt"},
     .replaced = "tabelle.csv",
     .check =
         [](const Program& program) {
           EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kStoredTable + kIdaRow.of(program)));
           EXPECT_EQ(folder_entries("tage.txt"), std::set<std::string>{});
         }},
    // A stored table larger than the memory the run may take is not read,
    // and the run ends with its protocol saying so, not with an abort. The
    // table is 512 MiB that take no disk: the header, then a hole.
    {.name = "TableTooLargeForMemory",
     .not_under_wine = "wine needs more address space than the limit leaves",
     .needs_unsanitized = true,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv", kHeaderNoDays);
           ASSERT_EQ(truncate("tabelle.csv", off_t{512} << 20), 0);
         },
     .prepare = limit_memory,
     .status = 1,
     .protocol = for_every_program(kTableUnreadableProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"}},
    // A new table beyond the file-size limit fails to be written like any
    // other failed write: the run is not killed, and it leaves no file behind.
    {.name = "NewTableBeyondTheFileSizeLimit",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv", kTwoMiBTable);
         },
     .prepare = limit_file_size,
     .status = 1,
     .protocol = for_every_program(kTableNotStoredProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
     .files = {{"tabelle.csv", kTwoMiBTable}}},
    // A leftover of a killed run beside no table may hold the only copy of
    // the rows (a rename that was not done in one step): it is kept, and the
    // run starts a new table beside it.
    {.name = "LeftoverOfAKilledRunBesideNoTable",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv.123-0.tmp", kStoredTable);
         },
     .status = 0,
     .protocol =
         [](const Program& program) {
           return protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowAdded);
         },
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tabelle.csv.123-0.tmp"},
     .files = {{"tabelle.csv.123-0.tmp", kStoredTable}},
     .check =
         [](const Program& program) {
           EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kHeaderNoDays + kIdaRow.of(program)));
         }},
    // The stored table is never written in place: a second name of its file
    // keeps the old bytes, and tabelle.csv is a new file.
    {.name = "TableWithASecondName",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv", kStoredTable);
           ASSERT_EQ(link("tabelle.csv", "kopie.csv"), 0);
         },
     .status = 0,
     .protocol = for_every_program(kIdaProtocolStored),
     .entries = {"kopie.csv", "mail.txt", "prot.txt", "tabelle.csv"},
     .replaced = "tabelle.csv",
     .files = {{"kopie.csv", kStoredTable}},
     .check =
         [](const Program& program) {
           EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kStoredTable + kIdaRow.of(program)));
           struct stat table, copy;
           ASSERT_EQ(stat("tabelle.csv", &table), 0);
           ASSERT_EQ(stat("kopie.csv", &copy), 0);
           EXPECT_NE(table.st_ino, copy.st_ino);
           EXPECT_EQ(copy.st_nlink, 1u);
         }},
};

class FolderStates : public ::testing::TestWithParam<std::tuple<Program, FolderState>> {};

TEST_P(FolderStates, EndAsTheCaseSays) {
  const auto& [program, c] = GetParam();
  if (under_wine() && c.not_under_wine) GTEST_SKIP() << c.not_under_wine;
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "only root can close a folder to the run";
  if (c.needs_unsanitized && kSanitized)
    GTEST_SKIP() << "sanitized programs need more address space than the limit";
  ScratchDir dir;
  c.make();
  if (HasFatalFailure()) return;
  std::map<std::string, struct stat> before = entry_states();
  before.erase("prot.txt");
  if (c.replaced) before.erase(c.replaced);

  const int status =
      c.prepare ? run_program_prepared(program.name, c.prepare) : run_program(program.name);

  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(same_bytes(read_file("prot.txt"), c.protocol(program)));
  EXPECT_EQ(folder_entries(), c.entries);
  for (const auto& [name, state] : before) expect_same_entry(name, state);
  for (const auto& [name, bytes] : c.files) EXPECT_TRUE(same_bytes(read_file(name), bytes)) << name;
  if (c.check) c.check(program);
}

INSTANTIATE_TEST_SUITE_P(Programs, FolderStates,
                         ::testing::Combine(::testing::Values(kRegconv, kRegconvTail, kRegconvYes),
                                            ::testing::ValuesIn(kFolderStates)),
                         program_and_case_name<FolderState>);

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

// New table files of killed runs are removed by the next run; nothing else
// is, however alike its name.
TEST_P(EveryProgram, StaleTableFilesOfKilledRunsAreRemoved) {
  const Program& program = GetParam();
  const std::vector<std::string> stale = {"tabelle.csv.4711-0.tmp", "tabelle.csv.1-23.tmp"};
  const std::vector<std::string> kept = {
      "tabelle.csv.bak",      "tabelle.csv.tmp",       "tabelle.csv.12-.tmp",
      "tabelle.csv.-3.tmp",   "tabelle.csv.1a-2.tmp",  "tabelle.csv.1-2.tmp.x",
      "xtabelle.csv.1-2.tmp", "tabelle.csv.1-2-3.tmp", "tabelle.csv.1_2.tmp",
      "tabelle.csv.12.tmp",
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

// ---------------------------------------------------------------------------
// Calls that a file system refuses: the fault library, preloaded into the
// program, makes chosen C library calls fail as a FAT stick or a mount that
// fixes every file's mode would; the row is stored all the same.

#ifndef REGCONV_FAULT_SHIM
#error "REGCONV_FAULT_SHIM must name the fault library that is preloaded into the programs"
#endif

struct FaultCase {
  std::string name;
  std::string faults;         // the calls to refuse and their errors, as the library reads them
  int stored_mode;            // the stored table's permission bits; -1: no stored table
  mode_t umask;               // the run's umask
  std::set<std::string> met;  // the refused calls the run must have made
  int mode;                   // the table's permission bits afterwards; -1: not checked
  bool needs_root = false;    // the bits hold only for a run by root
  bool by_owner = false;      // run by the unprivileged owner of the stored table (set up by root)
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases = {
      // Without a fault: a new table gets what any new file gets, and a
      // stored table's bits, setgid and beyond the umask included, are kept.
      {"NewTableUnderUmask027", "", -1, 027, {}, 0640},
      {"NewTableUnderUmask002", "", -1, 002, {}, 0664},
      // Anyone but root who writes a file clears its setuid bit, and its
      // setgid bit where the group may execute: the new table gets them all
      // the same, whether root or the table's owner runs.
      {"StoredBits2750", "", 02750, 022, {}, 02750, true},
      {"StoredBits6750ByItsOwner", "", 06750, 022, {}, 06750, true, true},
      {"StoredBits2640", "", 02640, 022, {}, 02640},
      {"StoredBitsBeyondTheUmask", "", 0664, 077, {}, 0664},
      // No rename that keeps an existing name (the flag is unknown) and no
      // link either, as on FAT: the new table still takes its name.
      {"NoRenameWithoutReplaceAndNoLink",
       "renameat2=EINVAL,link=EPERM,linkat=EPERM",
       -1,
       022,
       {"renameat2"},
       0644},
      // No such rename, but links: the new table is linked in, and the name
      // it was written under is not left behind.
      {"NoRenameWithoutReplace", "renameat2=EINVAL", -1, 022, {"renameat2"}, 0644},
  };
  // A file system that keeps no modes refuses every change of one. A new
  // table still gets what any new file gets, and one that replaces a stored
  // table is open to no more users than the stored one was.
  for (const char* error : {"EPERM", "ENOSYS", "EOPNOTSUPP", "EROFS"}) {
    const std::string fault = "fchmod="s + error;
    cases.push_back(
        {"ModeChangeRefused" + std::string(error) + "NewTable", fault, -1, 027, {}, 0640});
    cases.push_back({"ModeChangeRefused" + std::string(error) + "StoredTable",
                     fault,
                     0600,
                     022,
                     {"fchmod"},
                     0600});
  }
  return cases;
}

class RefusedCalls : public ::testing::TestWithParam<std::tuple<Program, FaultCase>> {};

TEST_P(RefusedCalls, RowIsStoredAllTheSame) {
  const auto& [program, c] = GetParam();
  if (under_wine()) GTEST_SKIP() << "the fault library is preloaded into Linux programs only";
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "only root keeps these bits in a write";
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  if (c.stored_mode >= 0) {
    write_file("tabelle.csv", kStoredTable);
    // A change of owner clears the setuid and setgid bits: the bits come after.
    if (c.by_owner) {
      ASSERT_EQ(chmod(".", 0777), 0);
      ASSERT_EQ(chown("tabelle.csv", 65534, 65534), 0);
    }
    ASSERT_EQ(chmod("tabelle.csv", static_cast<mode_t>(c.stored_mode)), 0);
  }
  // Beside the scratch folder, so that the folder holds only what the run made.
  const std::string log = dir.path() + ".faults";
  const mode_t mask = c.umask;
  const bool by_owner = c.by_owner;
  const int status =
      run_program_prepared(program.name,
                           [mask, by_owner] {
                             umask(mask);
                             if (by_owner) drop_root();
                           },
                           {"LD_PRELOAD="s + REGCONV_FAULT_SHIM, "REGCONV_FAULTS=" + c.faults,
                            "REGCONV_FAULTS_LOG=" + log});
  const std::string met_text = read_file(log);
  std::remove(log.c_str());

  EXPECT_EQ(status, 0);
  const std::string protocol =
      c.stored_mode >= 0 ? kIdaProtocolStored
                         : protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowAdded);
  const std::string stored = c.stored_mode >= 0 ? kStoredTable : kHeaderNoDays;
  expect_folder({{"mail.txt", kIdaMail},
                 {"prot.txt", protocol},
                 {"tabelle.csv", stored + kIdaRow.of(program)}});
  if (c.mode >= 0) {
    struct stat st;
    ASSERT_EQ(stat("tabelle.csv", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode))
        << std::oct << (st.st_mode & 07777) << " instead of " << c.mode;
  }
  std::set<std::string> met;
  if (met_text != "<missing>")
    for (const std::string& call : split_words(met_text)) met.insert(call);
  for (const std::string& call : c.met) EXPECT_TRUE(met.count(call)) << call << " was not refused";
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedCalls,
                         ::testing::Combine(::testing::Values(kRegconv, kRegconvTail, kRegconvYes),
                                            ::testing::ValuesIn(fault_cases())),
                         program_and_case_name<FaultCase>);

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
