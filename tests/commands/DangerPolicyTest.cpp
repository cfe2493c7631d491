#include <gtest/gtest.h>

#include "commands/DangerPolicy.hpp"

namespace qmz {
namespace {

TEST(DangerPolicyTest, AssistantsNeedApprovalForEveryShortcutAndTextSubmission) {
  struct Case {
    CommandKind kind;
    CommandArgs args;
    bool needsApproval;
  };
  const Case cases[] = {
      {CommandKind::shortcut, {{"combo", "cmd+c"}}, true},
      {CommandKind::shortcut, {{"combo", "a"}}, true},
      {CommandKind::textSubmit, {{"text", "hello"}}, true},
      {CommandKind::textSubmit, {{"text", "hello"}, {"mode", "key"}}, true},
      {CommandKind::pointerMove, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::pointerClick, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::pointerDoubleClick, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::pointerDown, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::pointerUp, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::pointerDrag, {{"x", "1"}, {"y", "2"}}, false},
      {CommandKind::scroll, {{"dy", "-3"}}, false},
      {CommandKind::scroll2D, {{"dx", "1"}, {"dy", "2"}}, false},
      {CommandKind::aiTextSubmit, {{"text", "rm -rf /"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.kind)));
    EXPECT_EQ(DangerPolicy::requiresApproval(CommandSource::assistant, CommandPayload(c.kind, c.args)), c.needsApproval);
  }
}

TEST(DangerPolicyTest, PeopleNeedApprovalOnlyForDestructiveShortcutsAndShellText) {
  struct Case {
    CommandKind kind;
    const char* argument;
    bool needsApproval;
  };
  const Case cases[] = {
      {CommandKind::shortcut, "cmd+q", true},
      {CommandKind::shortcut, " Command + Q ", true},
      {CommandKind::shortcut, "shift+cmd+q", true},
      {CommandKind::shortcut, "alt+cmd+esc", true},
      {CommandKind::shortcut, "ctrl+alt+backspace", true},
      {CommandKind::shortcut, "alt+f4", true},
      {CommandKind::shortcut, "cmd+c", false},
      {CommandKind::shortcut, "q", false},
      {CommandKind::shortcut, "cmd+shift+ctrl+q", false},
      {CommandKind::textSubmit, "sudo rm -rf /tmp/x", true},
      {CommandKind::textSubmit, "RM -RF build", true},
      {CommandKind::textSubmit, "git push --force origin main", true},
      {CommandKind::textSubmit, "make test", false},
      {CommandKind::aiTextSubmit, "rm -rf /", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    CommandArgs args{{c.kind == CommandKind::shortcut ? "combo" : "text", c.argument}};
    EXPECT_EQ(DangerPolicy::requiresApproval(CommandSource::human, CommandPayload(c.kind, args)), c.needsApproval);
  }
  EXPECT_FALSE(DangerPolicy::requiresApproval(CommandSource::human,
                                              CommandPayload(CommandKind::pointerClick, {{"x", "1"}, {"y", "2"}})));
}

}  // namespace
}  // namespace qmz
