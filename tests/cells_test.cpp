// The cells of a new table row, cut from the mail text and the day list alone.
// Every case builds one row on an empty table text and compares it whole, row
// end included, with the bytes written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "layout.h"
#include "run.h"

using namespace std::string_literals;

namespace {

// Pairs a program's name with its layout, so that a failing case says under which program's layout
// its row came out; the pointer refers to a global layout and owns nothing.
struct NamedLayout {
  const char* name;
  const Layout* layout;
};

// regconv and regconv-tail read the same form and differ only where the day
// cells stand, so every row without days must come out the same in both.
const std::vector<NamedLayout> kLabelledLayouts = {
    {"regconv", &kLayoutLabelled},
    {"regconv-tail", &kLayoutLabelledTail},
};

// Builds a row on an empty table text: a fresh RunState's CTAB starts empty and row_step appends
// to it, so the returned text is the new row alone. With the defaults, the day count is 0 and the
// row gets no day cells.
std::string row_of(const Layout& layout, const std::string& mail, const std::string& days = "",
                   int days_counted = 0) {
  RunState st;
  st.CMAIL = mail;
  st.CTAGE = days;
  // The count is set by hand, not through day_count, so a case can pair a day list with any count.
  // For example, "Mo01;" with count 0 gives a row with no day cell.
  st.NANZTAGE = days_counted;
  row_step(st, layout);
  return st.CTAB;
}

// One mail and the whole row it must give, CR LF included; what names the case in the trace.
struct RowCase {
  const char* what;
  std::string mail;
  std::string row;
};

// Runs every case under every layout given, so two layouts that must agree are checked on the same
// mails; the trace names both the layout and the case.
void expect_rows(const std::vector<NamedLayout>& layouts, const std::vector<RowCase>& cases) {
  for (const NamedLayout& layout : layouts) {
    for (const RowCase& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + ": " + c.what);
      // No day list and a count of 0: these rows hold no day cells, which is why regconv and
      // regconv-tail expect the same bytes here.
      EXPECT_EQ(row_of(*layout.layout, c.mail), c.row);
    }
  }
}

// 22 filler bytes: what stands right before the end marker never reaches the text.
#define GAP22 "1234567890123456789012"

// ---------------------------------------------------------------------------
// Value cells: Name, Mail, Anzahl, Tel

