#pragma once

// The main window: a fixed 740×520 content area with a 200-wide sidebar of
// six tabs, a 1-wide divider and the selected tab's page, under a menu bar
// holding the application menu; hidden (not freed) on close, or minimised
// while nothing else leads back to it, centred (its frame, once the window
// manager has drawn one) only when created.

#include <QAbstractButton>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "shell/MainWindowModel.hpp"
#include "shell/TabPage.hpp"

namespace qmz {

class SidebarRow : public QAbstractButton {
  Q_OBJECT
 public:
  SidebarRow(MainWindowTab tab, QWidget* parent = nullptr);
  MainWindowTab tab() const { return tab_; }
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QSize sizeHint() const override { return {176, 30}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MainWindowTab tab_;
  bool selected_ = false;
};

/// Sidebar, divider and pages over one model.
class MainWindowRoot : public QWidget {
  Q_OBJECT
 public:
  MainWindowRoot(MainWindowModel& model, QWidget* parent = nullptr);
  ~MainWindowRoot() override;

  TabPage* page(MainWindowTab tab) const { return pages_[static_cast<int>(tab)]; }
  SidebarRow* row(MainWindowTab tab) const { return rows_[static_cast<int>(tab)]; }
  void retranslate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void selectPage();

  MainWindowModel& model_;
  std::array<SidebarRow*, 6> rows_{};
  std::array<TabPage*, 6> pages_{};
  QStackedWidget* stack_;
  int languageObserver_ = 0;
};

/// The window itself; owns whichever content is current.
class MainWindowController : public QObject {
  Q_OBJECT
 public:
  static MainWindowController& shared();

  /// Stores the model; an existing window gets new content for it.
  void attach(MainWindowModel* model);
  /// Selects the tab (when given and a model is attached), creates the window
  /// when needed and brings it to the front.
  void show(std::optional<MainWindowTab> tab = std::nullopt);
  /// Creates the window when needed and shows it minimised, without
  /// bringing it to the front.
  void showMinimized();

  QWidget* window() const { return window_; }
  MainWindowRoot* root() const { return root_; }
  /// The window's menu bar (none until the window exists).
  QMenuBar* menuBar() const { return menuBar_; }
  /// Drops the window (tests).
  void reset();

  /// The application menu, shown in the window's menu bar; the caller keeps
  /// ownership (a deleted menu leaves the bar).
  void setApplicationMenu(QMenu* menu);

  /// Whether closing the window may hide it: only while something else (the
  /// tray) leads back to it. When it answers no, a close minimises the
  /// window instead. Without it a close hides.
  void setCloseHides(std::function<bool()> closeHides) { closeHides_ = std::move(closeHides); }
  bool closeHides() const { return !closeHides_ || closeHides_(); }

 private:
  void setContent();
  /// Makes the window on first use, centred.
  void create();

  QPointer<QWidget> window_;
  QPointer<MainWindowRoot> root_;
  QPointer<MainWindowModel> model_;
  QPointer<QMenuBar> menuBar_;
  QPointer<QMenu> applicationMenu_;
  std::function<bool()> closeHides_;
};

}  // namespace qmz
