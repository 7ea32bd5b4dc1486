// Whole processes of regconv beside the floor program (floor.cpp), which does
// the same file work and no conversion. A benchmark inside one process reuses
// that process's pages and so hides the page faults a run pays; here every
// run is a process of its own, started by timed_run (timed_run.cpp), which
// times it from its start to its reaping and reports its peak resident memory
// as the kernel counted it.
//
//   compare_runs REGCONV FLOOR TIMED_RUN EXAMPLE_FOLDER [RUNS]
//
// Two cases, each staged in a scratch folder of its own under $TMPDIR
// (default /tmp):
// - typical: the mail.txt and tage.txt of EXAMPLE_FOLDER (the bundled
//   example: a short mail, 3 days) and a stored table of a header and 200
//   rows, so that the start of a process weighs most;
// - worst: the 50000-byte mail of near-misses, 200 days and a 10 MB stored
//   table.
// In each case the two programs run by turns, one untimed warm-up each and
// RUNS (default 41) timed runs each, every run from the same stored table.
// Each run must end with status 0 and leave the stored table plus one row of
// the case's row size, and regconv that very row. Prints for each case the
// medians and the ratios regconv/floor. Exit status 1 when a run or the
// staging fails, never because of the figures; 2 on wrong arguments.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "layout.h"
#include "run.h"
#include "worst_case.h"

extern char** environ;

