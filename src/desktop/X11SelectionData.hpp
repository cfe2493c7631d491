#pragma once

// The plain pieces of selection transfers that need no owner state: the
// text forms offered, the pairs of a MULTIPLE request and where keys go.

#include <string>
#include <vector>

#include "desktop/XConnection.hpp"

namespace qmz {

/// Latin-1 (the STRING form) to UTF-8.
std::string latin1ToUtf8(const std::string& text);
/// UTF-8 to Latin-1, '?' for what Latin-1 lacks.
std::string utf8ToLatin1(const std::string& text);

/// The atoms of a requestor's ATOM_PAIR property (a MULTIPLE request's
/// target and property pairs); empty when it cannot be read.
std::vector<unsigned long> atomPairs(_XDisplay* display, unsigned long requestor, unsigned long property);

/// The window that has the keyboard focus; with the focus on the root, the
/// innermost window under the pointer (where keys then go); 0 for none.
unsigned long focusedWindow(XConnection& connection);

}  // namespace qmz
