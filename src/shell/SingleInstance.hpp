#pragma once

// One desktop program per user session: a second launch asks the first to
// show its main window and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace qmz {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  /// `socketPath`: a path in a private folder (`$XDG_RUNTIME_DIR/…`).
  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

  /// The default socket path of this user.
  static QString defaultSocketPath();

  /// True when another instance answered (it was told to show its window).
  bool notifyRunningInstance(int timeoutMs = 1000);
  /// Listens for later launches; `onReopen` runs for each. False on failure.
  bool listen(std::function<void()> onReopen);

 private:
  QString path_;
  QLocalServer* server_ = nullptr;
  std::function<void()> onReopen_;
};

}  // namespace qmz
