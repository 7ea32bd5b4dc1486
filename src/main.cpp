// The entry of each program: one run in the current working directory with
// the layout the program was built with (REGCONV_LAYOUT names it).
// Arguments and environment are not looked at.
#include "run.h"

static int MAIN() { return MELD(system_file_ops(), REGCONV_LAYOUT); }

int main() { return MAIN(); }
