#pragma once

#include <cstdint>

namespace qmz {

/// Raises this process's soft limit on open descriptors toward its hard
/// limit, up to `wanted`; never lowers it. The host calls it at start so the
/// listeners' connection caps (a few hundred each) sit well below the limit
/// and a full server cannot starve the other one, the certificate store or
/// the logs of descriptors. Returns the soft limit in force afterwards (0 when
/// it cannot be read).
std::uint64_t raiseOpenFileLimit(std::uint64_t wanted = 65536);

}  // namespace qmz
