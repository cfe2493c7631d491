#pragma once

// Shows the newest release-notes entry once: its label large, one card per
// item, and Continue (Return).

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "updater/ChangelogStore.hpp"

#include <QPushButton>

namespace qmz {

class WhatsNewWindow : public QObject {
  Q_OBJECT
 public:
  /// The entries (newest first) and how to mark the newest as seen.
  struct Source {
    std::function<std::vector<ChangelogVersion>()> versions;
    std::function<void()> markLatestAsSeen;
  };

  static WhatsNewWindow& shared();
  void setSource(Source source) { source_ = std::move(source); }

  /// Brings a visible window to the front; otherwise builds a new one, marks
  /// the newest entry as seen and shows it.
  void show();
  /// Closes the window and forgets it (Continue, language change).
  void continueAction();

  QWidget* window() const { return window_; }
  QPushButton* continueButton() const { return continue_; }

 private:
  QWidget* makeContent();

  Source source_;
  QPointer<QWidget> window_;
  QPointer<QPushButton> continue_;
};

}  // namespace qmz
