#include "shell/DevicesTab.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

bool askWithMessageBox(QWidget* parent, const QString& message, const QString& informative) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setTextFormat(Qt::PlainText);  // the message names the device as it named itself
  box.setText(message);
  box.setInformativeText(informative);
  QPushButton* remove = box.addButton(q(L("main.devices.action.remove")), QMessageBox::AcceptRole);
  box.addButton(q(L("main.alert.cancel")), QMessageBox::RejectRole);
  box.setDefaultButton(remove);
  box.exec();
  return box.clickedButton() == remove;
}

QWidget* detailRow(const QString& label, const QString& value, bool dim) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* l = new ThemedLabel(interFont(10, FontWeight::semibold), Palette::textLo);
  l->setLetterSpacing(0.5);
  l->setText(label);
  l->setFixedWidth(84);
  auto* v = new ElidedValueLabel(monospaceFont(11), dim ? Palette::textDim : Palette::textMid);
  v->setObjectName(dim ? QStringLiteral("detailDim") : QStringLiteral("detail"));
  v->setFullText(value);
  layout->addWidget(l, 0, Qt::AlignTop);
  layout->addWidget(v, 1);
  return row;
}

}  // namespace

DevicesTab::DevicesTab(MainWindowModel& model, QWidget* parent)
    : TabPage(model, parent), confirm_(askWithMessageBox) {
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  title_ = makeTitle();
  count_ = new Pill(Palette::textMid, Palette::pillBg);
  count_->setObjectName(QStringLiteral("count"));
  header->addWidget(title_);
  header->addWidget(count_);
  header->addStretch(1);
  column()->addLayout(header);

  empty_ = new QWidget;
  auto* emptyLayout = new QVBoxLayout(empty_);
  emptyLayout->setContentsMargins(0, 40, 0, 40);
  emptyLayout->setSpacing(8);
  emptyLayout->addWidget(new SymbolView("iphone.slash", 28, Palette::textDim), 0, Qt::AlignHCenter);
  emptyTitle_ = new ThemedLabel(interFont(13, FontWeight::regular), Palette::textMid);
  emptyHint_ = new ThemedLabel(interFont(11, FontWeight::regular), Palette::textDim);
  emptyLayout->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
  emptyLayout->addWidget(emptyHint_, 0, Qt::AlignHCenter);
  column()->addWidget(empty_);

  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(10);
  column()->addWidget(list_);

  connect(&model_, &MainWindowModel::pairedDevicesChanged, this, [this] { rebuild(); });
  retranslate();
}

void DevicesTab::confirmRemove(std::string id, QString title) {
  QPointer<DevicesTab> self(this);
  bool remove = confirm_(this, QStringLiteral("Remove ") + title + QStringLiteral("?"),
                         QStringLiteral("This device will need to pair again to reconnect."));
  if (!remove || !self) return;
  self->model_.removeDevice(id);
}

void DevicesTab::rebuild() {
  const auto& devices = model_.pairedDevices();
  count_->setText(QString::number(devices.size()));
  empty_->setVisible(devices.empty());
  list_->setVisible(!devices.empty());
  // A card that leaves the screen with the keyboard focus (its remove button,
  // just clicked) would hand the focus on to another card, and the page
  // would scroll to show that one. The page itself takes it instead, and
  // stays where the user was.
  if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && list_->isAncestorOf(focus)) {
    setFocus(Qt::OtherFocusReason);
  }
  // Replaced cards leave the screen now and are deleted later: the one whose
  // remove button is being handled may still be on the stack.
  while (auto* item = listLayout_->takeAt(0)) {
    if (auto* card = item->widget()) {
      card->hide();
      card->deleteLater();
    }
    delete item;
  }
  for (const auto& device : devices) {
    auto* card = new Card;
    card->setObjectName(QStringLiteral("deviceCard"));
    card->body()->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(new SymbolView("iphone", 18, Palette::textMid));
    // The names take what the indicator and the button leave (a phone names
    // itself, at any length) and end in "…" when that is not enough.
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* title = new ElidedLabel(interFont(14, FontWeight::medium), Palette::textHi);
    title->setObjectName(QStringLiteral("deviceTitle"));
    title->setFullText(q(device.title));
    auto* subtitle = new ElidedLabel(interFont(12, FontWeight::regular), Palette::textMid);
    subtitle->setObjectName(QStringLiteral("deviceSubtitle"));
    subtitle->setFullText(q(device.subtitle));
    names->addWidget(title);
    names->addWidget(subtitle);
    top->addLayout(names, 1);
    auto* dot = new StatusDot(7);
    dot->setRole(device.connectedRecently ? Palette::green : Palette::textDim);
    auto* state = new ThemedLabel(interFont(11, FontWeight::regular),
                                  device.connectedRecently ? Palette::green : Palette::textDim);
    state->setObjectName(QStringLiteral("deviceState"));
    state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    state->setText(q(L(device.connectedRecently ? "main.devices.status.connected" : "main.devices.status.offline")));
    auto* indicator = new QHBoxLayout;
    indicator->setSpacing(4);
    indicator->addWidget(dot);
    indicator->addWidget(state);
    top->addLayout(indicator);
    auto* remove = new PillButton(false);
    remove->setObjectName(QStringLiteral("remove"));
    remove->setText(q(L("main.devices.action.remove")));
    connect(remove, &QAbstractButton::clicked, this,
            [this, id = device.id, title = q(device.title)] { confirmRemove(id, title); });
    top->addWidget(remove);
    card->body()->addLayout(top);
    auto* details = new QVBoxLayout;
    details->setContentsMargins(30, 0, 0, 0);
    details->setSpacing(3);
    details->addWidget(detailRow(q(L("main.devices.detail.device_id")), q(device.deviceID), false));
    details->addWidget(detailRow(q(L("main.devices.detail.mac_address")),
                                 q(device.macAddress.value_or(L("main.devices.detail.unavailable"))),
                                 !device.macAddress.has_value()));
    card->body()->addLayout(details);
    listLayout_->addWidget(card);
    // Shown now, not on the toolkit's later turn: laid out without the new
    // cards for a moment, the page would be too short for where it was
    // scrolled and would jump to its top.
    card->show();
  }
}

void DevicesTab::retranslate() {
  title_->setText(q(L("main.section.devices")));
  emptyTitle_->setText(q(L("main.devices.empty.title")));
  emptyHint_->setText(q(L("main.devices.empty.hint")));
  rebuild();
}

}  // namespace qmz
