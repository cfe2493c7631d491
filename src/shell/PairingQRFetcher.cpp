/*
 * Builds the loopback address of the pairing QR image, fetches it with one GET per call, and hands
 * the sorted outcome to a callback. It can also write accepted image bytes to an owner-only file.
 * fetch sends through the fetcher's own network manager, and the reply's finished signal sorts the
 * answer into no HTTP answer, a non-image answer or an image. A caller uses result.png only when
 * result.image is non-null, and passes it to writePrivateQRFile.
 */
#include "shell/PairingQRFetcher.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <iostream>

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"

namespace qmz {

QUrl pairingQRAddress(int port, const std::string& token) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port);
  url.setPath(QStringLiteral("/v1/qmz/pair/qr.png"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("local_token"), QString::fromStdString(token));
  url.setQuery(query);
  return url;
}

PairingQRFetcher::PairingQRFetcher(QObject* parent) : QObject(parent), network_(new QNetworkAccessManager(this)) {}

void PairingQRFetcher::fetch(const QUrl& address, std::function<void(const PairingQRResult&)> done) {
  QNetworkRequest request(address);
  // A 3xx answer is not followed. It arrives here with its own status and, not being 200, ends
  // with a null image.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(10000);
  QNetworkReply* reply = network_->get(request);
  connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
    // deleteLater rather than delete, because the reply is still read below in this slot.
    reply->deleteLater();
    PairingQRResult result;
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status at all, for example a refused connection, counts as a transport error
    // carrying the reply's error text.
    if (!status.isValid()) {
      result.transportError = true;
      result.error = reply->errorString();
      done(result);
      return;
    }
    QByteArray body = reply->readAll();
    // Only a 200 whose body decodes keeps both the image and the raw bytes. In every other case
    // png stays empty.
    if (status.toInt() == 200 && result.image.loadFromData(body)) {
      result.png = body;
    } else {
      // Clears whatever a failed decode may have left, so a rejected answer reports a null image.
      result.image = QImage();
    }
    done(result);
  });
}

std::optional<std::filesystem::path> writePrivateQRFile(const QByteArray& png) {
  try {
    const std::filesystem::path folder = appRuntimeDirectory();
    createPrivateDirectories(folder, true);
    // Each call writes the same file name in the runtime folder, so a newer code replaces the
    // older one.
    auto file = folder / "pairing-qr.png";
    writeFileAtomically(file, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
    return file;
  } catch (const std::exception& e) {
    std::cerr << "[Shell] pairing QR file failed: " << escapeForLog(e.what()) << "\n";
    return std::nullopt;
  }
}

}  // namespace qmz
