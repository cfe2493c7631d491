/*
 * Exercises the HostUpdaterConfiguration functions on throwaway bundles laid out as
 * <name>/Contents/{MacOS/quillmere-host, Info.plist}. Manifest URL resolution, finding the bundle
 * from the executable and reading the version from Info.plist are checked one by one. makeDefault
 * is then checked to combine them with dataHome and cacheHome into a configuration whose folders
 * it creates owner-only. It must return nothing, creating nothing, when the executable is outside
 * a bundle or a folder cannot be made.
 */
#include "updater/HostUpdaterConfiguration.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "HttpsTestServer.hpp"
#include "UpdaterTestSupport.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
namespace host = HostUpdaterConfiguration;
using testing::TempFolder;
using testing::writeTextFile;

// CFBundleVersion is fixed at 42, and the caller splices in the short-version entry so a test can
// omit it or give it a non-string type.
std::string infoPlist(const std::string& versionEntry) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleVersion</key><string>42</string>
)" + versionEntry + R"(
</dict></plist>
)";
}

/// "<root>/<name>/Contents/{MacOS/quillmere-host,Info.plist}"; returns the executable.
fs::path makeBundle(const fs::path& root, const std::string& name,
                    const std::string& versionEntry = "<key>CFBundleShortVersionString</key><string>1.4.2</string>") {
  // The executable sits three levels below the bundle folder, which is the depth currentBundleURL
  // walks back up.
  fs::path bundle = root / name;
  writeTextFile(bundle / "Contents" / "MacOS" / "quillmere-host", "#!/bin/true\n");
  writeTextFile(bundle / "Contents" / "Info.plist", infoPlist(versionEntry));
  return bundle / "Contents" / "MacOS" / "quillmere-host";
}

// Fixed texts; updateFailedMessage prefixes the reason so a test can see that the configuration
// passes its strings object through unchanged.
class StringsStub final : public UpdaterStrings {
 public:
  std::string checkForUpdatesMenuTitle() const override { return "Check"; }
  std::string updateAvailableTitle() const override { return "Available"; }
  std::string upToDateTitle() const override { return "Up to date"; }
  std::string upToDateMessage() const override { return "Nothing new"; }
  std::string updateFailedTitle() const override { return "Failed"; }
  std::string updateFailedMessage(std::string_view reason) const override {
    return "Failed: " + std::string(reason);
  }
};

