#pragma once

// The frame of every tab page: a vertical scroll area holding a column
// (at most 539 wide, padded by 24, spacing 16), never wider than the page
// whatever it shows, plus the shared route list.

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <vector>

#include "shell/MainWindowModel.hpp"
#include "shell/Widgets.hpp"

namespace qmz {

class TabPage : public QScrollArea {
  Q_OBJECT
 public:
  TabPage(MainWindowModel& model, QWidget* parent = nullptr);
  /// Looks every text up again (language change).
  virtual void retranslate() = 0;

 protected:
  QVBoxLayout* column() const { return column_; }
  /// A title in Inter 20 semibold, textHi.
  ThemedLabel* makeTitle();
  /// A vertical group with the given spacing, added to the column.
  QVBoxLayout* addSection(int spacing);
  /// A status dot in front of a text that may wrap, centred on its first line.
  static QHBoxLayout* statusLine(StatusDot* dot, WrappingLabel* text);

  MainWindowModel& model_;

 private:
  QVBoxLayout* column_;
};

/// The routes of a connection snapshot: "label  value" lines, or the
/// empty-routes text. Rebuilt only when the routes change.
class RouteList : public QWidget {
  Q_OBJECT
 public:
  explicit RouteList(QWidget* parent = nullptr);
  void setRoutes(const std::vector<ConnectionSnapshot::Route>& routes);
  void retranslate();

 private:
  QVBoxLayout* layout_;
  QPointer<ThemedLabel> empty_;  // the empty-routes text while it is shown
  std::vector<ConnectionSnapshot::Route> routes_;
  bool built_ = false;
};

}  // namespace qmz
