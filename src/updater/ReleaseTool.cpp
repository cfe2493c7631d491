// quillmere-release: what a maintainer needs to publish a release.
//
//   quillmere-release keygen --private-key FILE --public-key FILE
//   quillmere-release public-key --private-key FILE
//   quillmere-release seal --private-key FILE BUNDLE
//   quillmere-release verify --public-key HEX [--] BUNDLE
//   quillmere-release pack BUNDLE ARCHIVE
//   quillmere-release manifest --manifest FILE --archive FILE --version V --url URL
//                              [--published-at DATE] [--minimum-system-version V] [--notes TEXT]
//   quillmere-release check-version V
//   quillmere-release exchange [--] PATH PATH
//   quillmere-release exchange-unless-running [--] NEW TARGET
//   quillmere-release sweep [--] TARGET FOLDER
//
// "check-version" fails for a version text hosts cannot order against
// others: a release under such a name could never be told from an old one.
// "verify" is also the seal checker the swap script runs before it replaces
// the host (with --verify-codesign). "exchange" swaps two entries of one
// file system in one step, so that the host's bundle path names a whole
// bundle at every moment, old or new, whenever the swap is interrupted.
// "exchange-unless-running" does so only while no program of TARGET runs or
// is starting, and ends with status 3 when one does: a host started by hand
// before the exchange would keep the new one from starting.
// "sweep" removes what killed swaps of TARGET left (started files of older
// swaps in FOLDER), by the rules the host's own start follows, and says
// what it did, one line each.

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/PrivateFiles.hpp"
#include "updater/AppSwapper.hpp"
#include "updater/BundleSeal.hpp"
#include "updater/ReleaseArchive.hpp"
#include "updater/SemanticVersion.hpp"
#include "updater/SignatureVerifier.hpp"
#include "updater/SwapRecord.hpp"
#include "updater/UpdateDownloader.hpp"
#include "updater/UpdateManifest.hpp"

namespace {

namespace fs = std::filesystem;
using qmz::BundleSeal::KeyPair;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// "--name value" options and the remaining operands ("--" ends the options).
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;

  const std::string& require(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) throw UsageError("missing --" + name);
    return found->second;
  }
  std::optional<std::string> optional(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
};

Arguments parse(int argc, char** argv, int first) {
  Arguments arguments;
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string text = argv[i];
    if (!optionsEnded && text == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && text.starts_with("--")) {
      if (i + 1 >= argc) throw UsageError(text + " needs a value");
      arguments.options[text.substr(2)] = argv[++i];
    } else {
      arguments.operands.push_back(text);
    }
  }
  return arguments;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string currentInternetDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

int keygen(const Arguments& arguments) {
  const KeyPair pair = qmz::BundleSeal::generateKeyPair();
  qmz::writeFileAtomically(arguments.require("private-key"), pair.privateKeyPem);  // owner-only
  writeText(arguments.require("public-key"), pair.publicKeyHex + "\n");
  std::printf("%s\n", pair.publicKeyHex.c_str());
  return 0;
}

int sealBundle(const Arguments& arguments) {
  if (arguments.operands.size() != 1) throw UsageError("seal takes one bundle");
  qmz::BundleSeal::seal(arguments.operands[0], qmz::readFile(arguments.require("private-key")));
  return 0;
}

int verifyBundle(const Arguments& arguments) {
  if (arguments.operands.size() != 1) throw UsageError("verify takes one bundle");
  const qmz::SignatureVerifier verifier(arguments.require("public-key"));
  try {
    verifier.verify(arguments.operands[0]);
  } catch (const qmz::SignatureVerificationError& e) {
    std::fprintf(stderr, "%s\n", e.output().c_str());
    return 1;
  }
  std::printf("verified: %s\n", arguments.operands[0].c_str());
  return 0;
}

int writeManifest(const Arguments& arguments) {
  const fs::path manifestPath = arguments.require("manifest");
  const std::string version = arguments.require("version");
  const std::string url = arguments.require("url");
  if (!qmz::isSafeVersionText(version)) throw UsageError("unsafe version text: " + version);
  if (!qmz::isURLText(url)) throw UsageError("not a URL: " + url);
  const std::string publishedAt = arguments.optional("published-at").value_or(currentInternetDate());
  if (!qmz::parseInternetDateTime(publishedAt)) throw UsageError("not an internet date-time: " + publishedAt);

  nlohmann::ordered_json entry{{"version", version},
                               {"url", url},
                               {"sha256", qmz::UpdateDownloader::sha256Hex(arguments.require("archive"))},
                               {"publishedAt", publishedAt}};
  if (auto minimum = arguments.optional("minimum-system-version")) entry["minimumSystemVersion"] = *minimum;
  if (auto notes = arguments.optional("notes")) entry["notes"] = *notes;

  nlohmann::ordered_json manifest{{"schemaVersion", 1}, {"latest", version}, {"versions", nlohmann::json::array()}};
  if (auto existing = qmz::readFileIfPresent(manifestPath)) {
    manifest = nlohmann::ordered_json::parse(*existing);
    manifest["latest"] = version;
  }
  auto& versions = manifest["versions"];
  nlohmann::ordered_json kept = nlohmann::json::array();
  for (const auto& item : versions) {
    if (!(item.contains("version") && item["version"] == version)) kept.push_back(item);
  }
  kept.insert(kept.begin(), entry);
  versions = kept;
  const std::string text = manifest.dump(2) + "\n";
  (void)qmz::UpdateManifest::decode(text).validated();  // what hosts will read must read
  writeText(manifestPath, text);
  std::printf("%s\n", entry.dump().c_str());
  return 0;
}

