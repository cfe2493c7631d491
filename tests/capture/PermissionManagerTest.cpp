/*
 * Tests the permission manager against a fake probe whose answers the test sets between calls,
 * while the probe counts content fetches. A passing preflight reports screen recording without any
 * fetch. With preflight failing, a successful fetch confirms screen recording, and the
 * confirmation lasts until a later fetch fails or throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "capture/PermissionManager.hpp"

namespace qmz {
namespace {

// The fields are public so each test can flip answers between calls. fetches counts every
// fetchShareableContent call, including throwing ones.
class FakePermissionProbe final : public PermissionProbe {
 public:
  bool screenCapturePreflight() override { return preflight; }
  bool fetchShareableContent() override {
    ++fetches;
    if (fetchThrows) throw std::runtime_error("no connection");
    return fetchWorks;
  }
  bool accessibilityTrusted() override { return trusted; }

  bool preflight = false;
  bool fetchWorks = false;
  bool fetchThrows = false;
  bool trusted = false;
  int fetches = 0;
};

TEST(PermissionManagerTest, PreflightPassingNeedsNoFetch) {
  auto probe = std::make_shared<FakePermissionProbe>();
  probe->preflight = true;
  probe->trusted = true;
  PermissionManager manager(probe);
  EXPECT_EQ(manager.refreshedState(), (PermissionState{true, true}));
  EXPECT_EQ(probe->fetches, 0);
  // The earlier true came from preflight, not from a confirmed fetch, so currentState drops to
  // false once preflight fails.
  probe->preflight = false;
  EXPECT_EQ(manager.currentState(), (PermissionState{false, true})) << "nothing was confirmed";
}

TEST(PermissionManagerTest, AConfirmedFetchCountsUntilAFetchFails) {
  auto probe = std::make_shared<FakePermissionProbe>();
  PermissionManager manager(probe);
  EXPECT_EQ(manager.currentState(), (PermissionState{false, false}));
  EXPECT_EQ(probe->fetches, 0) << "currentState never fetches";

  probe->fetchWorks = true;
  EXPECT_EQ(manager.refreshedState(), (PermissionState{true, false}));
  EXPECT_TRUE(manager.currentState().screenRecording);
  EXPECT_TRUE(manager.currentState().screenRecording);

  probe->fetchWorks = false;
  EXPECT_FALSE(manager.refreshScreenRecordingConfirmation());
  EXPECT_FALSE(manager.currentState().screenRecording);

  probe->fetchWorks = true;
  EXPECT_TRUE(manager.refreshScreenRecordingConfirmation());
  // A throwing fetch clears the confirmation that the previous successful fetch set.
  probe->fetchThrows = true;
  EXPECT_FALSE(manager.refreshScreenRecordingConfirmation()) << "a throwing fetch is a failed fetch";
  EXPECT_FALSE(manager.currentState().screenRecording);
}

}  // namespace
}  // namespace qmz
