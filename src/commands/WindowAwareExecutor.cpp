#include "commands/WindowAwareExecutor.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "base/LogText.hpp"
#include "desktop/WindowRaising.hpp"
#include "protocol/Json.hpp"

namespace qmz {

PointerBoundsGuardError::PointerBoundsGuardError(std::uint32_t windowID)
    : std::runtime_error("Window bounds unavailable for window_id=" + std::to_string(windowID)), windowID_(windowID) {}

WindowRaiseError::WindowRaiseError(std::uint32_t windowID)
    : std::runtime_error("Window could not be shown with the keyboard focus: window_id=" + std::to_string(windowID)),
      windowID_(windowID) {}

WindowCoveredError::WindowCoveredError(std::uint32_t windowID)
    : std::runtime_error("Another window covers the captured window where the input was aimed: window_id=" +
                         std::to_string(windowID)),
      windowID_(windowID) {}

namespace PointerBoundsGuard {

bool isCoordinateKind(CommandKind kind) {
  switch (kind) {
    case CommandKind::pointerMove:
    case CommandKind::pointerClick:
    case CommandKind::pointerDoubleClick:
    case CommandKind::pointerDown:
    case CommandKind::pointerUp:
    case CommandKind::pointerDrag:
      return true;
    default:
      return false;
  }
}

CommandPayload clamp(const CommandPayload& payload, const DesktopRect& rect) {
  const double minX = rect.x, minY = rect.y;
  const double maxX = rect.x + rect.width, maxY = rect.y + rect.height;
  auto fitX = [&](double x) { return std::min(std::max(x, minX), std::max(minX, maxX - 1)); };
  auto fitY = [&](double y) { return std::min(std::max(y, minY), std::max(minY, maxY - 1)); };
  return std::visit(
      [&](auto p) -> CommandPayload {
        if constexpr (requires { p.x; p.y; }) {
          p.x = fitX(p.x);
          p.y = fitY(p.y);
        }
        return CommandPayload(p);
      },
      payload.value());
}

ControlCommand clampedCommand(const ControlCommand& command, std::uint32_t windowID,
                              const WindowBoundsProvider& boundsProvider) {
  if (!isCoordinateKind(command.kind)) return command;
  auto bounds = boundsProvider ? boundsProvider(windowID) : std::nullopt;
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) throw PointerBoundsGuardError(windowID);
  CommandPayload clamped = clamp(command.payload(), *bounds);
  return ControlCommand::make(command.id, command.source, command.priority, clamped, command.dangerous,
                              command.createdAt);
}

WheelAim wheelAim(const DesktopRect& rect, const std::optional<DesktopPoint>& pointer,
                  const std::function<bool(const DesktopPoint&)>& owns) {
  const auto isOwn = [&](const DesktopPoint& point) { return !owns || owns(point); };
  const bool inside = pointer && pointer->x >= rect.x && pointer->x < rect.x + rect.width && pointer->y >= rect.y &&
                      pointer->y < rect.y + rect.height;
  if (inside && isOwn(*pointer)) return WheelAim{};
  const DesktopPoint centre{rect.x + rect.width / 2, rect.y + rect.height / 2};
  if (isOwn(centre)) return WheelAim{true, centre};
  // The centres of an 8 × 8 grid's cells, row by row: a window kept above
  // the others rarely covers all of them.
  constexpr int kCells = 8;
  for (int row = 0; row < kCells; ++row) {
    for (int column = 0; column < kCells; ++column) {
      const DesktopPoint point{rect.x + rect.width * (column + 0.5) / kCells,
                               rect.y + rect.height * (row + 0.5) / kCells};
      if (isOwn(point)) return WheelAim{true, point};
    }
  }
  return WheelAim{false, std::nullopt};
}

}  // namespace PointerBoundsGuard

namespace {

/// Where a command presses a button; nothing for the kinds that press none
/// (a drag and an up go to the window that took the press).
std::optional<DesktopPoint> pressPoint(const CommandPayload& payload) {
  return std::visit(
      [](const auto& p) -> std::optional<DesktopPoint> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CommandPayload::PointerClick> ||
                      std::is_same_v<P, CommandPayload::PointerDoubleClick> ||
                      std::is_same_v<P, CommandPayload::PointerDown>) {
          return DesktopPoint{p.x, p.y};
        } else {
          return std::nullopt;
        }
      },
      payload.value());
}

