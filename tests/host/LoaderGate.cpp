// An audit module of the dynamic loader (LD_AUDIT) that holds the first
// program loaded with it while the loader is about to map that program's
// libraries: no code of the program has run yet. With QMZ_TEST_LOADER_GATE
// naming a FIFO, it creates "<FIFO>.here" and waits until the test has
// opened and closed the FIFO for writing. Programs loaded after the first
// (the host's children) pass straight on.

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" unsigned int la_version(unsigned int version) {
  const char* gate = std::getenv("QMZ_TEST_LOADER_GATE");
  if (gate == nullptr || gate[0] == '\0') return version;
  char here[4096];
  std::snprintf(here, sizeof here, "%s.here", gate);
  const int mark = ::open(here, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (mark < 0) return version;  // not the first
  ::close(mark);
  const int wait = ::open(gate, O_RDONLY | O_CLOEXEC);  // until the test opens it for writing
  if (wait >= 0) {
    char byte;
    while (::read(wait, &byte, 1) > 0) {
    }
    ::close(wait);
  }
  return version;
}
