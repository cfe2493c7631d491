// Request bodies and data-channel messages as a LAN peer may send them: every
// record the routes decode. A record that decodes must encode again, and the
// encoded text must decode to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/AssistantRecords.hpp"
#include "protocol/CommandPayload.hpp"
#include "protocol/DesktopRecords.hpp"
#include "protocol/Json.hpp"
#include "protocol/SessionRecords.hpp"
#include "protocol/SignalingRecords.hpp"

namespace {

using namespace qmz;

template <class T>
void roundTrip(std::string_view text) {
  std::string encoded;
  try {
    encoded = encodeJson(decodeJson<T>(text));
  } catch (const DecodingError&) {
    return;  // refused: the route answers 400
  }
  if (encodeJson(decodeJson<T>(encoded)) != encoded) __builtin_trap();
}

template <class T>
void commandPayload(std::string_view text) {
  try {
    (void)decodeJson<T>(text).payload();
  } catch (const DecodingError&) {
  } catch (const CommandPayloadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<PairCompleteRequest>(text);
  roundTrip<SessionChallengeRequest>(text);
  roundTrip<SessionOpenRequest>(text);
  roundTrip<SessionCommandRequest>(text);
  roundTrip<WebRTCOfferRequest>(text);
  roundTrip<SessionRenegotiateRequest>(text);
  roundTrip<ICECandidateRequest>(text);
  roundTrip<ClientMessage>(text);
  roundTrip<AICommandCreateRequest>(text);
  roundTrip<SetCaptureTargetRequest>(text);
  roundTrip<ResizeWindowRequest>(text);
  roundTrip<ActivateAppRequest>(text);
  roundTrip<TmuxSelectPaneRequest>(text);
  commandPayload<SessionCommandRequest>(text);
  commandPayload<AICommandCreateRequest>(text);
  return 0;
}
