// The worst case of a run, shared by the in-process benchmarks and the
// whole-process comparison: a mail of the largest size in which every search
// misses by one byte, the most days, and a large stored table; and how it is
// put into a working folder.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fileio.h"
#include "layout.h"
#include "run.h"

constexpr std::size_t kStoredTableSize = 10 * 1024 * 1024;
constexpr const char* kTable = "tabelle.csv";
// The stored table stays under this name; before each run "tabelle.csv" is
// linked to it anew, so every run starts from the same bytes without the cost
// of writing them again, and the run's rename only drops that link.
constexpr const char* kStoredCopy = "stored.csv";

// 200 days "D001" to "D200", each closed by ";": the largest day list, 1000 bytes.
inline std::string largest_day_list() {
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
inline std::string worst_mail(const Layout& layout, const std::string& days) {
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

inline RunState worst_state(const Layout& layout) {
  RunState st;
  st.CTAGE = largest_day_list();
  st.NANZTAGE = day_count(st.CTAGE.size());
  st.CMAIL = worst_mail(layout, st.CTAGE);
  return st;
}

// The new row of the worst case alone.
inline std::string worst_row(const Layout& layout) {
  RunState st = worst_state(layout);
  row_step(st, layout);
  return st.CTAB;
}

// A stored table of rows like those a run writes, at least kStoredTableSize bytes.
inline std::string large_table(const Layout& layout) {
  RunState st = worst_state(layout);
  st.CMAIL =
      "Name: Erika Mustermann\r\nE-Mail: erika@example.org\r\ne Pers.: 2\r\n"
      "oon: 0123 456789\r\nRestaurant: ja\r\nText: Wir kommen gern.\r\n";
  std::string table = "Name;Mail;Anzahl;Eink;Tel;Nacht;" + st.CTAGE + "Text;\r\n";
  row_step(st, layout);
  while (table.size() < kStoredTableSize) table += st.CTAB;
  return table;
}

// Written and flushed, so that no write-back of these files runs during the timing.
inline bool put_file(const char* name, const std::string& bytes) {
  const FileOps& fs = system_file_ops();
  Handle h = fs.create(name);
  bool done = fs.write(h, bytes) == bytes.size() && fs.flush(h);
  return fs.close(h) && done;
}

// Puts the stored table in place of whatever the last run left.
inline bool restore_table() {
  unlink(kTable);
  return link(kStoredCopy, kTable) == 0;
}
