/*
 * Test helper that writes bytes to a file, first creating any missing parent folders.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.hpp"

namespace qmz::testing {

inline void writeTextFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace qmz::testing
