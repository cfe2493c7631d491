#pragma once

#include "desktop/WindowRaising.hpp"

namespace qmz {

/// The host's window operations, shared by the routes and the command
/// executor through the services record.
class WindowManager : public WindowRaising {
 public:
  ~WindowManager() override = default;
};

}  // namespace qmz
