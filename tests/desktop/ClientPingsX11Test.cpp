// The one question every reuse of a spare key asks: is there proof that
// the client read the strokes sent before a ping? Its answer, or its window
// gone; nothing else, and nothing a window number used before could lend.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/ClientPings.hpp"
#include "desktop/ProcessWaits.hpp"
#include "desktop/XConnection.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

/// A top-level window that lists the ping protocol and never answers by
/// itself: the test answers for it.
class SilentClient {
 public:
  SilentClient() : connection_(testing::VirtualDesktop::displayName()) {
    Display* display = connection_.display();
    window_ = XCreateSimpleWindow(display, connection_.rootWindow(), 0, 0, 50, 50, 0, 0, 0);
    Atom ping = static_cast<Atom>(connection_.atom("_NET_WM_PING"));
    XSetWMProtocols(display, window_, &ping, 1);
    XSync(display, False);
  }

  unsigned long window() const { return window_; }

  /// Answers `ping` as a toolkit does: the message back to the root window.
  void answer(const ClientPing& ping) {
    Display* display = connection_.display();
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = connection_.rootWindow();
    message.message_type = connection_.atom("WM_PROTOCOLS");
    message.format = 32;
    message.data.l[0] = static_cast<long>(connection_.atom("_NET_WM_PING"));
    message.data.l[1] = static_cast<long>(ping.serial);
    message.data.l[2] = static_cast<long>(window_);
    message.data.l[3] = static_cast<long>(connection_.atom("QMZ_TYPING_PING"));
    XSendEvent(display, connection_.rootWindow(), False, SubstructureNotifyMask | StructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    XSync(display, False);
  }

  void destroy() {
    XDestroyWindow(connection_.display(), window_);
    XSync(connection_.display(), False);
  }

 private:
  XConnection connection_;
  unsigned long window_ = 0;
};

/// True once `pings` has proof that `ping` was read, waiting up to 10 s for
/// the server's word to arrive.
bool provenRead(ClientPings& pings, const ClientPing& ping) {
  pings.await(ping, std::chrono::steady_clock::now() + 10s, {});
  return pings.read(ping);
}

TEST(ClientPings, AStrokeIsReadOnlyOnceItsClientAnsweredALaterPingOrItsWindowIsGone) {
  QMZ_REQUIRE_DESKTOP();
  SilentClient client;
  ClientPings pings(testing::VirtualDesktop::displayName());
  const ClientPing first = pings.ping(client.window());
  const ClientPing second = pings.ping(client.window());
  // Listing the protocol is no proof of anything read.
  EXPECT_FALSE(pings.read(first));
  EXPECT_FALSE(pings.read(ClientPing{}));
  // An answer covers the pings before it, not those after.
  client.answer(first);
  EXPECT_TRUE(provenRead(pings, first));
  EXPECT_FALSE(pings.read(second));

  // A connection opened later (the first one closed while typing was idle)
  // has heard no answer: the window, still there, has read nothing since.
  ClientPings later(testing::VirtualDesktop::displayName());
  EXPECT_FALSE(later.read(second));
  // Its pings come after every earlier one, so no earlier answer covers them.
  const ClientPing third = later.ping(client.window());
  EXPECT_GT(third.serial, second.serial);

  // Gone, the window reads nothing more: every ping to it counts as read at
  // once, on the connection that was told and on the one that finds out.
  client.destroy();
  EXPECT_TRUE(provenRead(pings, second));
  EXPECT_TRUE(provenRead(later, second));
  EXPECT_TRUE(later.read(third));
}

// Top-level windows come and go all the time (menus, tooltips, the window
// manager's frames, the marker window every tap's wait makes): none of them
// may cost a client the answers it gave.
TEST(ClientPings, AnAnswerStaysProofWhateverOtherWindowsComeAndGo) {
  QMZ_REQUIRE_DESKTOP();
  SilentClient client;
  ClientPings pings(testing::VirtualDesktop::displayName());
  const ClientPing answered = pings.ping(client.window());
  client.answer(answered);
  ASSERT_TRUE(provenRead(pings, answered));

  XConnection other(testing::VirtualDesktop::displayName());
  for (int i = 0; i < 600; ++i) {
    XDestroyWindow(other.display(),
                   XCreateSimpleWindow(other.display(), other.rootWindow(), 0, 0, 10, 10, 0, 0, 0));
  }
  XSync(other.display(), False);
  // A pinged window gone last: once its end is heard, so are the others'.
  SilentClient last;
  const ClientPing unanswered = pings.ping(last.window());
  last.destroy();
  ASSERT_TRUE(provenRead(pings, unanswered));

  EXPECT_TRUE(pings.read(answered));
}

/// A process that runs until told to wait for input (as a terminal waits
/// on its X connection and its pseudo-terminal), and the top-level window
/// that names it as its client, with the keyboard focus: a client that
/// answers by being seen waiting, as xterm does.
class BusyThenWaitingClient {
 public:
  BusyThenWaitingClient() : connection_(testing::VirtualDesktop::displayName()) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    goOn_ = new (shared) std::atomic<bool>(false);
    pid_ = ::fork();
    if (pid_ == 0) {
      while (!goOn_->load()) {
      }
      int first[2], second[2];
      if (::pipe(first) != 0 || ::pipe(second) != 0) ::_exit(1);
      pollfd wait[2] = {{first[0], POLLIN, 0}, {second[0], POLLIN, 0}};
      for (;;) ::poll(wait, 2, -1);
    }
    Display* display = connection_.display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no window manager between it and the focus
    window_ = XCreateWindow(display, connection_.rootWindow(), 0, 0, 60, 60, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    Atom close = static_cast<Atom>(connection_.atom("WM_DELETE_WINDOW"));
    XSetWMProtocols(display, window_, &close, 1);  // lists no ping
    const long pid = pid_;
    XChangeProperty(display, window_, static_cast<Atom>(connection_.atom("_NET_WM_PID")), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char* names[] = {host};
    XTextProperty machine{};
    if (XStringListToTextProperty(names, 1, &machine) != 0) {
      XSetWMClientMachine(display, window_, &machine);
      XFree(machine.value);
    }
    XMapWindow(display, window_);
    XSync(display, False);
    for (int look = 0; look < 1000; ++look) {
      XWindowAttributes state{};
      XGetWindowAttributes(display, window_, &state);
      if (state.map_state == IsViewable) break;
      std::this_thread::sleep_for(10ms);
    }
    XSetInputFocus(display, window_, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
  }
  ~BusyThenWaitingClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (goOn_ != nullptr) ::munmap(goOn_, sizeof(std::atomic<bool>));
  }

  unsigned long window() const { return window_; }
  pid_t pid() const { return pid_; }
  void waitForInput() { goOn_->store(true); }

 private:
  XConnection connection_;
  std::atomic<bool>* goOn_ = nullptr;
  pid_t pid_ = -1;
  unsigned long window_ = 0;
};

// A terminal just given the focus on a loaded machine may run, or wait for
// a processor, for a long while before it sleeps. Not knowing yet whether
// its waits can be seen makes it a client that cannot say for that moment,
// never for the life of its window: it answers once it is seen asleep.
TEST(ClientPings, AClientStillRunningWhenItsWindowIsFirstLookedAtAnswersOnceItWaits) {
  QMZ_REQUIRE_DESKTOP();
  BusyThenWaitingClient client;
  ASSERT_GT(client.pid(), 0);
  ClientPings pings(testing::VirtualDesktop::displayName());
  EXPECT_EQ(pings.focusedClient(), 0UL);
  client.waitForInput();
  bool asleep = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !asleep && std::chrono::steady_clock::now() < until;) {
    asleep = processActivity(client.pid()) == ProcessActivity::waitingForInput;
    if (!asleep) std::this_thread::sleep_for(1ms);
  }
  if (!asleep) GTEST_SKIP() << "this system hides the threads' wait channels";
  EXPECT_EQ(pings.focusedClient(), client.window());
  const ClientPing ping = pings.ping(client.window());
  EXPECT_TRUE(provenRead(pings, ping));
}

}  // namespace
}  // namespace qmz
