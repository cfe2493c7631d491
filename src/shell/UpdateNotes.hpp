#pragma once

// The release-notes lines the update prompt shows as bullets.

#include <optional>
#include <string>
#include <vector>

namespace qmz {

/// The notes' non-blank lines, each unchanged (leading spaces and list
/// markers kept); nothing for absent or blank notes. The caller shows its
/// no-notes text for an empty result.
std::vector<std::string> releaseNoteLines(const std::optional<std::string>& notes);

}  // namespace qmz