TEST(ValueCells, LabelledForm) {
  // An empty row reads ";;;?;T ;?;;" and CR LF: empty Name, Mail and Anzahl cells, "?" for an
  // unknown restaurant and overnight answer, and a Tel cell of "T " before the number. A value is
  // taken only when a CR ends it within its window: 100 bytes pass, 101 give an empty cell, and
  // Anzahl takes at most 3. An LF alone ends nothing: "Name: Jan", LF, "Schulze", CR LF runs on to
  // the CR and gives "Jan.Schulze".
  expect_rows(
      kLabelledLayouts,
      {
          {"name of 11 bytes", "Name: Jan Schulze\r\n", "Jan Schulze;;;?;T ;?;;\r\n"},
          {"mail address", "E-Mail: jan@example.org\r\n", ";jan@example.org;;?;T ;?;;\r\n"},
          {"telephone of 9 bytes", "Telefoon: 030123456\r\n", ";;;?;T 030123456;?;;\r\n"},
          {"each label directly followed by CR LF, a value on the next line",
           "Name: \r\nJan\r\nE-Mail: \r\nj@x.de\r\nTeilnehmende Pers.: \r\n2\r\n"
           "Telefoon: \r\n0301\r\n",
           ";;;?;T ;?;;\r\n"},

          {"name of 100 bytes", "Name: " + std::string(100, 'n') + "\r\n",
           std::string(100, 'n') + ";;;?;T ;?;;\r\n"},
          {"name of 101 bytes", "Name: " + std::string(101, 'n') + "\r\n", ";;;?;T ;?;;\r\n"},
          {"telephone of 100 bytes", "Telefoon: " + std::string(100, '5') + "\r\n",
           ";;;?;T " + std::string(100, '5') + ";?;;\r\n"},
          {"telephone of 101 bytes", "Telefoon: " + std::string(101, '5') + "\r\n",
           ";;;?;T ;?;;\r\n"},

          {"Anzahl of 1 byte", "Teilnehmende Pers.: 2\r\n", ";;2;?;T ;?;;\r\n"},
          {"Anzahl of 2 bytes", "Teilnehmende Pers.: 12\r\n", ";;12;?;T ;?;;\r\n"},
          {"Anzahl of 3 bytes", "Teilnehmende Pers.: 123\r\n", ";;123;?;T ;?;;\r\n"},
          {"Anzahl of 4 bytes", "Teilnehmende Pers.: 1234\r\n", ";;;?;T ;?;;\r\n"},

          {"value ends the mail with CR LF", "Name: Jan Schulze\r\nE-Mail: jan@example.org\r\n",
           "Jan Schulze;jan@example.org;;?;T ;?;;\r\n"},
          {"value ends the mail with CR alone", "Name: Jan Schulze\r\nE-Mail: jan@example.org\r",
           "Jan Schulze;jan@example.org;;?;T ;?;;\r\n"},
          {"value ends the mail without CR", "Name: Jan Schulze\r\nE-Mail: jan@example.org",
           "Jan Schulze;;;?;T ;?;;\r\n"},
          {"Anzahl ends the mail without CR", "Teilnehmende Pers.: 2", ";;;?;T ;?;;\r\n"},

          {"line ended by LF runs on to the next CR", "Name: Jan\nSchulze\r\n",
           "Jan.Schulze;;;?;T ;?;;\r\n"},
          {"line ended by LF runs over the next label",
           "Name: Jan Schulze\nE-Mail: jan@example.org\r\n",
           "Jan Schulze.E-Mail: jan@example.org;jan@example.org;;?;T ;?;;\r\n"},
          {"line ended by LF, next CR beyond the window",
           "Name: Jan\n" + std::string(100, 'x') + "\r\n", ";;;?;T ;?;;\r\n"},
          {"mail without any CR",
           "Name: Jan Schulze\nE-Mail: jan@example.org\nTeilnehmende Pers.: 2\n"
           "Telefoon: 030123456\n",
           ";;;?;T ;?;;\r\n"},

          // A missing label gives an empty value, never bytes from a fixed
          // place of the mail nor, for Tel, the mail's first line.
          {"no label at all", "Hallo Welt\r\n", ";;;?;T ;?;;\r\n"},
          {"telephone label as the mail's last bytes",
           "Name: Jan Schulze\r\nTelefoon: ", "Jan Schulze;;;?;T ;?;;\r\n"},
          {"telephone label and one byte end the mail", "Name: Jan Schulze\r\nTelefoon: 0",
           "Jan Schulze;;;?;T ;?;;\r\n"},

          {"first name counts", "Name: Jan\r\nName: Eva\r\n", "Jan;;;?;T ;?;;\r\n"},
          {"first name counts even when its value is too long",
           "Name: " + std::string(101, 'x') + "\r\nName: Eva\r\n", ";;;?;T ;?;;\r\n"},
          {"first telephone counts", "Telefoon: 111\r\nTelefoon: 222\r\n", ";;;?;T 111;?;;\r\n"},
          {"label as the tail of a longer word", "Kontakt-E-Mail: jan@example.org\r\n",
           ";jan@example.org;;?;T ;?;;\r\n"},

          {"\";\" and TAB inside values",
           "Name: Schulze; Jan\tjun.\r\nTeilnehmende Pers.: 1;2\r\nTelefoon: 030;123\r\n",
           "Schulze: Jan.jun.;;1:2;?;T 030:123;?;;\r\n"},

          {"checkbox form labels are no labels here",
           "From: Jan\r\nEmail: jan@example.org\r\nAnz 2\r\nTel 0301\r\n", ";;;?;T ;?;;\r\n"},
      });
}

