// The private desktop and the recording test client themselves: what every
// X test elsewhere relies on.
#include "support/VirtualDesktop.hpp"

#include <cstdlib>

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

}  // namespace
}  // namespace qmz
