/*
 * Tests CaptureTarget's JSON form and accessors. Decoding accepts a display target with or without
 * an id and ignores keys that do not belong to the type. It re-encodes to a canonical form with
 * type first. A window target needs a window_id in unsigned 32-bit range. Rejections are checked
 * by DecodingError kind, and the message and coding path for an unknown type are checked exactly.
 */
#include <gtest/gtest.h>

#include "protocol/CaptureTarget.hpp"

namespace qmz {
namespace {

TEST(CaptureTarget, DecodesEachAcceptedForm) {
  struct Case {
    const char* json;
    CaptureTarget expected;
    const char* reencoded;
  };
  // A null display_id means any display, and a stray window_id on a display is dropped. 2.0 reads
  // as the integer 2, input key order does not matter, a window ignores display_id, and 4294967295
  // is accepted as a window id.
  const Case cases[] = {
      {R"({"type":"display"})", CaptureTarget::display(), R"({"type":"display"})"},
      {R"({"type":"display","display_id":null})", CaptureTarget::display(), R"({"type":"display"})"},
      {R"({"type":"display","window_id":7})", CaptureTarget::display(), R"({"type":"display"})"},
      {R"({"type":"display","display_id":2})", CaptureTarget::specificDisplay(2),
       R"({"type":"display","display_id":2})"},
      {R"({"display_id":2.0,"type":"display"})", CaptureTarget::specificDisplay(2),
       R"({"type":"display","display_id":2})"},
      {R"({"type":"window","window_id":4294967295,"display_id":1})",
       CaptureTarget::window(4294967295u), R"({"type":"window","window_id":4294967295})"},
  };
  for (const auto& c : cases) {
    auto target = decodeJson<CaptureTarget>(c.json);
    EXPECT_EQ(target, c.expected) << c.json;
    EXPECT_EQ(encodeJson(target), c.reencoded) << c.json;
  }
}

TEST(CaptureTarget, RejectsBadForms) {
  struct Case {
    const char* json;
    DecodingError::Kind kind;
  };
  // A missing key is keyNotFound, an explicit null is valueNotFound, and a wrong JSON type is
  // typeMismatch. A negative number, one above 4294967295 or one with a fraction is dataCorrupted.
  // A bare top-level string is typeMismatch because an object is required.
  const Case cases[] = {
      {R"({"type":"window"})", DecodingError::Kind::keyNotFound},
      {R"({"type":"window","window_id":null})", DecodingError::Kind::valueNotFound},
      {R"({"type":"window","window_id":-1})", DecodingError::Kind::dataCorrupted},
      {R"({"type":"window","window_id":4294967296})", DecodingError::Kind::dataCorrupted},
      {R"({"type":"window","window_id":1.5})", DecodingError::Kind::dataCorrupted},
      {R"({"type":"window","window_id":"7"})", DecodingError::Kind::typeMismatch},
      {R"({"type":"display","display_id":-2})", DecodingError::Kind::dataCorrupted},
      {R"({"window_id":7})", DecodingError::Kind::keyNotFound},
      {R"({"type":null})", DecodingError::Kind::valueNotFound},
      {R"({"type":3})", DecodingError::Kind::typeMismatch},
      {R"("display")", DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      (void)decodeJson<CaptureTarget>(c.json);
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json << ": " << e.reason();
    }
  }
}

TEST(CaptureTarget, UnknownTypeNamesTheReceivedText) {
  // Type names match case-sensitively. The empty string is reported like any other unknown name,
  // with the path pointing at type.
  for (std::string type : {"Display", "screen", ""}) {
    try {
      (void)decodeJson<CaptureTarget>(R"({"type":")" + type + "\"}");
      ADD_FAILURE() << type;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.description(), "Unknown capture target type: " + type);
      EXPECT_EQ(e.codingPath(), CodingPath{"type"});
    }
  }
}

TEST(CaptureTarget, EqualityAndDisplayMode) {
  // Equality compares both mode and id. A window and a display with the same number differ, and a
  // specific display differs from the default one.
  EXPECT_NE(CaptureTarget::specificDisplay(2), CaptureTarget::display());
  EXPECT_EQ(CaptureTarget::window(7), CaptureTarget::window(7));
  EXPECT_NE(CaptureTarget::window(7), CaptureTarget::specificDisplay(7));
  EXPECT_NE(CaptureTarget::window(7), CaptureTarget::window(8));
  EXPECT_TRUE(CaptureTarget::display().isDisplayMode());
  EXPECT_TRUE(CaptureTarget::specificDisplay(2).isDisplayMode());
  // Of these, only the window target is outside display mode. A specific display reports its
  // displayID but no windowID.
  EXPECT_FALSE(CaptureTarget::window(4294967295u).isDisplayMode());
  EXPECT_EQ(CaptureTarget::specificDisplay(2).displayID(), 2u);
  EXPECT_FALSE(CaptureTarget::specificDisplay(2).windowID());
  EXPECT_EQ(CaptureTarget::window(9).windowID(), 9u);
}

}  // namespace
}  // namespace qmz
