/*
 * Builds the three kinds of ReleaseVersionError and the two checks that throw them before a staged
 * release is accepted. requireNewer parses both texts with SemanticVersion::parse and throws
 * unless each parses and the offered one sorts strictly after the running one.
 * requireBundleVersion reads the bundle's CFBundleShortVersionString and throws unless it equals
 * the offered text byte for byte. Each factory hands a case name and quoted fields to
 * updater_text::describeCase to form the description.
 */
#include "updater/ReleaseVersionCheck.hpp"

#include "updater/HostUpdaterConfiguration.hpp"
#include "updater/SemanticVersion.hpp"

namespace qmz {

ReleaseVersionError::ReleaseVersionError(Kind kind, std::string description, std::string offered)
    : UpdaterError(std::move(description)), kind_(kind), offered_(std::move(offered)) {}

ReleaseVersionError ReleaseVersionError::notNewer(std::string offered, std::string running) {
  auto description = updater_text::describeCase(
      "notNewer", {{"offered", updater_text::quoted(offered)}, {"running", updater_text::quoted(running)}});
  // Only notNewer and versionsCannotBeOrdered fill offered_; bundleVersionMismatch leaves it
  // empty.
  return ReleaseVersionError(Kind::notNewer, std::move(description), std::move(offered));
}

ReleaseVersionError ReleaseVersionError::versionsCannotBeOrdered(std::string offered, std::string running) {
  auto description = updater_text::describeCase(
      "versionsCannotBeOrdered",
      {{"offered", updater_text::quoted(offered)}, {"running", updater_text::quoted(running)}});
  return ReleaseVersionError(Kind::versionsCannotBeOrdered, std::move(description), std::move(offered));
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
  if (!runningVersion || !offeredVersion) {
    throw ReleaseVersionError::versionsCannotBeOrdered(std::string(offered), std::string(running));
  }
  // Equal versions throw too. Parse drops build metadata, so "2.0.0+a" offered over "2.0.0+b" is
  // notNewer, while "2.0.0" offered over a running "2.0.0-beta" passes, because a tagged version
  // sorts first.
  if (!(*runningVersion < *offeredVersion)) {
    throw ReleaseVersionError::notNewer(std::string(offered), std::string(running));
  }
}

void requireBundleVersion(const std::filesystem::path& bundle, std::string_view version) {
  const auto found = HostUpdaterConfiguration::infoString(bundle, "CFBundleShortVersionString");
  // The comparison is exact text, not parsed order: a bundle saying "v3.0.0" fails for an offered
  // "3.0.0", even though both parse to the same version.
  if (!found || *found != version) throw ReleaseVersionError::bundleVersionMismatch(std::string(version), found);
}

}  // namespace ReleaseVersionCheck
}  // namespace qmz
