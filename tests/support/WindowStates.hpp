#pragma once

// Window states and the inner layout of other programs' windows, read and
// changed the way a pager or a window menu does, for the tests that need a
// window shaded, kept above or below, or a button inside a window they did
// not make.

#include <chrono>
#include <optional>

#include "desktop/DesktopSpace.hpp"

namespace qmz::testing {

/// Whether the window manager lists `state` (an atom name such as
/// "_NET_WM_STATE_SHADED") in the window's _NET_WM_STATE now.
bool hasState(unsigned long window, const char* state);

/// Asks the window manager to add `state` to the window, as a pager does,
/// and waits until it has; false when it has not within `timeout`.
bool addState(unsigned long window, const char* state,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// The centre of the lowest viewable leaf window inside `window` (the
/// button row of a dialog lies below its text), in root pixels; nothing
/// when the window has no viewable leaf.
std::optional<DesktopPoint> lowestLeafIn(unsigned long window);

}  // namespace qmz::testing
