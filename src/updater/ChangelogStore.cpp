/*
 * Loads the release notes into ChangelogStore and compares their first label with the one kept in
 * UserPreferences. Two private record types map the JSON fields onto ChangelogVersion. load()
 * catches every exception, so a bad file leaves the list empty rather than partial. The bundle
 * constructor only finds the resource path and delegates. hasUnseenVersion and markLatestAsSeen
 * both look at the first entry alone and share one preferences key.
 */
#include "updater/ChangelogStore.hpp"

#include "base/PrivateFiles.hpp"
#include "protocol/Json.hpp"
#include "runtime/ResourceBundle.hpp"

namespace qmz {
namespace {

struct ChangelogEntryRecord {
  ChangelogVersion value;
  static ChangelogEntryRecord fromJson(const JsonObjectReader& r) {
    return {ChangelogVersion{r.required<std::string>("label"), r.required<std::string>("date"),
                             r.required<std::vector<std::string>>("entries")}};
  }
  void toJson(JsonObjectWriter& w) const {
    w.put("label", value.label);
    w.put("date", value.date);
    w.put("entries", value.entries);
  }
};

struct ChangelogDocument {
  std::vector<ChangelogEntryRecord> versions;
  static ChangelogDocument fromJson(const JsonObjectReader& r) {
    return {r.required<std::vector<ChangelogEntryRecord>>("versions")};
  }
  void toJson(JsonObjectWriter& w) const { w.put("versions", versions); }
};

// An empty optional gives no entries without reading anything.
std::vector<ChangelogVersion> load(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  try {
    return decodeChangelog(readFile(*file));
  } catch (const std::exception&) {
    // Missing, unreadable or malformed notes show nothing rather than part.
    return {};
  }
}

std::optional<std::filesystem::path> changelogIn(const ResourceBundle* bundle) {
  if (bundle == nullptr) return std::nullopt;
  return bundle->resource("changelog.json");
}

}  // namespace

// Any decoding fault throws before the loop starts, so a caller gets either every entry or an
// exception. The records are moved out of the temporary document.
std::vector<ChangelogVersion> decodeChangelog(std::string_view json) {
  std::vector<ChangelogVersion> versions;
  for (auto& record : decodeJson<ChangelogDocument>(json).versions) {
    versions.push_back(std::move(record.value));
  }
  return versions;
}

ChangelogStore::ChangelogStore(std::shared_ptr<UserPreferences> preferences,
                               const std::optional<std::filesystem::path>& changelogFile)
    : preferences_(std::move(preferences)), versions_(load(changelogFile)) {}

ChangelogStore::ChangelogStore(std::shared_ptr<UserPreferences> preferences,
                               const ResourceBundle* bundle)
    : ChangelogStore(std::move(preferences), changelogIn(bundle)) {}

bool ChangelogStore::hasUnseenVersion() const {
  if (versions_.empty()) return false;
  auto seen = preferences_->string(kLastSeenVersionKey);
  // A missing stored label counts as unseen; otherwise any difference does, older or newer: stored
  // "2.1" against a first label "2.0" still reports unseen.
  return !seen || *seen != versions_.front().label;
}

void ChangelogStore::markLatestAsSeen() {
  if (versions_.empty()) return;
  preferences_->setString(kLastSeenVersionKey, versions_.front().label);
}

}  // namespace qmz
