/*
 * Converts text between Latin-1 and UTF-8, reads the atom list a requestor stores for a MULTIPLE
 * request, and finds the window that keyboard input reaches. The functions share no state, and
 * each server query stands alone.
 */
#include "desktop/X11SelectionData.hpp"

#include <X11/Xlib.h>

namespace qmz {

std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8ToLatin1(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // A continuation byte or an unknown lead byte counts as one byte.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    char32_t cp = byte;
    if (length > 1 && i + length <= text.size()) {
      // Keeps the lead byte's payload bits: with length 2, 0x7F >> 2 = 0x1F, so 0xC3 0xA9 gives
      // (0x03 << 6) | 0x29 = 0xE9.
      cp = byte & (0x7F >> length);
      for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out += cp < 0x100 ? static_cast<char>(cp) : '?';
    i += length;
  }
  return out;
}

std::vector<unsigned long> atomPairs(Display* display, unsigned long requestor, unsigned long property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* bytes = nullptr;
  std::vector<unsigned long> pairs;
  // Reads up to 1024 longs of any type and leaves the property in place.
  if (XGetWindowProperty(display, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                         &bytes) == Success &&
      bytes != nullptr) {
    if (format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(bytes);  // Xlib hands 32-bit items as longs
      pairs.assign(atoms, atoms + items);
    }
    XFree(bytes);
  }
  return pairs;
}

unsigned long focusedWindow(XConnection& connection) {
  Display* display = connection.display();
  XErrorTrap trap(connection);  // windows may close while we look
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None) return None;
  // When the focus is PointerRoot or the root, keys go to the window under the pointer.
  if (focus != PointerRoot && focus != connection.rootWindow()) return focus;
  Window inner = None;
  // Steps down through the child under the pointer at each level, so the last child found is the
  // innermost.
  for (Window window = connection.rootWindow(); window != None;) {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &mask)) return None;
    if (child != None) inner = child;
    window = child;
  }
  return inner;
}

}  // namespace qmz
