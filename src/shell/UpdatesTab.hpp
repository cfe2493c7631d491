#pragma once

#include "shell/TabPage.hpp"

namespace qmz {

/// The running version, the updater's state in one line and the check button.
class UpdatesTab : public TabPage {
  Q_OBJECT
 public:
  UpdatesTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;

 private:
  void update();

  ThemedLabel* title_;
  ElidedLabel* version_;
  ElidedLabel* build_;
  StatusDot* dot_;
  WrappingLabel* summary_;
  PillButton* check_;
};

}  // namespace qmz
