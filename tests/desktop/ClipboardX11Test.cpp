// The clipboard's owner thread against a requestor of our own: one that
// takes an incremental (INCR) transfer one chunk at a time, one that asks in
// several forms at a pace of its own.
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/X11Clipboard.hpp"
#include "desktop/XConnection.hpp"
#include "support/ClipboardManagerFixture.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qmz {
namespace {

/// A bare requestor window that drives the transfer itself.
class Requestor {
 public:
  Requestor() {
    Display* display = connection_.display();
    window_ = XCreateSimpleWindow(display, connection_.rootWindow(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window_, PropertyChangeMask);
    property_ = connection_.atom("QMZ_TEST_INCR");
    XSync(display, False);
  }
  ~Requestor() {
    XDestroyWindow(connection_.display(), window_);
    XSync(connection_.display(), False);
  }

  /// Asks for the clipboard's UTF-8 text; true when the owner answers with
  /// an incremental transfer. The transfer starts once this returns.
  bool startIncremental() {
    Display* display = connection_.display();
    XConvertSelection(display, connection_.atom("CLIPBOARD"), connection_.atom("UTF8_STRING"), property_, window_,
                      CurrentTime);
    XFlush(display);
    auto notify = waitFor([&](const XEvent& e) { return e.type == SelectionNotify; });
    if (!notify || notify->xselection.property != property_) return false;
    auto [type, data] = take();  // deleting the INCR marker asks for the first chunk
    return type == connection_.atom("INCR");
  }

  /// The clipboard in the form `target` (an atom's name) when the owner
  /// hands it whole; nothing when it refuses.
  std::optional<std::string> ask(const char* target) {
    Display* display = connection_.display();
    XConvertSelection(display, connection_.atom("CLIPBOARD"), connection_.atom(target), property_, window_,
                      CurrentTime);
    XFlush(display);
    auto notify = waitFor([&](const XEvent& e) { return e.type == SelectionNotify; });
    if (!notify || notify->xselection.property != property_) return std::nullopt;
    return take().second;
  }

  /// The number the clipboard knows this requestor's connection by.
  ClipboardClient client() const {
    return window_ & ~reinterpret_cast<_XPrivDisplay>(connection_.display())->private4;
  }

  /// The next chunk (empty at the end), nothing when none comes in time.
  std::optional<std::string> nextChunk() {
    auto changed = waitFor([&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
    });
    if (!changed) return std::nullopt;
    return take().second;
  }

 private:
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& wanted) {
    Display* display = connection_.display();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (wanted(event)) return event;
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return std::nullopt;
  }

  /// Reads and deletes the transfer property.
  std::pair<Atom, std::string> take() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    XGetWindowProperty(connection_.display(), window_, property_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                       &items, &after, &bytes);
    std::string data;
    if (bytes != nullptr) {
      if (format == 8) data.assign(reinterpret_cast<char*>(bytes), items);
      XFree(bytes);
    }
    XFlush(connection_.display());
    return {type, data};
  }

  XConnection connection_;
  Window window_ = 0;
  Atom property_ = 0;
};

TEST(X11ClipboardOnDesktop, ClearingLetsATransferInProgressFinish) {
  QMZ_REQUIRE_DESKTOP();
  X11Clipboard clipboard({.chunkBytes = 16});
  std::string text;
  for (int i = 0; i < 10; ++i) text += "chunk " + std::to_string(i) + " of ten; ";
  ASSERT_TRUE(clipboard.writeText(text));

  Requestor requestor;
  ASSERT_TRUE(requestor.startIncremental());
  auto first = requestor.nextChunk();
  ASSERT_TRUE(first && !first->empty());
  std::string received = *first;

  // The paste's restoration empties the clipboard while the text travels:
  // what was asked for before still arrives whole.
  clipboard.clear();
  for (;;) {
    auto chunk = requestor.nextChunk();
    ASSERT_TRUE(chunk) << "transfer stopped after " << received.size() << " of " << text.size() << " bytes";
    if (chunk->empty()) break;
    received += *chunk;
  }
  EXPECT_EQ(received, text);
  EXPECT_EQ(clipboard.readText(), std::nullopt);
}

// At its end the clipboard offers the text it holds to the clipboard
// manager, and the end stays bounded when the manager never answers; with
// no manager, or holding nothing, it just ends.
TEST(X11ClipboardOnDesktop, ItsEndHandsTheClipboardTextToAManagerWithinABound) {
  QMZ_REQUIRE_DESKTOP();
  struct Case {
    const char* name;
    std::optional<bool> managerAnswers;  // none: no manager runs
    bool holds;                          // the clipboard holds a text at its end
    std::optional<std::string> after;    // what CLIPBOARD holds after the end
    int saveRequests;
  };
  const Case cases[] = {
      {"a manager", true, true, "kept ✓", 1},
      {"a manager that never answers", false, true, std::nullopt, 1},
      {"no manager", std::nullopt, true, std::nullopt, 0},
      {"nothing held", true, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ClipboardManagerFixture> manager;
    if (c.managerAnswers) {
      manager.emplace(testing::ClipboardManagerFixture::Options{.answers = *c.managerAnswers});
      ASSERT_TRUE(manager->running());
    }
    {
      X11Clipboard ending(X11Clipboard::Options{.handOverLimit = std::chrono::milliseconds(500)});
      if (c.holds) ASSERT_TRUE(ending.writeText(Selection::clipboard, "kept ✓"));
      else ending.clear(Selection::clipboard);
    }  // a manager that never answers would hold this for ever without the bound
    EXPECT_EQ(X11Clipboard().readText(Selection::clipboard), c.after);
    if (manager) {
      EXPECT_EQ(manager->saveRequests(), c.saveRequests);
    }
  }
}

// A client refused texts after a failed paste stays refused however late
// and however slowly it asks (a loaded toolkit asks TARGETS, then the text
// seconds later), in every form, until it is handed texts again or it ended.
TEST(X11ClipboardOnDesktop, AWithheldClientIsRefusedEveryFormUntilHandedTextsAgainOrGone) {
  QMZ_REQUIRE_DESKTOP();
  using namespace std::chrono_literals;
  X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.writeText("the user's own text"));

  {
    Requestor slow;
    clipboard.withholdFrom(slow.client(), true);
    EXPECT_EQ(slow.ask("TARGETS"), std::nullopt);
    std::this_thread::sleep_for(2500ms);  // the pace of a loaded client, not a wait for anything
    for (const char* form : {"UTF8_STRING", "COMPOUND_TEXT", "STRING", "UTF8_STRING"}) {
      SCOPED_TRACE(form);
      EXPECT_EQ(slow.ask(form), std::nullopt);
    }
    Requestor other;  // anyone else is served meanwhile
    EXPECT_EQ(other.ask("UTF8_STRING"), "the user's own text");

    clipboard.withholdFrom(slow.client(), false);
    EXPECT_EQ(slow.ask("UTF8_STRING"), "the user's own text");

    clipboard.withholdFrom(slow.client(), true);
    EXPECT_EQ(slow.ask("STRING"), std::nullopt);
  }  // the withheld client ends: its number may go to the next client
  for (int i = 0; i < 3; ++i) {
    Requestor next;
    EXPECT_EQ(next.ask("UTF8_STRING"), "the user's own text") << "client " << next.client();
  }
}

}  // namespace
}  // namespace qmz