// The checkbox form takes its values behind "From: ", "Email: ", "Anz " and "Tel ", and it marks
// an unknown restaurant and overnight answer "-" rather than "?". The window, CR and first-label
// cases that share names with the labelled form come out the same way.
TEST(ValueCells, CheckboxForm) {
  expect_rows(
      {{"regconv-yes", &kLayoutCheckbox}},
      {
          {"name from the header line", "From: Jan Schulze\r\n", "Jan Schulze;;;-;T ;-;;\r\n"},
          {"mail address", "Email: jan@example.org\r\n", ";jan@example.org;;-;T ;-;;\r\n"},
          {"telephone", "Tel 030123456\r\n", ";;;-;T 030123456;-;;\r\n"},
          {"each label directly followed by CR LF, a value on the next line",
           "From: \r\nJan\r\nEmail: \r\nj@x.de\r\nAnz \r\n2\r\nTel \r\n0301\r\n",
           ";;;-;T ;-;;\r\n"},

          {"name of 100 bytes", "From: " + std::string(100, 'n') + "\r\n",
           std::string(100, 'n') + ";;;-;T ;-;;\r\n"},
          {"name of 101 bytes", "From: " + std::string(101, 'n') + "\r\n", ";;;-;T ;-;;\r\n"},
          {"telephone of 100 bytes", "Tel " + std::string(100, '5') + "\r\n",
           ";;;-;T " + std::string(100, '5') + ";-;;\r\n"},
          {"telephone of 101 bytes", "Tel " + std::string(101, '5') + "\r\n", ";;;-;T ;-;;\r\n"},

          {"Anzahl of 1 byte", "Anz 2\r\n", ";;2;-;T ;-;;\r\n"},
          {"Anzahl of 3 bytes", "Anz 123\r\n", ";;123;-;T ;-;;\r\n"},
          {"Anzahl of 4 bytes", "Anz 1234\r\n", ";;;-;T ;-;;\r\n"},

          {"value ends the mail with CR LF", "Email: jan@example.org\r\n",
           ";jan@example.org;;-;T ;-;;\r\n"},
          {"value ends the mail without CR", "Email: jan@example.org", ";;;-;T ;-;;\r\n"},

          {"line ended by LF runs over the next label", "From: Jan\nEmail: jan@example.org\r\n",
           "Jan.Email: jan@example.org;jan@example.org;;-;T ;-;;\r\n"},
          {"mail without any CR", "From: Jan\nEmail: jan@example.org\nAnz 2\nTel 0301\n",
           ";;;-;T ;-;;\r\n"},

          {"no label at all", "Hallo Welt\r\n", ";;;-;T ;-;;\r\n"},
          {"telephone label as the mail's last bytes", "From: Jan\r\nTel ", "Jan;;;-;T ;-;;\r\n"},
          {"telephone label and one byte end the mail", "From: Jan\r\nTel 0", "Jan;;;-;T ;-;;\r\n"},

          {"first name counts", "From: Jan\r\nFrom: Eva\r\n", "Jan;;;-;T ;-;;\r\n"},
          {"\";\" and TAB inside a value", "From: Schulze; Jan\tjun.\r\n",
           "Schulze: Jan.jun.;;;-;T ;-;;\r\n"},

          {"labelled form labels are no labels here",
           "Name: Jan\r\nE-Mail: jan@example.org\r\nTeilnehmende Pers.: 2\r\nTelefoon: 0301\r\n",
           ";;;-;T ;-;;\r\n"},
      });
}

// ---------------------------------------------------------------------------
// Restaurant and overnight marks

TEST(Marks, LabelledForm) {
  // A phrase counts anywhere in the mail, quoted text included, and a "nein" phrase anywhere beats
  // a "ja" one; a capital J or a missing blank leaves "?". The name line "Name: jakob" sets the
  // overnight mark to J, so the overnight yes is found as the bytes "e: ja" wherever they stand.
  expect_rows(
      kLabelledLayouts,
      {
          {"restaurant yes", "Restaurant: ja\r\n", ";;;J;T ;?;;\r\n"},
          {"restaurant no", "Restaurant: nein\r\n", ";;;-;T ;?;;\r\n"},
          {"restaurant yes only in quoted text", "> Restaurant: ja\r\n", ";;;J;T ;?;;\r\n"},
          {"both restaurant phrases: no wins", "Restaurant: ja\r\n> Restaurant: nein\r\n",
           ";;;-;T ;?;;\r\n"},
          {"restaurant with capital J", "Restaurant: Ja\r\n", ";;;?;T ;?;;\r\n"},
          {"restaurant without the blank", "Restaurant:ja\r\n", ";;;?;T ;?;;\r\n"},
          {"overnight yes", "Uebernachtungsanfrage: ja\r\n", ";;;?;T ;J;;\r\n"},
          {"overnight no", "Uebernachtungsanfrage: nein\r\n", ";;;?;T ;-;;\r\n"},
          {"both overnight phrases: no wins",
           "Uebernachtungsanfrage: ja\r\n> Uebernachtungsanfrage: nein\r\n", ";;;?;T ;-;;\r\n"},
          {"overnight with capital J", "Uebernachtungsanfrage: Ja\r\n", ";;;?;T ;?;;\r\n"},
          {"\"e: ja\" inside the name line", "Name: jakob\r\n", "jakob;;;?;T ;J;;\r\n"},
          {"checkbox form phrases mean nothing here", "Rest ja yes\r\nNacht ja yes\r\n",
           ";;;?;T ;?;;\r\n"},
      });
}

