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

  /// Brings a visible window to the front; otherwise builds a new one and
  /// shows it, in front of `inFrontOf` when given (kept above that window).
  /// The newest entry counts as seen once the window has been the active
  /// one (or Continue was chosen): shown behind another window, it was not.
  void show(QWidget* inFrontOf = nullptr);
  /// Continue: the entry counts as seen; the window closes.
  void continueAction();
  /// Closes the window and forgets it (a language change).
  void close();

  QWidget* window() const { return window_; }
  QPushButton* continueButton() const { return continue_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makeContent(QWidget* parent);
  void markSeen();

  Source source_;
  bool seen_ = false;  // the shown window's entry was marked seen
  QPointer<QWidget> window_;
  QPointer<QPushButton> continue_;
};

}  // namespace qmz
