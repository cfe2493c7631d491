#pragma once

#include <QComboBox>

#include "shell/TabPage.hpp"

namespace qmz {

/// A whole-row button: title, flexible space, a small symbol.
class AboutRow : public QAbstractButton {
  Q_OBJECT
 public:
  AboutRow(std::string symbol, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
};

/// Launch at login, start minimised, the language, the LAN port and the
/// about links.
class SettingsTab : public TabPage {
  Q_OBJECT
 public:
  SettingsTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;

  Switch* launchAtLoginSwitch() const { return launchAtLogin_; }
  Switch* startMinimizedSwitch() const { return startMinimized_; }
  QComboBox* languagePicker() const { return language_; }

 private:
  void update();

  ThemedLabel* title_;
  SectionHeader* generalHeader_;
  ThemedLabel* launchTitle_;
  Switch* launchAtLogin_;
  ThemedLabel* minimizedTitle_;
  Switch* startMinimized_;
  ThemedLabel* languageTitle_;
  QComboBox* language_;
  SectionHeader* connectionHeader_;
  ThemedLabel* portTitle_;
  ThemedLabel* portValue_;
  SectionHeader* aboutHeader_;
  ThemedLabel* versionTitle_;
  ThemedLabel* versionValue_;
  AboutRow* website_;
  AboutRow* support_;
  AboutRow* licences_;
  AboutRow* quit_;
};

}  // namespace qmz
