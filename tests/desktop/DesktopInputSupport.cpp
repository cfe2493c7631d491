#include "desktop/DesktopInputSupport.hpp"

#include "base/ChildSpawn.hpp"
#include "commands/AIEventHub.hpp"
#include "desktop/XConnection.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qmz::testing {

std::shared_ptr<CommandQueue> queueRunning(CommandExecutor& executor, Scheduler& timers) {
  auto queue = CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<AIEventHub>(), timers);
  queue->bindExecutor(std::shared_ptr<CommandExecutor>(&executor, [](CommandExecutor*) {}));
  return queue;
}

std::optional<CommandResult> resultPast(CommandQueue& queue, const Uuid& id,
                                        std::initializer_list<CommandStatus> passing, std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    auto result = queue.result(id);
    if (result && std::find(passing.begin(), passing.end(), result->status) == passing.end()) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::string statusPast(CommandQueue& queue, const Uuid& id, std::initializer_list<CommandStatus> passing,
                       std::chrono::seconds timeout) {
  const auto result = resultPast(queue, id, passing, timeout);
  if (!result) return "none";
  return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
}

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
