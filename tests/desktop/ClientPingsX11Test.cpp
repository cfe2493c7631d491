// The one question every reuse of a spare key asks: is there proof that
// the client read the strokes sent before a ping? Its answer, or its window
// gone; nothing else, and nothing a window number used before could lend.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "desktop/ClientPings.hpp"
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

}  // namespace
}  // namespace qmz
