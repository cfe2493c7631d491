#pragma once

// Whether an X server still answers: asked before a stop gives up on it.

#include <chrono>
#include <string>

namespace qmz {

enum class XServerAnswer {
  answers,      // it took a new client's setup within the limit
  hung,         // it did not (or its process is stopped): calls on it wait for ever
  unreachable,  // no such server, or it closed the connection: calls on it fail by themselves
};

/// Opens a connection of its own to the X server of `displayName` ($DISPLAY
/// when empty; local sockets, abstract or in /tmp/.X11-unix, and TCP), sends
/// the connection setup and waits at most `limit` for any answer. A local
/// server whose process is stopped is hung at once. Needs no Xlib and
/// touches no connection of the process; never throws.
XServerAnswer probeXServer(const std::string& displayName, std::chrono::milliseconds limit);

}  // namespace qmz
