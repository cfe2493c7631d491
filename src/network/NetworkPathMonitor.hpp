#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qmz {

/// Reports that the machine's network paths (links, addresses, routes) may
/// have changed. Reports carry no details: whoever listens reads what it
/// needs afresh.
class PathMonitor {
 public:
  virtual ~PathMonitor() = default;

  /// Starts reporting. `onUpdate` runs once shortly after the start and then
  /// once per burst of changes, on the monitor's own thread, never twice at
  /// the same time. A monitor is started at most once.
  virtual void start(std::function<void()> onUpdate) = 0;
  /// Stops reporting. When it returns, `onUpdate` is not running and will not
  /// run again (called from inside `onUpdate` it only stops further reports).
  virtual void cancel() = 0;
};

/// Makes a new, unstarted monitor; injected where tests need fake changes.
using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

/// How the real monitor coalesces bursts of changes.
struct NetworkPathMonitorOptions {
  std::chrono::milliseconds quietPeriod{250};  // report once the socket was quiet this long
  std::chrono::milliseconds maxDelay{2000};    // or this long after the first change at the latest
};

/// The real monitor: a NETLINK_ROUTE socket subscribed to link, IPv4/IPv6
/// address and route changes. A burst of messages (an interface coming up
/// brings a dozen) becomes one report once the socket has been quiet for
/// `quietPeriod`, or after `maxDelay` at the latest while changes keep coming.
class NetworkPathMonitor final : public PathMonitor {
 public:
  using Options = NetworkPathMonitorOptions;

  NetworkPathMonitor() : NetworkPathMonitor(Options{}) {}
  explicit NetworkPathMonitor(Options options);
  ~NetworkPathMonitor() override;

  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  void start(std::function<void()> onUpdate) override;
  void cancel() override;

  /// A factory making real monitors with the given options.
  static PathMonitorFactory factory(Options options = {});

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state, Options options);

  Options options_;               // coalescing timings
  std::shared_ptr<State> state_;  // shared with the monitor thread; absent until start()
};

}  // namespace qmz
