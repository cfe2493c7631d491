/*
 * Listens on port 0 so the system picks a free port, which port() reports for building URLs. Each
 * socket's bytes collect in buffer_ until a blank line ends the headers; only then is the request
 * line stored and one answer written from the public fields as they stand. Changing status, body
 * or contentType between requests changes the next answer.
 */
#pragma once

// A tiny HTTP server on 127.0.0.1 (ephemeral port) that answers every
// request with a fixed status and body, and remembers the request lines.

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace qmz::test {

class LoopbackImageServer : public QObject {
 public:
  int status = 200;
  QByteArray body;
  QByteArray contentType = "image/png";
  QStringList requestLines;

  LoopbackImageServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
          buffer_ += socket->readAll();
          // A request split over several reads is answered only once its headers are complete; the
          // body of a request is never waited for.
          if (!buffer_.contains("\r\n\r\n")) return;
          requestLines << QString::fromUtf8(buffer_.left(buffer_.indexOf("\r\n")));
          buffer_.clear();
          QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType +
                              "\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
          socket->write(answer);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  int port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
  QByteArray buffer_;
};

}  // namespace qmz::test
