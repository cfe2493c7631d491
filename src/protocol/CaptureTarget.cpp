/*
 * Converts CaptureTarget between its three cases and JSON objects. Both display cases use the type
 * "display" and differ only in whether display_id is present. The accessors return id_ only for
 * the case that carries it.
 */
#include "protocol/CaptureTarget.hpp"

namespace qmz {

std::optional<std::uint32_t> CaptureTarget::displayID() const {
  if (kind_ == Kind::specificDisplay) return id_;
  return std::nullopt;
}

std::optional<std::uint32_t> CaptureTarget::windowID() const {
  if (kind_ == Kind::window) return id_;
  return std::nullopt;
}

CaptureTarget CaptureTarget::fromJson(const JsonObjectReader& r) {
  auto type = r.required<std::string>("type");
  if (type == "display") {
    // A stray "window_id" is ignored; "display_id" picks one display.
    if (auto id = r.optional<std::uint32_t>("display_id")) return specificDisplay(*id);
    return display();
  }
  // A window needs window_id, and decoding fails without it.
  if (type == "window") return window(r.required<std::uint32_t>("window_id"));
  // Any other type text fails decoding at the "type" key.
  r.fail("type", "Unknown capture target type: " + type);
}

void CaptureTarget::toJson(JsonObjectWriter& w) const {
  switch (kind_) {
    case Kind::display:
      w.put("type", std::string("display"));
      break;
    case Kind::specificDisplay:
      w.put("type", std::string("display"));
      w.put("display_id", id_);
      break;
    case Kind::window:
      w.put("type", std::string("window"));
      w.put("window_id", id_);
      break;
  }
}

}  // namespace qmz
