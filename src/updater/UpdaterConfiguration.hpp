#pragma once

// Everything the updater needs from the application that embeds it, handed
// over once when the update controller is built.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/BundleSeal.hpp"
#include "updater/ManifestProvider.hpp"

namespace qmz {

/// When to check and how many installed versions to keep. The values are
/// stored as given: a `retainedVersionCount` below 1 is accepted here but can
/// never build the installed-version store.
struct UpdatePolicy {
  bool checkOnLaunch = true;                // one background check shortly after launch
  std::optional<double> periodicInterval;   // seconds between background checks; none or <= 0: no repeats
  std::int64_t retainedVersionCount = 3;    // installed versions kept, the running one included
};

/// The texts the updater's interface shows; the application localises them.
class UpdaterStrings {
 public:
  virtual ~UpdaterStrings() = default;
  virtual std::string checkForUpdatesMenuTitle() const = 0;
  virtual std::string updateAvailableTitle() const = 0;
  virtual std::string upToDateTitle() const = 0;
  virtual std::string upToDateMessage() const = 0;
  virtual std::string updateFailedTitle() const = 0;
  /// `reason` is the error's textual description.
  virtual std::string updateFailedMessage(std::string_view reason) const = 0;
};

/// Immutable after construction; safe to read from any thread.
class UpdaterConfiguration {
 public:
  UpdaterConfiguration(std::string currentVersion, std::filesystem::path bundleURL,
                       std::string bundleFilename, std::filesystem::path versionStoreDirectory,
                       std::filesystem::path downloadCacheDirectory,
                       std::filesystem::path helperCacheDirectory,
                       std::shared_ptr<const ManifestProvider> manifestProvider, UpdatePolicy policy,
                       std::shared_ptr<const UpdaterStrings> strings,
                       bool enforceSignatureVerification,
                       std::string releasePublicKey = BundleSeal::builtInPublicKey())
      : currentVersion_(std::move(currentVersion)),
        bundleURL_(std::move(bundleURL)),
        bundleFilename_(std::move(bundleFilename)),
        versionStoreDirectory_(std::move(versionStoreDirectory)),
        downloadCacheDirectory_(std::move(downloadCacheDirectory)),
        helperCacheDirectory_(std::move(helperCacheDirectory)),
        manifestProvider_(std::move(manifestProvider)),
        policy_(policy),
        strings_(std::move(strings)),
        enforceSignatureVerification_(enforceSignatureVerification),
        releasePublicKey_(std::move(releasePublicKey)) {}

  /// The running version's text.
  const std::string& currentVersion() const { return currentVersion_; }
  /// The running bundle; a swap replaces the folder here.
  const std::filesystem::path& bundleURL() const { return bundleURL_; }
  /// The bundle's name inside a release image and in each installed-version folder.
  const std::string& bundleFilename() const { return bundleFilename_; }
  const std::filesystem::path& versionStoreDirectory() const { return versionStoreDirectory_; }
  const std::filesystem::path& downloadCacheDirectory() const { return downloadCacheDirectory_; }
  /// Extraction folders and the swap helper's copies and logs.
  const std::filesystem::path& helperCacheDirectory() const { return helperCacheDirectory_; }
  const ManifestProvider& manifestProvider() const { return *manifestProvider_; }
  const std::shared_ptr<const ManifestProvider>& sharedManifestProvider() const {
    return manifestProvider_;
  }
  const UpdatePolicy& policy() const { return policy_; }
  const UpdaterStrings& strings() const { return *strings_; }
  /// Staged bundles must pass the signature checks, and the swap checks again.
  bool enforceSignatureVerification() const { return enforceSignatureVerification_; }
  /// The only key a release seal may be signed with (64 hex digits): the
  /// host's built-in one unless a test configuration brings its own.
  const std::string& releasePublicKey() const { return releasePublicKey_; }

 private:
  std::string currentVersion_;
  std::filesystem::path bundleURL_;
  std::string bundleFilename_;
  std::filesystem::path versionStoreDirectory_;
  std::filesystem::path downloadCacheDirectory_;
  std::filesystem::path helperCacheDirectory_;
  std::shared_ptr<const ManifestProvider> manifestProvider_;  // never null
  UpdatePolicy policy_;
  std::shared_ptr<const UpdaterStrings> strings_;  // never null
  bool enforceSignatureVerification_;
  std::string releasePublicKey_;
};

}  // namespace qmz
