// The application catalogue against a private X server that goes away and
// comes back. Its own executable: it stops the desktop other tests use.

#include <gtest/gtest.h>

#include "desktop/X11AppCatalogue.hpp"
#include "support/TempFolder.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using testing::TempFolder;

constexpr int kBadWindow = 3;  // the X protocol's error code for an unknown window

// A host outlives the X server it started with (the session ends, the
// server restarts): the catalogue must answer as an empty desktop and then
// talk to the next server, not hand a dead socket to Xlib, whose fatal I/O
// handler ends the whole process.
TEST(X11AppCatalogueServerTest, AServerThatWentAwayGivesAnEmptyDesktopAndIsReplaced) {
  QMZ_REQUIRE_DESKTOP();
  TempFolder home;
  X11AppCatalogue catalogue({.currentDesktop = "", .applicationFolders = {home.path()}, .displayName = {}});
  // Window 1 does not exist: the X server itself answers BadWindow.
  EXPECT_EQ(catalogue.resizeWindow(1, 100, 100), kBadWindow);

  testing::VirtualDesktop::stop();
  EXPECT_TRUE(catalogue.shareableWindows().empty());
  EXPECT_TRUE(catalogue.runningApplications().empty());
  EXPECT_FALSE(catalogue.isManagedWindow(1));

  QMZ_REQUIRE_DESKTOP();
  EXPECT_EQ(catalogue.resizeWindow(1, 100, 100), kBadWindow);
}

}  // namespace
}  // namespace qmz
