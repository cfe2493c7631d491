#pragma once

#include <string_view>

namespace qmz {

/// True when `text` is well-formed UTF-8: no stray continuation bytes, no
/// overlong forms, no surrogates, nothing beyond U+10FFFF, nothing cut short.
bool isValidUtf8(std::string_view text);

}  // namespace qmz
