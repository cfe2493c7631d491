/*
 * Decodes and encodes the desktop records through JsonObjectReader and JsonObjectWriter, with one
 * fromJson and one toJson per record that use the same wire keys in both directions. Decoding
 * reads key by key in field order. Nested records such as bounds and capture targets go through
 * their own codecs, so a failure inside one reports the full path down to it. Output lists keys in
 * the order they are put, and absent optionals are left out.
 */
#include "protocol/DesktopRecords.hpp"

namespace qmz {

// The braced list is evaluated left to right in field order, and a missing or null key throws
// before any record exists.
WindowBounds WindowBounds::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::int64_t>("x"),
      r.required<std::int64_t>("y"),
      r.required<std::int64_t>("width"),
      r.required<std::int64_t>("height"),
  };
}

void WindowBounds::toJson(JsonObjectWriter& w) const {
  w.put("x", x);
  w.put("y", y);
  w.put("width", width);
  w.put("height", height);
}

// The wire key "display_id" fills the field `id`, so a rename must change both this function and
// toJson.
DisplayInfoResponse DisplayInfoResponse::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::uint32_t>("display_id"),
      r.required<std::string>("name"),
      r.required<WindowBounds>("bounds"),
      r.required<bool>("is_main"),
      r.required<bool>("is_built_in"),
  };
}

void DisplayInfoResponse::toJson(JsonObjectWriter& w) const {
  w.put("display_id", id);
  w.put("name", name);
  w.put("bounds", bounds);
  w.put("is_main", isMain);
  w.put("is_built_in", isBuiltIn);
}

// Owner and title may be missing or null and then stay absent, while bounds are required.
WindowInfo WindowInfo::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::uint32_t>("window_id"),
      r.optional<std::string>("owner_bundle_id"),
      r.optional<std::string>("title"),
      r.required<WindowBounds>("bounds"),
  };
}

// Putting an absent optional writes nothing, so a window without a title has no "title" key rather
// than a null.
void WindowInfo::toJson(JsonObjectWriter& w) const {
  w.put("window_id", id);
  w.put("owner_bundle_id", ownerBundleID);
  w.put("title", title);
  w.put("bounds", bounds);
}

// The target is decoded by CaptureTarget's own codec, so its errors carry a path under "target".
SetCaptureTargetRequest SetCaptureTargetRequest::fromJson(const JsonObjectReader& r) {
  return {r.required<CaptureTarget>("target")};
}

void SetCaptureTargetRequest::toJson(JsonObjectWriter& w) const { w.put("target", target); }

SetCaptureTargetResponse SetCaptureTargetResponse::fromJson(const JsonObjectReader& r) {
  return {
      r.required<CaptureTarget>("target"),
      r.required<std::int64_t>("capture_width"),
      r.required<std::int64_t>("capture_height"),
  };
}

void SetCaptureTargetResponse::toJson(JsonObjectWriter& w) const {
  w.put("target", target);
  w.put("capture_width", captureWidth);
  w.put("capture_height", captureHeight);
}

// Width and height are checked only against the 64-bit range here, so zero and negative sizes pass
// decoding.
ResizeWindowRequest ResizeWindowRequest::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::uint32_t>("window_id"),
      r.required<std::int64_t>("width"),
      r.required<std::int64_t>("height"),
  };
}

void ResizeWindowRequest::toJson(JsonObjectWriter& w) const {
  w.put("window_id", windowID);
  w.put("width", width);
  w.put("height", height);
}

ResizeWindowResponse ResizeWindowResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<std::uint32_t>("window_id"), r.required<WindowBounds>("bounds")};
}

void ResizeWindowResponse::toJson(JsonObjectWriter& w) const {
  w.put("window_id", windowID);
  w.put("bounds", bounds);
}

// A missing or null "is_running" becomes true through value_or, so a list without the key reads
// every entry as running.
RunningAppInfo RunningAppInfo::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::string>("bundle_id"),
      r.required<std::string>("name"),
      r.required<bool>("is_active"),
      r.optional<std::string>("icon_base64"),
      r.optional<bool>("is_running").value_or(true),
  };
}

// Re-encoding a decoded entry therefore adds "is_running" even where the input lacked it.
void RunningAppInfo::toJson(JsonObjectWriter& w) const {
  w.put("bundle_id", id);
  w.put("name", name);
  w.put("is_active", isActive);
  w.put("icon_base64", iconBase64);
  w.put("is_running", isRunning);
}

ActivateAppRequest ActivateAppRequest::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("bundle_id")};
}

void ActivateAppRequest::toJson(JsonObjectWriter& w) const { w.put("bundle_id", bundleID); }

// The direction must be exactly "left" or "right", and any other string fails as data corrupted at
// "direction".
TmuxSelectPaneRequest TmuxSelectPaneRequest::fromJson(const JsonObjectReader& r) {
  return {r.required<TmuxPaneDirection>("direction")};
}

void TmuxSelectPaneRequest::toJson(JsonObjectWriter& w) const { w.put("direction", direction); }

TmuxSelectPaneResponse TmuxSelectPaneResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<bool>("success"), r.required<bool>("fallback_to_app_switch")};
}

void TmuxSelectPaneResponse::toJson(JsonObjectWriter& w) const {
  w.put("success", success);
  w.put("fallback_to_app_switch", fallbackToAppSwitch);
}

// All twelve fields are read first, each optional window field on its own, and the all-or-none
// rule is checked afterwards on the decoded record.
SnapshotMeta SnapshotMeta::fromJson(const JsonObjectReader& r) {
  SnapshotMeta meta{
      r.required<Date>("captured_at"),
      r.required<std::int64_t>("image_width"),
      r.required<std::int64_t>("image_height"),
      r.required<std::int64_t>("display_origin_x"),
      r.required<std::int64_t>("display_origin_y"),
      r.required<std::int64_t>("display_width"),
      r.required<std::int64_t>("display_height"),
      r.required<double>("display_scale"),
      r.optional<std::int64_t>("window_origin_x"),
      r.optional<std::int64_t>("window_origin_y"),
      r.optional<std::int64_t>("window_width"),
      r.optional<std::int64_t>("window_height"),
  };
  // Each has_value() adds 0 or 1, so present counts the window fields given: 0 means no window was
  // captured and 4 means one was.
  const int present = meta.windowOriginX.has_value() + meta.windowOriginY.has_value() +
                      meta.windowWidth.has_value() + meta.windowHeight.has_value();
  // A count from 1 to 3 fails at this object's path rather than at a member, since no single field
  // is at fault; for example, only window_origin_x and window_width give 2 and throw.
  if (present != 0 && present != 4) {
    r.fail("The window origin and size must be present together.");
  }
  return meta;
}

// Writing does not re-check the window fields, so a record built in code with a partial set is
// written as it stands and then fails to decode.
void SnapshotMeta::toJson(JsonObjectWriter& w) const {
  w.put("captured_at", capturedAt);
  w.put("image_width", imageWidth);
  w.put("image_height", imageHeight);
  w.put("display_origin_x", displayOriginX);
  w.put("display_origin_y", displayOriginY);
  w.put("display_width", displayWidth);
  w.put("display_height", displayHeight);
  w.put("display_scale", displayScale);
  w.put("window_origin_x", windowOriginX);
  w.put("window_origin_y", windowOriginY);
  w.put("window_width", windowWidth);
  w.put("window_height", windowHeight);
}

}  // namespace qmz
