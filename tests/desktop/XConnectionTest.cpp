#include <gtest/gtest.h>

#include <thread>

#include "desktop/FakeXServer.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {
namespace {

using testing::FakeXServer;

/// Opens a display on a thread of its own; true when it opened.
bool opensOnAnotherThread(const std::string& displayName) {
  bool opened = false;
  std::thread([&] {
    try {
      XConnection connection(displayName);
      opened = true;
    } catch (const DesktopError&) {
    }
  }).join();
  return opened;
}

// A server that goes away while a connection is being opened (killed between
// accepting the client and answering the requests Xlib makes before the open
// returns) fails that open. Xlib's own answer to a lost server would end the
// whole process from inside the library.
TEST(XConnectionOpen, AServerThatGoesAwayDuringTheOpenFailsTheOpen) {
  struct Case {
    const char* moment;
    FakeXServer::Script script;
  };
  const Case cases[] = {
      {"part-way through the setup", {.truncateSetup = true, .repliesBeforeClose = std::nullopt}},
      {"at the first request", {.repliesBeforeClose = 0}},
      {"after one answer", {.repliesBeforeClose = 1}},
      {"after two answers", {.repliesBeforeClose = 2}},
  };
  FakeXServer healthy({});
  ASSERT_FALSE(healthy.displayName().empty()) << "no free display number for the pretend server";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    FakeXServer server(c.script);
    ASSERT_FALSE(server.displayName().empty()) << "no free display number for the pretend server";
    EXPECT_THROW(XConnection connection(server.displayName()), DesktopError);
    EXPECT_EQ(server.connections(), 1);
    // Nothing of the failed open is left holding Xlib: this thread and
    // others open and close connections as before.
    EXPECT_THROW(XConnection connection(server.displayName()), DesktopError);
    EXPECT_FALSE(opensOnAnotherThread(server.displayName()));
    EXPECT_NO_THROW(XConnection connection(healthy.displayName()));
    EXPECT_TRUE(opensOnAnotherThread(healthy.displayName()));
  }
}

}  // namespace
}  // namespace qmz
