/*
 * Draws the pairing page: a card whose fixed frame stacks a QR image view, an error panel and a
 * loading panel, followed by a routes list. All state is read from MainWindowModel. Model signals
 * and retranslate call update(), which picks the stack page from qrState() and copies the routes.
 * Showing the tab with no image asks the model for one, and both buttons only forward to the
 * model.
 */
#include "shell/PairingTab.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

/// The error or loading panel: a symbol or spinner above a text, on subtleBg.
class StatePanel : public QWidget {
 public:
  // The stretches above and below centre the symbol and text vertically. The layout takes both
  // widgets as children of the panel.
  StatePanel(QWidget* top, ThemedLabel* text) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(10);
    layout->addStretch(1);
    layout->addWidget(top, 0, Qt::AlignHCenter);
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
  }

 protected:
  // Paints only the rounded subtleBg plate. The child symbol and label draw over it.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::subtleBg());
    painter.drawRoundedRect(rect(), 8, 8);
  }
};

}  // namespace

QRImageView::QRImageView(QWidget* parent) : QWidget(parent) {}

void QRImageView::setImage(const QImage& image) {
  // update() calls this on every model signal, so setting the same image again skips the repaint.
  if (image_ == image) return;
  image_ = image;
  update();
}

QImage QRImageView::scaledImage() const {
  // A 12 px padding on each side: the 260×260 frame leaves 236×236 for the image.
  QRect inner = rect().adjusted(12, 12, -12, -12);
  // With no image, or a widget too small for the padding, the result is null and paintEvent draws
  // only the white plate.
  if (image_.isNull() || inner.isEmpty()) return {};
  // Fits the longer side into the inner area. Nearest-neighbour scaling keeps module edges hard
  // instead of blurring them.
  return image_.scaled(inner.size(), Qt::KeepAspectRatio, Qt::FastTransformation);
}

void QRImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 8, 8);
  // Clipping to the rounded shape keeps the white fill's corners round.
  painter.setClipPath(clip);
  painter.fillRect(rect(), Qt::white);
  QImage scaled = scaledImage();
  if (!scaled.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Centred in the widget: a 236×236 image in 260×260 sits at (12, 12).
    painter.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
  }
  painter.setClipping(false);
  painter.setPen(QPen(Palette::cardStroke(), 1));
  painter.setBrush(Qt::NoBrush);
  // Drawn unclipped and inset by half a pixel, so the 1 px stroke falls on whole pixels inside the
  // widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

PairingTab::PairingTab(MainWindowModel& model, QWidget* parent) : TabPage(model, parent) {
  auto* header = addSection(6);
  title_ = makeTitle();
  subtitle_ = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textMid);
  subtitle_->setWordWrap(true);
  header->addWidget(title_);
  header->addWidget(subtitle_);

  auto* card = new Card;
  card->body()->setSpacing(14);
  auto* frame = new QWidget;
  // The fixed size keeps the card the same size whichever of the three pages is showing.
  frame->setFixedSize(260, 260);
  qrStack_ = new QStackedLayout(frame);
  image_ = new QRImageView;
  error_ = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textMid);
  error_->setObjectName(QStringLiteral("qrError"));
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  loading_ = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textMid);
  // The order of these three addWidget calls fixes the indices 0, 1 and 2 that update() switches
  // between.
  qrStack_->addWidget(image_);
  qrStack_->addWidget(new StatePanel(new SymbolView("exclamationmark.triangle", 24, Palette::amber), error_));
  qrStack_->addWidget(new StatePanel(new Spinner(16), loading_));
  card->body()->addWidget(frame, 0, Qt::AlignHCenter);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  refresh_ = new PillButton(false);
  refresh_->setObjectName(QStringLiteral("refresh"));
  openBrowser_ = new PillButton(true);
  openBrowser_->setObjectName(QStringLiteral("openBrowser"));
  buttons->addStretch(1);
  buttons->addWidget(refresh_);
  buttons->addWidget(openBrowser_);
  buttons->addStretch(1);
  card->body()->addLayout(buttons);
  column()->addWidget(card);

  auto* routesSection = addSection(8);
  routesHeader_ = new SectionHeader;
  routes_ = new RouteList;
  auto* routesCard = new Card;
  routesCard->body()->addWidget(routes_);
  routesSection->addWidget(routesHeader_);
  routesSection->addWidget(routesCard);

  connect(refresh_, &QAbstractButton::clicked, this, [this] { model_.refreshPairingQRCode(); });
  connect(openBrowser_, &QAbstractButton::clicked, this, [this] { model_.openPairingQRInBrowser(); });
  connect(&model_, &MainWindowModel::pairingQRChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::connectionChanged, this, [this] { update(); });
  // Sets all texts and ends in update(), so the first state is shown before any model signal
  // arrives.
  retranslate();
}

PairingTab::QRState PairingTab::qrState() const {
  // A stored image wins over an error; the loading page shows only when there is neither.
  if (!model_.pairingQRCode().isNull()) return QRState::image;
  if (model_.pairingQRError()) return QRState::error;
  return QRState::loading;
}

void PairingTab::showEvent(QShowEvent* event) {
  TabPage::showEvent(event);
  // Only an empty QR triggers a fetch. An image already held stays until the refresh button is
  // pressed.
  if (model_.pairingQRCode().isNull()) model_.refreshPairingQRCode();
}

void PairingTab::update() {
  switch (qrState()) {
    case QRState::image:
      image_->setImage(model_.pairingQRCode());
      qrStack_->setCurrentIndex(0);
      break;
    case QRState::error:
      error_->setTextIfChanged(*model_.pairingQRError());
      qrStack_->setCurrentIndex(1);
      break;
    case QRState::loading:
      qrStack_->setCurrentIndex(2);
      break;
  }
  // The routes are copied in every state, not only when the image shows.
  routes_->setRoutes(model_.connection().routes);
}

void PairingTab::retranslate() {
  title_->setText(q(L("main.section.pairing")));
  subtitle_->setText(q(L("main.pairing.subtitle")));
  loading_->setText(q(L("main.pairing.loading")));
  refresh_->setText(q(L("main.pairing.refresh")));
  openBrowser_->setText(q(L("main.qr.open_browser")));
  // The header is upper-cased after translation, so each language's own text is capitalised.
  routesHeader_->setText(q(L("main.routes.title")).toUpper());
  routes_->retranslate();
  update();
}

}  // namespace qmz
