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

#ifndef QMZ_TEST_GTK_ENTRY
#define QMZ_TEST_GTK_ENTRY nullptr
#endif
#ifndef QMZ_TEST_QT_ENTRY
#define QMZ_TEST_QT_ENTRY nullptr
#endif

namespace qmz::testing {

const char* const kGtkEntry = QMZ_TEST_GTK_ENTRY;
const char* const kQtEntry = QMZ_TEST_QT_ENTRY;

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

EntryApp::EntryApp(const char* program) {
  if (program == nullptr) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = fds[0];
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.emplace_back("NO_AT_BRIDGE=1");  // no accessibility bus to look for
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  ChildSpawnOptions options;
  options.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
  options.standardOutput = fds[1];
  options.environment = envp.data();
  if (spawnChild(path.c_str(), argv, options, pid_) != 0) pid_ = -1;
  ::close(fds[1]);
}

EntryApp::~EntryApp() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (read_ >= 0) ::close(read_);
}

bool EntryApp::awaitLine(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with("text:")) text_ = line.substr(5);
      if (done(line)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{read_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(read_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace qmz::testing
