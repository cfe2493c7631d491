// The device server's routes: pairing, sessions, commands, snapshots,
// approvals, the event socket and WebRTC signalling.

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/ApiServers.hpp"
#include "api/SessionBoundSockets.hpp"
#include "base/Utf8.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "http/ErrorAbort.hpp"
#include "pairing/PairingManager.hpp"
#include "protocol/SignalingRecords.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "streaming/RtcSessionManager.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {

namespace {

/// Bounds how many pairing attempts of one peer address run at once; the
/// rest are turned away at once. Per address, so that one address's flood
/// never takes the places of a phone that pairs meanwhile.
class AttemptLimit {
 public:
  explicit AttemptLimit(std::size_t maximum) : maximum_(maximum) {}

  /// Frees its place when destroyed.
  class Slot {
   public:
    Slot(AttemptLimit& limit, std::string address) : limit_(limit), address_(std::move(address)) {}
    ~Slot() {
      std::lock_guard lock(limit_.mutex_);
      auto found = limit_.inFlight_.find(address_);
      if (found != limit_.inFlight_.end() && --found->second == 0) limit_.inFlight_.erase(found);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    AttemptLimit& limit_;  // the limit whose place this holds
    std::string address_;  // whose place it is
  };

  /// A place, or nothing when every place of `address` is taken.
  std::unique_ptr<Slot> tryEnter(const std::string& address) {
    std::lock_guard lock(mutex_);
    std::size_t& taken = inFlight_[address];
    if (taken >= maximum_) return nullptr;
    ++taken;
    return std::make_unique<Slot>(*this, address);
  }

 private:
  const std::size_t maximum_;                     // places per address
  std::mutex mutex_;                              // guards inFlight_
  std::map<std::string, std::size_t> inFlight_;   // places taken, by address (no zeros once freed)
};

[[noreturn]] void throwLocalized(HttpStatus status, std::string_view key, std::string identifier) {
  throwError(status, ZiziZuvCoreResources::localized(key), std::move(identifier));
}

constexpr std::string_view kInvalidCredentials = "device_id or token is invalid";

}  // namespace

void ApiServers::registerLanRoutes(Router& router, const HostServices& services, const ApiProbes& probes) {
  registerDeviceSessionRoutes(router, services, probes);
  registerDeviceCommandRoutes(router, services, probes);
  registerDeviceWebRTCRoutes(router, services);
  registerRunningAppsRoute(router, services, probes);
  registerActivateAppRoute(router, services, probes);
  registerWindowsRoute(router, services, probes);
  registerCaptureTargetRoute(router, services);
  registerDisplaysRoute(router, services);
  registerResizeWindowRoute(router, services, probes);
  registerTmuxSelectPaneRoute(router, services, probes);
}

std::optional<EndpointInventory> ApiServers::currentEndpointInventory(const ApiProbes& probes) {
  auto inventory = probes.endpointInventory ? probes.endpointInventory() : std::nullopt;
  if (!inventory) return std::nullopt;
  std::optional<std::string> hostname;
  if (auto name = probes.networkHostName ? probes.networkHostName() : std::nullopt) {
    const std::string_view trimmed = trimWhitespace(*name);
    if (!trimmed.empty() && !equalsIgnoringCase(trimmed, "localhost")) hostname = std::string(trimmed);
  }
  return EndpointInventory{inventory->primaryHost, inventory->lanHost, inventory->tailscaleHost, hostname,
                           inventory->tailscaleHostname};
}

// Routes 1 to 5.
void ApiServers::registerDeviceSessionRoutes(Router& router, const HostServices& services,
                                             const ApiProbes& probes) {
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });

  auto limit = std::make_shared<AttemptLimit>(probes.maxConcurrentPairingAttempts);
  router.post("/v1/pair/complete", [services, limit](const Request& request) {
    auto body = request.decodeBody<PairCompleteRequest>();
    const std::string peer = request.peerAddress().value_or("");
    auto slot = limit->tryEnter(peer);
    if (!slot) throwError(HttpStatus::serviceUnavailable, "Service Unavailable", "pairing_busy");
    try {
      return Response::json(services.pairing->completePair(body, peer));
    } catch (const PairingTooSoon& tooSoon) {
      // Not decided: this address failed too recently and must wait.
      return Response::error(HttpStatus::tooManyRequests, reasonPhrase(HttpStatus::tooManyRequests))
          .header("Retry-After", std::to_string(tooSoon.retryAfter().count()));
    } catch (const PairingError& error) {
      if (error.code() == PairingError::Code::invalidCode) {
        throwLocalized(HttpStatus::unauthorized, "one_time_code is invalid", "invalid_code");
      }
      throw;  // an unreadable key is a server error, like a failed store write
    }
  });

  router.post("/v1/session/challenge", [services](const Request& request) {
    auto body = request.decodeBody<SessionChallengeRequest>();
    try {
      return services.pairing->issueSessionChallenge(body.deviceID, body.token);
    } catch (const PairingError&) {
      throwLocalized(HttpStatus::unauthorized, kInvalidCredentials, "invalid_token");
    }
  });

  router.post("/v1/session/open", [services, probes](const Request& request) {
    auto body = request.decodeBody<SessionOpenRequest>();
    const auto& challengeID = body.challengeID();
    const auto& signature = body.signature();
    try {
      if (challengeID && signature && !signature->empty()) {
        services.pairing->validateSessionOpen(body.deviceID(), body.token(), *challengeID, *signature);
      } else if (!challengeID && !signature) {
        services.pairing->validateSessionOpen(body.deviceID(), body.token());
      } else {
        throwLocalized(HttpStatus::unauthorized, kInvalidCredentials, "invalid_session_proof");
      }
    } catch (const PairingError& error) {
      // The same reason for every case: a device never learns which part of
      // its proof was wrong.
      throwLocalized(HttpStatus::unauthorized, kInvalidCredentials,
                     error.code() == PairingError::Code::invalidToken ? "invalid_token" : "invalid_session_proof");
    }
    // Everything the answer needs is gathered before the session opens, so an
    // opened session is always reported.
    SessionOpenResponse answer{
        Uuid(),
        Date(),
        probes.computerName ? probes.computerName() : std::nullopt,
        probes.userName ? probes.userName() : std::nullopt,
        services.hardwareID,
        std::nullopt,
        currentEndpointInventory(probes),
        services.tlsPinHolder->current(),
    };
    const HostSession session = services.hostState->openSession(sessionLifetimeSeconds, request.peerAddress());
    // A removal closes the session after taking the device out; one that
    // came after the proof check but before this opening closed nothing, so
    // look again now that the session exists.
    if (!services.pairing->validate(body.deviceID(), body.token())) {
      services.hostState->closeSession(session.id);
      throwLocalized(HttpStatus::unauthorized, kInvalidCredentials, "invalid_token");
    }
    answer.sessionID = session.id;
    answer.expiresAt = session.expiresAt;
    request.vouchForConnection(services.hostState->endFlag(session.id));
    return answer;
  });

  router.get("/v1/session/state", [services](const Request& request) {
    const Uuid sessionID = validatedSessionID(request, *services.hostState);
    const QueueMetrics metrics = services.queue->metrics();
    return SessionStateResponse{sessionID, metrics.depth, metrics.awaitingApproval};
  });
}

