// Builds the row of every layout from arbitrary mail and day-list bytes and
// traps when the row could break the table: a wrong cell count, a line end
// inside the row, a mark that is not a mark, a value outside its window, a
// day mark that disagrees with a plain search of the mail, or the two
// labelled layouts disagreeing on anything but where the day cells stand.
//
// Input: two bytes (little-endian) give the day-list length modulo 1001,
// capped at what the input holds; the day list follows, then the mail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "run.h"

namespace {

// A stored table the row is appended to; it must stay as it is.
constexpr std::string_view kStoredTable = "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\n";

// Cell positions in the layouts with the day cells before the Text cell.
constexpr std::size_t kName = 0, kMail = 1, kCount = 2, kRestaurant = 3, kTel = 4, kOvernight = 5,
                      kFirstDay = 6;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// Mail and day list end before their first zero byte, as when they are read.
std::string up_to_zero(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

bool is_mark(std::string_view cell, bool unknown_allowed) {
  return cell == "J" || cell == "-" || (unknown_allowed && cell == "?");
}

// Checks the row of one layout and returns its cells without their ";", in
// the order of the layouts that put the day cells before the Text cell.
std::vector<std::string_view> check_row(const RunState& st, const Layout& layout,
                                        std::string_view row) {
  const std::size_t days = static_cast<std::size_t>(st.NANZTAGE);

  require(row.size() >= 2 && row.ends_with("\r\n"));
  std::string_view cells_text = row.substr(0, row.size() - 2);
  // Cleaned values and marks hold no control byte at all, CR and LF included.
  for (char byte : cells_text) require(static_cast<unsigned char>(byte) >= 0x20);
  require(!cells_text.empty() && cells_text.back() == ';');

  std::vector<std::string_view> cells;
  std::size_t begin = 0;
  for (std::size_t at = 0; at < cells_text.size(); ++at) {
    if (cells_text[at] != ';') continue;
    cells.push_back(cells_text.substr(begin, at - begin));
    begin = at + 1;
  }
  require(cells.size() == 7 + days);

  if (layout.days_after_text) {
    // Move the Text cell from right behind the overnight cell to behind the days.
    std::string_view text = cells[kFirstDay];
    cells.erase(cells.begin() + kFirstDay);
    cells.push_back(text);
  }
  const std::string_view text = cells.back();

  require(cells[kName].size() <= 100);
  require(cells[kMail].size() <= 100);
  require(cells[kCount].size() <= 3);
  require(cells[kTel].starts_with("T ") && cells[kTel].size() <= 2 + 100);
  require(text.size() <= st.CMAIL.size());

  // "?" tells that neither answer stands in the mail, so only a question
  // with a no phrase can have it.
  require(is_mark(cells[kRestaurant], !layout.restaurant_no.empty()));
  require(is_mark(cells[kOvernight], !layout.overnight_no.empty()));

  // A day is there exactly when its 4-byte label and the day suffix stand
  // anywhere in the mail.
  for (std::size_t day = 0; day < days; ++day) {
    std::string phrase = st.CTAGE.substr(5 * day, 4);
    phrase += layout.day_suffix;
    const bool found = st.CMAIL.find(phrase) != std::string::npos;
    require(cells[kFirstDay + day] == (found ? "J" : "-"));
  }
  return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t day_list_length = 0;
  if (input.size() >= 2) {
    day_list_length = (data[0] | (std::size_t(data[1]) << 8)) % (kDayListLimit + 1);
    input.remove_prefix(2);
  }
  if (day_list_length > input.size()) day_list_length = input.size();

  RunState st;
  st.CTAGE = up_to_zero(input.substr(0, day_list_length));
  st.CMAIL = up_to_zero(input.substr(day_list_length, kMailLimit));
  st.NANZTAGE = day_count(st.CTAGE.size());

  std::vector<std::string> rows;
  std::vector<std::vector<std::string_view>> cells;
  for (const Layout* layout : {&kLayoutLabelled, &kLayoutLabelledTail, &kLayoutCheckbox}) {
    st.CTAB = kStoredTable;
    row_step(st, *layout);
    require(st.CTAB.starts_with(kStoredTable));
    rows.push_back(st.CTAB.substr(kStoredTable.size()));
  }
  // The views point into `rows`, which no longer grows.
  cells.push_back(check_row(st, kLayoutLabelled, rows[0]));
  cells.push_back(check_row(st, kLayoutLabelledTail, rows[1]));
  cells.push_back(check_row(st, kLayoutCheckbox, rows[2]));

  require(cells[0] == cells[1]);
  return 0;
}
