#include "commands/ComboParser.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "commands/InputInjectError.hpp"

namespace qmz {

namespace {

// X keysym values (X11/keysymdef.h), spelled out so this file needs no X
// header.
constexpr std::uint32_t XK_Return = 0xff0d, XK_BackSpace = 0xff08, XK_Tab = 0xff09, XK_Escape = 0xff1b,
                        XK_Left = 0xff51, XK_Up = 0xff52, XK_Right = 0xff53, XK_Down = 0xff54, XK_F1 = 0xffbe;

struct KeyEntry {
  const char* name;
  std::uint16_t code;
};

constexpr KeyEntry kKeys[] = {
    // letters
    {"a", 0}, {"b", 11}, {"c", 8}, {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4}, {"i", 34}, {"j", 38},
    {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12}, {"r", 15}, {"s", 1}, {"t", 17},
    {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
    // digits
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
    // named keys
    {"return", 36}, {"enter", 36}, {"delete", 51}, {"backspace", 51}, {"tab", 48}, {"space", 49}, {"escape", 53},
    {"esc", 53}, {"up", 126}, {"down", 125}, {"left", 123}, {"right", 124},
    // function keys
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f8", 100},
    {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
    // punctuation
    {"=", 24}, {"equal", 24}, {"plus", 24}, {"-", 27}, {"minus", 27}, {"[", 33}, {"leftbracket", 33}, {"]", 30},
    {"rightbracket", 30}, {";", 41}, {"semicolon", 41}, {"'", 39}, {"quote", 39}, {",", 43}, {"comma", 43},
    {".", 47}, {"period", 47}, {"/", 44}, {"slash", 44}, {"\\", 42}, {"backslash", 42}, {"`", 50}, {"grave", 50},
};

struct KeysymEntry {
  std::uint16_t code;
  std::uint32_t keysym;
};

// One keysym per code; letters, digits and punctuation are their own
// (lower-case, unshifted) ASCII keysyms.
constexpr KeysymEntry kKeysyms[] = {
    {0, 'a'}, {11, 'b'}, {8, 'c'}, {2, 'd'}, {14, 'e'}, {3, 'f'}, {5, 'g'}, {4, 'h'}, {34, 'i'}, {38, 'j'},
    {40, 'k'}, {37, 'l'}, {46, 'm'}, {45, 'n'}, {31, 'o'}, {35, 'p'}, {12, 'q'}, {15, 'r'}, {1, 's'}, {17, 't'},
    {32, 'u'}, {9, 'v'}, {13, 'w'}, {7, 'x'}, {16, 'y'}, {6, 'z'},
    {29, '0'}, {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {23, '5'}, {22, '6'}, {26, '7'}, {28, '8'}, {25, '9'},
    {36, XK_Return}, {51, XK_BackSpace}, {48, XK_Tab}, {49, ' '}, {53, XK_Escape},
    {126, XK_Up}, {125, XK_Down}, {123, XK_Left}, {124, XK_Right},
    {122, XK_F1 + 0}, {120, XK_F1 + 1}, {99, XK_F1 + 2}, {118, XK_F1 + 3}, {96, XK_F1 + 4}, {97, XK_F1 + 5},
    {98, XK_F1 + 6}, {100, XK_F1 + 7}, {101, XK_F1 + 8}, {109, XK_F1 + 9}, {103, XK_F1 + 10}, {111, XK_F1 + 11},
    {24, '='}, {27, '-'}, {33, '['}, {30, ']'}, {41, ';'}, {39, '\''}, {43, ','}, {47, '.'}, {44, '/'},
    {42, '\\'}, {50, '`'},
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWhitespaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text, bool (*strip)(char)) {
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

const std::unordered_map<std::string, std::uint16_t>& ComboParser::keyNameToKeyCode() {
  static const auto table = [] {
    std::unordered_map<std::string, std::uint16_t> map;
    for (const auto& entry : kKeys) map.emplace(entry.name, entry.code);
    return map;
  }();
  return table;
}

const std::unordered_map<std::string, std::uint64_t>& ComboParser::modifierNameToFlag() {
  static const std::unordered_map<std::string, std::uint64_t> table{
      {"cmd", ModifierFlag::command},    {"command", ModifierFlag::command}, {"shift", ModifierFlag::shift},
      {"ctrl", ModifierFlag::control},   {"control", ModifierFlag::control}, {"option", ModifierFlag::alternate},
      {"alt", ModifierFlag::alternate},
  };
  return table;
}

ComboParser::ComboParser(std::string_view combo) {
  std::string lowered(trim(combo, isWhitespaceOrNewline));
  // Only ASCII letters change case: every name in the tables is ASCII.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });

  std::vector<std::string> pieces;
  std::string_view rest = lowered;
  for (;;) {
    std::size_t plus = rest.find('+');
    std::string_view piece = rest.substr(0, plus);
    if (!piece.empty()) pieces.emplace_back(trim(piece, isBlank));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (pieces.empty()) throw InputInjectError::unsupportedArgs();

  const auto& keys = keyNameToKeyCode();
  auto key = keys.find(pieces.back());
  if (key == keys.end()) throw InputInjectError::unknownKey(pieces.back());
  keyCode_ = key->second;

  const auto& modifiers = modifierNameToFlag();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto modifier = modifiers.find(pieces[i]);
    if (modifier == modifiers.end()) throw InputInjectError::unknownKey(pieces[i]);
    modifiers_ |= modifier->second;
  }
}

std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode) {
  for (const auto& entry : kKeysyms) {
    if (entry.code == keyCode) return entry.keysym;
  }
  return std::nullopt;
}

}  // namespace qmz
