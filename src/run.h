// One conversion run: the registration mail becomes one new row of the
// registration table, and the run protocol tells what was found and done.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "fileio.h"
#include "layout.h"

// The protocol text. It lives in the run state itself, never on the heap, and
// its longest form (two lines of a 1000-byte day list among them) fits with
// room to spare: so noting a line never allocates, and a run whose memory has
// run out still ends with its protocol.
struct ProtocolText {
  std::array<char, 4096> bytes;
  std::size_t size = 0;
  std::string_view text() const { return {bytes.data(), size}; }
};

// The run state, set by the steps of one run in the order of the road.
struct RunState {
  Turn NTURN;                // this run's turn in the working folder, held to the end
  Handle NPROT = kNoHandle;  // prot.txt, held from the start to the end of the run
  ProtocolText CPROT;        // the protocol, written once at the end
  Handle NMAIL = kNoHandle;  // mail.txt
  std::string CMAIL;         // the mail text
  Handle NTAGE = kNoHandle;  // tage.txt, only when it exists
  std::string CTAGE;         // the day-list text
  int NANZTAGE = 0;          // the day count: 0, or 2 to 200
  Handle NTAB = kNoHandle;   // tabelle.csv while read, then the new table while written
  std::string CTAB;          // stored table or new header, then the new row
};

constexpr std::size_t kMailLimit = 50000;
constexpr std::size_t kDayListLimit = 1000;

// Runs once in the current working directory; returns the exit status:
// 1 when the mail or the day list could not be read or the row could not be
// stored, else 0.
int MELD(const FileOps& fs, const Layout& layout);

// More than the most bytes the new row can add to the table text, a CR LF
// put before it included, so that the stored table is read with room for it.
std::size_t row_room(const RunState& st);

// The cells of the new row, in the layout's column order, and the row end,
// appended to CTAB from CMAIL, CTAGE and NANZTAGE.
void row_step(RunState& st, const Layout& layout);

// The day count of a day-list text of that many bytes.
int day_count(std::size_t day_list_length);

// Every byte below the blank becomes ".", every ";" becomes ":", so that the
// text can neither split a cell nor end the row.
std::string clean_text(std::string_view text);
