#include "run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace {

constexpr const char* kProtFile = "prot.txt";
constexpr const char* kMailFile = "mail.txt";
constexpr const char* kDayListFile = "tage.txt";
constexpr const char* kTableFile = "tabelle.csv";
constexpr std::size_t kValueWindow = 100;
constexpr std::size_t kCountWindow = 3;

constexpr std::string_view kRowStored = "tabelle.csv um eine Zeile ergaenzt";
constexpr std::string_view kRowNotStored =
    "tabelle.csv nicht geschrieben - Zeile nicht gespeichert";
constexpr std::string_view kTableUnreadable = "tabelle.csv nicht lesbar";
constexpr std::string_view kLeftoversFound =
    "tabelle.csv fehlt - Reste einer abgebrochenen Ausfuehrung gefunden";

// Appends one protocol line made of `pieces`, and its CR LF. The protocol's
// room holds its longest form, so nothing is ever cut in a real run.
void note(RunState& st, std::initializer_list<std::string_view> pieces) {
  ProtocolText& prot = st.CPROT;
  auto append = [&](std::string_view piece) {
    const std::size_t fits = std::min(piece.size(), prot.bytes.size() - prot.size);
    std::copy_n(piece.data(), fits, prot.bytes.data() + prot.size);
    prot.size += fits;
  };
  for (std::string_view piece : pieces) append(piece);
  append("\r\n");
}
void note(RunState& st, std::string_view line) { note(st, {line}); }

