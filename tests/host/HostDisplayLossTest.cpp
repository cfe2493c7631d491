// The X server dies under the real quillmere-host program while a phone
// watches the screen: the host stops in order, in both program modes, as it
// does when nothing streams. Every thread of the stream (the capture thread
// in the middle of a grab, the display watcher, the peer) lets go of the
// lost server instead of waiting on it for ever.

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "HostProgramRig.hpp"
#include "support/TempFolder.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(HostDisplayLossTest, AStreamingHostStopsInOrderWhenItsXServerIsKilled) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    QMZ_REQUIRE_DESKTOP();
    const std::string display = VirtualDesktop::displayName();
    TempFolder folder;
    const auto data = folder.path() / "data";
    auto arguments = hostArguments(data);
    if (!headless) arguments.erase(arguments.begin());  // no --headless
    HostProcess host(folder.path(), arguments, headless ? "headless" : "tray", trayOnDesktop(folder.path()));
    ASSERT_TRUE(awaitListening(kAiPort, kStartTime)) << host.output() << host.errors();
    ASSERT_TRUE(awaitListening(kLanPort, kStartTime)) << host.output() << host.errors();
    StreamingPhone phone;
    ASSERT_NO_FATAL_FAILURE(phone.start(data)) << host.output() << host.errors();

    // Killed outright, as a crashing server goes: no goodbye on any socket.
    const auto server = VirtualDesktop::serverPid();
    ASSERT_TRUE(server.has_value());
    ASSERT_EQ(::kill(*server, SIGKILL), 0);
    const int status = host.awaitExit(10s);
    VirtualDesktop::stop();  // the rest of that desktop; the next round starts a fresh one
    ASSERT_EQ(status, 1) << host.output() << host.errors();
    const std::string errors = host.errors();
    EXPECT_NE(errors.find("[Host] the X display " + display + " is gone; stopping\n"), std::string::npos) << errors;
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output();
    EXPECT_EQ(errors.find("threads still running"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("X connection to"), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace qmz
