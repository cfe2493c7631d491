#pragma once

// Whether an X server still answers: asked before a stop gives up on it.

#include <chrono>
#include <stop_token>
#include <string>

namespace qmz {

enum class XServerAnswer {
  answers,      // it took a new client's setup within the limit
  hung,         // it did not: grabbed by another client, very busy, or hung for good
  stopped,      // its process is stopped: nothing it was sent is read until it is continued
  unreachable,  // no such server, or it closed the connection: calls on it fail by themselves
};

/// Opens a connection of its own to the X server of `displayName` ($DISPLAY
/// when empty; local sockets, abstract or in /tmp/.X11-unix, and TCP), sends
/// the connection setup and waits at most `limit` for any answer. A local
/// server whose process is stopped, or stops while the probe waits, is
/// `stopped` at once. Needs no Xlib and touches no connection of the
/// process; never throws.
XServerAnswer probeXServer(const std::string& displayName, std::chrono::milliseconds limit);

/// For a stop: watches the X server of `displayName` until it cannot serve
/// or `stop` is requested. A server that answers (again) is watched on, so
/// one grabbed by another client or slowed by load is waited for; the
/// watch returns `stopped` as soon as its process is found stopped, `hung`
/// once it has answered no new client from `giveUpAt` on (each unanswered
/// wait lasting at least `patience`, so a busy server is not judged by a
/// moment), `unreachable` when there is no server to wait for, and
/// `answers` when `stop` ended the watch. Never throws.
XServerAnswer watchXServer(const std::string& displayName, std::chrono::steady_clock::time_point giveUpAt,
                           std::chrono::milliseconds patience, std::stop_token stop);

}  // namespace qmz
