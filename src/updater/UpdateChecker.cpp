/*
 * Turns the C library's version into three numbers and decides which release to offer: evaluate
 * takes the manifest's latest release, drops it when a parsable minimum system version exceeds the
 * running one, and otherwise offers it only when isNewerVersion finds it newer.
 */
#include "updater/UpdateChecker.hpp"

#include <gnu/libc-version.h>

#include <string>

#include "updater/SemanticVersion.hpp"

namespace qmz {

std::optional<SystemVersion> currentSystemVersion() {
  // "2.36" or "2.36.1": missing parts count as 0.
  std::string text = gnu_get_libc_version();
  SystemVersion version;
  std::int64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t index = 0;
  std::size_t at = 0;
  // Trace "2.36.1": the pieces "2", "36" and "1" fill all three numbers; an empty or non-digit
  // piece, as in "2.36-x", stops the parse with what was read so far.
  while (index < 3 && at <= text.size()) {
    std::size_t stop = text.find('.', at);
    std::string piece = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) break;
    *parts[index++] = std::stoll(piece);
    if (stop == std::string::npos) break;
    at = stop + 1;
  }
  // Fewer than two numbers, such as "2", gives nothing.
  if (index < 2) return std::nullopt;
  return version;
}

std::optional<UpdateManifest::Release> UpdateChecker::evaluate(
    std::string_view currentVersion, const UpdateManifest& manifest,
    std::optional<SystemVersion> system) const {
  const UpdateManifest::Release* latest = manifest.latestRelease();
  if (latest == nullptr) return std::nullopt;

  if (system && latest->minimumSystemVersion) {
    if (auto minimum = SemanticVersion::parse(*latest->minimumSystemVersion)) {
      auto running = SemanticVersion::parse(std::to_string(system->major) + "." +
                                            std::to_string(system->minor) + "." +
                                            std::to_string(system->patch));
      if (running && *running < *minimum) return std::nullopt;
    }
  }

  if (isNewerVersion(currentVersion, latest->version)) return *latest;
  return std::nullopt;
}

bool isNewerVersion(std::string_view running, std::string_view offered) {
  const auto runningVersion = SemanticVersion::parse(running);
  const auto offeredVersion = SemanticVersion::parse(offered);
  if (runningVersion && offeredVersion) return *runningVersion < *offeredVersion;
  // When the texts do not both parse, any difference counts as newer and an equal text does not.
  return offered != running;
}

}  // namespace qmz
