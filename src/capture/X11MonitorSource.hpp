#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/MonitorSource.hpp"

namespace qmz {

class XConnection;

/// The X server's RandR 1.5 monitors. A monitor's identifier is its name
/// atom, stable for the server's life. Built in = an output named eDP…,
/// LVDS… or DSI…; active = listed as active and, when it has outputs, one of
/// them lit by a CRTC; the screen sleeps when DPMS has switched it off.
/// A server that lists no monitor (RandR older than 1.5, or every output
/// switched off, as `xrandr --fb` does to a virtual screen's only output)
/// shows its whole root window: that is then the one monitor, primary and
/// active, identified by the root window's number.
/// Thread-safe: queries share one connection, one at a time; a connection
/// whose server went away is left alone and a new one opened on the next
/// query.
class X11MonitorSource final : public MonitorSource {
 public:
  /// Connects to `displayName` ($DISPLAY when empty) on first use.
  explicit X11MonitorSource(std::string displayName = {});
  ~X11MonitorSource() override;

  /// Empty when the server cannot be reached (retried on the next call).
  MonitorLayout layout() override;

 private:
  /// One read of the layout; nothing when a request failed on the way.
  std::optional<MonitorLayout> read(XConnection& connection);
  /// The root window as the one monitor; empty when it cannot be read.
  static MonitorLayout wholeScreen(XConnection& connection);

  std::string displayName_;                  // the server to ask
  std::mutex mutex_;                         // one query at a time on connection_
  std::unique_ptr<XConnection> connection_;  // opened on first use
  MonitorLayout lastLayout_;                 // the last complete read
};

/// True for output names of panels built into the computer.
bool isBuiltInOutputName(const std::string& outputName);

}  // namespace qmz