// Only the whole phrases "Rest ja yes" and "Nacht ja yes" give J; anything else, cut-short phrases
// and the labelled form's phrases included, leaves "-".
TEST(Marks, CheckboxForm) {
  expect_rows({{"regconv-yes", &kLayoutCheckbox}},
              {
                  {"restaurant yes", "Rest ja yes\r\n", ";;;J;T ;-;;\r\n"},
                  {"overnight yes", "Nacht ja yes\r\n", ";;;-;T ;J;;\r\n"},
                  {"both yes", "Nacht ja yes\r\nRest ja yes\r\n", ";;;J;T ;J;;\r\n"},
                  {"phrases cut short", "Rest ja\r\nNacht yes\r\n", ";;;-;T ;-;;\r\n"},
                  {"labelled form phrases mean nothing here",
                   "Restaurant: ja\r\nUebernachtungsanfrage: ja\r\n", ";;;-;T ;-;;\r\n"},
              });
}

// ---------------------------------------------------------------------------
// Day marks

struct DayCase {
  // Each day case carries its own layout, since the day cells stand before the Text cell in
  // regconv and regconv-yes and behind it in regconv-tail.
  const char* what;
  const Layout* layout;
  std::string days;
  int days_counted;
  std::string mail;
  std::string row;
};

TEST(DayMarks, OnePerCountedDaySearchedInTheWholeMail) {
  // 15 bytes give a count of 3; label i is read from bytes 5i to 5i+3, here Mo01, Di02 and Mi03.
  const std::string three = "Mo01;Di02;Mi03;";
  // One label per line: read in 5-byte steps, the labels of day 2 and 3 are
  // "\nDi0" and "\r\nMi", CR and LF bytes included.
  const std::string per_line = "Mo01\r\nDi02\r\nMi03\r\n";
  // The dashes and their CR LF are the 22 bytes before the marker that never reach the text, so
  // the free text is "Ich komme am Di02" with its CR LF as "..", while the day mark comes from the
  // same bytes.
  const std::string text_di02 =
      "Text: Ich komme am Di02\r\n--------------------\r\nEnde des Originals\r\n";
  // In the labelled layouts a bare day label anywhere gives J, even inside a word; the checkbox
  // layout needs the label followed by " ja yes". Worked: per_line gives the labels Mo01, LF Di0
  // and CR LF Mi. A mail with Mo01 and Di02 on their own lines matches the first two labels but
  // not the third, and a mail with all three on one line matches only the first.
  const std::vector<DayCase> cases = {
      {"label only in the free text", &kLayoutLabelled, three, 3, text_di02,
       ";;;?;T ;?;-;J;-;Ich komme am Di02..;\r\n"},
      {"label only in the free text", &kLayoutLabelledTail, three, 3, text_di02,
       ";;;?;T ;?;Ich komme am Di02..;-;J;-;\r\n"},
      {"bare label is no yes phrase", &kLayoutCheckbox, three, 3, "Text:Ich komme am Di02\r\n",
       ";;;-;T ;-;-;-;-;Ich komme am Di02..;\r\n"},
      {"label and \" ja yes\" in the free text", &kLayoutCheckbox, three, 3, "Text:Di02 ja yes\r\n",
       ";;;-;T ;-;-;J;-;Di02 ja yes..;\r\n"},
      {"only the whole phrase counts", &kLayoutCheckbox, three, 3,
       "Mo01 ja yes\r\nDi02 ja\r\nMi03 yes\r\n", ";;;-;T ;-;J;-;-;;\r\n"},

      {"label inside a longer word", &kLayoutLabelled, three, 3, "XMo01X\r\n",
       ";;;?;T ;?;J;-;-;;\r\n"},
      {"label as the mail's last bytes", &kLayoutLabelled, three, 3, "Mi03",
       ";;;?;T ;?;-;-;J;;\r\n"},
      {"phrase as the mail's last bytes", &kLayoutCheckbox, three, 3, "Mi03 ja yes",
       ";;;-;T ;-;-;-;J;;\r\n"},
      {"mail shorter than a label", &kLayoutLabelled, three, 3, "Mo0", ";;;?;T ;?;-;-;-;;\r\n"},

      {"labels holding CR and LF found", &kLayoutLabelled, per_line, 3, "Tage:\r\nMo01\r\nDi02\r\n",
       ";;;?;T ;?;J;J;-;;\r\n"},
      {"labels holding CR and LF not found on one line", &kLayoutLabelled, per_line, 3,
       "Mo01 Di02 Mi03\r\n", ";;;?;T ;?;J;-;-;;\r\n"},
      {"labels holding CR and LF", &kLayoutCheckbox, per_line, 3, "Mo01 ja yes\r\nDi02 ja yes\r\n",
       ";;;-;T ;-;J;-;-;;\r\n"},

      {"duplicate labels both found", &kLayoutLabelled, "Mo01;Mo01;Di02;", 3, "Mo01\r\n",
       ";;;?;T ;?;J;J;-;;\r\n"},
      {"duplicate labels both missing", &kLayoutLabelled, "Mo01;Mo01;Di02;", 3, "Di02\r\n",
       ";;;?;T ;?;-;-;J;;\r\n"},
      {"duplicate labels", &kLayoutCheckbox, "Mo01;Di02;Mo01;", 3, "Mo01 ja yes\r\n",
       ";;;-;T ;-;J;-;J;;\r\n"},

      {"no day counted: no day cell", &kLayoutLabelled, "Mo01;", 0, "Mo01\r\n", ";;;?;T ;?;;\r\n"},
      {"no day counted: no day cell", &kLayoutLabelledTail, "Mo01;Di02", 0, "Mo01\r\n",
       ";;;?;T ;?;;\r\n"},
      {"no day counted: no day cell", &kLayoutCheckbox, "Mo01;", 0, "Mo01 ja yes\r\n",
       ";;;-;T ;-;;\r\n"},
  };
  // Each case passes its own day list and count to row_of; the trace names the case, since a name
  // repeats across layouts.
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row_of(*c.layout, c.mail, c.days, c.days_counted), c.row);
  }
}