// Mail and day list are texts that end before their first zero byte.
std::string up_to_zero(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

void start_protocol(RunState& st, const FileOps& fs) {
  st.NPROT = fs.create(kProtFile);
  st.CPROT.size = 0;
}

// Found::error when mail.txt is there, or may be, but cannot be opened or
// read: then no row of empty cells may be stored as if the mail had been
// empty. Found::none when there is no mail.
Found mail_step(RunState& st, const FileOps& fs) {
  const Found mail = fs.open_read(kMailFile, false, st.NMAIL);
  if (mail != Found::file) return mail;
  std::string bytes;
  if (!fs.read(st.NMAIL, kMailLimit, 0, bytes)) return Found::error;
  st.CMAIL = up_to_zero(bytes);
  note(st, "mail.txt gelesen");
  return Found::file;
}

// The day count in exactly two bytes, right-aligned; "**" from 100 on.
std::string two_byte_count(int count) {
  if (count >= 100) return "**";
  std::string digits = std::to_string(count);
  return count < 10 ? " " + digits : digits;
}

// False when tage.txt is there, or may be, but cannot be opened or read: a
// row without day cells under a header that has them would shift every
// later column.
bool day_list_step(RunState& st, const FileOps& fs, const Layout& layout) {
  st.CTAGE.clear();
  st.NANZTAGE = 0;
  const Found days = fs.open_read(kDayListFile, false, st.NTAGE);
  if (days == Found::none) {
    note(st, "tage.txt nicht vorhanden - Tage werden nicht verarbeitet");
    return true;
  }
  std::string bytes;
  if (days == Found::error || !fs.read(st.NTAGE, kDayListLimit, 0, bytes)) return false;
  st.CTAGE = up_to_zero(bytes);
  st.NANZTAGE = day_count(st.CTAGE.size());
  if (st.NANZTAGE == 0)
    note(st, {"tage.txt gelesen: ", st.CTAGE, " wird nicht verwendet"});
  else if (layout.protocol_day_count)
    note(st, {"tage.txt gelesen: ", st.CTAGE, two_byte_count(st.NANZTAGE), " Tage - okay"});
  else
    note(st, {"tage.txt gelesen: ", st.CTAGE, " okay"});
  return true;
}

std::string header_row(const RunState& st, const Layout& layout) {
  std::string days = layout.header_has_whole_day_list
                         ? st.CTAGE
                         : st.CTAGE.substr(0, 5 * static_cast<std::size_t>(st.NANZTAGE));
  std::string header = "Name;Mail;Anzahl;Eink;Tel;Nacht;";
  header += layout.days_after_text ? "Text;" + days : days + "Text;";
  return header + "\r\n";
}

// The name of a new table file of an earlier run that was killed before it
// could rename or remove it: tabelle.csv.<digits>-<digits>.tmp.
bool is_stale_table_file(std::string_view name) {
  constexpr std::string_view kPrefix = "tabelle.csv.";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = name.find('-');
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
         digits(name.substr(dash + 1));
}

// Beside a missing table, a new table file left by a killed run may hold the
// only copy of the rows (where a rename is not done in one step: a FAT stick
// after a power cut, a network mount that deletes before it renames). Such a
// leftover stops every run until the user has put it back in place or
// deleted it. Found::error when the folder cannot be listed: a leftover may
// be there all the same.
Found leftovers(const FileOps& fs) {
  std::vector<std::string> names;
  if (!fs.list_files(names)) return Found::error;
  return std::ranges::any_of(names, is_stale_table_file) ? Found::file : Found::none;
}

// Found::file when the stored table was read, Found::none when there is none
// and a new one starts. Found::error when the table is missing beside a
// leftover or in a folder that cannot be listed, or when a stored table
// cannot be read, or may be there but cannot be opened: its rows would be
// lost by writing back the new row alone. A link is not read either:
// replacing it would leave its target without the row and put the target's
// bytes in a plain file of the folder.
Found table_step(RunState& st, const FileOps& fs, const Layout& layout) {
  Found table = fs.open_read(kTableFile, true, st.NTAB);
  const Found left = table == Found::none ? leftovers(fs) : Found::none;
  if (left == Found::file) note(st, kLeftoversFound);
  if (left != Found::none) return Found::error;
  if (table == Found::none) {
    st.CTAB = header_row(st, layout);
    if (layout.protocol_header_copy) note(st, st.CTAB);  // the header's CR LF, then an empty line
    note(st, "tabelle.csv erzeugt");
    return table;
  }
  // Whole, zero bytes included, with room for the new row, so that the
  // table is held in memory once.
  if (table == Found::file && !fs.read(st.NTAB, SIZE_MAX, row_room(st), st.CTAB))
    table = Found::error;
  fs.close(st.NTAB);
  st.NTAB = kNoHandle;
  if (table == Found::error) {
    note(st, kTableUnreadable);
    return table;
  }
  // A last line without its CR LF gets one, so the new row starts a line of its own.
  if (!st.CTAB.empty() && !st.CTAB.ends_with("\r\n")) st.CTAB += "\r\n";
  note(st, "tabelle.csv eingelesen");
  return table;
}

// The value behind a label: from `start` up to the first CR among the
// `window` bytes after it. A value that starts with CR, is longer than the
// window or meets the end of the mail first is empty.
std::string_view cut_value(std::string_view mail, std::size_t start, std::size_t window) {
  if (start >= mail.size() || mail[start] == '\r') return {};
  for (std::size_t NLEN = 1; NLEN <= window && start + NLEN < mail.size(); ++NLEN) {
    if (mail[start + NLEN] == '\r') return mail.substr(start, NLEN);
  }
  return {};
}

// A label the mail does not hold gives an empty value, and so does one that
// ends the mail.
void value_cell(RunState& st, std::string_view label, std::size_t window,
                std::string_view prefix = {}) {
  std::size_t found = st.CMAIL.find(label);
  std::string_view value;
  if (found != std::string::npos) value = cut_value(st.CMAIL, found + label.size(), window);
  st.CTAB += prefix;
  st.CTAB += clean_text(value);
  st.CTAB += ";";
}

// Without a no phrase the answer is yes or no; with one, the no phrase wins
// when both stand in the mail, and "?;" tells that neither does.
void mark_cell(RunState& st, std::string_view no_phrase, std::string_view yes_phrase) {
  auto holds = [&](std::string_view phrase) { return st.CMAIL.find(phrase) != std::string::npos; };
  const char* CSTR;
  if (!no_phrase.empty() && holds(no_phrase))
    CSTR = "-;";
  else if (holds(yes_phrase))
    CSTR = "J;";
  else
    CSTR = no_phrase.empty() ? "-;" : "?;";
  st.CTAB += CSTR;
}

std::uint32_t four_bytes(std::string_view text, std::size_t at) {
  std::uint32_t key;
  std::memcpy(&key, text.data() + at, sizeof key);
  return key;
}

// Day I is there when its 4-byte label, followed by the layout's day suffix,
// stands anywhere in the mail. One pass over the mail answers all days at
// once, so 200 days cost one scan, not 200.
void day_cells(RunState& st, const Layout& layout) {
  if (st.NANZTAGE == 0) return;
  std::vector<std::uint32_t> labels;
  for (int I = 0; I < st.NANZTAGE; ++I) labels.push_back(four_bytes(st.CTAGE, 5 * std::size_t(I)));
  std::vector<std::uint32_t> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<bool> found(sorted.size());

  const std::string_view mail = st.CMAIL;
  const std::string_view suffix = layout.day_suffix;
  for (std::size_t at = 0; at + 4 + suffix.size() <= mail.size(); ++at) {
    const std::uint32_t window = four_bytes(mail, at);
    auto hit = std::lower_bound(sorted.begin(), sorted.end(), window);
    if (hit != sorted.end() && *hit == window && mail.substr(at + 4, suffix.size()) == suffix) {
      found[static_cast<std::size_t>(hit - sorted.begin())] = true;
    }
  }
  for (std::uint32_t label : labels) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), label) - sorted.begin();
    st.CTAB += found[static_cast<std::size_t>(at)] ? "J;" : "-;";
  }
}

// The free text runs from behind its label (less the skipped bytes) to the
// gap before the end marker, or to the mail's end where the layout has no
// marker. Without its label, or without a marker the layout needs, it is empty.
void text_cell(RunState& st, const Layout& layout) {
  const std::string_view mail = st.CMAIL;
  std::string_view text;
  std::size_t label = mail.find(layout.text_label);
  std::size_t end = mail.size();
  if (!layout.text_end_marker.empty()) {
    std::size_t marker = mail.find(layout.text_end_marker);
    end = marker == std::string::npos || marker < layout.text_end_gap
              ? 0
              : marker - layout.text_end_gap;
  }
  if (label != std::string::npos) {
    std::size_t NSTART = label + layout.text_label.size() + layout.text_skip;
    if (NSTART < end) text = mail.substr(NSTART, end - NSTART);
  }
  st.CTAB += clean_text(text);
  st.CTAB += ";";
}