void defaultDebugLog(const std::string& line) {
  if (std::getenv("QMZ_LOG_DEBUG") == nullptr) return;
  writeLogLine("[WindowAwareExecutor] " + line);
}

}  // namespace

WindowAwareExecutor::WindowAwareExecutor(std::shared_ptr<CommandExecutor> inner,
                                         std::shared_ptr<WindowRaising> windowManager,
                                         std::function<CaptureTarget()> captureTarget,
                                         WindowBoundsProvider windowBounds,
                                         std::function<void(const std::string&)> debugLog,
                                         PointerPositionProvider pointerPosition, WindowPointCheck ownsPoint)
    : inner_(std::move(inner)),
      windowManager_(std::move(windowManager)),
      captureTarget_(std::move(captureTarget)),
      windowBounds_(std::move(windowBounds)),
      debugLog_(debugLog ? std::move(debugLog) : &defaultDebugLog),
      pointerPosition_(std::move(pointerPosition)),
      ownsPoint_(std::move(ownsPoint)) {}

bool WindowAwareExecutor::isRaiseRequiredKind(CommandKind kind) {
  switch (kind) {
    case CommandKind::pointerClick:
    case CommandKind::pointerDoubleClick:
    case CommandKind::pointerDown:
    case CommandKind::shortcut:
    case CommandKind::textSubmit:
    case CommandKind::scroll:
    case CommandKind::scroll2D:
      return true;
    default:
      return false;
  }
}

bool WindowAwareExecutor::isWheelKind(CommandKind kind) {
  return kind == CommandKind::scroll || kind == CommandKind::scroll2D;
}

void WindowAwareExecutor::execute(const ControlCommand& command, std::stop_token stop) {
  const bool coordinates = PointerBoundsGuard::isCoordinateKind(command.kind);
  const bool raise = isRaiseRequiredKind(command.kind);
  if (!coordinates && !raise) {
    inner_->execute(command, stop);
    return;
  }
  const CaptureTarget target = captureTarget_ ? captureTarget_() : CaptureTarget::display();
  if (target.kind() != CaptureTarget::Kind::window) {
    inner_->execute(command, stop);
    return;
  }
  const std::uint32_t windowID = *target.windowID();
  ControlCommand fitted = coordinates ? PointerBoundsGuard::clampedCommand(command, windowID, windowBounds_) : command;
  std::optional<DesktopRect> wheelBounds;
  if (isWheelKind(command.kind)) {
    wheelBounds = windowBounds_ ? windowBounds_(windowID) : std::nullopt;
    if (!wheelBounds || !(wheelBounds->width > 0) || !(wheelBounds->height > 0)) {
      throw PointerBoundsGuardError(windowID);
    }
  }
  if (raise && windowManager_) {
    debugLog_("raiseWindow 実行 windowID=" + std::to_string(windowID) + " kind=" + std::string(rawValue(command.kind)));
    // Input sent to a window that is not shown with the focus lands on
    // whatever is: on the desktop behind it, in another window.
    if (!windowManager_->raiseWindow(windowID)) throw WindowRaiseError(windowID);
  }
  // Only a window kept above the raised one (or a popup) can still cover
  // it here: a press there would land in that window.
  if (ownsPoint_ && coordinates) {
    const auto point = pressPoint(fitted.payload());
    if (point && !ownsPoint_(windowID, *point)) throw WindowCoveredError(windowID);
  }
  if (wheelBounds) {
    std::function<bool(const DesktopPoint&)> owns;
    if (ownsPoint_) owns = [&](const DesktopPoint& point) { return ownsPoint_(windowID, point); };
    const auto aim =
        PointerBoundsGuard::wheelAim(*wheelBounds, pointerPosition_ ? pointerPosition_() : std::nullopt, owns);
    if (!aim.reachable) throw WindowCoveredError(windowID);
    if (aim.moveTo) {
      const CommandPayload move{CommandPayload::PointerMove{aim.moveTo->x, aim.moveTo->y}};
      inner_->execute(ControlCommand::make(command.id, command.source, command.priority, move, command.dangerous,
                                           command.createdAt),
                      stop);
    }
  }
  inner_->execute(fitted, stop);
}

}  // namespace qmz
