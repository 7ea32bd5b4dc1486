// Starts one program as a process of its own and reports its wall time and
// peak resident memory, for compare_runs.
//
//   timed_run PROGRAM [ARGUMENT...]
//
// starts PROGRAM in the current folder, waits for it and prints one line:
// the wall time from the start to the reaping in nanoseconds, the peak
// resident memory in KiB (ru_maxrss) and the raw wait status. Exit status 0
// when the program was started and reaped, whatever it ended with; 1 when
// not; 2 without a program.
//
// Why a process of its own: when a process starts another, the new program's
// peak figure begins at the starter's own peak (the kernel takes that in when
// the new program replaces the starter's copy), so a starter that holds more
// than a small run does would hide the run's memory. This program holds
// almost nothing: it uses the C library alone and is linked statically, so
// that no shared library is mapped into it either.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: timed_run PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  int spawn_error = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (spawn_error != 0) {
    std::fprintf(stderr, "timed_run: cannot start %s: %s\n", argv[1], std::strerror(spawn_error));
    return 1;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "timed_run: wait4 failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long long wall_ns =
      (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  std::printf("%lld %ld %d\n", wall_ns, usage.ru_maxrss, status);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
