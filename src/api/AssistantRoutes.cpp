// The assistant server's routes: queue state, snapshot, commands, lookup,
// approval and rejection, the event socket, and the pairing link and its QR
// image for the host's own window.

#include <algorithm>

#include "api/ApiServers.hpp"
#include "api/PairingLink.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/DangerPolicy.hpp"
#include "http/ErrorAbort.hpp"
#include "pairing/PairingManager.hpp"
#include "pairing/QRCode.hpp"
#include "protocol/AssistantRecords.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {

namespace {

/// The pairing link as it stands now: addresses, code and pin read afresh.
/// Without a usable address no code is read (so none is issued).
std::string currentPairingLink(const AppEnvironment& env, const HostServices& services, const ApiProbes& probes) {
  // A missing probe counts as having no address, and both cases are answered 500 "no_ipv4".
  auto inventory = probes.endpointInventory ? probes.endpointInventory() : std::nullopt;
  if (!inventory) {
    throwError(HttpStatus::internalServerError, "no non-loopback IPv4 address found", "no_ipv4");
  }
  // The code is read only after the address check has passed.
  const std::string code = services.pairing->oneTimeCode();
  return PairingLink::make(*inventory, env.lanPort(), code, services.tlsPinHolder->current(), services.hardwareID);
}

}  // namespace

void ApiServers::registerAiRoutes(Router& router, const AppEnvironment& env, const HostServices& services,
                                  const ApiProbes& probes) {
  // Only the pointer is copied into the handlers, so the clock it points to must outlive the
  // router.
  const Clock* clock = probes.clock;

  router.get("/v1/qmz/state", [services](const Request& request) {
    // Each route checks the token before it reads anything else from the request.
    validateLocalAIToken(request, services);
    const QueueMetrics metrics = services.queue->metrics();
    return AIStateResponse{metrics.depth, metrics.aiPausedUntil, metrics.awaitingApproval};
  });

  router.get("/v1/qmz/snapshot.jpg", [services, probes](const Request& request) {
    validateLocalAIToken(request, services);
    return snapshot(request, services, probes);
  });

  router.post("/v1/qmz/commands", [services, clock](const Request& request) {
    validateLocalAIToken(request, services);
    auto body = request.decodeBody<AICommandCreateRequest>();
    const CommandPayload payload = body.payload();  // an argument error is answered 500
    // Whether approval is needed is decided from the assistant source and the payload together;
    // the queue's result status tells the caller whether the command waits for approval.
    const bool dangerous = DangerPolicy::requiresApproval(CommandSource::assistant, payload);
    const ControlCommand command = makeCommand(CommandSource::assistant, payload, dangerous, *clock);
    // The peer address travels with the command into the queue.
    const CommandResult result = services.queue->enqueue(command, request.peerAddress());
    return AICommandCreateResponse{command.id, result.status};
  });

  router.get("/v1/qmz/commands/:id", [services](const Request& request) {
    validateLocalAIToken(request, services);
    auto result = services.queue->result(parseCommandID(request));
    if (!result) throwError(HttpStatus::notFound, "command not found", "not_found");
    return *result;
  });

  // Only a device may approve what an assistant asked for; an assistant may
  // still approve a person's pending command.
  registerCommandDecisionRoute(router, "approve", [services](const Request& request) {
    validateLocalAIToken(request, services);
    const Uuid id = parseCommandID(request);
    const auto pending = services.queue->pendingApprovalCommands();
    // A command that is not pending, or that a person sent, goes on to approve(); when approve()
    // has no result, the shared registrar answers 404.
    auto it = std::find_if(pending.begin(), pending.end(), [&](const ControlCommand& c) { return c.id == id; });
    if (it != pending.end() && it->source == CommandSource::assistant) {
      throwError(HttpStatus::forbidden,
                 "assistant-originated commands require approval from an authenticated iPhone session",
                 "assistant_self_approval_denied");
    }
    return services.queue->approve(id, request.peerAddress());
  });
  registerCommandDecisionRoute(router, "reject", [services](const Request& request) {
    validateLocalAIToken(request, services);
    return services.queue->reject(parseCommandID(request), request.peerAddress());
  });

  registerEventSocketRoute(router, [services, clock](const Request& request, const std::shared_ptr<WebSocket>& socket) {
    try {
      // The handler already holds an open socket, so a failed token check closes it with goingAway
      // instead of answering 401.
      validateLocalAIToken(request, services);
    } catch (const ErrorAbort&) {
      socket->close(closeCode::goingAway);
      return;
    }
    // The socket is registered with the hub before the connected event is sent.
    services.eventHub->registerSink(socket);
    socket->sendText(connectedEventText(*clock));
    // Text from the assistant is read and dropped.
    socket->setTextHandler([](std::string) {});  // assistants only listen
  });

  router.get("/v1/qmz/pair/qr.png", [env, services, probes](const Request& request) {
    validateLocalAIToken(request, services);
    const std::string link = currentPairingLink(env, services, probes);
    // The image is rendered at pairingQRSize (512) from a link built afresh on each request.
    const std::vector<std::uint8_t> png = QRCode::pngData(link, pairingQRSize);
    return Response(HttpStatus::ok, "image/png", std::string(png.begin(), png.end()));
  });
  router.get("/v1/qmz/pair/url", [env, services, probes](const Request& request) {
    validateLocalAIToken(request, services);
    // The same link as the QR route, as plain text; it is also built afresh, so each request reads
    // the current addresses, code and pin.
    return Response(HttpStatus::ok, "text/plain; charset=utf-8", currentPairingLink(env, services, probes));
  });
}

}  // namespace qmz
