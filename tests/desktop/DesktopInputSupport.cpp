#include "desktop/DesktopInputSupport.hpp"

#include "base/ChildSpawn.hpp"
#include "desktop/XConnection.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qmz::testing {

bool runOnDesktop(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

LayoutSwitch::LayoutSwitch(const std::string& layouts) {
  const int fd = ::mkstemp(saved_);
  if (fd < 0) return;
  ::close(fd);
  ready_ = runOnDesktop(std::string("xkbcomp -xkb \"$DISPLAY\" ") + saved_) &&
           runOnDesktop("setxkbmap -layout " + layouts);
}

LayoutSwitch::~LayoutSwitch() {
  set(0, false);
  runOnDesktop(std::string("xkbcomp \"") + saved_ + "\" \"$DISPLAY\"");
  std::remove(saved_);
}

void LayoutSwitch::set(int group, bool capsLock) {
  XConnection connection;
  XkbLockGroup(connection.display(), XkbUseCoreKbd, group);
  XkbLockModifiers(connection.display(), XkbUseCoreKbd, LockMask, capsLock ? LockMask : 0);
  XSync(connection.display(), False);
}

std::pair<int, unsigned> LayoutSwitch::locks() {
  XConnection connection;
  XkbStateRec state{};
  XkbGetState(connection.display(), XkbUseCoreKbd, &state);
  return {state.group, state.locked_mods};
}

}  // namespace qmz::testing
