#pragma once

// Fetches the pairing QR image from the host's own loopback assistant
// server, and saves it to a private file for the browser.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace qmz {

/// The QR image address: http://127.0.0.1:<port>/v1/qmz/pair/qr.png with the
/// one query item local_token.
QUrl pairingQRAddress(int port, const std::string& token);

/// The outcome of one fetch.
struct PairingQRResult {
  QByteArray png;         // the body when it decoded as an image
  QImage image;           // null on failure
  QString error;          // set on failure
  bool transportError = false;  // no HTTP answer at all
};

/// Main thread only.
class PairingQRFetcher : public QObject {
  Q_OBJECT
 public:
  explicit PairingQRFetcher(QObject* parent = nullptr);
  /// Calls `done` on the main thread with the outcome; overlapping fetches
  /// each report their own outcome.
  void fetch(const QUrl& address, std::function<void(const PairingQRResult&)> done);

 private:
  QNetworkAccessManager* network_;
};

/// Writes `png` to an owner-only file (`$XDG_RUNTIME_DIR/quillmere-host/`,
/// else the private data folder) and returns its path; nothing on failure.
std::optional<std::filesystem::path> writePrivateQRFile(const QByteArray& png);

}  // namespace qmz