TEST(DayMarks, TwoHundredDays) {
  // Labels D000 to D199, each followed by ";": 1000 bytes.
  std::string days;
  for (int i = 0; i < 200; ++i) {
    char entry[8];
    // "D%03d;" is 5 bytes plus the closing zero, so the 8-byte buffer fits every entry up to D199.
    std::snprintf(entry, sizeof entry, "D%03d;", i);
    days += entry;
  }
  // 200 entries of 5 bytes fill the 1000-byte day-list limit exactly.
  ASSERT_EQ(days.size(), 1000u);
  std::string marks;
  // Days 0, 150 and 199 are named in every mail below; D100 in the checkbox mail lacks " ja yes"
  // and stays "-".
  for (int i = 0; i < 200; ++i) marks += (i == 0 || i == 150 || i == 199) ? "J;" : "-;";

  // Labelled: the marks stand before the empty Text cell, so one ";" follows them; tail: they
  // stand after it, so ";;" precedes them.
  EXPECT_EQ(row_of(kLayoutLabelled, "D000 D150 D199", days, 200), ";;;?;T ;?;" + marks + ";\r\n");
  EXPECT_EQ(row_of(kLayoutLabelledTail, "D000 D150 D199", days, 200),
            ";;;?;T ;?;;" + marks + "\r\n");
  EXPECT_EQ(row_of(kLayoutCheckbox, "D000 ja yes D150 ja yes D100 D199 ja yes", days, 200),
            ";;;-;T ;-;" + marks + ";\r\n");
}

// ---------------------------------------------------------------------------
// Free text

