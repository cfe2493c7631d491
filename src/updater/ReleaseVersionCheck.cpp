#include "updater/ReleaseVersionCheck.hpp"

#include "updater/HostUpdaterConfiguration.hpp"
#include "updater/SemanticVersion.hpp"

namespace qmz {

ReleaseVersionError::ReleaseVersionError(Kind kind, std::string description)
    : UpdaterError(std::move(description)), kind_(kind) {}

ReleaseVersionError ReleaseVersionError::notNewer(std::string offered, std::string running) {
  return ReleaseVersionError(Kind::notNewer,
                             updater_text::describeCase("notNewer", {{"offered", updater_text::quoted(offered)},
                                                                     {"running", updater_text::quoted(running)}}));
}

ReleaseVersionError ReleaseVersionError::bundleVersionMismatch(std::string expected,
                                                               std::optional<std::string> found) {
  return ReleaseVersionError(
      Kind::bundleVersionMismatch,
      updater_text::describeCase("bundleVersionMismatch",
                                 {{"expected", updater_text::quoted(expected)},
                                  {"found", found ? updater_text::quoted(*found) : std::string("none")}}));
}

namespace ReleaseVersionCheck {

void requireNewer(std::string_view running, std::string_view offered) {
  // Stricter than the check: texts that cannot be ordered cannot show that
  // the offered release is not an old one.
  const auto runningVersion = SemanticVersion::parse(running);
  const auto offeredVersion = SemanticVersion::parse(offered);
  if (!runningVersion || !offeredVersion || !(*runningVersion < *offeredVersion)) {
    throw ReleaseVersionError::notNewer(std::string(offered), std::string(running));
  }
}

void requireBundleVersion(const std::filesystem::path& bundle, std::string_view version) {
  const auto found = HostUpdaterConfiguration::infoString(bundle, "CFBundleShortVersionString");
  if (!found || *found != version) throw ReleaseVersionError::bundleVersionMismatch(std::string(version), found);
}

}  // namespace ReleaseVersionCheck
}  // namespace qmz
