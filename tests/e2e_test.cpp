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

// Starts the program in a child that first calls `prepare` (to give up root,
// to limit its memory or file size, to set its umask), with the variables
// `extra_env` ("NAME=value") put in the place of any of the same names in its
// environment; returns its process id, or -1.
pid_t start_program_prepared(const std::string& program, const std::function<void()>& prepare,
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
    if (prepare) prepare();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return pid;
}

// As start_program_prepared, then waits; returns the exit status, or -1.
int run_program_prepared(const std::string& program, const std::function<void()>& prepare,
                         const std::vector<std::string>& extra_env = {}) {
  return wait_for_exit(start_program_prepared(program, prepare, extra_env));
}

// Waits until the process has stopped itself at a stop point; false, and a
// failure, when it ended first or had not stopped after two minutes (then it
// is killed).
bool wait_for_stop(pid_t pid) {
  if (pid < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (done == pid && WIFSTOPPED(status)) return true;
    if (done != 0) {
      ADD_FAILURE() << "process " << pid << " ended before its stop point";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not stop within two minutes";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Ends a process the test gave up on, and reaps it.
void kill_and_reap(pid_t pid) {
  if (pid < 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Preparations of a child.

// Root reads and writes every file: a run meant to meet the access rules is
// made by an unprivileged user then.
void drop_root() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    _exit(126);
}

// A user to run as: uid, primary group and supplementary groups.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Makes the child that user; it ends with status 126 where it cannot.
std::function<void()> as_user(const User& user) {
  return [user] {
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0)
      _exit(126);
  };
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
// The fault library, preloaded into a Linux program, makes chosen C library
// calls fail and stops the program at chosen calls (see tests/fault_shim.c).

#ifndef REGCONV_FAULT_SHIM
#error "REGCONV_FAULT_SHIM must name the fault library that is preloaded into the programs"
#endif

const char* const kWineShim = "the fault library is preloaded into Linux programs only";

// The variables that preload the fault library with these faults and stop
// points; the faults met are logged to `log`, unless it is empty.
std::vector<std::string> fault_env(const std::string& faults, const std::string& stops,
                                   const std::string& log) {
  std::vector<std::string> env = {"LD_PRELOAD="s + REGCONV_FAULT_SHIM, "REGCONV_FAULTS=" + faults,
                                  "REGCONV_STOPS=" + stops};
  if (!log.empty()) env.push_back("REGCONV_FAULTS_LOG=" + log);
  return env;
}

// A log beside the scratch folder, so that the folder holds only what the
// runs made.
std::string fault_log(const ScratchDir& dir) { return dir.path() + ".faults"; }

// The calls that the fault library made fail, as logged; the log is removed.
std::set<std::string> faults_met(const std::string& log) {
  const std::string text = read_file(log);
  std::remove(log.c_str());
  std::set<std::string> met;
  if (text != "<missing>")
    for (const std::string& call : split_words(text)) met.insert(call);
  return met;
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
    // Nor is a file created through a link that points nowhere.
    {"DanglingProtTxtLink",
     [] {
       ASSERT_EQ(mkdir("aussen", 0755), 0);
       ASSERT_EQ(symlink("aussen/ziel.txt", "prot.txt"), 0);
     },
     [] {
       EXPECT_EQ(folder_entries("aussen"), std::set<std::string>{});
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
  // The calls the fault library makes fail, as it reads them; empty: none.
  std::string faults = {};
  // How often the program runs in the folder, each run ending as the case says.
  int runs = 1;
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
  // The refused calls the run must have made.
  std::set<std::string> met = {};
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

const std::string kLeftoversProtocol = crlf_lines(
    {kMailRead, kNoDayList, "tabelle.csv fehlt - Reste einer abgebrochenen Ausfuehrung gefunden",
     kRowNotStored});

// A stored table of `stored_mode` whose write-back meets a call that fails
// (`fault`, as the fault library takes it) otherwise than by a file system
// that keeps no modes: the new table, whose bits or whose stored table's kind
// are then unknown, is not put in place, and the table keeps every byte.
FolderState stored_table_call_fails(const char* name, const char* call, const std::string& fault,
                                    mode_t stored_mode) {
  return {.name = name,
          .not_under_wine = kWineShim,
          .make =
              [stored_mode] {
                write_file("mail.txt", kIdaMail);
                write_file("tabelle.csv", kStoredTable);
                ASSERT_EQ(chmod("tabelle.csv", stored_mode), 0);
              },
          .faults = fault,
          .status = 1,
          .protocol = for_every_program(kTableNotStoredProtocol),
          .entries = {"mail.txt", "prot.txt", "tabelle.csv"},
          .files = {{"tabelle.csv", kStoredTable}},
          .met = {call}};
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
    // the rows (a rename that was not done in one step): every run stops
    // there, makes no table and keeps the leftover, until the user decides.
    {.name = "LeftoverOfAKilledRunBesideNoTable",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv.123-0.tmp", kStoredTable);
         },
     .runs = 2,
     .status = 1,
     .protocol = for_every_program(kLeftoversProtocol),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv.123-0.tmp"},
     .files = {{"tabelle.csv.123-0.tmp", kStoredTable}}},
    // An entry that cannot be looked up may be a leftover all the same: the
    // folder's listing is not whole, and the run stops as it does where
    // none can be made.
    {.name = "LeftoverWhoseLookupFailsBesideNoTable",
     .not_under_wine = kWineShim,
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv.123-0.tmp", kStoredTable);
         },
     .faults = "lstat:tabelle.csv.123-0.tmp=EIO",
     .status = 1,
     .protocol = for_every_program(crlf_lines({kMailRead, kNoDayList, kRowNotStored})),
     .entries = {"mail.txt", "prot.txt", "tabelle.csv.123-0.tmp"},
     .files = {{"tabelle.csv.123-0.tmp", kStoredTable}},
     .met = {"lstat"}},
    // Names that merely look like leftovers stop nothing: a new table starts
    // beside them, and they stay.
    {.name = "LookalikesOfLeftoversBesideNoTable",
     .make =
         [] {
           write_file("mail.txt", kIdaMail);
           write_file("tabelle.csv.2024-12.bak", kStoredTable);
           write_file("tabelle.csv.1-2.tmp.bak", kStoredTable);
         },
     .status = 0,
     .protocol =
         [](const Program& program) {
           return protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowAdded);
         },
     .entries = {"mail.txt", "prot.txt", "tabelle.csv", "tabelle.csv.2024-12.bak",
                 "tabelle.csv.1-2.tmp.bak"},
     .files = {{"tabelle.csv.2024-12.bak", kStoredTable},
               {"tabelle.csv.1-2.tmp.bak", kStoredTable}},
     .check =
         [](const Program& program) {
           EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kHeaderNoDays + kIdaRow.of(program)));
         }},
    // A lookup of the stored table by its name that fails while its open
    // works (a network mount whose server falters) leaves the table's bits
    // and kind unknown: nothing is written back, so neither a write-protected
    // table is replaced nor a private one made readable.
    stored_table_call_fails("WriteProtectedTableWhoseLookupFails", "lstat", "lstat:tabelle.csv=EIO",
                            0444),
    stored_table_call_fails("PrivateTableWhoseLookupFails", "lstat", "lstat:tabelle.csv=EIO", 0600),
    stored_table_call_fails("ModeChangeFailsWithEINVAL", "fchmod", "fchmod=EINVAL", 0600),
    stored_table_call_fails("ModeChangeFailsWithEIO", "fchmod", "fchmod=EIO", 0600),
    // Nor is one whose setgid bit, which a write may clear, cannot be given
    // back right before it takes the stored table's place.
    stored_table_call_fails("SetgidBitNotGivenBack", "chmod", "chmod=EIO", 02640),
    // A mail that is a link to a folder is no mail, as a folder is not.
    {.name = "MailLinkedToAFolder",
     .make =
         [] {
           ASSERT_EQ(mkdir("ordner", 0755), 0);
           ASSERT_EQ(symlink("ordner", "mail.txt"), 0);
           write_file("tabelle.csv", kStoredTable);
         },
     .status = 0,
     .protocol = for_every_program(crlf_lines({kAbort})),
     .entries = {"mail.txt", "ordner", "prot.txt", "tabelle.csv"},
     .files = {{"tabelle.csv", kStoredTable}},
     .check = [](const Program&) { EXPECT_EQ(link_target("mail.txt"), "ordner"); }},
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

  const std::string log = fault_log(dir);
  for (int run = 1; run <= c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int status = c.faults.empty() && !c.prepare
                           ? run_program(program.name)
                           : run_program_prepared(program.name, c.prepare,
                                                  c.faults.empty() ? std::vector<std::string>{}
                                                                   : fault_env(c.faults, "", log));

    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(same_bytes(read_file("prot.txt"), c.protocol(program)));
    EXPECT_EQ(folder_entries(), c.entries);
    for (const auto& [name, state] : before) expect_same_entry(name, state);
    for (const auto& [name, bytes] : c.files)
      EXPECT_TRUE(same_bytes(read_file(name), bytes)) << name;
    if (c.check) c.check(program);
  }
  const std::set<std::string> met = faults_met(log);
  for (const std::string& call : c.met) EXPECT_TRUE(met.count(call)) << call << " was not refused";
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

// A table that a group shares stays the group's, whoever of them runs: the
// new table keeps the stored group where the run may give it that group, so
// the owner's next run still reads it. Where the group cannot be kept, the
// run's own group may do no more with the new table than anyone could with
// the stored one, and no setgid bit hands that group's rights on.
TEST_P(EveryProgram, SharedTableStaysTheGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can set up the users of a shared folder";
  if (under_wine()) GTEST_SKIP() << kWineOwner;
  const Program& program = GetParam();
  const User owner{4001, 4001, {5000}};
  const User member{4002, 4002, {5000}};
  const User outsider{4003, 4003, {}};
  struct Run {
    const char* who;
    User user;
    uid_t uid;  // the new table's owner, group and bits
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    const char* what;
    mode_t stored_mode;  // of a table of uid 4001 and group 5000
    std::vector<Run> runs;
  };
  const Case cases[] = {
      {"a member who is not the owner, then the owner",
       0660,
       {{"member", member, 4002, 5000, 0660}, {"owner", owner, 4001, 5000, 0660}}},
      {"the owner, with the setgid bit", 02770, {{"owner", owner, 4001, 5000, 02770}}},
      {"someone outside the group", 02664, {{"outsider", outsider, 4003, 4003, 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_EQ(chmod(".", 0777), 0);
    write_file("mail.txt", kIdaMail);
    write_file("tabelle.csv", kStoredTable);
    ASSERT_EQ(chown("tabelle.csv", 4001, 5000), 0);
    ASSERT_EQ(chmod("tabelle.csv", c.stored_mode), 0);
    std::string table = kStoredTable;
    for (const Run& run : c.runs) {
      SCOPED_TRACE(run.who);
      EXPECT_EQ(run_program_prepared(program.name, as_user(run.user)), 0);
      table += kIdaRow.of(program);
      expect_folder(
          {{"mail.txt", kIdaMail}, {"prot.txt", kIdaProtocolStored}, {"tabelle.csv", table}});
      struct stat st;
      ASSERT_EQ(stat("tabelle.csv", &st), 0);
      EXPECT_EQ(st.st_uid, run.uid);
      EXPECT_EQ(st.st_gid, run.gid);
      EXPECT_EQ(st.st_mode & 07777, run.mode) << std::oct << (st.st_mode & 07777);
    }
  }
}

// New table files of killed runs are removed by the next run; nothing else
// is, however alike its name.
TEST_P(EveryProgram, StaleTableFilesOfKilledRunsAreRemoved) {
  const Program& program = GetParam();
  const std::vector<std::string> stale = {"tabelle.csv.4711-0.tmp", "tabelle.csv.1-23.tmp"};
  const std::vector<std::string> kept = {
      "tabelle.csv.bak",      "tabelle.csv.tmp",         "tabelle.csv.12-.tmp",
      "tabelle.csv.-3.tmp",   "tabelle.csv.1a-2.tmp",    "tabelle.csv.1-2.tmp.x",
      "xtabelle.csv.1-2.tmp", "tabelle.csv.1-2-3.tmp",   "tabelle.csv.1_2.tmp",
      "tabelle.csv.12.tmp",   "tabelle.csv.2024-12.bak", "tabelle.csv.1-2.tmp.bak",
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

// ---------------------------------------------------------------------------
// The turn's byte, held by another program (a Windows run, or a Linux run on
// another machine of a network folder): a run waits until it is free,
// whatever prot.txt is, then holds it itself until its end.

// The byte of prot.txt whose lock is the turn, on every platform.
constexpr off_t kTurnByte = 0x7FFFFFFF00000000;

// Sets (or with F_UNLCK removes) a lock on the turn's byte as a lock of the
// open file description, without waiting.
bool lock_turn_byte(int fd, short type) {
  struct flock byte = {
      .l_type = type, .l_whence = SEEK_SET, .l_start = kTurnByte, .l_len = 1, .l_pid = 0};
  return fcntl(fd, F_OFD_SETLK, &byte) == 0;
}

// The lock request that waits in the system on the file with that inode, as
// its kind, access and first byte in /proc/locks ("OFDLCK WRITE <byte>"),
// once one waits. Empty when the process stopped or ended first, or after
// two minutes.
std::string waiting_lock(pid_t pid, ino_t inode) {
  const std::string file_suffix = ":" + std::to_string(inode);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream in(line);
      std::string id, arrow, kind, advisory, access, owner, file, first;
      in >> id >> arrow >> kind >> advisory >> access >> owner >> file >> first;
      if (arrow == "->" && file.ends_with(file_suffix)) return kind + " " + access + " " + first;
    }
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid || std::chrono::steady_clock::now() > deadline)
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct HeldTurn {
  const char* name;
  short lock;            // the lock another program holds on the turn's byte
  bool write_protected;  // prot.txt has mode 0444: the run's own create of it opens and closes it
  std::function<void()> while_waiting = {};  // done to prot.txt while the run waits
};

void PrintTo(const HeldTurn& c, std::ostream* out) { *out << c.name; }

const HeldTurn kHeldTurns[] = {
    {"WriteLock", F_WRLCK, false},
    {"ReadLock", F_RDLCK, false},
    {"WriteLockOnAWriteProtectedProtTxt", F_WRLCK, true},
    // The byte the run waits for is then on a file of no name, or of
    // another: the run takes the turn again on the file named prot.txt.
    {"ProtTxtRemovedWhileTheRunWaits", F_WRLCK, false, [] { EXPECT_EQ(unlink("prot.txt"), 0); }},
    {"ProtTxtReplacedWhileTheRunWaits", F_WRLCK, false,
     [] {
       write_file("neu.txt", "neu\r\n");
       EXPECT_EQ(rename("neu.txt", "prot.txt"), 0);
     }},
};

class TurnByteHeld : public ::testing::TestWithParam<std::tuple<Program, HeldTurn>> {};

TEST_P(TurnByteHeld, RunWaitsForItThenHoldsIt) {
  const auto& [program, c] = GetParam();
  if (under_wine()) GTEST_SKIP() << kWineShim << "; wine waits for byte locks in its own server";
  if (c.write_protected && geteuid() != 0)
    GTEST_SKIP() << "only root opens a write-protected prot.txt for writing";
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  write_file("tabelle.csv", kStoredTable);
  write_file("prot.txt", kEarlierProtocol);
  if (c.write_protected) {
    ASSERT_EQ(chmod("prot.txt", 0444), 0);
  }
  const int held = open("prot.txt", O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(lock_turn_byte(held, c.lock));
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);

  // Stopped once it holds its turn and has created its protocol, right
  // before it opens the table.
  const pid_t pid =
      start_program_prepared(program.name, {}, fault_env("", "before:open:tabelle.csv", ""));
  const std::string waiting = waiting_lock(pid, st.st_ino);
  EXPECT_EQ(waiting, "OFDLCK WRITE " + std::to_string(kTurnByte))
      << "the run did not wait as it must";
  if (c.while_waiting) c.while_waiting();
  ::close(held);  // releases the byte
  if (waiting.empty()) {
    kill_and_reap(pid);
    return;
  }
  if (!wait_for_stop(pid)) return;

  // The byte of the file named prot.txt now is the run's, as a lock of its
  // open file description, which no close of another descriptor drops.
  const int probe = open("prot.txt", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(probe, 0);
  struct flock byte = {
      .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = kTurnByte, .l_len = 1, .l_pid = 0};
  EXPECT_EQ(fcntl(probe, F_OFD_GETLK, &byte), 0);
  EXPECT_EQ(byte.l_type, F_WRLCK) << "the run does not hold a write lock on the byte";
  EXPECT_EQ(byte.l_pid, -1) << "the run's lock belongs to its process, not to its open file";
  ::close(probe);

  kill(pid, SIGCONT);
  EXPECT_EQ(wait_for_exit(pid), 0);
  EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), kStoredTable + kIdaRow.of(program)));
  EXPECT_TRUE(
      same_bytes(read_file("prot.txt"), c.write_protected ? kEarlierProtocol : kIdaProtocolStored));
}

INSTANTIATE_TEST_SUITE_P(Programs, TurnByteHeld,
                         ::testing::Combine(::testing::Values(kRegconv, kRegconvTail, kRegconvYes),
                                            ::testing::ValuesIn(kHeldTurns)),
                         program_and_case_name<HeldTurn>);

// A run whose turn was taken while it held it (prot.txt removed, or another
// file renamed over it, by a user tidying the folder or a sync client: the
// byte another run then locks is not this run's) stores nothing; the run
// that goes on stores its row. Every run that reports success has its row.
TEST_P(EveryProgram, RunWhoseTurnWasTakenStoresNothing) {
  if (under_wine()) GTEST_SKIP() << kWineShim;
  const Program& program = GetParam();
  struct Case {
    const char* what;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"prot.txt removed", [] { EXPECT_EQ(unlink("prot.txt"), 0); }},
      {"another file renamed over prot.txt",
       [] {
         write_file("neu.txt", "neu\r\n");
         EXPECT_EQ(rename("neu.txt", "prot.txt"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    write_file("tabelle.csv", kStoredTable);
    // Stopped while it holds its turn, right before it opens the table.
    const pid_t first =
        start_program_prepared(program.name, {}, fault_env("", "before:open:tabelle.csv", ""));
    if (!wait_for_stop(first)) continue;
    c.take();
    // Natively the second run waits for the first on the folder's lock.
    const pid_t second = start_program(program.name);
    kill(first, SIGCONT);
    EXPECT_EQ(wait_for_exit(first), 1);
    EXPECT_EQ(wait_for_exit(second), 0);
    expect_folder({{"mail.txt", kIdaMail},
                   {"prot.txt", kIdaProtocolStored},
                   {"tabelle.csv", kStoredTable + kIdaRow.of(program)}});
  }
}

// A run killed right before its new table takes the stored one's place
// leaves the stored table as it was, and one killed right after leaves it
// with the row added, never cut short; the next run clears what the killed
// one left and adds exactly its own row.
TEST_P(EveryProgram, KilledRunLosesNoRow) {
  if (under_wine()) GTEST_SKIP() << kWineShim;
  const Program& program = GetParam();
  const std::string row = kIdaRow.of(program);
  for (const bool after_rename : {false, true}) {
    SCOPED_TRACE(after_rename ? "killed after the rename" : "killed before the rename");
    ScratchDir dir;
    write_file("mail.txt", kIdaMail);
    write_file("tabelle.csv", kStoredTable);
    const pid_t pid = start_program_prepared(
        program.name, {}, fault_env("", after_rename ? "after:rename" : "before:rename", ""));
    if (!wait_for_stop(pid)) continue;
    kill_and_reap(pid);
    const std::string after_kill = read_file("tabelle.csv");
    EXPECT_TRUE(same_bytes(after_kill, after_rename ? kStoredTable + row : kStoredTable));
    const std::string leftover = "tabelle.csv." + std::to_string(pid) + "-0.tmp";
    std::set<std::string> left = {"mail.txt", "prot.txt", "tabelle.csv"};
    if (!after_rename) left.insert(leftover);
    EXPECT_EQ(folder_entries(), left);
    EXPECT_EQ(run_program(program.name), 0);
    EXPECT_TRUE(same_bytes(read_file("tabelle.csv"), after_kill + row));
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"mail.txt", "prot.txt", "tabelle.csv"}));
  }
}

// On a file system with neither a rename that keeps an existing name nor
// links (FAT), a new table gets a plain rename, but only while its name is
// free: a file that took the name meanwhile stays, and the row is not stored.
TEST_P(EveryProgram, PlainRenameKeepsAFileThatTookTheNameMeanwhile) {
  if (under_wine()) GTEST_SKIP() << kWineShim;
  const Program& program = GetParam();
  ScratchDir dir;
  write_file("mail.txt", kIdaMail);
  const std::string log = fault_log(dir);
  // Stopped once the link is refused, right before the name is looked up.
  const pid_t pid = start_program_prepared(
      program.name, {},
      fault_env("renameat2=EINVAL,link=EPERM,linkat=EPERM", "after:link:tabelle.csv", log));
  ASSERT_TRUE(wait_for_stop(pid));
  write_file("tabelle.csv", "Fremd;\r\n");
  kill(pid, SIGCONT);
  EXPECT_EQ(wait_for_exit(pid), 1);
  expect_folder(
      {{"mail.txt", kIdaMail},
       {"prot.txt", protocol_new_table(program, kNoDayList, kHeaderNoDays, kRowNotStored)},
       {"tabelle.csv", "Fremd;\r\n"}});
  const std::set<std::string> met = faults_met(log);
  EXPECT_TRUE(met.count("renameat2") && met.count("link"));
}

// ---------------------------------------------------------------------------
// Calls that a file system refuses: the fault library, preloaded into the
// program, makes chosen C library calls fail as a FAT stick, a mount that
// fixes every file's owner and mode, or one that takes no byte lock would;
// the row is stored all the same.

struct FaultCase {
  std::string name;
  std::string faults;         // the calls to refuse and their errors, as the library reads them
  int stored_mode;            // the stored table's permission bits; -1: no stored table
  mode_t umask;               // the run's umask
  std::set<std::string> met;  // the refused calls the run must have made
  int mode;                   // the table's permission bits afterwards; -1: not checked
  bool needs_root = false;    // the bits hold only for a run by root
  bool by_owner = false;      // run by the unprivileged owner of the stored table (set up by root)
  bool shared_group =
      false;  // the stored table belongs to uid 4001 and group 5000 (set up by root)
  std::set<std::string> not_met = {};  // calls the run must not have made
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
      // A new table gets what any new file gets without a change of mode,
      // so a file system that refuses one is never asked.
      {.name = "NewTableIsNotGivenAMode",
       .faults = "fchmod=EPERM",
       .stored_mode = -1,
       .umask = 027,
       .met = {},
       .mode = 0640,
       .not_met = {"fchmod"}},
      // A file system that takes no byte lock leaves the lock on the folder
      // alone in charge of the turn.
      {.name = "ByteLockRefused",
       .faults = "fcntl:F_OFD_SETLKW=ENOLCK",
       .stored_mode = 0644,
       .umask = 022,
       .met = {"fcntl"},
       .mode = 0644},
      // Neither owner nor group can be kept: the new table's group, the
      // run's own, may do no more than anyone could with the stored table,
      // and the setgid bit, which would hand that group's rights to it, is
      // not given back.
      {.name = "OwnerAndGroupChangeRefused",
       .faults = "fchown=EPERM",
       .stored_mode = 02664,
       .umask = 022,
       .met = {"fchown"},
       .mode = 0644,
       .needs_root = true,
       .shared_group = true},
      // Nor can the mode be set: the new table was made with no more than
      // it may keep.
      {.name = "OwnerGroupAndModeChangeRefused",
       .faults = "fchown=EPERM,fchmod=EPERM",
       .stored_mode = 0660,
       .umask = 0,
       .met = {"fchown", "fchmod"},
       .mode = 0600,
       .needs_root = true,
       .shared_group = true},
  };
  // A file system that keeps no modes refuses every change of one: a table
  // that replaces a stored table is open to no more users than the stored
  // one was.
  for (const char* error : {"EPERM", "ENOSYS", "EOPNOTSUPP", "EROFS"}) {
    cases.push_back({"ModeChangeRefused" + std::string(error) + "StoredTable",
                     "fchmod="s + error,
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
  if (under_wine()) GTEST_SKIP() << kWineShim;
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
    if (c.shared_group) {
      ASSERT_EQ(chown("tabelle.csv", 4001, 5000), 0);
    }
    ASSERT_EQ(chmod("tabelle.csv", static_cast<mode_t>(c.stored_mode)), 0);
  }
  const std::string log = fault_log(dir);
  const mode_t mask = c.umask;
  const bool by_owner = c.by_owner;
  const int status = run_program_prepared(
      program.name,
      [mask, by_owner] {
        umask(mask);
        if (by_owner) drop_root();
      },
      fault_env(c.faults, "", log));
  const std::set<std::string> met = faults_met(log);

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
  for (const std::string& call : c.met) EXPECT_TRUE(met.count(call)) << call << " was not refused";
  for (const std::string& call : c.not_met) EXPECT_FALSE(met.count(call)) << call << " was made";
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
