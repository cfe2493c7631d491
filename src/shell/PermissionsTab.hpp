#pragma once

#include "shell/TabPage.hpp"

namespace qmz {

/// The two permissions, each on a card with a help link while missing, and
/// the port the host listens on. Re-checks the permissions when shown.
class PermissionsTab : public TabPage {
  Q_OBJECT
 public:
  PermissionsTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;

  struct PermissionCard {
    Card* card;
    SymbolView* symbol;
    ThemedLabel* title;
    ThemedLabel* body;
    Pill* pill;
    LinkButton* open;
  };
  const PermissionCard& screenCard() const { return screen_; }
  const PermissionCard& accessibilityCard() const { return a11y_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();
  PermissionCard makeCard();

  ThemedLabel* title_;
  PermissionCard screen_{};
  PermissionCard a11y_{};
  ThemedLabel* networkTitle_;
  ThemedLabel* networkLine_;
};

}  // namespace qmz
