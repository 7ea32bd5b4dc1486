// What sets the three programs apart, held as data: the form layout of the
// mail they read, where the day columns stand, how a new header is formed and
// what the protocol shows. One run reads whichever layout it is given.
#pragma once

#include <cstddef>
#include <string_view>

struct Layout {
  // Value labels; each value follows its label up to the CR that ends it.
  std::string_view name_label;
  std::string_view mail_label;
  std::string_view count_label;  // number of persons, a value of 3 bytes at most
  std::string_view tel_label;    // found only where a byte of the mail follows it

  // Yes/no questions. Without a no phrase the test is two-way: "J;" or "-;".
  // With one, the no phrase is tested first and "?;" stands for neither.
  std::string_view restaurant_no;
  std::string_view restaurant_yes;
  std::string_view overnight_no;
  std::string_view overnight_yes;
  std::string_view day_suffix;  // follows a day's 4-byte label in its yes phrase

  // Free text: from the label, less `text_skip` bytes right after it, to the
  // `text_end_gap` bytes before the end marker, or to the mail's end without one.
  std::string_view text_label;
  std::size_t text_skip;
  std::string_view text_end_marker;
  std::size_t text_end_gap;

  // Table and protocol.
  bool days_after_text;            // day cells after the Text cell, not before it
  bool header_has_whole_day_list;  // a new header ends with the whole day-list text
  bool protocol_day_count;         // the day-list line carries the day count
  bool protocol_header_copy;       // a new header row is copied into the protocol
};

extern const Layout kLayoutLabelled;      // regconv
extern const Layout kLayoutLabelledTail;  // regconv-tail
extern const Layout kLayoutCheckbox;      // regconv-yes
