// What a run costs at its worst: building the row from a mail of the largest
// size in which every search misses by one byte, with the most days; a whole
// run with a large stored table; and, for comparison, only moving that table
// the way the run does (read whole, write a new file, flush, rename), so that
// the difference is what the run adds beyond its files.
//
// The scratch folder lies under $TMPDIR (default /tmp), so the file figures
// are those of that file system.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fileio.h"
#include "layout.h"
#include "run.h"
#include "worst_case.h"

namespace {

// A fresh folder made the working folder; removed again at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/regconv-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

std::uintmax_t table_size() {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(kTable, error);
  return error ? 0 : size;
}

void BM_Row(benchmark::State& state, const Layout* layout) {
  RunState st = worst_state(*layout);
  row_step(st, *layout);
  // Not one value label or phrase may be found, or the case is not the worst.
  if (!st.CTAB.starts_with(";;;") || st.CTAB.find(";T ;") == std::string::npos ||
      st.CTAB.find("J;") != std::string::npos)
    state.SkipWithError("a label or phrase was found");
  for (auto _ : state) {
    st.CTAB.clear();
    row_step(st, *layout);
    benchmark::DoNotOptimize(st.CTAB.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * st.CMAIL.size()));
}

void BM_Run(benchmark::State& state, const Layout* layout) {
  ScratchFolder scratch;
  const RunState st = worst_state(*layout);
  const std::string table = large_table(*layout);
  if (!put_file("mail.txt", st.CMAIL) || !put_file("tage.txt", st.CTAGE) ||
      !put_file(kStoredCopy, table)) {
    state.SkipWithError("cannot write the input files");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool restored = restore_table();
    state.ResumeTiming();
    if (!restored || MELD(system_file_ops(), *layout) != 0) {
      state.SkipWithError("the run failed");
      break;
    }
  }
  // The last run stored the table with exactly the new row added.
  if (table_size() != table.size() + worst_row(*layout).size())
    state.SkipWithError("the table was not stored with the new row");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * table.size()));
}

// The file work of a run alone: the table read whole, written to a new file
// beside it, flushed, and renamed over it.
void BM_TableFilesOnly(benchmark::State& state) {
  ScratchFolder scratch;
  const std::string table = large_table(kLayoutLabelled);
  if (!put_file(kStoredCopy, table)) {
    state.SkipWithError("cannot write the stored table");
    return;
  }
  const FileOps& fs = system_file_ops();
  for (auto _ : state) {
    state.PauseTiming();
    bool restored = restore_table();
    state.ResumeTiming();
    std::string text;
    Handle in = kNoHandle;
    bool done =
        restored && fs.open_read(kTable, true, in) == Found::file && fs.read(in, SIZE_MAX, 0, text);
    fs.close(in);
    std::string temp_name;
    Handle out = fs.create_beside(kTable, temp_name);
    done = done && fs.write(out, text) == text.size() && fs.flush(out);
    done = fs.close(out) && done;
    done = done && fs.replace(temp_name.c_str(), kTable);
    if (!done) {
      state.SkipWithError("moving the table failed");
      break;
    }
  }
  if (table_size() != table.size()) state.SkipWithError("the table changed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * table.size()));
}

BENCHMARK_CAPTURE(BM_Row, regconv, &kLayoutLabelled)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Row, regconv_tail, &kLayoutLabelledTail)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Row, regconv_yes, &kLayoutCheckbox)->Unit(benchmark::kMicrosecond);
// The file work waits on the device, so wall time is what counts.
BENCHMARK_CAPTURE(BM_Run, regconv, &kLayoutLabelled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, regconv_tail, &kLayoutLabelledTail)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, regconv_yes, &kLayoutCheckbox)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TableFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
