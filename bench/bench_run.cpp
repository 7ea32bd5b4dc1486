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
#include <string_view>
#include <vector>

#include "fileio.h"
#include "layout.h"
#include "run.h"

namespace {

constexpr std::size_t kStoredTableSize = 10 * 1024 * 1024;
constexpr const char* kTable = "tabelle.csv";
// The stored table stays under this name; before each run "tabelle.csv" is
// linked to it anew, so every run starts from the same bytes without the cost
// of writing them again, and the run's rename only drops that link.
constexpr const char* kStoredCopy = "stored.csv";

// 200 days "D001" to "D200", each closed by ";": the largest day list, 1000 bytes.
std::string largest_day_list() {
  std::string days;
  for (int day = 1; day <= 200; ++day) {
    const char entry[] = {'D', char('0' + day / 100), char('0' + day / 10 % 10),
                          char('0' + day % 10), ';'};
    days.append(entry, sizeof entry);
  }
  return days;
}

// A mail of the largest size in which every label and phrase of the layout
// stands again and again less its last byte, and every day label with its
// last byte changed, so that each search runs through the whole mail and
// each candidate fails only at its last byte. Only the free text's label at
// the start and its end marker at the end are whole, so that the free text,
// cleaned byte by byte, spans the whole mail.
std::string worst_mail(const Layout& layout, const std::string& days) {
  std::string block;
  for (std::string_view phrase :
       {layout.name_label, layout.mail_label, layout.count_label, layout.tel_label,
        layout.restaurant_no, layout.restaurant_yes, layout.overnight_no, layout.overnight_yes,
        layout.text_label, layout.text_end_marker}) {
    if (phrase.empty()) continue;
    block += phrase.substr(0, phrase.size() - 1);
    block += "\r\n";
  }
  for (std::size_t day = 0; 5 * day < days.size(); ++day) {
    std::string label = days.substr(5 * day, 4);
    block += label.substr(0, 3) + "x" + std::string(layout.day_suffix) + "\r\n";
    if (!layout.day_suffix.empty()) {
      std::string phrase = label + std::string(layout.day_suffix);
      block += phrase.substr(0, phrase.size() - 1) + "\r\n";
    }
  }
  const std::size_t body_size =
      kMailLimit - layout.text_label.size() - layout.text_end_marker.size();
  std::string body;
  while (body.size() < body_size) body += block;
  body.resize(body_size);
  return std::string(layout.text_label) + body + std::string(layout.text_end_marker);
}

RunState worst_state(const Layout& layout) {
  RunState st;
  st.CTAGE = largest_day_list();
  st.NANZTAGE = day_count(st.CTAGE.size());
  st.CMAIL = worst_mail(layout, st.CTAGE);
  return st;
}

// The new row of the worst case alone.
std::string worst_row(const Layout& layout) {
  RunState st = worst_state(layout);
  row_step(st, layout);
  return st.CTAB;
}

// A stored table of rows like those a run writes, at least kStoredTableSize bytes.
std::string large_table(const Layout& layout) {
  RunState st = worst_state(layout);
  st.CMAIL =
      "Name: Erika Mustermann\r\nE-Mail: erika@example.org\r\ne Pers.: 2\r\n"
      "oon: 0123 456789\r\nRestaurant: ja\r\nText: Wir kommen gern.\r\n";
  std::string table = "Name;Mail;Anzahl;Eink;Tel;Nacht;" + st.CTAGE + "Text;\r\n";
  row_step(st, layout);
  while (table.size() < kStoredTableSize) table += st.CTAB;
  return table;
}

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

// Written and flushed, so that no write-back of these files runs during the timing.
bool put_file(const char* name, const std::string& bytes) {
  const FileOps& fs = system_file_ops();
  Handle h = fs.create(name);
  bool done = fs.write(h, bytes) == bytes.size() && fs.flush(h);
  return fs.close(h) && done;
}

// Puts the stored table in place of whatever the last iteration left.
bool restore_table() {
  unlink(kTable);
  return link(kStoredCopy, kTable) == 0;
}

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
    Handle in = fs.open_read(kTable);
    bool done = restored && fs.read(in, SIZE_MAX, text);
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
