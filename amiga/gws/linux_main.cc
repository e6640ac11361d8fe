// gws-host: GWS on a Linux tty. The arguments go on as one line, as the
// Amiga's shell passes them; a word with a space is quoted.
#include <string.h>

#include <string>

#include "cli.h"
#include "gws_os.h"

int main(int argc, char** argv) {
  // DEVICE= names the tty; the rest is GWS's own command line.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    bool quote = argv[i][0] == 0 || strchr(argv[i], ' ') != nullptr;
    if (i > 1) line.push_back(' ');
    if (quote) line.push_back('"');
    line.append(argv[i]);
    if (quote) line.push_back('"');
  }
  os::CatchInterrupt();
  return RunGws(line.data(), line.size());
}
