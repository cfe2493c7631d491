/*
 * Builds the host's two HTTP servers and the probes that read the machine directly. Each builder
 * takes its address from the environment, checks the port, registers its routes on a fresh router
 * and hands back a server that has not been started. The LAN server gets the TLS context; the
 * assistant server gets none and accepts only loopback host names. The probes wrap system lookups
 * so that tests can replace single entries.
 */
#include "api/ApiServers.hpp"

#include <unistd.h>

#include <array>

#include "network/BonjourAdvertiser.hpp"

namespace qmz {

namespace {

std::optional<std::string> systemHostName() {
  std::array<char, 256> buffer{};
  // The buffer starts zeroed and gethostname may fill only size−1 bytes, so the last byte stays
  // zero and the text ends even when the name is truncated; a failed call or an empty name both
  // give nothing.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer.data());
}

std::uint16_t listeningPort(std::int64_t port) {
  // The environment gives a 64-bit value. For example, 70000 throws HttpServerError before any
  // socket exists, while 0 passes unchanged.
  if (port < 0 || port > 65535) throw HttpServerError("port out of range: " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

ApiProbes ApiProbes::system() {
  ApiProbes probes;
  probes.endpointInventory = [] { return NetworkInfo::pairingEndpointInventory(); };
  probes.computerName = [] { return BonjourAdvertiser::localizedHostName(); };
  probes.networkHostName = systemHostName;
  // The user-name lookup is fetched once, when system() runs, and kept inside the lambda; an empty
  // login name is reported as no name.
  probes.userName = [lookup = BonjourAdvertiser::Environment::system().userName]() -> std::optional<std::string> {
    std::string name = lookup();
    if (name.empty()) return std::nullopt;
    return name;
  };
  return probes;
}

std::unique_ptr<HttpServer> ApiServers::makeLanApp(const AppEnvironment& env, const HostServices& services,
                                                   std::shared_ptr<TlsServerContext> tlsConfiguration,
                                                   ApiProbes probes) {
  HttpServerOptions options;
  options.host = env.lanHost();
  options.port = listeningPort(env.lanPort());
  options.tls = std::move(tlsConfiguration);
  options.name = "device";
  Router router;
  // Every device route is on the router before the server takes it over, so the server never runs
  // with part of its routes.
  registerLanRoutes(router, services, probes);
  return std::make_unique<HttpServer>(std::move(options), std::move(router));
}

std::unique_ptr<HttpServer> ApiServers::makeAiApp(const AppEnvironment& env, const HostServices& services,
                                                  ApiProbes probes) {
  HttpServerOptions options;
  options.host = env.aiHost();
  // No TLS context is set here, so this server speaks plain HTTP.
  options.port = listeningPort(env.aiPort());
  options.name = "assistant";
  // The assistant server listens on the loopback; a request naming any other
  // host came through a rebound DNS name from a web page.
  options.loopbackHostOnly = true;
  Router router;
  registerAiRoutes(router, env, services, probes);
  return std::make_unique<HttpServer>(std::move(options), std::move(router));
}

}  // namespace qmz
