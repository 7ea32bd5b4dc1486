// Whole processes of regconv beside the floor program (floor.cpp), which does
// the same file work and no conversion. A benchmark inside one process reuses
// that process's pages and so hides the page faults a run pays; here every
// run is a process of its own, timed from its start to its reaping, with its
// peak resident memory as the kernel counted it.
//
//   compare_runs REGCONV FLOOR [RUNS]
//
// stages the worst case in a scratch folder under $TMPDIR (default /tmp): the
// 50000-byte mail of near-misses, 200 days and a 10 MB stored table. Then it
// starts the two programs by turns, one untimed warm-up each and RUNS
// (default 41) timed runs each, every run from the same stored table. Each run
// must end with status 0 and leave the stored table plus one row of the worst
// case's row size, and regconv that very row. Prints the medians and the
// ratios regconv/floor. Exit status 1 when a run or the staging fails, never
// because of the figures; 2 on wrong arguments.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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
#include "worst_case.h"

extern char** environ;

namespace {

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

// Removes the scratch folder however the harness ends.
struct ScratchRemover {
  std::string path;
  ~ScratchRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The worst case is generated and written by a child process that then ends,
// so that the harness never holds the large table: a started process's peak
// figure can take in resident memory of the process that started it
// (posix_spawn runs in the harness's memory until the exec), so the harness
// has to stay far below the programs it measures.
bool stage_worst_case() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const RunState st = worst_state(kLayoutLabelled);
    bool staged = put_file("mail.txt", st.CMAIL) && put_file("tage.txt", st.CTAGE) &&
                  put_file(kStoredCopy, large_table(kLayoutLabelled));
    _exit(staged ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program in the working folder and reaps it.
bool run_once(const Program& program, Sample& sample, std::string& error) {
  std::vector<char*> argv;
  for (const std::string& arg : program.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  int spawn_error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    error = std::string("cannot start it: ") + std::strerror(spawn_error);
    return false;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      error = std::string("wait4 failed: ") + std::strerror(errno);
      return false;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  sample.wall_ms =
      double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6;
  sample.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status)) {
    error = "ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    error = "exit status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  return true;
}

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
    if (!good) error = "the new row is not the row of the worst case";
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

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long runs = argc == 4 ? std::strtol(argv[3], &end, 10) : 41;
  if (argc < 3 || argc > 4 || (end && *end != '\0') || runs < 1) {
    std::fprintf(stderr,
                 "usage: compare_runs REGCONV FLOOR [RUNS]   (RUNS at least 1, default 41)\n");
    return 2;
  }
  // Absolute, since the runs happen inside the scratch folder.
  std::string paths[2];
  for (int i = 0; i < 2; ++i) {
    char* path = realpath(argv[1 + i], nullptr);
    if (!path || access(path, X_OK) != 0) return fail(std::string("no program ") + argv[1 + i]);
    paths[i] = path;
    std::free(path);
  }
  const std::string row = worst_row(kLayoutLabelled);

  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  std::string folder = parent + "/regconv-compare-XXXXXX";
  if (!mkdtemp(folder.data())) return fail("cannot create a scratch folder under " + folder);
  ScratchRemover remover{folder};
  if (chdir(folder.c_str()) != 0 || !stage_worst_case())
    return fail("cannot stage the worst case in " + folder);
  struct stat stored;
  if (stat(kStoredCopy, &stored) != 0) return fail("the stored table is missing");
  const std::size_t stored_size = std::size_t(stored.st_size);

  Program programs[] = {{"regconv", {paths[0]}, row, {}},
                        {"floor", {paths[1], std::to_string(row.size())}, "", {}}};
  // Round 0 is the warm-up of each; the programs take turns so that a slow
  // spell of the machine falls on both.
  for (long round = 0; round <= runs; ++round) {
    for (Program& program : programs) {
      Sample sample{};
      std::string error;
      if (!restore_table()) return fail("cannot put the stored table in place");
      if (!run_once(program, sample, error) ||
          !check_table(stored_size, row.size(), program.expected_row, error))
        return fail(std::string(program.name) + ", " +
                    (round == 0 ? "warm-up" : "run " + std::to_string(round)) + ": " + error);
      if (round > 0) program.samples.push_back(sample);
    }
  }

  const Program& regconv = programs[0];
  const Program& floor = programs[1];
  std::printf("%ld runs each after one warm-up; stored table %zu bytes, row %zu bytes, under %s\n",
              runs, stored_size, row.size(), parent.c_str());
  for (const Program* program : {&regconv, &floor})
    std::printf("%s median wall time: %.2f ms\n", program->name, median_wall_ms(*program));
  for (const Program* program : {&regconv, &floor})
    std::printf("%s median peak memory: %.0f KiB\n", program->name, median_peak_kib(*program));
  std::printf("wall time ratio: %.2f\n", median_wall_ms(regconv) / median_wall_ms(floor));
  std::printf("peak memory ratio: %.2f\n", median_peak_kib(regconv) / median_peak_kib(floor));
  return 0;
}
