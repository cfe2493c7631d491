#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// Whether the mesh VPN is up on this machine, as the main window shows it.
class TailscaleStatus {
 public:
  enum class Kind { running, stopped, needsAuth, unknown };

  static TailscaleStatus running(std::optional<std::string> ipv4) { return {Kind::running, std::move(ipv4)}; }
  static TailscaleStatus stopped() { return {Kind::stopped, std::nullopt}; }
  static TailscaleStatus needsAuth() { return {Kind::needsAuth, std::nullopt}; }
  static TailscaleStatus unknown() { return {Kind::unknown, std::nullopt}; }

  Kind kind() const { return kind_; }
  /// The VPN address of a running VPN, when one is known.
  const std::optional<std::string>& ipv4() const { return ipv4_; }
  /// Running, with or without a known address.
  bool isHealthy() const { return kind_ == Kind::running; }

  friend bool operator==(const TailscaleStatus&, const TailscaleStatus&) = default;

 private:
  TailscaleStatus(Kind kind, std::optional<std::string> ipv4) : kind_(kind), ipv4_(std::move(ipv4)) {}

  Kind kind_;                        // which of the four states
  std::optional<std::string> ipv4_;  // only ever set for `running`
};

/// Something that can run the VPN's command-line tool as "status --json".
class TailscaleCommandRunner {
 public:
  virtual ~TailscaleCommandRunner() = default;
  /// The tool's standard output, or nothing when no run succeeded in time.
  virtual std::optional<std::string> runTailscaleStatusJSON(std::chrono::duration<double> timeout) = 0;
};

/// Runs the real tool from the first of a list of places that works.
class DefaultTailscaleCommandRunner final : public TailscaleCommandRunner {
 public:
  /// Where the tool is looked for, in order: the usual install places first,
  /// then the ones Linux packages use.
  static std::vector<std::string> defaultCandidatePaths();

  DefaultTailscaleCommandRunner() : DefaultTailscaleCommandRunner(defaultCandidatePaths()) {}
  explicit DefaultTailscaleCommandRunner(std::vector<std::string> candidatePaths)
      : candidatePaths_(std::move(candidatePaths)) {}

  std::optional<std::string> runTailscaleStatusJSON(std::chrono::duration<double> timeout) override;

 private:
  /// One run: the output of a program that ended with status 0 in time and
  /// wrote valid UTF-8, else nothing.
  static std::optional<std::string> runCommand(const std::string& executable,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::duration<double> timeout);

  std::vector<std::string> candidatePaths_;  // tried in order; paths that are not executable files are skipped
};

/// Finds out whether the mesh VPN runs: from the interface addresses first,
/// and only without a VPN address from the tool's JSON status.
class TailscaleHealthProbe {
 public:
  static constexpr double cliTimeoutSeconds = 0.8;

  /// Blocks for up to about `cliTimeoutSeconds` per tool location tried.
  static TailscaleStatus probe(TailscaleCommandRunner& commandRunner);
  /// The same, with the interface lookup replaced (tests).
  static TailscaleStatus probe(TailscaleCommandRunner& commandRunner,
                               const std::function<std::optional<std::string>()>& interfaceIPv4);

  /// The first VPN address (100.64.0.0/10) held by an up interface, in the
  /// system's own order.
  static std::optional<std::string> tailscaleInterfaceIPv4();
  /// True for a dotted quad in 100.64.0.0/10.
  static bool isTailscaleCGNAT(std::string_view address);
  /// Maps the tool's "status --json" output to a status.
  static TailscaleStatus parseStatusJSON(std::string_view text);
};

}  // namespace qmz
