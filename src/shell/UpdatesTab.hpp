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
  ThemedLabel* version_;
  ThemedLabel* build_;
  StatusDot* dot_;
  ThemedLabel* summary_;
  PillButton* check_;
};

}  // namespace qmz
