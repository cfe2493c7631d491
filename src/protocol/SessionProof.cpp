#include "protocol/SessionProof.hpp"

namespace qmz::SessionProof {

std::string message(std::string_view deviceID, std::string_view token, const Uuid& challengeID,
                    std::string_view challenge) {
  std::string text;
  text.reserve(label.size() + deviceID.size() + token.size() + 36 + challenge.size() + 4);
  text += label;
  text += '\n';
  text += deviceID;
  text += '\n';
  text += token;
  text += '\n';
  // The JSON bodies carry the identifier in upper case; the signed form does not.
  text += challengeID.lowercased();
  text += '\n';
  text += challenge;
  return text;
}

}  // namespace qmz::SessionProof
