#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qmz {

class ReleaseArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Packs `bundle` into an xz-compressed tar archive with the bundle folder at
/// its top level: folders, files and symbolic links as they are, permission
/// bits kept, owners left out, entries in name order. Throws ReleaseArchiveError.
void packReleaseArchive(const std::filesystem::path& bundle, const std::filesystem::path& archive);

}  // namespace qmz