// The built-in URL must be HTTPS and end in the manifest path.
TEST(HostUpdaterConfigurationTest, ManifestOverride) {
  const std::string builtIn = host::manifestURL();
  EXPECT_EQ(builtIn.rfind("https://", 0), 0u);
  EXPECT_TRUE(builtIn.ends_with("/releases/manifest.json"));
  struct Case {
    std::optional<std::string_view> value;
    std::string expected;
  };
  // Unset, empty and unparseable values fall back to the built-in URL. Any value with a scheme,
  // plain http and file included, is taken as given, because the scheme is only judged when a
  // fetch runs.
  const Case cases[] = {
      {std::nullopt, builtIn},
      {"", builtIn},
      {"not a url", builtIn},
      {"https://mirror.test/releases/manifest.json", "https://mirror.test/releases/manifest.json"},
      {"http://mirror.test/m.json", "http://mirror.test/m.json"},
      {"file:///srv/m.json", "file:///srv/m.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::resolvedManifestURL(c.value), c.expected) << c.value.value_or("(unset)");
  }
  // The process form reads the environment (each test runs in its own process).
  ::setenv("QMZ_UPDATER_MANIFEST_URL", "https://mirror.test/m.json", 1);
  // The no-argument form reads QMZ_UPDATER_MANIFEST_URL; an empty value counts as unset.
  EXPECT_EQ(host::resolvedManifestURL(), "https://mirror.test/m.json");
  ::setenv("QMZ_UPDATER_MANIFEST_URL", "", 1);
  EXPECT_EQ(host::resolvedManifestURL(), builtIn);
  ::unsetenv("QMZ_UPDATER_MANIFEST_URL");
  EXPECT_EQ(host::resolvedManifestURL(), builtIn);
}

// The bundle is found three folders above the executable. Its extension is matched
// case-insensitively ("My Host.APP" passes), and its name may differ from the default.
TEST(HostUpdaterConfigurationTest, FindsTheBundleAroundTheExecutable) {
  TempFolder folder;
  fs::path exe = makeBundle(folder.path() / "Apps", "QuillmereHost.app");
  EXPECT_EQ(host::currentBundleURL(exe), folder.path() / "Apps" / "QuillmereHost.app");
  fs::path renamed = makeBundle(folder.path() / "Other", "My Host.APP");
  EXPECT_EQ(host::currentBundleURL(renamed), folder.path() / "Other" / "My Host.APP");

  fs::path noPlist = makeBundle(folder.path() / "NoPlist", "QuillmereHost.app");
  // The same layout without Info.plist is no longer a bundle.
  fs::remove(noPlist.parent_path().parent_path() / "Info.plist");
  EXPECT_FALSE(host::currentBundleURL(noPlist));
  fs::path wrongExtension = makeBundle(folder.path() / "Wrong", "QuillmereHost.apps");
  EXPECT_FALSE(host::currentBundleURL(wrongExtension));
  fs::path hidden = makeBundle(folder.path() / "Hidden", ".app");
  // A folder named only ".app" has no extension as a path, so it is refused.
  EXPECT_FALSE(host::currentBundleURL(hidden));
  // A bare executable in a plain build folder, as a development build runs.
  writeTextFile(folder.path() / "build" / "quillmere-host", "");
  EXPECT_FALSE(host::currentBundleURL(folder.path() / "build" / "quillmere-host"));
  // The test program itself runs from the build tree: a bare executable.
  EXPECT_FALSE(host::currentBundleURL());
}

// Only a string CFBundleShortVersionString counts. A missing entry, an integer, a damaged plist or
// no bundle at all all give "0.0.0".
TEST(HostUpdaterConfigurationTest, VersionComesFromTheInfoPlist) {
  TempFolder folder;
  // Recovers the bundle folder from the executable that makeBundle returns.
  auto bundleOf = [](const fs::path& exe) { return exe.parent_path().parent_path().parent_path(); };
  EXPECT_EQ(host::currentVersion(bundleOf(makeBundle(folder.path() / "a", "Q.app"))), "1.4.2");
  EXPECT_EQ(host::currentVersion(bundleOf(makeBundle(folder.path() / "b", "Q.app", ""))), "0.0.0");
  EXPECT_EQ(host::currentVersion(bundleOf(makeBundle(
                folder.path() / "c", "Q.app", "<key>CFBundleShortVersionString</key><integer>2</integer>"))),
            "0.0.0");
  fs::path damaged = bundleOf(makeBundle(folder.path() / "d", "Q.app"));
  writeTextFile(damaged / "Contents" / "Info.plist", "<plist><dict><key>");
  EXPECT_EQ(host::currentVersion(damaged), "0.0.0");
  EXPECT_EQ(host::currentVersion(std::nullopt), "0.0.0");
  fs::path a = folder.path() / "a" / "Q.app";
  // infoString reads any string key; unlike currentVersion it gives nullopt, not a fallback, for a
  // missing key or a damaged plist.
  EXPECT_EQ(host::infoString(a, "CFBundleVersion"), "42");
  EXPECT_EQ(host::infoString(a, "CFBundleMissing"), std::nullopt);
  EXPECT_EQ(host::infoString(damaged, "CFBundleVersion"), std::nullopt);
}

// The bundle is renamed: bundleURL follows the real folder, while bundleFilename and the folder
// under the data and cache homes keep a fixed name.
TEST(HostUpdaterConfigurationTest, MakeDefaultFromABundle) {
  TempFolder folder;
  host::Inputs inputs;
  inputs.executable = makeBundle(folder.path() / "Apps", "Renamed.app");
  inputs.dataHome = folder.path() / "data";
  inputs.cacheHome = folder.path() / "cache";
  auto strings = std::make_shared<StringsStub>();
  auto configuration = host::makeDefault(strings, inputs);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->currentVersion(), "1.4.2");
  EXPECT_EQ(configuration->bundleURL(), folder.path() / "Apps" / "Renamed.app");
  EXPECT_EQ(configuration->bundleFilename(), "QuillmereHost.app");
  EXPECT_EQ(configuration->versionStoreDirectory(), folder.path() / "data" / "QuillmereHost" / "Versions");
  EXPECT_EQ(configuration->downloadCacheDirectory(), folder.path() / "cache" / "QuillmereHost" / "Downloads");
  EXPECT_EQ(configuration->helperCacheDirectory(), folder.path() / "cache" / "QuillmereHost" / "Helper");
  // The parent data folder is listed too, because makeDefault creates it along with the three leaf
  // folders.
  for (const fs::path& dir : {configuration->versionStoreDirectory(),
                              configuration->downloadCacheDirectory(),
                              configuration->helperCacheDirectory(),
                              folder.path() / "data" / "QuillmereHost"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    // Masking with 0777 drops the file-type bits, leaving only the permissions, which must be
    // owner-only.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(configuration->policy().checkOnLaunch);
  // 86 400 seconds is 24 × 3600, one check a day; three versions are kept.
  EXPECT_EQ(configuration->policy().periodicInterval, 86'400.0);
  EXPECT_EQ(configuration->policy().retainedVersionCount, 3);
  EXPECT_TRUE(configuration->enforceSignatureVerification());
  EXPECT_EQ(configuration->strings().updateFailedMessage("badStatus(404)"), "Failed: badStatus(404)");
}

// Resolution accepts the http override, but each fetch then fails.
TEST(HostUpdaterConfigurationTest, OverrideWithAnotherSchemeFailsEachCheckNamingIt) {
  TempFolder folder;
  host::Inputs inputs;
  inputs.executable = makeBundle(folder.path(), "QuillmereHost.app");
  inputs.dataHome = folder.path() / "data";
  inputs.cacheHome = folder.path() / "cache";
  inputs.manifestOverride = "http://127.0.0.1:9/releases/manifest.json";
  inputs.httpClient = testing::HttpsTestServer::trustingClient();
  auto configuration = host::makeDefault(std::make_shared<StringsStub>(), inputs);
  ASSERT_TRUE(configuration);
  try {
    configuration->manifestProvider().fetchManifest();
    FAIL() << "plain HTTP fetched";
  } catch (const HttpClientError& error) {
    // The expected error is the scheme refusal, not a connection error to the loopback port.
    EXPECT_STREQ(error.what(), "unsupportedScheme(\"http\")");
  }
}

// A bare executable gives no configuration, and the data and cache homes must not have been
// created on the way.
TEST(HostUpdaterConfigurationTest, NothingOutsideABundleOrWithoutFolders) {
  TempFolder folder;
  host::Inputs inputs;
  writeTextFile(folder.path() / "build" / "quillmere-host", "");
  inputs.executable = folder.path() / "build" / "quillmere-host";
  inputs.dataHome = folder.path() / "data";
  inputs.cacheHome = folder.path() / "cache";
  EXPECT_FALSE(host::makeDefault(std::make_shared<StringsStub>(), inputs));
  EXPECT_FALSE(fs::exists(folder.path() / "data"));
  EXPECT_FALSE(fs::exists(folder.path() / "cache"));

  inputs.executable = makeBundle(folder.path(), "QuillmereHost.app");
  // A regular file where the cache home should be makes folder creation fail, which also yields no
  // configuration.
  writeTextFile(folder.path() / "blocked", "a file where a folder should be");
  inputs.cacheHome = folder.path() / "blocked";
  EXPECT_FALSE(host::makeDefault(std::make_shared<StringsStub>(), inputs));
}

}  // namespace
}  // namespace qmz
