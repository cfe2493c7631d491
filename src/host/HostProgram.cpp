/*
 * Turns the command line into HostProgramOptions, or into an exit status when the program is
 * already done, and derives the data folder and server environment from those options. Arguments
 * are read left to right, and the first that ends the run decides the outcome. So "--bad --help"
 * exits 2, while "--help --bad" prints the usage and exits 0. A repeated option keeps its last
 * value.
 */
#include "host/HostProgram.hpp"

#include <ostream>

#include "base/PrivateFiles.hpp"

#ifndef QMZ_HOST_VERSION
// Used only when the build defines no QMZ_HOST_VERSION.
#define QMZ_HOST_VERSION "0.0.0"
#endif

namespace qmz {

namespace {

constexpr const char* kUsage =
    "Usage: quillmere-host [options]\n"
    "\n"
    "Lets paired phones see and drive this X11 desktop, and local AI coding\n"
    "assistants submit commands that a phone approves.\n"
    "\n"
    "Options:\n"
    "  --lan-port PORT   port of the device server (HTTPS, every interface; default 47910)\n"
    "  --ai-port PORT    port of the assistant server (HTTP, 127.0.0.1 only; default 47911)\n"
    "  --data-dir DIR    folder for certificates, the assistant token, paired devices\n"
    "                    and the audit log (default $XDG_DATA_HOME/QuillmereHost)\n"
    "  --headless        run the host without tray icon or window\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "The host reads the screen of $DISPLAY. It stops on SIGINT, SIGTERM or SIGHUP.\n";

/// A TCP port in decimal, 1 to 65535. No 0: the device port is written into
/// pairing links and the advertisement, and assistants find theirs by number,
/// so neither may be left to the system.
std::optional<std::int64_t> parsePort(const std::string& text) {
  // Capping the text at five digits keeps the value at or below 99999, so it cannot overflow
  // before the range check. "00080" gives 80, but "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Example: "8080" builds up as 8, 80, 808, 8080.
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

AppEnvironment HostProgramOptions::environment() const {
  // With --data-dir the audit log goes under that folder's "logs". Without it, logs go to the
  // default log folder, not under appDataDirectory().
  return AppEnvironment("0.0.0.0", lanPort, "127.0.0.1", aiPort,
                        dataDirectory ? *dataDirectory / "logs" : AppEnvironment::defaultLogDirectory());
}

std::filesystem::path HostProgramOptions::dataFolder() const {
  return dataDirectory ? *dataDirectory : appDataDirectory();
}

std::string hostProgramVersion() { return QMZ_HOST_VERSION; }

std::variant<HostProgramOptions, int> parseHostProgramArguments(const std::vector<std::string>& arguments,
                                                                std::ostream& out, std::ostream& err) {
  HostProgramOptions options;
  auto usageError = [&err](const std::string& message) {
    err << "quillmere-host: " << message << "\nTry 'quillmere-host --help'.\n";
    return 2;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // "--ai-port=9000" yields "9000". "--ai-port 9000" takes the next argument and moves i past
    // it. A trailing "--ai-port" yields nullopt, which becomes a usage error.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      const std::string prefix = name + "=";
      if (argument.starts_with(prefix)) return argument.substr(prefix.size());
      if (argument == name && i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    // Returning here means arguments after --help are never validated.
    if (argument == "--help" || argument == "-h") {
      out << kUsage;
      return 0;
    }
    if (argument == "--version") {
      out << "quillmere-host " << hostProgramVersion() << "\n";
      return 0;
    }
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--lan-port" || argument.starts_with("--lan-port=")) {
      auto text = value("--lan-port");
      auto port = text ? parsePort(*text) : std::nullopt;
      if (!port) return usageError("--lan-port needs a port number (1-65535)");
      options.lanPort = *port;
    } else if (argument == "--ai-port" || argument.starts_with("--ai-port=")) {
      auto text = value("--ai-port");
      auto port = text ? parsePort(*text) : std::nullopt;
      if (!port) return usageError("--ai-port needs a port number (1-65535)");
      options.aiPort = *port;
    } else if (argument == "--data-dir" || argument.starts_with("--data-dir=")) {
      auto text = value("--data-dir");
      if (!text || text->empty()) return usageError("--data-dir needs a folder");
      // A relative folder resolves against the working directory at parse time.
      options.dataDirectory = std::filesystem::absolute(*text);
    } else {
      return usageError("unknown option '" + argument + "'");
    }
  }
  return options;
}

}  // namespace qmz
