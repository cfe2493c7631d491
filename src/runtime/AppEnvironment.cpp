/*
 * Holds the fixed listening addresses and the log folder. standard() supplies the shell's hosts
 * and ports and leaves the folder to the constructor's default.
 */
#include "runtime/AppEnvironment.hpp"

#include "base/PrivateFiles.hpp"

namespace qmz {

AppEnvironment::AppEnvironment(std::string lanHost, std::int64_t lanPort, std::string aiHost,
                               std::int64_t aiPort, std::filesystem::path logDirectory)
    : lanHost_(std::move(lanHost)),
      lanPort_(lanPort),
      aiHost_(std::move(aiHost)),
      aiPort_(aiPort),
      logDirectory_(std::move(logDirectory)) {}

AppEnvironment AppEnvironment::standard() {
  return AppEnvironment("0.0.0.0", 47910, "127.0.0.1", 47911);
}

std::filesystem::path AppEnvironment::defaultLogDirectory() {
  return appDataDirectory() / "logs";
}

}  // namespace qmz