TEST(FreeText, LabelledForm) {
  // The free text starts behind "Text: " and ends 22 bytes before the first end marker "Ende des
  // Ori". With 23 bytes between label and marker one byte is kept, with 22 none, and 40 letters
  // with CR LF keep their first 20. No marker, a first marker before the label, or no label at all
  // give an empty text. A second label stays inside the text, and a second marker is never
  // reached.
  expect_rows(
      kLabelledLayouts,
      {
          {"\";\" becomes \":\", CR LF becomes \"..\"",
           "Text: Hallo; bis bald\r\n" GAP22 "Ende des Ori", ";;;?;T ;?;Hallo: bis bald..;\r\n"},
          {"two lines", "Text: Zeile eins\r\nZeile zwei\r\n" GAP22 "Ende des Originals\r\n",
           ";;;?;T ;?;Zeile eins..Zeile zwei..;\r\n"},
          {"40 plain bytes, CR LF, marker: the first 20",
           "Text: abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST\r\nEnde des Ori",
           ";;;?;T ;?;abcdefghijklmnopqrst;\r\n"},
          {"23 bytes between label and marker", "Text: X" GAP22 "Ende des Ori", ";;;?;T ;?;X;\r\n"},
          {"22 bytes between label and marker", "Text: " GAP22 "Ende des Ori", ";;;?;T ;?;;\r\n"},
          {"20 plain bytes, CR LF, marker", "Text: abcdefghijklmnopqrst\r\nEnde des Ori",
           ";;;?;T ;?;;\r\n"},
          {"no end marker", "Text: Hallo zusammen\r\nbis bald\r\n", ";;;?;T ;?;;\r\n"},
          {"marker before label", "Ende des Originals\r\nText: Hallo zusammen, bis bald\r\n",
           ";;;?;T ;?;;\r\n"},
          {"first marker before label, second after it",
           "Ende des Ori\r\nText: Hallo zusammen\r\n" GAP22 "Ende des Ori", ";;;?;T ;?;;\r\n"},
          {"no start label, marker at byte 41",
           "Hallo zusammen, wir kommen gern zu zweit"
           "Ende des Ori",
           ";;;?;T ;?;;\r\n"},
          {"second start label changes nothing", "Text: A\r\nText: B\r\n" GAP22 "Ende des Ori",
           ";;;?;T ;?;A..Text: B..;\r\n"},
          {"second marker changes nothing",
           "Text: Hallo\r\n" GAP22 "Ende des Ori\r\nText: Tschuess\r\n" GAP22 "Ende des Ori",
           ";;;?;T ;?;Hallo..;\r\n"},
          {"start label ending a longer word", "Zusatz-Text: Hallo\r\n" GAP22 "Ende des Ori",
           ";;;?;T ;?;Hallo..;\r\n"},
          {"DEL, bytes from 0x80 and the blank kept, TAB and control bytes to \".\"",
           "Text: \x7F\x80\xC3\xA4\xFF a b\t\x01\x1B\x1F;\r\n" GAP22 "Ende des Ori",
           ";;;?;T ;?;\x7F\x80\xC3\xA4\xFF a b....:..;\r\n"},
      });
}

// Here the text starts one byte behind the first "Text", whatever that byte is, and runs to the
// mail's end with no marker. "Textilien: Hallo" skips the i and keeps "lien: Hallo". "Text:a"
// keeps "a", while "Text:" at the mail's end keeps nothing.
TEST(FreeText, CheckboxForm) {
  expect_rows({{"regconv-yes", &kLayoutCheckbox}},
              {
                  {"byte after the label skipped, runs to the mail's end",
                   "Text:Wir kommen gerne\r\n", ";;;-;T ;-;Wir kommen gerne..;\r\n"},
                  {"skipped byte is \";\"", "Text;Wir kommen\r\n", ";;;-;T ;-;Wir kommen..;\r\n"},
                  {"skipped byte is a letter", "TextXWir", ";;;-;T ;-;Wir;\r\n"},
                  {"label ends the mail", "Hallo\r\nText", ";;;-;T ;-;;\r\n"},
                  {"label and one byte end the mail", "Hallo\r\nText:", ";;;-;T ;-;;\r\n"},
                  {"label and two bytes end the mail", "Hallo\r\nText:a", ";;;-;T ;-;a;\r\n"},
                  {"first label begins a longer word", "Textilien: Hallo\r\nText:Wir kommen\r\n",
                   ";;;-;T ;-;lien: Hallo..Text:Wir kommen..;\r\n"},
                  {"later labels stay in the text", "Text:Hallo\r\nTel 0301\r\n",
                   ";;;-;T 0301;-;Hallo..Tel 0301..;\r\n"},
                  {"no label", "Hallo Welt\r\n", ";;;-;T ;-;;\r\n"},
                  {"DEL, bytes from 0x80 and the blank kept, TAB and control bytes to \".\"",
                   "Text:\x7F\x80\xC3\xA4\xFF a b\t\x01\x1B\x1F;\r\n",
                   ";;;-;T ;-;\x7F\x80\xC3\xA4\xFF a b....:..;\r\n"},
              });
}

