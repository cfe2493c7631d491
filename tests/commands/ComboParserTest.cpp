#include "commands/ComboParser.hpp"

#include <gtest/gtest.h>

#include "commands/InputInjectError.hpp"

namespace qmz {
namespace {

using Kind = InputInjectError::Kind;

TEST(ComboParser, ParsesKeysAndModifiers) {
  struct Case {
    const char* combo;
    std::uint16_t key;
    std::uint64_t modifiers;
  };
  const Case cases[] = {
      {" Cmd + Shift + Q ", 12, ModifierFlag::command | ModifierFlag::shift},
      {"a", 0, 0},
      {"F5", 96, 0},
      {"cmd++q", 12, ModifierFlag::command},
      {"+q", 12, 0},
      {"option+command+escape", 53, ModifierFlag::alternate | ModifierFlag::command},
      {"alt+cmd+esc", 53, ModifierFlag::alternate | ModifierFlag::command},
      {"ctrl+control+shift+shift+tab", 48, ModifierFlag::control | ModifierFlag::shift},
      {"\n\tcmd+enter\r\n", 36, ModifierFlag::command},
      {"plus", 24, 0},
      {"cmd+\\", 42, ModifierFlag::command},
  };
  for (const auto& c : cases) {
    ComboParser parsed(c.combo);
    EXPECT_EQ(parsed.keyCode(), c.key) << c.combo;
    EXPECT_EQ(parsed.modifiers(), c.modifiers) << c.combo;
  }
}

TEST(ComboParser, RejectsWhatIsNotAShortcut) {
  struct Case {
    const char* combo;
    Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {"", Kind::unsupportedArgs, ""},
      {"+", Kind::unsupportedArgs, ""},
      {" + \t+ ", Kind::unknownKey, ""},  // the blank pieces survive the split
      {"cmd", Kind::unknownKey, "cmd"},   // a modifier is not a key
      {"cmd+ +q", Kind::unknownKey, ""},
      {"super+q", Kind::unknownKey, "super"},
      {"cmd+kp5", Kind::unknownKey, "kp5"},
      {"hyper+zz", Kind::unknownKey, "zz"},  // the key is looked up first
      {"f13", Kind::unknownKey, "f13"},
  };
  for (const auto& c : cases) {
    try {
      ComboParser parsed(c.combo);
      ADD_FAILURE() << "accepted '" << c.combo << "'";
    } catch (const InputInjectError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.combo;
      EXPECT_EQ(error.keyName(), c.name) << c.combo;
    }
  }
}

TEST(ComboParser, TablesHaveTheFullVocabularyAndEveryKeyHasAKeysym) {
  EXPECT_EQ(ComboParser::keyNameToKeyCode().size(), 83u);
  EXPECT_EQ(ComboParser::modifierNameToFlag().size(), 7u);
  for (const auto& [name, code] : ComboParser::keyNameToKeyCode()) {
    EXPECT_TRUE(keysymForKeyCode(code).has_value()) << name;
  }
  EXPECT_EQ(keysymForKeyCode(12), std::optional<std::uint32_t>('q'));
  EXPECT_EQ(keysymForKeyCode(36), std::optional<std::uint32_t>(0xff0d));   // Return
  EXPECT_EQ(keysymForKeyCode(51), std::optional<std::uint32_t>(0xff08));   // BackSpace
  EXPECT_EQ(keysymForKeyCode(111), std::optional<std::uint32_t>(0xffc9));  // F12
  EXPECT_EQ(keysymForKeyCode(10), std::nullopt);
}

}  // namespace
}  // namespace qmz