int checkVersion(const Arguments& arguments) {
  if (arguments.operands.size() != 1) throw UsageError("check-version takes one version text");
  const std::string& version = arguments.operands[0];
  if (!qmz::isSafeVersionText(version)) throw UsageError("unsafe version text: " + version);
  if (!qmz::SemanticVersion::parse(version)) {
    std::fprintf(stderr,
                 "quillmere-release: %s is not a version hosts can order (MAJOR.MINOR.PATCH, an optional "
                 "-tag and +build)\n",
                 version.c_str());
    return 1;
  }
  return 0;
}

int exchangePaths(const Arguments& arguments) {
  if (arguments.operands.size() != 2) throw UsageError("exchange takes two paths");
  const std::string& first = arguments.operands[0];
  const std::string& second = arguments.operands[1];
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    std::fprintf(stderr, "quillmere-release: cannot exchange %s and %s: %s\n", first.c_str(), second.c_str(),
                 std::strerror(error));
    return 1;
  }
  return 0;
}

int exchangeUnlessRunning(const Arguments& arguments) {
  if (arguments.operands.size() != 2) throw UsageError("exchange-unless-running takes two paths");
  const std::string& staged = arguments.operands[0];
  const std::string& target = arguments.operands[1];
  const int error = qmz::exchangeUnlessRunning(staged.c_str(), target.c_str());
  if (error == EBUSY) {
    std::fprintf(stderr, "quillmere-release: a program of %s runs; it is left in place\n", target.c_str());
    return 3;
  }
  if (error != 0) {
    std::fprintf(stderr, "quillmere-release: cannot exchange %s and %s: %s\n", staged.c_str(), target.c_str(),
                 std::strerror(error));
    return 1;
  }
  return 0;
}

int sweepLeftovers(const Arguments& arguments) {
  if (arguments.operands.size() != 2) throw UsageError("sweep takes the target bundle and the started files' folder");
  for (const auto& line : qmz::AppSwapper::removeSwapLeftovers(arguments.operands[0], arguments.operands[1])) {
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere-release keygen --private-key FILE --public-key FILE\n"
               "       quillmere-release public-key --private-key FILE\n"
               "       quillmere-release seal --private-key FILE BUNDLE\n"
               "       quillmere-release verify --public-key HEX [--] BUNDLE\n"
               "       quillmere-release pack BUNDLE ARCHIVE\n"
               "       quillmere-release manifest --manifest FILE --archive FILE --version V --url URL\n"
               "                                  [--published-at DATE] [--minimum-system-version V] [--notes TEXT]\n"
               "       quillmere-release check-version V\n"
               "       quillmere-release exchange [--] PATH PATH\n"
               "       quillmere-release exchange-unless-running [--] NEW TARGET\n"
               "       quillmere-release sweep [--] TARGET FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    const Arguments arguments = parse(argc, argv, 2);
    if (command == "keygen") return keygen(arguments);
    if (command == "public-key") {
      std::printf("%s\n", qmz::BundleSeal::publicKeyOf(qmz::readFile(arguments.require("private-key"))).c_str());
      return 0;
    }
    if (command == "seal") return sealBundle(arguments);
    if (command == "verify") return verifyBundle(arguments);
    if (command == "pack") {
      if (arguments.operands.size() != 2) throw UsageError("pack takes a bundle and an archive");
      qmz::packReleaseArchive(arguments.operands[0], arguments.operands[1]);
      return 0;
    }
    if (command == "manifest") return writeManifest(arguments);
    if (command == "check-version") return checkVersion(arguments);
    if (command == "exchange") return exchangePaths(arguments);
    if (command == "exchange-unless-running") return exchangeUnlessRunning(arguments);
    if (command == "sweep") return sweepLeftovers(arguments);
    return usage();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quillmere-release: %s\n", e.what());
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmere-release: %s\n", e.what());
    return 1;
  }
}
