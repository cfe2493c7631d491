// The device server's rebuild after a certificate change, with its rollback,
// and the two certificate helpers the runtime uses everywhere.

#include <exception>

#include "base/LogText.hpp"
#include "host/HostRuntime.hpp"
#include "http/HttpServer.hpp"
#include "http/TlsServerContext.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {

std::shared_ptr<TlsServerContext> HostRuntime::makeServerTLSConfiguration(const TLSMaterial& material) {
  return TlsServerContext::fromDer(material.certificateChainDER(), material.privateKeyDER);
}

std::vector<std::string> HostRuntime::tlsSubjectAlternativeHosts(const std::optional<Inventory>& inventory) {
  return TLSCertificateRefresher::tlsSubjectAlternativeHosts(inventory);
}

void HostRuntime::requestCertificateRebuild(const TLSMaterial& material, const std::vector<std::string>& hosts) {
  if (closing_.load()) return;
  try {
    rebuildSerializer_.run([&] { handleCertificateRegeneration(material, hosts); });
  } catch (const std::exception& error) {
    // The rebuild reports its own failures; this is only a safety net so the
    // refresher is never handed an exception.
    log(true, "[TLS] LAN app rebuild failed: " + escapeForLog(error.what()) + ".");
  }
}

void HostRuntime::adoptDeviceServer(std::unique_ptr<HttpServer> server,
                                    std::shared_ptr<TlsServerContext> configuration, const TLSMaterial& material) {
  std::lock_guard lock(mutex_);
  lanApp_ = std::move(server);
  tlsConfiguration_ = std::move(configuration);
  currentTLSMaterial_ = material;
  deviceServerFailure_.reset();
}

void HostRuntime::handleCertificateRegeneration(const TLSMaterial& material, const std::vector<std::string>& hosts) {
  TLSMaterial old;
  {
    std::lock_guard lock(mutex_);
    old = currentTLSMaterial_;
  }

  std::shared_ptr<TlsServerContext> configuration;
  try {
    configuration = makeServerTLSConfiguration(material);
  } catch (const std::exception& error) {
    // Unusable material: withdraw the pin the refresher already published;
    // the running server, its material and the session stay as they are.
    log(true, "[TLS] failed to build new TLSConfiguration: " + escapeForLog(error.what()) + ". rolling back pin.");
    services_.tlsPinHolder->update(old.pinSHA256Hex);
    bonjour_->updatePin(old.pinSHA256Hex);
    return;
  }

  services_.hostState->closeSession();

  // The old listener is closed completely (address reuse is on) before the
  // new one binds the same port.
  std::unique_ptr<HttpServer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(lanApp_);
  }
  shutdown(std::move(previous));

  {
    std::lock_guard lock(mutex_);
    if (!serving_) {
      // Stopped meanwhile (the refresher's evaluation was already under way
      // when stop() halted it): no server comes back, but the material whose
      // pin the holder and the advertisement now carry is kept for a later
      // start.
      tlsConfiguration_ = configuration;
      currentTLSMaterial_ = material;
      return;
    }
  }

  try {
    adoptDeviceServer(startLanApp(configuration), configuration, material);
    log(false, "[TLS] LAN app rebuilt with new certificate. SAN=" + listForLog(hosts));
    return;
  } catch (const std::exception& error) {
    log(true, "[TLS] LAN app rebuild failed: " + escapeForLog(error.what()) + ". attempting rollback.");
  }

  // Rollback: material for the addresses of now, from the store when it
  // still fits, and a server built from it.
  try {
    const auto rollbackHosts = tlsSubjectAlternativeHosts(inventoryNow());
    TLSMaterial rollback = tlsManager_.loadOrCreate(rollbackHosts);
    auto rollbackConfiguration = makeServerTLSConfiguration(rollback);
    adoptDeviceServer(startLanApp(rollbackConfiguration), rollbackConfiguration, rollback);
    services_.tlsPinHolder->update(rollback.pinSHA256Hex);
    bonjour_->updatePin(rollback.pinSHA256Hex);
    log(true, "[TLS] rollback succeeded with pin=" + rollback.pinSHA256Hex + ".");
  } catch (const std::exception& error) {
    // No device server until a later rebuild succeeds: say so where the
    // shell looks, not only on standard error.
    {
      std::lock_guard lock(mutex_);
      deviceServerFailure_ = std::string("device server unavailable after a certificate change: ") + error.what();
    }
    log(true, "[TLS] rollback failed: " + escapeForLog(error.what()) + ". LAN app may be unavailable.");
  }
}

}  // namespace qmz
