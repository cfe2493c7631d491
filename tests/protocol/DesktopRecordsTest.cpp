/*
 * Table tests for the desktop request and response records, each read from JSON and written back.
 * The first table pins the re-encoded text: how optionals are dropped or defaulted, and how
 * whole-valued floats become integers. The second pins which DecodingError kind each malformed
 * body raises. The last tests check the exact pane direction texts, that snapshot metadata carries
 * its four window fields all together or not at all, and that a non-finite scale fails to encode.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/DesktopRecords.hpp"
#include "RecordTesting.hpp"

namespace qmz {
namespace {

// The negative x places the bounds left of the origin, checking that signed coordinates pass
// through.
const std::string kBounds = R"({"x":-1920,"y":0,"width":1920,"height":1080})";

TEST(DesktopRecords, RoundTripsAndOptionalRules) {
  struct Case {
    const char* name;
    // Reads the input as the record type and writes it back. Each case compares the output text
    // with the expected text.
    std::string (*reencode)(const std::string&);
    std::string input;
    std::string expected;
  };
  // The display id 4294967295 is the largest uint32 and must be accepted. A null title or a
  // missing owner is dropped on output. A width of 800.0 is whole-valued and re-encodes as 800. A
  // missing or null is_running reads as true and is then written out. icon_base64 text is carried
  // as is, without being checked as base64.
  const Case cases[] = {
      {"bounds", reencode<WindowBounds>, kBounds, kBounds},
      {"display", reencode<DisplayInfoResponse>,
       R"({"display_id":4294967295,"name":"","bounds":)" + kBounds + R"(,"is_main":true,"is_built_in":false})",
       R"({"display_id":4294967295,"name":"","bounds":)" + kBounds + R"(,"is_main":true,"is_built_in":false})"},
      {"window with all fields", reencode<WindowInfo>,
       R"({"window_id":7,"owner_bundle_id":"org.example.term","title":"zsh","bounds":)" + kBounds + "}",
       R"({"window_id":7,"owner_bundle_id":"org.example.term","title":"zsh","bounds":)" + kBounds + "}"},
      {"window without title and owner", reencode<WindowInfo>,
       R"({"window_id":7,"title":null,"bounds":)" + kBounds + "}",
       R"({"window_id":7,"bounds":)" + kBounds + "}"},
      {"set target", reencode<SetCaptureTargetRequest>, R"({"target":{"type":"window","window_id":3}})",
       R"({"target":{"type":"window","window_id":3}})"},
      {"set target answer", reencode<SetCaptureTargetResponse>,
       R"({"target":{"type":"display","display_id":1},"capture_width":1280,"capture_height":720})",
       R"({"target":{"type":"display","display_id":1},"capture_width":1280,"capture_height":720})"},
      {"resize", reencode<ResizeWindowRequest>, R"({"window_id":7,"width":800.0,"height":600})",
       R"({"window_id":7,"width":800,"height":600})"},
      {"resize answer", reencode<ResizeWindowResponse>, R"({"window_id":7,"bounds":)" + kBounds + "}",
       R"({"window_id":7,"bounds":)" + kBounds + "}"},
      {"app without is_running", reencode<RunningAppInfo>,
       R"({"bundle_id":"b","name":"n","is_active":false})",
       R"({"bundle_id":"b","name":"n","is_active":false,"is_running":true})"},
      {"app with null is_running", reencode<RunningAppInfo>,
       R"({"bundle_id":"b","name":"n","is_active":true,"icon_base64":"not base64!","is_running":null})",
       R"({"bundle_id":"b","name":"n","is_active":true,"icon_base64":"not base64!","is_running":true})"},
      {"app not running", reencode<RunningAppInfo>,
       R"({"bundle_id":"b","name":"n","is_active":false,"is_running":false})",
       R"({"bundle_id":"b","name":"n","is_active":false,"is_running":false})"},
      {"activate", reencode<ActivateAppRequest>, R"({"bundle_id":""})", R"({"bundle_id":""})"},
      {"pane left", reencode<TmuxSelectPaneRequest>, R"({"direction":"left"})", R"({"direction":"left"})"},
      {"pane answer", reencode<TmuxSelectPaneResponse>, R"({"success":false,"fallback_to_app_switch":true})",
       R"({"success":false,"fallback_to_app_switch":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reencode(c.input), c.expected) << c.name;
  }
}

TEST(DesktopRecords, MalformedBodiesFail) {
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string json;
    DecodingError::Kind kind;
  };
  using Kind = DecodingError::Kind;
  // Integer fields refuse fractions, negatives for unsigned ids, and values above 4294967295 as
  // data corrupted. Missing required keys are keyNotFound, while a null in a required field is
  // valueNotFound. Wrong JSON types are typeMismatch. Enum texts outside the exact set, including
  // capitalised ones, are data corrupted.
  const Case cases[] = {
      {"fractional width", reencode<ResizeWindowRequest>, R"({"window_id":7,"width":800.5,"height":600})",
       Kind::dataCorrupted},
      {"negative window id", reencode<ResizeWindowRequest>, R"({"window_id":-1,"width":8,"height":6})",
       Kind::dataCorrupted},
      {"window id above uint32", reencode<ResizeWindowResponse>,
       R"({"window_id":4294967296,"bounds":)" + kBounds + "}", Kind::dataCorrupted},
      {"display id above uint32", reencode<DisplayInfoResponse>,
       R"({"display_id":4294967296,"name":"","bounds":)" + kBounds + R"(,"is_main":true,"is_built_in":false})",
       Kind::dataCorrupted},
      {"window without bounds", reencode<WindowInfo>, R"({"window_id":7})", Kind::keyNotFound},
      {"bounds not an object", reencode<WindowInfo>, R"({"window_id":7,"bounds":[0,0,1,1]})",
       Kind::typeMismatch},
      {"unknown direction", reencode<TmuxSelectPaneRequest>, R"({"direction":"up"})", Kind::dataCorrupted},
      {"direction in capitals", reencode<TmuxSelectPaneRequest>, R"({"direction":"Left"})",
       Kind::dataCorrupted},
      {"is_running as text", reencode<RunningAppInfo>,
       R"({"bundle_id":"b","name":"n","is_active":false,"is_running":"yes"})", Kind::typeMismatch},
      {"is_active missing", reencode<RunningAppInfo>, R"({"bundle_id":"b","name":"n"})", Kind::keyNotFound},
      {"unknown target type", reencode<SetCaptureTargetRequest>, R"({"target":{"type":"screen"}})",
       Kind::dataCorrupted},
      {"pane answer with null", reencode<TmuxSelectPaneResponse>,
       R"({"success":true,"fallback_to_app_switch":null})", Kind::valueNotFound},
  };
  for (const auto& c : cases) {
    try {
      c.reencode(c.json);
      // Reaching here means a malformed body decoded, which is itself the failure.
      ADD_FAILURE() << "decoded " << c.name;
    } catch (const DecodingError& e) {
      // The reason is printed alongside the case name so a wrong kind shows what the decoder
      // complained about.
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.reason();
    }
  }
}

TEST(TmuxPaneDirection, TextsAreExact) {
  EXPECT_EQ(fromRawValue<TmuxPaneDirection>("right"), TmuxPaneDirection::right);
  EXPECT_FALSE(fromRawValue<TmuxPaneDirection>("Right"));
  EXPECT_EQ(rawValue(TmuxPaneDirection::left), "left");
}

TEST(SnapshotMeta, WindowFieldsTravelTogether) {
  const Date at{std::chrono::seconds{1'740'819'907}};
  // The four trailing nullopts are the window fields; with them absent the record encodes to the
  // eight display fields only.
  SnapshotMeta display{at, 1280, 720, 0, 0, 2560, 1440, 2.0,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::string displayJson =
      R"({"captured_at":"2025-03-01T09:05:07Z","image_width":1280,"image_height":720,"display_origin_x":0,"display_origin_y":0,"display_width":2560,"display_height":1440,"display_scale":2.0})";
  EXPECT_EQ(encodeJson(display), displayJson);
  EXPECT_EQ(toJson(display).size(), 8u);

  SnapshotMeta window = display;
  window.windowOriginX = 10;
  window.windowOriginY = -20;
  window.windowWidth = 640;
  window.windowHeight = 480;
  auto windowJson = toJson(window);
  // Setting all four window fields adds exactly four keys, giving 12.
  EXPECT_EQ(windowJson.size(), 12u);
  EXPECT_EQ(reencode<SnapshotMeta>(dumpJson(windowJson)), dumpJson(windowJson));
  EXPECT_EQ(reencode<SnapshotMeta>(displayJson), displayJson);

  // A partial window set is refused rather than read as half a window.
  auto partial = windowJson;
  // Dropping one window field, or making it null, must fail rather than yield a record with a
  // partial window.
  partial.erase("window_height");
  EXPECT_THROW(decodeJsonValue<SnapshotMeta>(partial), DecodingError);
  partial["window_height"] = nullptr;
  EXPECT_THROW(decodeJsonValue<SnapshotMeta>(partial), DecodingError);

  auto noScale = toJson(display);
  noScale.erase("display_scale");
  // display_scale is required and not optional like the window fields.
  EXPECT_THROW(decodeJsonValue<SnapshotMeta>(noScale), DecodingError);
}

TEST(SnapshotMeta, NonFiniteScaleIsNotWrittenAsNull) {
  // A null scale would be refused by every reader; the record does not encode.
  SnapshotMeta meta{Date{}, 1, 1, 0, 0, 1, 1, std::numeric_limits<double>::quiet_NaN(),
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_THROW(encodeJson(meta), JsonEncodingError);
  meta.displayScale = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encodeJson(meta), JsonEncodingError);
}

}  // namespace
}  // namespace qmz
