// The entry of each program: one run in the current working directory with
// the layout the program was built with (REGCONV_LAYOUT names it).
// Arguments and environment are not looked at.
#include <csignal>

#include "run.h"

static int MAIN() {
#ifdef SIGXFSZ
  // A write beyond the file-size limit then fails like any other failed
  // write, and the run ends with its protocol instead of being killed.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return MELD(system_file_ops(), REGCONV_LAYOUT);
}

int main() { return MAIN(); }
