/*
 * Splits release notes into the lines the update prompt shows as bullets.
 */
#include "shell/UpdateNotes.hpp"

#include "shell/PairedDeviceTitle.hpp"

namespace qmz {

std::vector<std::string> releaseNoteLines(const std::optional<std::string>& notes) {
  std::vector<std::string> lines;
  if (!notes) return lines;
  std::string text = PairedDeviceTitle::trimWhitespace(*notes);
  std::size_t start = 0;
  // After trimming, each newline-separated line is kept unchanged if it holds anything besides
  // spaces and tabs. For example, "a\n \n  b" gives "a" and "  b". Empty text skips the loop.
  while (!text.empty() && start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace qmz
