#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qmz {

/// Where the two servers listen and where the audit log lives. Made by the
/// shell, read by the runtime and both server builders; never changes.
class AppEnvironment {
 public:
  AppEnvironment(std::string lanHost, std::int64_t lanPort, std::string aiHost,
                 std::int64_t aiPort, std::filesystem::path logDirectory = defaultLogDirectory());

  /// The shell's settings: device server on 0.0.0.0:47910, assistant server
  /// on 127.0.0.1:47911, the default log folder.
  static AppEnvironment standard();

  /// "$XDG_DATA_HOME/QuillmereHost/logs" ($XDG_DATA_HOME defaults to
  /// ~/.local/share; a relative value is ignored, as the XDG rules say).
  static std::filesystem::path defaultLogDirectory();

  /// Address the device server binds to.
  const std::string& lanHost() const { return lanHost_; }
  /// Port of the device server; also the advertised and pairing-link port.
  std::int64_t lanPort() const { return lanPort_; }
  /// Address the assistant server binds to.
  const std::string& aiHost() const { return aiHost_; }
  std::int64_t aiPort() const { return aiPort_; }
  /// Folder of the audit log.
  const std::filesystem::path& logDirectory() const { return logDirectory_; }

 private:
  std::string lanHost_;
  std::int64_t lanPort_;
  std::string aiHost_;
  std::int64_t aiPort_;
  std::filesystem::path logDirectory_;
};

}  // namespace qmz