// Runs take turns, so while this run holds its turn no other run has a new
// table file in the folder: each one there was left by a killed run. Called
// only beside a stored table that this run has read, whose rows are safe.
void clear_stale_table_files(const FileOps& fs) {
  std::vector<std::string> names;
  if (!fs.list_files(names)) return;
  for (const std::string& name : names) {
    if (is_stale_table_file(name)) fs.remove(name.c_str());
  }
}

// The new table goes to a new file that then takes the stored table's
// place in one step, so the stored rows are never deleted first and survive
// a failure at any point of the write-back. A new table (`table` is
// Found::none) takes the name only while it is still free: a file that
// appeared there meanwhile is never replaced by a table without its rows.
bool write_back_step(RunState& st, const FileOps& fs, Found table) {
  if (table == Found::file) clear_stale_table_files(fs);
  std::string temp_name;
  st.NTAB = fs.create_beside(kTableFile, temp_name);
  if (st.NTAB == kNoHandle) return false;
  bool written = fs.write(st.NTAB, st.CTAB) == st.CTAB.size() && fs.flush(st.NTAB);
  written = fs.close(st.NTAB) && written;
  st.NTAB = kNoHandle;
  if (written) {
    written = table == Found::file ? fs.replace(temp_name.c_str(), kTableFile)
                                   : fs.rename_new(temp_name.c_str(), kTableFile);
  }
  if (!written) fs.remove(temp_name.c_str());
  return written;
}

// The turn is given up last, once the protocol is written and closed.
void end_of_run(RunState& st, const FileOps& fs) {
  fs.close(st.NMAIL);
  fs.close(st.NTAB);
  fs.close(st.NPROT);
  fs.close(st.NTAGE);
  fs.close(st.NTURN.protocol);
  fs.close(st.NTURN.folder);
}

// The road of one run up to the protocol write; returns the exit status.
// The row is stored only by a run that holds its turn, so that no other run
// can put its table in place between this run's read and its write-back.
int road(RunState& st, const FileOps& fs, const Layout& layout) {
  const bool turn = fs.take_turn(kProtFile, st.NTURN);
  start_protocol(st, fs);
  const Found mail = mail_step(st, fs);
  if (mail == Found::none) {
    note(st, "mail.txt nicht gefunden - Abbruch");
    return 0;
  }
  if (mail == Found::error) {
    note(st, "mail.txt nicht lesbar - Abbruch");
    return 1;
  }
  if (!day_list_step(st, fs, layout)) {
    note(st, "tage.txt nicht lesbar - Abbruch");
    return 1;
  }
  const Found table = table_step(st, fs, layout);
  row_step(st, layout);
  // The protocol is written after the write-back, so that its last line can
  // tell whether the row was stored.
  // The turn may have been taken from this run meanwhile: a file that
  // replaced prot.txt carries a byte that another run may hold now.
  if (table != Found::error && turn && fs.turn_held(kProtFile, st.NTURN) &&
      write_back_step(st, fs, table)) {
    note(st, kRowStored);
    return 0;
  }
  note(st, kRowNotStored);
  return 1;
}

}  // namespace

int day_count(std::size_t day_list_length) {
  return day_list_length > 9 ? static_cast<int>(day_list_length / 5) : 0;
}

std::string clean_text(std::string_view text) {
  std::string CSTR(text);
  for (char& byte : CSTR) {
    if (static_cast<unsigned char>(byte) < 0x20)
      byte = '.';
    else if (byte == ';')
      byte = ':';
  }
  return CSTR;
}

void row_step(RunState& st, const Layout& layout) {
  value_cell(st, layout.name_label, kValueWindow);
  value_cell(st, layout.mail_label, kValueWindow);
  value_cell(st, layout.count_label, kCountWindow);
  mark_cell(st, layout.restaurant_no, layout.restaurant_yes);
  value_cell(st, layout.tel_label, kValueWindow, "T ");
  mark_cell(st, layout.overnight_no, layout.overnight_yes);
  if (!layout.days_after_text) day_cells(st, layout);
  text_cell(st, layout);
  if (layout.days_after_text) day_cells(st, layout);
  st.CTAB += "\r\n";
}

std::size_t row_room(const RunState& st) {
  // The value cells, marks and row end stay below 512 bytes, each day adds
  // two and the free text at most the mail's length.
  return 512 + 2 * static_cast<std::size_t>(st.NANZTAGE) + st.CMAIL.size();
}

int MELD(const FileOps& fs, const Layout& layout) {
  RunState st;
  int status = 1;
  try {
    status = road(st, fs, layout);
  } catch (const std::bad_alloc&) {
    // Out of memory: the row is not stored, and the protocol, which needs no
    // memory of its own, still says so.
    note(st, kRowNotStored);
  }
  fs.write(st.NPROT, st.CPROT.text());
  end_of_run(st, fs);
  return status;
}
