#include "desktop/HeldInput.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <exception>

#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

void writeRelease(Display* display, const HeldInput::Item& item) {
  if (item.kind == HeldInput::Item::Kind::button) {
    XTestFakeButtonEvent(display, item.code, False, CurrentTime);
  } else {
    XTestFakeKeyEvent(display, item.code, False, CurrentTime);
  }
}

}  // namespace

HeldInput::HeldInput(std::string displayName) : displayName_(std::move(displayName)) {}

HeldInput::~HeldInput() = default;

void HeldInput::openReleaseConnection() {
  {
    std::lock_guard lock(mutex_);
    if (connection_ || ended_) return;
  }
  std::unique_ptr<XConnection> opened;
  try {
    opened = std::make_unique<XConnection>(displayName_);
    // XTEST's first request on a connection asks the server for the
    // extension and waits for the answer: asked now, the release at the
    // stop only writes.
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(opened->display(), &event, &error, &major, &minor)) return;
  } catch (const std::exception&) {
    return;  // the press itself fails the same way
  }
  std::lock_guard lock(mutex_);
  if (!connection_) connection_ = std::move(opened);
}

bool HeldInput::pressing(std::span<const Item> items) {
  if (items.empty()) return !ended();
  openReleaseConnection();
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  held_.insert(held_.end(), items.begin(), items.end());
  return true;
}

void HeldInput::released(std::span<const Item> items) {
  std::unique_ptr<XConnection> closing;
  {
    std::lock_guard lock(mutex_);
    // X holds a key or button once, however often it was pressed.
    for (const Item& item : items) std::erase(held_, item);
    // Once the stop took the connection it stays for the stop's writes.
    if (held_.empty() && !ended_) closing = std::move(connection_);
  }
  // Closed here, outside the lock: the close waits for the server.
}

bool HeldInput::releaseIfEnded(Display* display, std::span<const Item> items) {
  if (!ended()) return false;
  for (auto it = items.rbegin(); it != items.rend(); ++it) writeRelease(display, *it);
  XFlush(display);
  return true;
}

void HeldInput::releaseAll() {
  std::vector<Item> held;
  XConnection* connection = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    held = std::move(held_);
    held_.clear();
    connection = connection_.get();
  }
  // Never a new connection here: a stopped server would hold its open, and
  // with it the stop. Nothing was pressed without one being open.
  if (held.empty() || connection == nullptr || connection->isBroken()) return;
  Display* display = connection->display();
  for (auto it = held.rbegin(); it != held.rend(); ++it) writeRelease(display, *it);
  // Written, not waited for: a stopped server reads them once it goes on.
  XFlush(display);
}

bool HeldInput::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace qmz
