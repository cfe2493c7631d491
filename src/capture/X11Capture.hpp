#pragma once

// The capture services of an X server, assembled for the runtime.

#include <memory>
#include <string>

#include "capture/CaptureEngine.hpp"
#include "capture/DisplayManager.hpp"

namespace qmz {

/// The snapshot engine of the X server `displayName` ($DISPLAY when empty):
/// an X11 grabber made on the engine's own thread, the display bounds from
/// `displays`, and a content fetch as its warm-up.
std::shared_ptr<CaptureEngine> makeX11CaptureEngine(std::shared_ptr<DisplayManager> displays,
                                                    std::string displayName = {});

}  // namespace qmz