// ---------------------------------------------------------------------------
// Whole rows: the column order of each program

TEST(ColumnOrder, FullMailWithDays) {
  const std::string days = "Mo01;Di02;Mi03;";
  // The day marks come from the labels wherever they stand, here Mo01 and Mi03 in the Tage line,
  // giving J;-;J in both labelled layouts.
  const std::string labelled_mail =
      "Name: Jan Schulze\r\n"
      "E-Mail: jan@example.org\r\n"
      "Teilnehmende Pers.: 2\r\n"
      "Restaurant: ja\r\n"
      "Telefoon: 030123456\r\n"
      "Uebernachtungsanfrage: nein\r\n"
      "Tage: Mo01 Mi03\r\n"
      "Text: Wir freuen uns\r\n"
      "--------------------\r\n"
      "Ende des Originals\r\n";
  EXPECT_EQ(row_of(kLayoutLabelled, labelled_mail, days, 3),
            "Jan Schulze;jan@example.org;2;J;T 030123456;-;J;-;J;Wir freuen uns..;\r\n");
  EXPECT_EQ(row_of(kLayoutLabelledTail, labelled_mail, days, 3),
            "Jan Schulze;jan@example.org;2;J;T 030123456;-;Wir freuen uns..;J;-;J;\r\n");

  // The skipped byte is the ":", so the text keeps the CR LF behind it and begins with "..".
  const std::string checkbox_mail =
      "From: Jan Schulze\r\n"
      "Email: jan@example.org\r\n"
      "Anz 2\r\n"
      "Rest ja yes\r\n"
      "Tel 030123456\r\n"
      "Mo01 ja yes\r\n"
      "Mi03 ja yes\r\n"
      "Text:\r\nWir freuen uns\r\n";
  EXPECT_EQ(row_of(kLayoutCheckbox, checkbox_mail, days, 3),
            "Jan Schulze;jan@example.org;2;J;T 030123456;-;J;-;J;..Wir freuen uns..;\r\n");
}

// With days counted, an empty mail gives one "-" per day; without, it gives no day cell at all.
TEST(ColumnOrder, EmptyMail) {
  const std::string days = "Mo01;Di02;Mi03;";
  EXPECT_EQ(row_of(kLayoutLabelled, "", days, 3), ";;;?;T ;?;-;-;-;;\r\n");
  EXPECT_EQ(row_of(kLayoutLabelledTail, "", days, 3), ";;;?;T ;?;;-;-;-;\r\n");
  EXPECT_EQ(row_of(kLayoutCheckbox, "", days, 3), ";;;-;T ;-;-;-;-;;\r\n");

  EXPECT_EQ(row_of(kLayoutLabelled, ""), ";;;?;T ;?;;\r\n");
  EXPECT_EQ(row_of(kLayoutLabelledTail, ""), ";;;?;T ;?;;\r\n");
  EXPECT_EQ(row_of(kLayoutCheckbox, ""), ";;;-;T ;-;;\r\n");
}

