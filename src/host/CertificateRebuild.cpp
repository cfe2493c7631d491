// The device server's rebuild after a certificate change, with its rollback,
// and the two certificate helpers the runtime uses everywhere.

#include <chrono>
#include <exception>
#include <string>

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
  {
    std::lock_guard lock(mutex_);
    lanApp_ = std::move(server);
    tlsConfiguration_ = std::move(configuration);
    currentTLSMaterial_ = material;
    deviceServerFailure_.reset();
  }
  // Listening again: no attempt is due, and a later failure starts over
  // with a short wait.
  deviceServerRetry_->reset();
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
    const TLSMaterial rollback = startFromStoredMaterial();
    log(true, "[TLS] rollback succeeded with pin=" + rollback.pinSHA256Hex + ".");
  } catch (const std::exception& error) {
    log(true, "[TLS] rollback failed: " + escapeForLog(error.what()) + ". LAN app may be unavailable.");
    scheduleDeviceServerRetry(error.what());
  }
}

TLSMaterial HostRuntime::startFromStoredMaterial() {
  const auto hosts = tlsSubjectAlternativeHosts(inventoryNow());
  TLSMaterial material = tlsManager_.loadOrCreate(hosts);
  auto configuration = makeServerTLSConfiguration(material);
  adoptDeviceServer(startLanApp(configuration), configuration, material);
  services_.tlsPinHolder->update(material.pinSHA256Hex);
  bonjour_->updatePin(material.pinSHA256Hex);
  return material;
}

void HostRuntime::scheduleDeviceServerRetry(const std::string& failure) {
  // Down until an attempt succeeds: say so where the shell looks, not only
  // on standard error. The cause (often a port taken for a moment) may pass
  // by itself, so the attempts go on, further apart each time.
  {
    std::lock_guard lock(mutex_);
    deviceServerFailure_ = "device server unavailable after a certificate change: " + failure;
  }
  const auto delay = deviceServerRetry_->arm([this] { retryDeviceServer(); });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  log(true, "[TLS] device server down; next attempt to listen in " + std::to_string(seconds) + " s.");
}

void HostRuntime::retryDeviceServer() {
  if (closing_.load()) return;
  rebuildSerializer_.run([this] {
    {
      std::lock_guard lock(mutex_);
      // Stopped, or a later rebuild brought a server back meanwhile.
      if (!serving_ || lanApp_) return;
    }
    try {
      const TLSMaterial material = startFromStoredMaterial();
      log(false, "[TLS] device server listening again with pin=" + material.pinSHA256Hex + ".");
    } catch (const std::exception& error) {
      log(true, "[TLS] device server still unavailable: " + escapeForLog(error.what()) + ".");
      scheduleDeviceServerRetry(error.what());
    }
  });
}

}  // namespace qmz
