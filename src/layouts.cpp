/*
 * Holds the three layouts as constant data; the tail layout copies the labelled one and changes
 * only its four table and protocol switches, so any label edited there changes in both.
 */
#include "layout.h"

// The free text ends 22 bytes before "Ende des Ori"; a mail without that marker gets an empty text
// cell.
const Layout kLayoutLabelled = {
    .name_label = "Name: ",
    .mail_label = "E-Mail: ",
    .count_label = "e Pers.: ",
    .tel_label = "oon: ",
    .restaurant_no = "Restaurant: nein",
    .restaurant_yes = "Restaurant: ja",
    .overnight_no = "e: nein",
    .overnight_yes = "e: ja",
    .day_suffix = "",
    .text_label = "Text: ",
    .text_skip = 0,
    .text_end_marker = "Ende des Ori",
    .text_end_gap = 22,
    .days_after_text = false,
    .header_has_whole_day_list = false,
    .protocol_day_count = true,
    .protocol_header_copy = true,
};

// The labelled form with the day columns behind the text.
const Layout kLayoutLabelledTail = [] {
  // kLayoutLabelled is defined above in this file, so it is set before this copy is taken.
  Layout layout = kLayoutLabelled;
  layout.days_after_text = true;
  layout.header_has_whole_day_list = true;
  layout.protocol_day_count = false;
  layout.protocol_header_copy = false;
  return layout;
}();

// Empty no phrases make both marks two-way, and without an end marker the text runs to the mail's
// end.
const Layout kLayoutCheckbox = {
    .name_label = "From: ",
    .mail_label = "Email: ",
    .count_label = "Anz ",
    .tel_label = "Tel ",
    .restaurant_no = "",
    .restaurant_yes = "Rest ja yes",
    .overnight_no = "",
    .overnight_yes = "Nacht ja yes",
    .day_suffix = " ja yes",
    .text_label = "Text",
    .text_skip = 1,
    .text_end_marker = "",
    .text_end_gap = 0,
    .days_after_text = false,
    .header_has_whole_day_list = false,
    .protocol_day_count = true,
    .protocol_header_copy = true,
};
