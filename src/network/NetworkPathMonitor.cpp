#include "network/NetworkPathMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/ThreadName.hpp"

namespace qmz {

struct NetworkPathMonitor::State {
  ~State() {
    if (socket >= 0) ::close(socket);
    if (wakeup >= 0) ::close(wakeup);
  }

  int socket = -1;                 // the netlink socket, or -1 when it could not be opened
  int wakeup = -1;                 // eventfd written by cancel()
  std::atomic<bool> stopping{false};
  std::function<void()> onUpdate;  // called on the monitor thread only
  std::mutex starting;             // held by start() until `thread` is assigned
  std::thread thread;              // the monitor thread
};

namespace {

/// Reads and discards everything queued on the socket: a report says only
/// that something changed.
void drain(int socket) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: empty. ENOBUFS: the kernel dropped messages; we report a change
    // anyway, which is all a dropped message could have told us.
    if (n < 0 && errno == ENOBUFS) continue;
    return;
  }
}

enum class Wait { ready, quiet, cancelled };

Wait waitFor(int socket, int wakeup, int timeoutMs) {
  pollfd fds[2] = {{wakeup, POLLIN, 0}, {socket, POLLIN, 0}};
  nfds_t count = socket >= 0 ? 2 : 1;
  for (;;) {
    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::cancelled;  // nothing sensible left to do
    if (fds[0].revents) return Wait::cancelled;
    return ready == 0 ? Wait::quiet : Wait::ready;
  }
}

}  // namespace

NetworkPathMonitor::NetworkPathMonitor(Options options) : options_(options) {}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

PathMonitorFactory NetworkPathMonitor::factory(Options options) {
  return [options] { return std::make_unique<NetworkPathMonitor>(options); };
}

void NetworkPathMonitor::start(std::function<void()> onUpdate) {
  if (state_) return;
  auto state = std::make_shared<State>();
  state->onUpdate = std::move(onUpdate);
  state->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  state->socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (state->socket >= 0) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(state->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(state->socket);
      state->socket = -1;
    }
  }
  if (state->socket < 0) {
    // Without the socket we still give the first report, so listeners get
    // their initial state; later changes are then only seen by polling.
    std::fprintf(stderr, "[Network] path monitor unavailable: %s\n", std::strerror(errno));
  }

  state_ = state;
  // The thread waits until its handle is stored: a report that cancels the
  // monitor must be able to tell that it runs on this very thread.
  std::lock_guard starting(state->starting);
  state->thread = std::thread([state, options = options_] {
    { std::lock_guard started(state->starting); }
    run(state, options);
  });
}

void NetworkPathMonitor::cancel() {
  auto state = std::move(state_);
  if (!state) return;
  state->stopping = true;
  if (state->wakeup >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state->wakeup, &one, sizeof one);
  }
  if (state->thread.get_id() == std::this_thread::get_id()) {
    state->thread.detach();  // cancelled from its own report: it ends on its own
  } else if (state->thread.joinable()) {
    state->thread.join();
  }
}

void NetworkPathMonitor::run(const std::shared_ptr<State>& state, Options options) {
  setCurrentThreadName("qmz.netpath");
  auto report = [&] {
    if (!state->stopping) state->onUpdate();
  };

  report();
  while (!state->stopping) {
    if (waitFor(state->socket, state->wakeup, -1) != Wait::ready) return;
    drain(state->socket);

    const auto latest = std::chrono::steady_clock::now() + options.maxDelay;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(latest - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto wait = waitFor(state->socket, state->wakeup, static_cast<int>(std::min(left, options.quietPeriod).count()));
      if (wait == Wait::cancelled) return;
      if (wait == Wait::quiet) break;
      drain(state->socket);
    }
    report();
  }
}

}  // namespace qmz
