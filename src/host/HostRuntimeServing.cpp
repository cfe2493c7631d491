// Start, stop and the start-up diagnostics of the host runtime.

#include <exception>

#include "base/LogText.hpp"
#include "capture/CaptureEngine.hpp"
#include "capture/PermissionManager.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "desktop/WindowManager.hpp"
#include "host/HostRuntime.hpp"
#include "http/HttpServer.hpp"
#include "protocol/AssistantRecords.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "streaming/RtcSessionManager.hpp"

namespace qmz {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void HostRuntime::start() {
  rebuildSerializer_.run([this] { startServing(); });
}

void HostRuntime::stop() {
  // Outside programs first: a request handler waiting on a hung one (tmux
  // whose server is stopped) would hold its server's stop, and this one.
  stopping_.request_stop();
  // Input ends before anything else: nothing a phone sent goes on being
  // typed, or stays pressed, while the servers close.
  endInputAtOnce();
  services_.queue->stop();
  // The refresher first, outside the serialiser: an evaluation waiting for
  // its rebuild must not wait behind this stop.
  rebuildSerializer_.run([this] { stopServing(); });
}

void HostRuntime::endInputAtOnce() {
  services_.queue->requestStop();
  // After the queue: a command still running finds its input ended (a
  // shortcut's keys go up with the rest), and none runs after it.
  if (inputInjector_) inputInjector_->endInput();
}

void HostRuntime::startServing() {
  {
    std::lock_guard lock(mutex_);
    serving_ = true;
  }
  step("the permissions (X display)");
  printStartDiagnostics();

  // Commands run through window-aware execution around the injector, which
  // asks the stream for its capture target on every command.
  if (inputInjector_) {
    std::shared_ptr<CommandExecutor> executor = inputInjector_;
    if (platform_.makeWindowAwareExecutor && services_.windowManager) {
      // Weak: the stream holds the queue, and the queue holds this executor;
      // a strong reference here would keep the stream (and its capture
      // thread) alive past the runtime.
      std::weak_ptr<RtcSessionManager> weakRtc = services_.rtc;
      executor = platform_.makeWindowAwareExecutor(inputInjector_, services_.windowManager, [weakRtc] {
        auto rtc = weakRtc.lock();
        return rtc ? rtc->currentCaptureTarget() : CaptureTarget::display();
      });
    }
    services_.queue->bindExecutor(std::move(executor));
  }

  if (services_.rtc) {
    services_.rtc->setFallbackHandler([hub = services_.eventHub, clock = probes_.clock] {
      hub->broadcast(AIEvent{AIEventType::Type::captureTargetChanged, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             CaptureTarget::display(), clock->now()});
    });
    services_.rtc->setTransportStateHandler(
        [state = services_.hostState](HostTransportState transport) { state->setTransportState(transport); });
  }

  std::shared_ptr<TlsServerContext> configuration;
  {
    std::lock_guard lock(mutex_);
    configuration = tlsConfiguration_;
  }
  step("the device server");
  auto lan = startLanApp(std::move(configuration));
  {
    std::lock_guard lock(mutex_);
    lanApp_ = std::move(lan);
    deviceServerFailure_.reset();
  }

  step("the assistant server");
  auto ai = ApiServers::makeAiApp(env_, services_, probes_);
  ai->start();
  {
    std::lock_guard lock(mutex_);
    aiApp_ = std::move(ai);
  }

  step("the advertisement");
  bonjour_->start();
  step("the certificate refresher");
  if (refresher_) refresher_->start();
  if (services_.capture) services_.capture->prewarm();
}

void HostRuntime::stopServing() {
  if (refresher_) refresher_->stop();  // again: a start that ran before this turn may have started it
  deviceServerRetry_->reset();
  bonjour_->stop();
  std::unique_ptr<HttpServer> lan;
  std::unique_ptr<HttpServer> ai;
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
    lan = std::move(lanApp_);
    ai = std::move(aiApp_);
  }
  // Both servers' connections are asked to close at once: a peer that never
  // answers its close (a phone put to sleep, a stopped program) holds each
  // server for its whole grace, and those graces must run side by side, not
  // add up, for the stop to keep its limit.
  beginShutdown(lan.get());
  beginShutdown(ai.get());
  shutdown(std::move(lan));
  shutdown(std::move(ai));
  // With both servers down no offer can arrive: the stream ends with the
  // host, its capture thread joined, rather than with the process.
  if (services_.rtc) services_.rtc->endStream();
  // Nothing can queue a command now. The one under way ends (typing at its
  // next character) so that the injector goes with the runtime, putting the
  // keymap back, instead of typing on past the program's exit.
  services_.queue->stop();
}

std::unique_ptr<HttpServer> HostRuntime::startLanApp(std::shared_ptr<TlsServerContext> configuration) {
  auto server = makeLanApp_(env_, services_, std::move(configuration), probes_);
  server->start();
  return server;
}

void HostRuntime::beginShutdown(HttpServer* server) {
  if (!server) return;
  try {
    server->beginStop();
  } catch (const std::exception& error) {
    log(true, "[HostRuntime] shutdown failed: " + escapeForLog(error.what()));
  }
}

void HostRuntime::shutdown(std::unique_ptr<HttpServer> server) {
  if (!server) return;
  try {
    server->stop();
  } catch (const std::exception& error) {
    log(true, "[HostRuntime] shutdown failed: " + escapeForLog(error.what()));
  }
}

void HostRuntime::printStartDiagnostics() {
  const PermissionState permission = permissions_ ? permissions_->currentState() : PermissionState{};
  log(false, std::string("[Permission] screen_recording=") + flag(permission.screenRecording) +
                 " accessibility=" + flag(permission.accessibility));
  log(false, "[AI API] local_token_file=" + escapeForLog(localAITokenFileURL_.string()));
  // One reading of the interfaces (it may wait for a reverse lookup) serves
  // both the route summary and the certificate check.
  const auto inventory = inventoryNow();
  log(false, "[Pairing] routes=" + escapeForLog(pairingRouteSummary(inventory, env_.lanPort())));

  const auto hosts = tlsSubjectAlternativeHosts(inventory);
  if (inventory && !hosts.empty()) {
    try {
      const auto missing = tlsManager_.persistedLeafMissingSANLabels(hosts);
      if (!missing.empty()) {
        log(false, "[TLS] warning: certificate is missing SANs for: " + listForLog(missing) + ". " +
                       "Quit and reopen Quillmere Host after Tailscale is active, or update Vez Erar to v0.3.12+.");
      }
    } catch (const std::exception&) {
      // An unreadable certificate is the refresher's business; nothing here.
    }
  }

  // On X11 there is no settings pane to send people to: the hints say what
  // the host needs of the X server instead.
  auto hint = [this](const char* text) { log(false, "[Permission] " + ZiziZuvCoreResources::localized(text)); };
  if (!permission.screenRecording) {
    hint("Screen Recording permission is not granted.");
    hint("Example: run the host inside an X session whose screen it may read (DISPLAY must name a reachable X server).");
  }
  if (!permission.accessibility) {
    hint("Accessibility permission is not granted.");
    hint("Example: the X server must offer the XTEST extension for pointer and keyboard input.");
  }
}

}  // namespace qmz