namespace {

constexpr int kTypicalStoredRows = 200;

struct Sample {
  double wall_ms;
  long peak_kib;  // ru_maxrss, in KiB on Linux
};

struct Program {
  const char* name;
  std::vector<std::string> args;  // the program's path first
  std::string expected_row;       // the row it must append; empty: any row of the size
  std::vector<Sample> samples;
};

// The files of a case: what the working folder holds before each run.
struct CaseFiles {
  std::string mail;
  std::string days;
  std::string stored_table;
};

struct Case {
  const char* name;
  CaseFiles files;
  std::string row;  // the row regconv appends
};

// Removes a scratch folder however the harness ends.
struct ScratchRemover {
  std::string path;
  ~ScratchRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

bool read_exact(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_whole_file(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool done = fd >= 0 && fstat(fd, &st) == 0;
  if (done) {
    bytes.resize(std::size_t(st.st_size));
    done = read_exact(fd, bytes.data(), bytes.size());
  }
  if (fd >= 0) close(fd);
  return done;
}

// The row regconv makes of these files, with the days of the day list.
RunState state_of(const CaseFiles& files) {
  RunState st;
  st.CMAIL = files.mail;
  st.CTAGE = files.days;
  st.NANZTAGE = day_count(st.CTAGE.size());
  return st;
}

std::string row_of(const CaseFiles& files) {
  RunState st = state_of(files);
  row_step(st, kLayoutLabelled);
  return st.CTAB;
}

// The bundled example as a run reads it: the mail and the day list each up
// to its limit and its first zero byte; a stored table of its header and
// kTypicalStoredRows rows of the example's row.
bool typical_case(const std::string& example_folder, Case& out, std::string& error) {
  CaseFiles files;
  auto read_input = [&](const char* name, std::size_t limit, std::string& bytes) {
    const std::string path = example_folder + "/" + name;
    if (!read_whole_file(path, bytes)) {
      error = "cannot read " + path;
      return false;
    }
    bytes.resize(std::min({bytes.size(), limit, bytes.find('\0')}));
    return true;
  };
  if (!read_input("mail.txt", kMailLimit, files.mail) ||
      !read_input("tage.txt", kDayListLimit, files.days))
    return false;
  const std::string row = row_of(files);
  const RunState st = state_of(files);
  files.stored_table = "Name;Mail;Anzahl;Eink;Tel;Nacht;" +
                       st.CTAGE.substr(0, 5 * std::size_t(st.NANZTAGE)) + "Text;\r\n";
  for (int i = 0; i < kTypicalStoredRows; ++i) files.stored_table += row;
  out = {"typical", std::move(files), row};
  return true;
}

Case worst_case() {
  CaseFiles files;
  const RunState st = worst_state(kLayoutLabelled);
  files.mail = st.CMAIL;
  files.days = st.CTAGE;
  files.stored_table = large_table(kLayoutLabelled);
  std::string row = worst_row(kLayoutLabelled);
  return {"worst", std::move(files), std::move(row)};
}

bool stage(const CaseFiles& files) {
  return put_file("mail.txt", files.mail) && put_file("tage.txt", files.days) &&
         put_file(kStoredCopy, files.stored_table);
}

// Starts the program in the working folder through timed_run and takes the
// figures timed_run reports.
bool run_once(const std::string& timed_run, const Program& program, Sample& sample,
              std::string& error) {
  std::vector<char*> argv{const_cast<char*>(timed_run.c_str())};
  for (const std::string& arg : program.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe2 failed: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
  pid_t pid;
  int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  if (spawn_error != 0) {
    close(report[0]);
    error = std::string("cannot start timed_run: ") + std::strerror(spawn_error);
    return false;
  }
  std::string line;
  char chunk[256];
  for (;;) {
    ssize_t n = read(report[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(chunk, std::size_t(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::string("waitpid failed: ") + std::strerror(errno);
      return false;
    }
  }
  long long wall_ns = 0;
  int run_status = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(line.c_str(), "%lld %ld %d", &wall_ns, &sample.peak_kib, &run_status) != 3) {
    error = "timed_run failed";
    return false;
  }
  sample.wall_ms = double(wall_ns) / 1e6;
  if (!WIFEXITED(run_status)) {
    error = "ended by signal " + std::to_string(WTERMSIG(run_status));
    return false;
  }
  if (WEXITSTATUS(run_status) != 0) {
    error = "exit status " + std::to_string(WEXITSTATUS(run_status));
    return false;
  }
  return true;
}

// The table a run left must start with every byte of the stored table and
// hold one row of `row_size` bytes more: `expected_row`, when one is given.
bool check_table(std::size_t stored_size, std::size_t row_size, const std::string& expected_row,
                 std::string& error) {
  int stored = open(kStoredCopy, O_RDONLY | O_CLOEXEC);
  int table = open(kTable, O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool good = stored >= 0 && table >= 0 && fstat(table, &st) == 0;
  if (!good) {
    error = "cannot open the stored table or the table left by the run";
  } else if (std::size_t(st.st_size) != stored_size + row_size) {
    error = "the table has " + std::to_string(st.st_size) + " bytes, not " +
            std::to_string(stored_size) + " + " + std::to_string(row_size);
    good = false;
  }
  std::string want(std::size_t(1) << 16, '\0');
  std::string got(want.size(), '\0');
  for (std::size_t left = stored_size; good && left > 0;) {
    std::size_t chunk = std::min(left, want.size());
    good = read_exact(stored, want.data(), chunk) && read_exact(table, got.data(), chunk) &&
           std::memcmp(want.data(), got.data(), chunk) == 0;
    if (!good) error = "the table does not start with the stored table";
    left -= chunk;
  }
  if (good && !expected_row.empty()) {
    std::string row(row_size, '\0');
    good = read_exact(table, row.data(), row.size()) && row == expected_row;
    if (!good) error = "the new row is not the row of the case";
  }
  if (stored >= 0) close(stored);
  if (table >= 0) close(table);
  return good;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double median_wall_ms(const Program& program) {
  std::vector<double> values;
  for (const Sample& sample : program.samples) values.push_back(sample.wall_ms);
  return median(values);
}

double median_peak_kib(const Program& program) {
  std::vector<double> values;
  for (const Sample& sample : program.samples) values.push_back(double(sample.peak_kib));
  return median(values);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "compare_runs: %s\n", message.c_str());
  return 1;
}

// Stages the case in a scratch folder of its own, runs both programs there
// by turns and prints the case's figures. Returns the exit status.
int compare_case(const Case& c, const std::string& parent, const std::string paths[3], long runs) {
  std::string folder = parent + "/regconv-compare-XXXXXX";
  if (!mkdtemp(folder.data())) return fail("cannot create a scratch folder under " + parent);
  ScratchRemover remover{folder};
  if (chdir(folder.c_str()) != 0 || !stage(c.files))
    return fail(std::string("cannot stage the ") + c.name + " case in " + folder);
  const std::size_t stored_size = c.files.stored_table.size();
  const std::string& timed_run = paths[2];

  Program programs[] = {{"regconv", {paths[0]}, c.row, {}},
                        {"floor", {paths[1], std::to_string(c.row.size())}, "", {}}};
  // Round 0 is the warm-up of each; the programs take turns so that a slow
  // spell of the machine falls on both.
  for (long round = 0; round <= runs; ++round) {
    for (Program& program : programs) {
      Sample sample{};
      std::string error;
      if (!restore_table()) return fail("cannot put the stored table in place");
      if (!run_once(timed_run, program, sample, error) ||
          !check_table(stored_size, c.row.size(), program.expected_row, error))
        return fail(std::string(c.name) + " case, " + program.name + ", " +
                    (round == 0 ? "warm-up" : "run " + std::to_string(round)) + ": " + error);
      if (round > 0) program.samples.push_back(sample);
    }
  }
  if (chdir(parent.c_str()) != 0) return fail("cannot leave " + folder);

  const Program& regconv = programs[0];
  const Program& floor = programs[1];
  std::printf("%s case: mail %zu bytes, %d days, stored table %zu bytes, row %zu bytes\n", c.name,
              c.files.mail.size(), day_count(c.files.days.size()), stored_size, c.row.size());
  for (const Program* program : {&regconv, &floor})
    std::printf("  %s median wall time: %.3f ms\n", program->name, median_wall_ms(*program));
  for (const Program* program : {&regconv, &floor})
    std::printf("  %s median peak memory: %.0f KiB\n", program->name, median_peak_kib(*program));
  std::printf("  %s case wall time ratio: %.2f\n", c.name,
              median_wall_ms(regconv) / median_wall_ms(floor));
  std::printf("  %s case peak memory ratio: %.2f\n", c.name,
              median_peak_kib(regconv) / median_peak_kib(floor));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long runs = argc == 6 ? std::strtol(argv[5], &end, 10) : 41;
  if (argc < 5 || argc > 6 || (end && *end != '\0') || runs < 1) {
    std::fprintf(stderr,
                 "usage: compare_runs REGCONV FLOOR TIMED_RUN EXAMPLE_FOLDER [RUNS]"
                 "   (RUNS at least 1, default 41)\n");
    return 2;
  }
  // Absolute, since the runs happen inside the scratch folders.
  std::string paths[3];
  for (int i = 0; i < 3; ++i) {
    char* path = realpath(argv[1 + i], nullptr);
    if (!path || access(path, X_OK) != 0) return fail(std::string("no program ") + argv[1 + i]);
    paths[i] = path;
    std::free(path);
  }
  Case typical;
  std::string error;
  if (!typical_case(argv[4], typical, error)) return fail(error);

  const char* tmp = std::getenv("TMPDIR");
  // Absolute, since the harness goes from one scratch folder to the next.
  const std::string parent = std::filesystem::absolute(tmp && *tmp ? tmp : "/tmp").string();
  std::printf("%ld runs of each program per case after one warm-up each, under %s\n", runs,
              parent.c_str());
  const Case cases[] = {std::move(typical), worst_case()};
  for (const Case& c : cases) {
    if (int status = compare_case(c, parent, paths, runs); status != 0) return status;
    std::fflush(stdout);
  }
  return 0;
}
