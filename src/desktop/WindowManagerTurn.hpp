#pragma once

#include <chrono>
#include <string>

namespace qmz {

class XConnection;

/// What a wait for the window manager's turn came to.
enum class ManagerTurn {
  taken,      // it has handled everything sent before
  late,       // `limit` passed first, or the X server could not be reached
  noManager,  // no window manager offers the frame estimate
};

/// Waits until the window manager has handled what this thread's requests
/// on its connection to `displayName` ($DISPLAY when empty) caused so far,
/// such as a button press that moves the focus: the manager handles its
/// events in order, so once it has answered a frame estimate asked for
/// after them (`_NET_REQUEST_FRAME_EXTENTS` on a hidden window of our own),
/// it is done with them. Never throws.
ManagerTurn awaitWindowManagerTurn(const std::string& displayName, std::chrono::milliseconds limit);

/// Makes the hidden marker window (never mapped, its property changes
/// selected) and asks the window manager for its frame estimate, without
/// flushing: a PropertyNotify for the returned window tells that the manager
/// has handled every request sent before this one. The caller has checked
/// that the manager lists `_NET_REQUEST_FRAME_EXTENTS`, and destroys the
/// window when done.
unsigned long requestWindowManagerMarker(XConnection& x);

}  // namespace qmz
