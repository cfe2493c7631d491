#include "runtime/AppEnvironment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qmz {
namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path userDataHome() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return data;
  }
  return homeFolder() / ".local" / "share";
}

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
  return userDataHome() / "QuillmereHost" / "logs";
}

}  // namespace qmz
