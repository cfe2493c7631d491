/*
 * Tests the helpers that render updater error cases as name(label: value, ...) and the function
 * that turns any captured exception into its message text.
 */
#include "updater/UpdaterError.hpp"

#include <gtest/gtest.h>

namespace qmz {
namespace {

using updater_text::describeCase;
using updater_text::quoted;

TEST(UpdaterErrorTest, CasesRenderWithLabelsAndQuotedTexts) {
  // An empty label prints the value alone, and no fields leaves the bare name.
  EXPECT_EQ(describeCase("badStatus", {{"", "404"}}), "badStatus(404)");
  EXPECT_EQ(describeCase("sha256Mismatch", {{"expected", quoted("AB ")}, {"actual", quoted("cd")}}),
            "sha256Mismatch(expected: \"AB \", actual: \"cd\")");
  EXPECT_EQ(describeCase("cancelled", {}), "cancelled");
  EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(UpdaterErrorTest, DescriptionOfAnyErrorIsItsMessage) {
  EXPECT_EQ(updaterErrorDescription(std::make_exception_ptr(UpdaterError("badStatus(500)"))),
            "badStatus(500)");
  // A plain std::runtime_error is described by its what() text too.
  EXPECT_EQ(updaterErrorDescription(std::make_exception_ptr(std::runtime_error("disk full"))),
            "disk full");
}

}  // namespace
}  // namespace qmz
