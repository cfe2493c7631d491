#pragma once

#include <QStackedLayout>

#include "shell/TabPage.hpp"

namespace qmz {

/// The image in the pairing card, scaled without smoothing (hard pixel
/// edges) on white, padded by 12, rounded by 8.
class QRImageView : public QWidget {
  Q_OBJECT
 public:
  explicit QRImageView(QWidget* parent = nullptr);
  void setImage(const QImage& image);
  /// The image as drawn (for tests): scaled to fit, nearest-neighbour.
  QImage scaledImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

/// The pairing QR code, its refresh and open-in-browser buttons, the routes.
class PairingTab : public TabPage {
  Q_OBJECT
 public:
  PairingTab(MainWindowModel& model, QWidget* parent = nullptr);
  void retranslate() override;

  enum class QRState { image, error, loading };
  QRState qrState() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();

  ThemedLabel* title_;
  ThemedLabel* subtitle_;
  QStackedLayout* qrStack_;
  QRImageView* image_;
  ThemedLabel* error_;
  ThemedLabel* loading_;
  PillButton* refresh_;
  PillButton* openBrowser_;
  SectionHeader* routesHeader_;
  RouteList* routes_;
};

}  // namespace qmz
