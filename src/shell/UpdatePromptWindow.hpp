#pragma once

// The window that offers an available release: its version, the running
// version, a notice when installing it failed before, the release notes as
// bullets, "Later" (Escape) and "Update Now" (Return). Closing it gives no
// answer.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "updater/UpdateManifest.hpp"

#include <QPushButton>

namespace qmz {

class UpdatePromptWindow : public QObject {
  Q_OBJECT
 public:
  enum class Choice { install, later };
  using Completion = std::function<void(Choice)>;

  static UpdatePromptWindow& shared();

  /// Closes an open prompt without an answer, then shows one for `release`;
  /// `notice`, when not empty, is shown under the versions.
  void present(const UpdateManifest::Release& release, const std::string& currentVersion, const std::string& title,
               Completion completion, const std::string& notice = {});
  /// Ends the prompt: closes the window, then calls the stored completion.
  void finish(Choice choice);

  QWidget* window() const { return window_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* installButton() const { return install_; }
  bool hasCompletion() const { return static_cast<bool>(completion_); }

 private:
  QWidget* makeContent(const UpdateManifest::Release& release, const std::string& currentVersion,
                       const std::string& notice);

  QPointer<QWidget> window_;
  QPointer<QPushButton> later_;
  QPointer<QPushButton> install_;
  Completion completion_;
};

}  // namespace qmz
