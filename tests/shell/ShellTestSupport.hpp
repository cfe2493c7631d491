#pragma once

// Shared set-up for the shell tests: a private preference file and a chosen
// language, restored afterwards.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/HostAppL10n.hpp"
#include "shell/Preferences.hpp"
#include "support/TempFolder.hpp"

namespace qmz::test {

/// How long a test waits for what it checks, in milliseconds. Generous: on a
/// machine loaded far beyond its cores the process may not run for seconds,
/// and a wait that is too short fails a test that is right.
inline constexpr int kPatienceMs = 30000;

class ScopedShellL10n {
 public:
  explicit ScopedShellL10n(std::vector<std::string> preferred = {"en-US"})
      : preferences_(std::make_unique<Preferences>(folder_.path() / "preferences.json")) {
    HostAppL10n::usePreferences(preferences_.get());
    setPreferred(std::move(preferred));
  }
  ~ScopedShellL10n() {
    HostAppL10n::usePreferences(nullptr);
    HostAppL10n::usePreferredLanguages(nullptr);
  }
  ScopedShellL10n(const ScopedShellL10n&) = delete;
  ScopedShellL10n& operator=(const ScopedShellL10n&) = delete;

  void setPreferred(std::vector<std::string> preferred) {
    HostAppL10n::usePreferredLanguages([preferred] { return preferred; });
  }
  Preferences& preferences() { return *preferences_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  testing::TempFolder folder_;
  std::unique_ptr<Preferences> preferences_;
};

}  // namespace qmz::test
