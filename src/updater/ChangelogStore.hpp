#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/UserPreferences.hpp"

namespace qmz {

class ResourceBundle;

/// One release-notes entry: a heading label (its identity), a display date
/// that is never parsed, and its lines.
struct ChangelogVersion {
  std::string label;
  std::string date;
  std::vector<std::string> entries;

  const std::string& id() const { return label; }
  bool operator==(const ChangelogVersion&) const = default;
};

/// The release notes shipped as "changelog.json" ({"versions": [{"label",
/// "date", "entries"}]}, newest first) and the label of the newest entry the
/// user has seen. Loading is all or nothing: a missing file or one bad entry
/// leaves the list empty. Main thread only.
class ChangelogStore {
 public:
  static constexpr std::string_view kLastSeenVersionKey = "changelog.lastSeenVersion";

  /// Loads `changelogFile` at once; no file means no entries.
  ChangelogStore(std::shared_ptr<UserPreferences> preferences,
                 const std::optional<std::filesystem::path>& changelogFile);
  /// Loads "changelog.json" of `bundle` (the core bundle); null means none.
  ChangelogStore(std::shared_ptr<UserPreferences> preferences, const ResourceBundle* bundle);

  const std::vector<ChangelogVersion>& versions() const { return versions_; }

  /// True when there are entries and the first one's label is not the one
  /// stored as seen (labels compare as text, never ordered).
  bool hasUnseenVersion() const;
  /// Stores the first entry's label; nothing without entries.
  void markLatestAsSeen();

 private:
  std::shared_ptr<UserPreferences> preferences_;  // holds the last-seen label
  std::vector<ChangelogVersion> versions_;        // file order; fixed after loading
};

/// Decodes a changelog document; throws std::runtime_error on any fault.
std::vector<ChangelogVersion> decodeChangelog(std::string_view json);

}  // namespace qmz
