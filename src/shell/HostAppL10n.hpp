#pragma once

// Which language the program's texts are shown in, and the lookup of a text
// by key in the application's resource bundle
// ("ZiziZuv_ZiziZuvApp.bundle/<code>.lproj/Localizable.strings").

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/TextFormat.hpp"

namespace qmz {

class Preferences;
class ResourceBundle;

/// Main-thread use; the observers run on the thread that changes the language.
class HostAppL10n {
 public:
  static constexpr std::string_view kOverrideKey = "qmz.hostAppLanguageOverride";

  /// The stored code, or nothing when absent, empty or "system".
  static std::optional<std::string> languageOverrideCode();
  /// Stores a present, non-empty code; anything else removes the override.
  /// Tells every observer afterwards, also when nothing changed.
  static void setLanguageOverride(const std::optional<std::string>& code);

  /// The language whose strings folder texts come from.
  static std::string resolvedLanguageCode();

  /// The text of `key` in the resolved language; the key itself when the
  /// table lacks it.
  static std::string text(std::string_view key);
  /// The text of `key` used as a format for `arguments`.
  static std::string format(std::string_view key, const std::vector<FormatArgument>& arguments);

  /// Language-change observers; the returned token removes one.
  static int addLanguageObserver(std::function<void()> observer);
  static void removeLanguageObserver(int token);

  /// The user's preferred languages, most wanted first: the entries of
  /// LANGUAGE, then the locale of LC_ALL / LC_MESSAGES / LANG ("ja_JP.UTF-8"
  /// becomes "ja-JP").
  static std::vector<std::string> systemPreferredLanguages();

  /// Test hooks: the preference store and the preferred-language source
  /// (null / empty restores the defaults).
  static void usePreferences(Preferences* preferences);
  static void usePreferredLanguages(std::function<std::vector<std::string>()> source);
  static Preferences& preferences();
};

/// The language rule on its own: an override wins when the bundle has its
/// folder (else "en"); otherwise the first preferred language whose base code
/// ("ja" of "ja-JP") has a folder; else "en".
std::string resolveLanguageCode(const std::optional<std::string>& overrideCode,
                                const std::vector<std::string>& preferredLanguages,
                                const std::function<bool(const std::string&)>& hasStringsFolder);

/// The application's resource bundle.
namespace ZiziZuvAppResources {
inline constexpr std::string_view kBundleName = "ZiziZuv_ZiziZuvApp.bundle";
/// Where the bundle is: beside the executable, in the installation's data
/// folder ("<bin>/../share/quillmere-host") or in the build; looked for once
/// per process. None when it is nowhere.
const std::optional<std::filesystem::path>& location();
/// The one line that says the bundle is nowhere, and where it was looked for.
std::string missingLine();
/// The bundle at `location()`. When it is nowhere, `missingLine()` goes to
/// standard error and the bundle is empty (texts are their keys).
const ResourceBundle& bundle();
/// A file inside the bundle, when it exists ("Fonts/Inter-OFL.txt").
std::optional<std::filesystem::path> resource(std::string_view relativePath);
}  // namespace ZiziZuvAppResources

/// Short name for a text lookup.
inline std::string L(std::string_view key) { return HostAppL10n::text(key); }

}  // namespace qmz
