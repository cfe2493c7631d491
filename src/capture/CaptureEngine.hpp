#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "protocol/CaptureTarget.hpp"
#include "protocol/DesktopRecords.hpp"

namespace qmz {

/// One still image: the JPEG bytes and the geometry they were taken with
/// (window fields only when a window was captured).
struct SnapshotFrame {
  std::vector<std::uint8_t> data;
  SnapshotMeta meta;
};

/// Why a snapshot could not be made. Errors of the capture system itself
/// pass through as their own types.
class CaptureEngineError : public std::exception {
 public:
  enum class Code { noScreenImage, jpegEncodingFailed };

  explicit CaptureEngineError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override {
    return code_ == Code::noScreenImage ? "noScreenImage" : "jpegEncodingFailed";
  }

 private:
  Code code_;
};

/// Takes JPEG snapshots of a display or a window. Thread-safe; snapshots are
/// taken one at a time.
class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;

  /// Starts warming up the capture system in the background and returns at
  /// once; the outcome is ignored.
  virtual void prewarm() = 0;

  /// Captures the target (the whole display with the cursor, or the single
  /// window) on display `displayID`, scaled to `width` (below 2 counts as 1,
  /// never wider than the source; the height keeps the aspect ratio, at
  /// least 1) and encoded as JPEG with quality/100 limited to 0.1...1.0.
  /// Throws CaptureEngineError or the capture system's error.
  virtual SnapshotFrame snapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                                 std::uint32_t displayID) = 0;
};

}  // namespace qmz
