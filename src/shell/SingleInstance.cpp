/*
 * Lets a second launch hand off to a running one over a local socket at a per-user path:
 * notifyRunningInstance connects and sends "reopen", while listen serves that path and runs the
 * stored callback for each such line.
 */
#include "shell/SingleInstance.hpp"

#include <QLocalSocket>
#include <filesystem>

#include "base/PrivateFiles.hpp"

namespace qmz {

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), path_(std::move(socketPath)) {}

QString SingleInstance::defaultSocketPath() {
  const std::filesystem::path folder = appRuntimeDirectory();
  try {
    // A failure to create the folder is ignored, and the path is still returned.
    createPrivateDirectories(folder, true);
  } catch (const std::exception&) {
  }
  return QString::fromStdString((folder / "shell.sock").string());
}

bool SingleInstance::notifyRunningInstance(int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  // No connection within timeoutMs (1000 by default) counts as no running instance.
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write("reopen\n");
  socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::listen(std::function<void()> onReopen) {
  onReopen_ = std::move(onReopen);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    // A socket left by a crashed instance: nobody answered, so take it over.
    QLocalServer::removeServer(path_);
    if (!server_->listen(path_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Only the first line is read; any other text is ignored, but the client is still
        // disconnected.
        QByteArray line = socket->readLine().trimmed();
        if (line == "reopen" && onReopen_) onReopen_();
        socket->disconnectFromServer();
      });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

}  // namespace qmz