// Routes 6 to 11.
void ApiServers::registerDeviceCommandRoutes(Router& router, const HostServices& services,
                                             const ApiProbes& probes) {
  const Clock* clock = probes.clock;

  router.post("/v1/session/commands", [services, clock](const Request& request) {
    const HostSession session = validatedSession(request, *services.hostState);
    auto body = request.decodeBody<SessionCommandRequest>();
    // An argument error is no ErrorAbort: it is answered 500 and queues nothing.
    const ControlCommand command = makeCommand(CommandSource::human, body.payload(), false, *clock);
    // The command ends with the session it was sent under.
    const CommandResult result = services.queue->enqueue(command, request.peerAddress(), session.id);
    return SessionCommandResponse{command.id, result.status};
  });

  router.get("/v1/session/snapshot.jpg", [services, probes](const Request& request) {
    validatedSession(request, *services.hostState);
    return snapshot(request, services, probes);
  });

  router.get("/v1/session/approvals", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    return services.queue->pendingApprovalCommands();
  });

  // A device may approve commands of any source: this is the only way an
  // assistant's dangerous command gets to run.
  registerCommandDecisionRoute(router, "approve", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    return services.queue->approve(parseCommandID(request), request.peerAddress());
  });
  registerCommandDecisionRoute(router, "reject", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    return services.queue->reject(parseCommandID(request), request.peerAddress());
  });

  auto boundSockets = SessionBoundSockets::create(services.hostState, *clock);
  registerEventSocketRoute(
      router, [services, boundSockets, clock](const Request& request, const std::shared_ptr<WebSocket>& socket) {
        socket->setTextHandler([](std::string) {});  // devices only listen
        std::optional<HostSession> session;
        try {
          session = validatedSession(request, *services.hostState);
        } catch (const ErrorAbort&) {
        }
        if (!session) {
          socket->close(closeCode::goingAway);
          return;
        }
        services.eventHub->registerSink(boundSockets->bind(socket, *session));
        socket->sendText(connectedEventText(*clock));
      });
}

// Routes 12 to 14.
void ApiServers::registerDeviceWebRTCRoutes(Router& router, const HostServices& services) {
  router.post("/v1/webrtc/offer", [services](const Request& request) {
    const HostSession session = validatedSession(request, *services.hostState);
    auto body = request.decodeBody<WebRTCOfferRequest>();
    const PreferredRoute route = resolvePeerRoute(request);
    WebRTCOfferResponse answer;
    try {
      answer = services.rtc->applyOffer(body, route, session);
    } catch (const RtcSessionManagerError& error) {
      if (error.code() == RtcSessionManagerError::Code::offerInProgress) {
        throwError(HttpStatus::conflict, "webrtc offer is already being processed", "offer_in_progress");
      }
      throw;
    }
    // The stream is closed when its session ends; an end that came after the
    // check above but before the stream was bound to the session closed
    // nothing, so look again now that it is bound.
    try {
      validatedSession(request, *services.hostState);
    } catch (const ErrorAbort&) {
      services.rtc->endSession(session.id);
      throw;
    }
    return answer;
  });

  router.post("/v1/webrtc/renegotiate", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    auto body = request.decodeBody<SessionRenegotiateRequest>();
    try {
      return SessionRenegotiateResponse{services.rtc->renegotiate(body.offerSDP).sdp};
    } catch (const RtcSessionManagerError& error) {
      if (error.code() == RtcSessionManagerError::Code::offerInProgress) {
        throwError(HttpStatus::conflict, "webrtc offer is already being processed", "offer_in_progress");
      }
      throwError(HttpStatus::conflict, "webrtc session has not been established yet", "peer_not_established");
    }
  });

  router.post("/v1/webrtc/candidate", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    services.rtc->addCandidate(request.decodeBody<ICECandidateRequest>());
    return HttpStatus::ok;
  });
}

}  // namespace qmz
