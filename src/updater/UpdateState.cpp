/*
 * Builds the update states that carry a payload, compares them and renders them as text. Each
 * factory starts from make, which sets only the kind, then fills the one payload its case uses.
 * Equality checks the kind first and then only that case's payload, so leftover values in the
 * other members never make two states differ.
 */
#include "updater/UpdateState.hpp"

#include <cstdio>

#include "updater/UpdaterError.hpp"

namespace qmz {

UpdateState UpdateState::available(UpdateManifest::Release release) {
  UpdateState state = make(Kind::available);
  state.release = std::move(release);
  return state;
}

UpdateState UpdateState::downloading(double progress) {
  UpdateState state = make(Kind::downloading);
  state.progress = progress;
  return state;
}

UpdateState UpdateState::readyToApply(InstalledVersion installed) {
  UpdateState state = make(Kind::readyToApply);
  state.installed = std::move(installed);
  return state;
}

UpdateState UpdateState::failed(std::string message) {
  UpdateState state = make(Kind::failed);
  state.message = std::move(message);
  return state;
}

// Cases with no payload (idle, checking, upToDate, verifying, applying) reach default and are
// equal on kind alone.
bool UpdateState::operator==(const UpdateState& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::available: return release == other.release;
    case Kind::downloading: return progress == other.progress;
    case Kind::readyToApply: return installed == other.installed;
    case Kind::failed: return message == other.message;
    default: return true;
  }
}

std::string describe(const UpdateState& state) {
  using Kind = UpdateState::Kind;
  switch (state.kind) {
    case Kind::idle: return "idle";
    case Kind::checking: return "checking";
    case Kind::upToDate: return "upToDate";
    case Kind::available:
      // A state built without a release renders as available(""); version text goes through the
      // error quoting, so quotation marks and control characters come out escaped.
      return "available(" + updater_text::quoted(state.release ? state.release->version : "") + ")";
    case Kind::downloading: {
      char text[32];
      // %g drops trailing zeros: 0.5 gives downloading(0.5) and 1.0 gives downloading(1).
      std::snprintf(text, sizeof text, "downloading(%g)", state.progress);
      return text;
    }
    case Kind::verifying: return "verifying";
    case Kind::readyToApply:
      return "readyToApply(" + updater_text::quoted(state.installed ? state.installed->version : "") + ")";
    case Kind::applying: return "applying";
    case Kind::failed: return "failed(" + updater_text::quoted(state.message) + ")";
  }
  // Reached only for a kind value outside the enumerators, since every enumerator returns inside
  // the switch.
  return "unknown";
}

}  // namespace qmz
