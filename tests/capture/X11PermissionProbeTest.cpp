#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture/X11PermissionProbe.hpp"
#include "desktop/FakeXServer.hpp"

namespace qmz {
namespace {

using testing::FakeXServer;

// The desktop program asks for the permission state every 2 s, from pool
// threads. A connection opened for every check is a chance each time for the
// server to go away in the middle of an open, and needless work for it.
TEST(X11PermissionProbeOnOneConnection, ChecksFromManyThreadsShareOneConnection) {
  FakeXServer server({});
  ASSERT_FALSE(server.displayName().empty()) << "no free display number for the pretend server";
  auto probe = std::make_shared<X11PermissionProbe>(server.displayName());
  PermissionManager manager(probe);
  std::vector<std::thread> askers;
  for (int thread = 0; thread < 4; ++thread) {
    askers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(manager.currentState(),
                  (PermissionState{true, false}));  // no XTEST on the pretend server
      }
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(server.connections(), 1);
}

TEST(X11PermissionProbeOnOneConnection, AServerThatWentAwayIsAskedAgainOnANewConnection) {
  FakeXServer server({});
  ASSERT_FALSE(server.displayName().empty()) << "no free display number for the pretend server";
  X11PermissionProbe probe(server.displayName());
  EXPECT_TRUE(probe.screenCapturePreflight());
  server.hangUp();
  EXPECT_TRUE(probe.screenCapturePreflight());
  EXPECT_FALSE(probe.accessibilityTrusted());  // no XTEST on the pretend server
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace qmz
