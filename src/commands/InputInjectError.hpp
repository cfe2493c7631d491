#pragma once

#include <exception>
#include <string>

namespace qmz {

/// Why input could not be injected. Thrown by the shortcut parser and the
/// input injector; the command queue turns it into a wire error code.
class InputInjectError : public std::exception {
 public:
  enum class Kind { unknownKey, unsupportedArgs, eventCreateFailed, pasteboardWriteFailed, accessibilityNotGranted };

  /// A key or modifier name that is not in the key tables.
  static InputInjectError unknownKey(std::string name);
  static InputInjectError unsupportedArgs();
  static InputInjectError eventCreateFailed();
  static InputInjectError pasteboardWriteFailed();
  static InputInjectError accessibilityNotGranted();

  Kind kind() const { return kind_; }
  /// The unknown name (`unknownKey` only; may be empty).
  const std::string& keyName() const { return keyName_; }
  /// The case name, with the key name in parentheses for `unknownKey`.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  InputInjectError(Kind kind, std::string keyName);

  Kind kind_;
  std::string keyName_;      // only for `unknownKey`
  std::string description_;  // what() text
};

}  // namespace qmz
