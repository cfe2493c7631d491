#pragma once

// Records that describe and steer what the host shows and where input goes:
// displays, windows, running applications, resize and terminal-pane requests,
// and the geometry that comes with a snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/CaptureTarget.hpp"
#include "protocol/Json.hpp"

namespace qmz {

/// An integer rectangle in points of the desktop's global coordinates.
struct WindowBounds {
  std::int64_t x;
  std::int64_t y;
  std::int64_t width;
  std::int64_t height;

  static WindowBounds fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// One display of the display list; identified by `id`.
struct DisplayInfoResponse {
  std::uint32_t id;  // "display_id"
  std::string name;
  WindowBounds bounds;
  bool isMain;
  bool isBuiltIn;

  static DisplayInfoResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// One window of the window list; identified by `id`.
struct WindowInfo {
  std::uint32_t id;  // "window_id"
  std::optional<std::string> ownerBundleID;
  std::optional<std::string> title;
  WindowBounds bounds;

  static WindowInfo fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Change what is captured.
struct SetCaptureTargetRequest {
  CaptureTarget target;

  static SetCaptureTargetRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The target now in force and the video capture size it gives.
struct SetCaptureTargetResponse {
  CaptureTarget target;
  std::int64_t captureWidth;
  std::int64_t captureHeight;

  static SetCaptureTargetResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Resize one window.
struct ResizeWindowRequest {
  std::uint32_t windowID;
  std::int64_t width;
  std::int64_t height;

  static ResizeWindowRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// A window's geometry after a resize.
struct ResizeWindowResponse {
  std::uint32_t windowID;
  WindowBounds bounds;

  static ResizeWindowResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// One application of the application list; identified by `id`, its bundle
/// identifier.
struct RunningAppInfo {
  std::string id;  // "bundle_id"
  std::string name;
  bool isActive;
  std::optional<std::string> iconBase64;  // PNG, standard base64, no line breaks
  /// False for an application listed without running. Missing or null on
  /// input reads true; always written.
  bool isRunning;

  static RunningAppInfo fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Bring one application to the front.
struct ActivateAppRequest {
  std::string bundleID;

  static ActivateAppRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

enum class TmuxPaneDirection { left, right };

template <>
struct WireEnumTraits<TmuxPaneDirection> {
  static constexpr std::string_view typeName = "TmuxPaneDirection";
  static constexpr std::array<std::pair<TmuxPaneDirection, std::string_view>, 2> cases{{
      {TmuxPaneDirection::left, "left"},
      {TmuxPaneDirection::right, "right"},
  }};
};

/// Move to the neighbouring terminal-multiplexer pane.
struct TmuxSelectPaneRequest {
  TmuxPaneDirection direction;

  static TmuxSelectPaneRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

struct TmuxSelectPaneResponse {
  bool success;
  bool fallbackToAppSwitch;  // the device should switch applications instead

  static TmuxSelectPaneResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The geometry of one JPEG snapshot. The four window fields are present
/// together when one window was captured and absent together otherwise;
/// decoding refuses a partial set.
struct SnapshotMeta {
  Date capturedAt;
  std::int64_t imageWidth;
  std::int64_t imageHeight;
  std::int64_t displayOriginX;
  std::int64_t displayOriginY;
  std::int64_t displayWidth;
  std::int64_t displayHeight;
  double displayScale;  // pixels per point
  std::optional<std::int64_t> windowOriginX;
  std::optional<std::int64_t> windowOriginY;
  std::optional<std::int64_t> windowWidth;
  std::optional<std::int64_t> windowHeight;

  static SnapshotMeta fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

}  // namespace qmz