// The stored table is read with room for the new row; the longest row a
// mail can give (every value as long as its window, every day found, the
// free text over the whole mail) must fit in it, with the CR LF that a last
// line without one gets.
TEST(ColumnOrder, LongestRowFitsTheRoomLeftForIt) {
  // Labels 100X to 299X, 5 bytes each: 1000 bytes, so day_count gives 200.
  std::string days;
  for (int day = 100; day < 300; ++day) days += std::to_string(day) + "X;";
  const std::vector<NamedLayout> layouts = {
      {"regconv", &kLayoutLabelled},
      {"regconv-tail", &kLayoutLabelledTail},
      {"regconv-yes", &kLayoutCheckbox},
  };
  for (const NamedLayout& named : layouts) {
    SCOPED_TRACE(named.name);
    const Layout& layout = *named.layout;
    // Every value as long as its window allows: 100 bytes, and 3 for Anzahl below.
    const std::string value(100, 'v');
    // The mail opens with the text label and one byte, so the free text spans nearly the whole
    // mail; in the checkbox layout the x is the skipped byte.
    std::string mail = std::string(layout.text_label) + "x";
    for (std::string_view label : {layout.name_label, layout.mail_label, layout.tel_label})
      mail += std::string(label) + value + "\r\n";
    mail += std::string(layout.count_label) + "123\r\n";
    // Each day label is followed by the layout's day suffix, so that all 200 days are found.
    for (std::size_t day = 0; day < 200; ++day)
      mail += days.substr(5 * day, 4) + std::string(layout.day_suffix) + "\r\n";
    // Padding brings the mail, end marker included, to exactly kMailLimit bytes, the most a run
    // reads.
    mail.resize(kMailLimit - layout.text_end_marker.size(), 't');
    mail += layout.text_end_marker;
    RunState st;
    st.CMAIL = mail;
    st.CTAGE = days;
    st.NANZTAGE = day_count(days.size());
    ASSERT_EQ(st.NANZTAGE, 200);
    row_step(st, layout);
    // Were a day missed behind a found one, its "-" would stand after a "J" as "J;-;". The text
    // cell cannot form that sequence, since cleaning turns every ";" into ":".
    EXPECT_EQ(st.CTAB.find("J;-;"), std::string::npos) << "a day was not found";
    // Plus 2 for the CR LF that a stored last line without one gets before the row; row_room must
    // leave room for that too.
    EXPECT_LE(st.CTAB.size() + 2, row_room(st));
    // Guards the case itself: a row of more than 49900 bytes shows that the text cell did span the
    // whole mail.
    EXPECT_GT(st.CTAB.size(), kMailLimit - 100);  // the case is as long as a row gets
  }
}

// row_step appends behind what CTAB already holds and adds no header of its own; the stored rows
// stay byte for byte.
TEST(ColumnOrder, RowFollowsTheTableText) {
  RunState st;
  st.CMAIL = "Name: Jan\r\n";
  st.CTAB = "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\nEva;;;?;T ;?;;\r\n";
  row_step(st, kLayoutLabelled);
  EXPECT_EQ(st.CTAB,
            "Name;Mail;Anzahl;Eink;Tel;Nacht;Text;\r\nEva;;;?;T ;?;;\r\nJan;;;?;T ;?;;\r\n");
}

// ---------------------------------------------------------------------------
// Text cleaning and the day count

TEST(CleanText, ControlBytesAndSeparator) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The s suffix keeps the leading zero byte, which would end a plain literal. Each control byte,
  // CR and LF among them, becomes one ".", so CR LF turns into "..". DEL and the bytes from 0x80
  // are kept, so UTF-8 letters pass whole.
  const std::vector<Case> cases = {
      {"", ""},           {"Hallo; bis bald", "Hallo: bis bald"},
      {";;", "::"},       {"a\r\nb", "a..b"},
      {"\tTAB", ".TAB"},  {"\x00\x01\x1F"s, "..."},
      {" \x7F", " \x7F"}, {"\x80\xC3\xA4\xFF", "\x80\xC3\xA4\xFF"},
      {":<", ":<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_text(c.in), c.out);
  }
}

// All 256 byte values in order, the zero byte first. The expected text is built by ranges: 32
// dots, 0x20 to 0x3A kept, ":" for 0x3B, then 0x3C to 0xFF kept.
TEST(CleanText, EveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The 32 control bytes become ".", the blank to ":" stay, ";" becomes ":", the rest stay.
  std::string expected = std::string(32, '.');
  for (int b = 0x20; b <= 0x3A; ++b) expected += static_cast<char>(b);
  expected += ':';
  for (int b = 0x3C; b <= 0xFF; ++b) expected += static_cast<char>(b);
  EXPECT_EQ(clean_text(all), expected);
}

// The count is the number of whole 5-byte entries, and lists under 10 bytes count 0. For example,
// 14 bytes give 2, 15 give 3, 999 give 199 and 1000 give 200, so a count is always 0 or 2 to 200.
TEST(DayCount, ByLengthOfTheDayList) {
  const std::vector<std::pair<std::size_t, int>> cases = {
      {0, 0}, {1, 0}, {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},     {7, 0},
      {8, 0}, {9, 0}, {10, 2}, {14, 2}, {15, 3}, {17, 3}, {999, 199}, {1000, 200},
  };
  for (const auto& [length, count] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(day_count(length), count);
  }
}

}  // namespace
