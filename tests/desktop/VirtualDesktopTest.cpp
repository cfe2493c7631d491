// The private desktop and the recording test client themselves: what every
// X test elsewhere relies on.
#include "support/VirtualDesktop.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/XConnection.hpp"
#include "support/TestWindow.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qmz {
namespace {

using testing::ReceivedEvent;
using testing::TestWindow;

TEST(VirtualDesktop, RunsAPrivateServerWithAWindowManager) {
  QMZ_REQUIRE_DESKTOP();
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(testing::VirtualDesktop::displayName(), display);
  XConnection connection;
  EXPECT_TRUE(connection.hasExtension("XTEST"));
  EXPECT_EQ(DisplayWidth(connection.display(), 0), 1920);
  EXPECT_EQ(DisplayHeight(connection.display(), 0), 1080);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(connection.display(), connection.rootWindow(), connection.atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                     False, AnyPropertyType, &type, &format, &items, &after, &data);
  EXPECT_EQ(items, 1u) << "no window manager";
  if (data) XFree(data);
}

TEST(VirtualDesktop, CanRunWithoutXTest) {
  QMZ_REQUIRE_DESKTOP({.xtest = false, .windowManager = false});
  XConnection connection;
  EXPECT_FALSE(connection.hasExtension("XTEST"));
}

TEST(TestWindow, RecordsPointerAndKeyInput) {
  QMZ_REQUIRE_DESKTOP();
  TestWindow window({.x = 200, .y = 150, .width = 300, .height = 200});
  auto geometry = window.rootGeometry();
  EXPECT_EQ(geometry.width, 300);
  EXPECT_EQ(geometry.height, 200);

  XConnection connection;
  Display* display = connection.display();
  XTestFakeMotionEvent(display, -1, int(geometry.x) + 10, int(geometry.y) + 20, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSetInputFocus(display, window.id(), RevertToParent, CurrentTime);
  KeyCode a = XKeysymToKeycode(display, 'a');
  XTestFakeKeyEvent(display, a, True, CurrentTime);
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  XSync(display, False);

  // The window manager replays a click on an unfocused window after it has
  // seen it, so the click may arrive after the keys.
  ASSERT_TRUE(window.waitForCount(ReceivedEvent::Kind::keyRelease, 1));
  ASSERT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 1));
  auto events = window.events();
  bool pressed = false;
  for (const auto& event : events) {
    if (event.kind == ReceivedEvent::Kind::buttonPress) {
      pressed = true;
      EXPECT_EQ(event.button, 1u);
      EXPECT_EQ(event.x, 10);
      EXPECT_EQ(event.y, 20);
    }
  }
  EXPECT_TRUE(pressed);
  EXPECT_EQ(window.typedText(), "a");
}

TEST(TestWindow, OwnsAndReadsTheClipboard) {
  QMZ_REQUIRE_DESKTOP();
  TestWindow owner;
  TestWindow reader({.x = 600, .y = 100});
  EXPECT_EQ(reader.readClipboard(std::chrono::milliseconds(500)), std::nullopt);
  owner.ownClipboard("grüß dich");
  EXPECT_EQ(reader.readClipboard(), "grüß dich");
}

/// A clipboard owner that answers only when told to.
class SlowOwner {
 public:
  SlowOwner() {
    Display* display = connection_.display();
    window_ = XCreateSimpleWindow(display, connection_.rootWindow(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, connection_.atom("CLIPBOARD"), window_, CurrentTime);
    XSync(display, False);
  }
  ~SlowOwner() {
    XDestroyWindow(connection_.display(), window_);
    XSync(connection_.display(), False);
  }

  /// Waits (up to 5 s) for the next request for the clipboard.
  std::optional<XSelectionRequestEvent> nextRequest() {
    Display* display = connection_.display();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) return event.xselectionrequest;
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return std::nullopt;
  }

  /// Answers `request` with `text`, or refuses it.
  void answer(const XSelectionRequestEvent& request, const std::optional<std::string>& text) {
    Display* display = connection_.display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    if (text) {
      XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
      reply.property = request.property;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XSync(display, False);
  }

 private:
  XConnection connection_;
  Window window_ = 0;
};

TEST(TestWindow, AReadThatTimedOutIsNotAnsweredIntoTheNextOne) {
  QMZ_REQUIRE_DESKTOP();
  TestWindow reader;
  SlowOwner first;
  EXPECT_EQ(reader.readClipboard(std::chrono::milliseconds(100)), std::nullopt);
  auto late = first.nextRequest();
  ASSERT_TRUE(late);

  SlowOwner second;
  auto read = std::async(std::launch::async, [&] { return reader.readClipboard(); });
  auto asked = second.nextRequest();
  ASSERT_TRUE(asked);
  // The first owner's refusal arrives while the second read waits.
  first.answer(*late, std::nullopt);
  ASSERT_TRUE(reader.waitForCount(ReceivedEvent::Kind::clipboard, 1));
  second.answer(*asked, "second owner's text");
  EXPECT_EQ(read.get(), "second owner's text");
}

}  // namespace
}  // namespace qmz
