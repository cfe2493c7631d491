#pragma once

// A QApplication on the offscreen platform for the widget tests, made once
// before the first test runs; and a scope that gives a test its own
// preferences, English texts and a fresh main-window controller.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>

#include "shell/MainWindow.hpp"
#include "shell/ShellTestSupport.hpp"
#include "shell/Theme.hpp"

namespace qmz::test {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qmz_shell_widget_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    registerBundledFonts();
  }
  void TearDown() override {
    MainWindowController::shared().reset();
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

/// Runs queued events until `condition` holds (at most kPatienceMs).
template <typename F>
bool waitFor(F condition) {
  return QTest::qWaitFor(condition, kPatienceMs);
}

}  // namespace qmz::test
