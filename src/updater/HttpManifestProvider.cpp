/*
 * Fetches the manifest through one client and turns failures into typed errors, in this order:
 * transport, status, decoding, validation.
 */
#include "updater/HttpManifestProvider.hpp"

#include "protocol/Json.hpp"

namespace qmz {

HttpManifestProvider::HttpManifestProvider(std::string url, std::shared_ptr<HttpClient> client)
    : url_(std::move(url)), client_(std::move(client)) {}

UpdateManifest HttpManifestProvider::fetchManifest(std::stop_token stop) const {
  HttpReply reply = client_->get(url_, kMaxManifestBytes, std::move(stop));
  // A non-HTTP reply has no status, so only HTTP replies are held to 200-299.
  if (reply.isHttp && (reply.status < 200 || reply.status > 299)) {
    throw ManifestFetchError::badStatus(reply.status);
  }
  UpdateManifest manifest;
  try {
    manifest = UpdateManifest::decode(reply.body);
  } catch (const DecodingError& error) {
    throw ManifestFetchError::invalidPayload(error.what());
  }
  manifest.validated();
  return manifest;
}

}  // namespace qmz
