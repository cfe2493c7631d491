#pragma once

#include <string_view>

namespace qmz {

/// Names the calling thread for debuggers and `top -H`. Linux keeps at most
/// 15 bytes; longer names are cut.
void setCurrentThreadName(std::string_view name);

}  // namespace qmz
