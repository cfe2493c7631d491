#pragma once

#include "shell/TabPage.hpp"

namespace qmz {

/// Read-only: the connection state, the routes and the two permissions.
class ConnectionTab : public TabPage {
  Q_OBJECT
 public:
  ConnectionTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;

  QString statusText() const;
  ColorRole statusColor() const;

 private:
  void update();

  ThemedLabel* title_;
  StatusDot* dot_;
  WrappingLabel* status_;
  ElidedLabel* hostLine_;
  RouteList* routes_;
  struct Bullet {
    SymbolView* symbol;
    ThemedLabel* title;
    ThemedLabel* state;
  };
  Bullet screen_{};
  Bullet a11y_{};
};

}  // namespace qmz
