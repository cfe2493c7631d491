#include "desktop/HeldInput.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "desktop/XConnection.hpp"

// Xlib's request internals, for the releases written by hand; last, since
// they define min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xtestproto.h>
#undef min
#undef max

namespace qmz {

struct HeldInput::Line {
  XConnection connection;
  int xtestOpcode = 0;  // the extension's request number on this server

  explicit Line(const std::string& displayName) : connection(displayName) {}
};

namespace {

/// How long the stop gives a serving server to read the releases before it
/// leaves them to a keeper of the connection, and how long that keeper waits
/// for a stopped server to go on.
constexpr std::chrono::milliseconds kReadGrace{100};
constexpr std::chrono::seconds kOutliveLimit{600};

/// An XTEST fake input request, as the extension library writes it but
/// without its lookup of the display, which waits for a lock every
/// connection being opened holds.
void writeFakeInput(Display* dpy, int opcode, int type, unsigned detail) {
  xXTestFakeInputReq* request = nullptr;
  LockDisplay(dpy);
  GetReq(XTestFakeInput, request);
  request->reqType = static_cast<CARD8>(opcode);
  request->xtReqType = X_XTestFakeInput;
  request->type = static_cast<BYTE>(type);
  request->detail = static_cast<BYTE>(detail);
  request->pad0 = 0;
  request->time = CurrentTime;
  request->root = None;
  request->pad1 = request->pad2 = request->pad3 = 0;
  request->rootX = request->rootY = 0;
  request->pad4 = 0;
  request->pad5 = 0;
  request->deviceid = 0;
  UnlockDisplay(dpy);
  SyncHandle();  // Xlib's macros name the connection `dpy`
}

/// Releases `items`, the last first, and turns the repeat of those that
/// repeated back on; written, not waited for.
void writeReleases(Display* display, int opcode, std::span<const HeldInput::Item> items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const bool button = it->kind == HeldInput::Item::Kind::button;
    writeFakeInput(display, opcode, button ? ButtonRelease : KeyRelease, it->code);
  }
  for (const HeldInput::Item& item : items) {
    if (!item.repeats) continue;
    XKeyboardControl control{};
    control.key = static_cast<int>(item.code);
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
  }
  XFlush(display);
}

}  // namespace

HeldInput::HeldInput(std::string displayName) : displayName_(std::move(displayName)) {}

HeldInput::~HeldInput() = default;

std::shared_ptr<HeldInput::Line> HeldInput::openLine() {
  {
    std::lock_guard lock(mutex_);
    if (line_) return line_;
  }
  auto opened = std::make_shared<Line>(displayName_);
  opened->connection.keepWrites();
  // Asked now, while the server serves: the stop only writes.
  int event = 0, error = 0;
  if (!XQueryExtension(opened->connection.display(), "XTEST", &opened->xtestOpcode, &event, &error)) {
    throw DesktopError("the X server offers no XTEST extension");
  }
  std::lock_guard lock(mutex_);
  if (!line_) line_ = std::move(opened);
  return line_;
}

std::shared_ptr<XConnection> HeldInput::pressing(std::span<const Item> items) {
  if (ended()) return nullptr;
  std::shared_ptr<Line> line = openLine();
  std::lock_guard lock(mutex_);
  if (ended_) return nullptr;
  held_.insert(held_.end(), items.begin(), items.end());
  // The line stays open for the stop while anything is held; a call that
  // only lets go keeps it with its own reference until it is done.
  if (!line_) line_ = line;
  return {line, &line->connection};
}

bool HeldInput::holds(const Item& item) const {
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const Item& held) {
    return held.kind == item.kind && held.code == item.code;
  });
}

void HeldInput::released(std::span<const Item> items) {
  std::shared_ptr<Line> closing;
  {
    std::lock_guard lock(mutex_);
    // X holds a key or button once, however often it was pressed.
    for (const Item& item : items) {
      std::erase_if(held_, [&](const Item& held) { return held.kind == item.kind && held.code == item.code; });
    }
    // Once the stop took the line it stays for the stop's writes.
    if (held_.empty() && !ended_) closing = std::move(line_);
  }
  // Closed here, outside the lock, unless a call still posts on it: the
  // close waits for the server.
}

bool HeldInput::releaseIfEnded(std::span<const Item> items) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) return false;
    line = line_;
  }
  if (line && !line->connection.isBroken()) writeReleases(line->connection.display(), line->xtestOpcode, items);
  return true;
}

void HeldInput::releaseAll() {
  std::vector<Item> held;
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    held = std::move(held_);
    held_.clear();
    line = line_;
  }
  // Never a new connection here: a stopped server would hold its open, and
  // with it the stop. Nothing was pressed without the line open.
  if (held.empty() || !line || line->connection.isBroken()) return;
  // Written, not waited for: a stopped server reads them once it goes on,
  // also when this process has ended by then.
  writeReleases(line->connection.display(), line->xtestOpcode, held);
  line->connection.outliveWhileUnread(kReadGrace, kOutliveLimit);
}

bool HeldInput::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace qmz
