#pragma once

#include <functional>

#include "shell/TabPage.hpp"

namespace qmz {

/// The paired devices, one card each, with removal after a confirmation.
class DevicesTab : public TabPage {
  Q_OBJECT
 public:
  /// Asks the user; true to remove. Replaceable in tests.
  using Confirm = std::function<bool(QWidget* parent, const QString& message, const QString& informative)>;

  DevicesTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;
  void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

  /// Asks, then removes the device with `id` (copied: the card that asked may
  /// be gone when the alert returns).
  void confirmRemove(std::string id, QString title);

 private:
  void rebuild();

  ThemedLabel* title_;
  Pill* count_;
  QWidget* empty_;
  ThemedLabel* emptyTitle_;
  ThemedLabel* emptyHint_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  Confirm confirm_;
};

}  // namespace qmz
