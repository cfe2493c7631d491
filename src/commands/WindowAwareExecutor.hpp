#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/CommandExecutor.hpp"
#include "desktop/DesktopRect.hpp"
#include "desktop/DesktopSpace.hpp"
#include "protocol/CaptureTarget.hpp"

namespace qmz {

class WindowRaising;

/// A window's bounds in the global display space, or nothing when unknown.
using WindowBoundsProvider = std::function<std::optional<DesktopRect>(std::uint32_t windowID)>;
/// Where the pointer is in the global display space, or nothing when unknown.
using PointerPositionProvider = std::function<std::optional<DesktopPoint>()>;
/// Whether pointer input at a point of the global display space reaches the
/// window: no other window (one kept above the others, a popup) lies there.
using WindowPointCheck = std::function<bool(std::uint32_t windowID, const DesktopPoint& point)>;

/// A coordinate command aimed at a window whose bounds are unknown (closed,
/// or without area).
class PointerBoundsGuardError : public std::runtime_error {
 public:
  explicit PointerBoundsGuardError(std::uint32_t windowID);
  std::uint32_t windowID() const { return windowID_; }

 private:
  std::uint32_t windowID_;
};

/// A command aimed at the captured window, which could not be shown with the
/// keyboard focus (closed, or the window manager would not show it): its
/// input would land elsewhere, so nothing is injected.
class WindowRaiseError : public std::runtime_error {
 public:
  explicit WindowRaiseError(std::uint32_t windowID);
  std::uint32_t windowID() const { return windowID_; }

 private:
  std::uint32_t windowID_;
};

/// A command aimed at a point of the captured window where another window
/// lies above it (one kept above the others, a popup), or a wheel step for a
/// window no point of which is its own: the input would land in that other
/// window, so nothing is injected.
class WindowCoveredError : public std::runtime_error {
 public:
  explicit WindowCoveredError(std::uint32_t windowID);
  std::uint32_t windowID() const { return windowID_; }

 private:
  std::uint32_t windowID_;
};

/// Fits pointer coordinates into a window. Used by window-targeted execution
/// and by the stream's control channel for commands that bypass the queue.
namespace PointerBoundsGuard {

/// Whether commands of this kind carry x and y (moves, clicks, double
/// clicks, downs, ups, drags).
bool isCoordinateKind(CommandKind kind);

/// x into [minX, max(minX, maxX − 1)] and y likewise (one point inside the
/// right and bottom edges, never left of or above the rectangle); other
/// payloads unchanged.
CommandPayload clamp(const CommandPayload& payload, const DesktopRect& rect);

/// The command with its coordinates fitted to the window; other kinds
/// unchanged. Throws `PointerBoundsGuardError` when the bounds are unknown
/// or empty, and `CommandPayloadError` for bad arguments.
ControlCommand clampedCommand(const ControlCommand& command, std::uint32_t windowID,
                              const WindowBoundsProvider& boundsProvider);

/// Where wheel steps aimed at a window go: they carry no position, and
/// land wherever the pointer is.
struct WheelAim {
  bool reachable = true;                // some point of the window is its own
  std::optional<DesktopPoint> moveTo;   // where the pointer goes first; nothing: it stays
};

/// The pointer stays where the user put it while it is over a point of the
/// window that is the window's own (`owns`); else it goes to the window's
/// centre, or, when another window lies there, to the first point of a grid
/// over the window that is its own. Unreachable when none is. Without
/// `owns`, every point of the rectangle counts as the window's.
WheelAim wheelAim(const DesktopRect& rect, const std::optional<DesktopPoint>& pointer,
                  const std::function<bool(const DesktopPoint&)>& owns = {});

}  // namespace PointerBoundsGuard

/// The command queue's executor: when the device watches a single window,
/// pointer coordinates are clamped into that window and the window is raised
/// before clicks, double clicks, pointer downs, shortcuts, text and wheel
/// steps; a raise that leaves the window hidden or without the focus fails
/// the command (`WindowRaiseError`) before anything is injected. After the
/// raise, a press (click, double click, down) whose point another window
/// covers (one kept above the others) fails with `WindowCoveredError`, as
/// does a wheel step for a window no point of which is its own. Wheel steps
/// carry no position: they go where the pointer is, so a pointer not over
/// the window's own part is first moved there (`PointerBoundsGuard::wheelAim`).
/// Moves, drags and ups press nothing new: a drag and an up go to the window
/// that took the press. Runs on the queue's processing thread.
class WindowAwareExecutor final : public CommandExecutor {
 public:
  /// `captureTarget` is asked once per command that may need it;
  /// `debugLog` receives the debug line written before each raise;
  /// `pointerPosition` tells where wheel steps would go (without it, they
  /// are always aimed at the window's centre); `ownsPoint` whether input at
  /// a point reaches the window (without it, every point of its bounds does).
  WindowAwareExecutor(std::shared_ptr<CommandExecutor> inner, std::shared_ptr<WindowRaising> windowManager,
                      std::function<CaptureTarget()> captureTarget, WindowBoundsProvider windowBounds,
                      std::function<void(const std::string&)> debugLog = {},
                      PointerPositionProvider pointerPosition = {}, WindowPointCheck ownsPoint = {});

  void execute(const ControlCommand& command, std::stop_token stop) override;

  /// Kinds that raise the captured window first.
  static bool isRaiseRequiredKind(CommandKind kind);
  /// Wheel steps: aimed at the captured window by the pointer's place.
  static bool isWheelKind(CommandKind kind);

 private:
  std::shared_ptr<CommandExecutor> inner_;
  std::shared_ptr<WindowRaising> windowManager_;
  std::function<CaptureTarget()> captureTarget_;
  WindowBoundsProvider windowBounds_;
  std::function<void(const std::string&)> debugLog_;
  PointerPositionProvider pointerPosition_;
  WindowPointCheck ownsPoint_;
};

}  // namespace qmz
