#include "bubbles/special_cards.h"

#include <cmath>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "theme/glass_effects.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

QLabel* label(const QString& text, const QColor& color, int px, int weight, QWidget* parent, bool wrap = true) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  QFont f = l->font();
  f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
  return l;
}

void paintRounded(QWidget* w, const QColor& background, double radius) {
  if (background.alpha() == 0) return;
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(w->rect()), radius, radius);
  p.fillPath(path, background);
}

// A round person silhouette stands in for a shared contact's picture.
class PersonPlaceholder : public QWidget {
 public:
  PersonPlaceholder(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(36, 36); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(faded(color_, 0.12));
    p.drawEllipse(QRectF(rect()));
    p.setBrush(faded(color_, 0.7));
    p.drawEllipse(QPointF(18, 14), 5.5, 5.5);
    QPainterPath body;
    body.moveTo(9, 28);
    body.cubicTo(9, 19, 27, 19, 27, 28);
    body.closeSubpath();
    p.drawPath(body);
  }

 private:
  QColor color_;
};

QCoro::Task<bool> tryAdd(ContactAdder adder, std::int64_t id) {
  bool ok = true;
  try {
    co_await adder(id);
  } catch (...) {
    ok = false;
  }
  co_return ok;
}

}  // namespace

QColor statusCardLevelColor(StatusCardLevel level, const ColorScheme& scheme) {
  switch (level) {
    case StatusCardLevel::info: return QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
    case StatusCardLevel::success: return QColor::fromRgba(0xFF2E7D32);
    case StatusCardLevel::warn: return QColor::fromRgba(0xFFE65100);
    case StatusCardLevel::error: return QColor::fromRgba(scheme.error.value_or(0xFFB3261E));
  }
  return QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
}

// ---- StatusCardView

StatusCardView::StatusCardView(const StatusCardData& data, QColor fg, QColor background, const ColorScheme& scheme,
                               QWidget* parent)
    : QWidget(parent), level_(statusCardLevelColor(data.level, scheme)) {
  // What the text lies on: the card's faint tint of its level over the bubble.
  const QColor under = QColor::fromRgba(compositeOver(faded(level_, 0.06).rgba(), background.rgba() | 0xFF000000u));
  const QColor levelInk = readableOn(level_, under, fg);
  const QColor nameInk = readableOn(faded(fg, 0.6), under, fg);
  setObjectName(QStringLiteral("statusCard"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(13, 8, 10, 8);
  col->setSpacing(0);
  const bool title = data.title && !data.title->isEmpty();
  const bool text = data.text && !data.text->isEmpty();
  if (title) {
    auto* t = label(*data.title, levelInk, 14, QFont::Bold, this);
    t->setObjectName(QStringLiteral("statusCardTitle"));
    col->addWidget(t);
  }
  if (text) {
    if (title) col->addSpacing(4);
    auto* t = label(*data.text, fg, 14, QFont::Normal, this);
    t->setObjectName(QStringLiteral("statusCardText"));
    col->addWidget(t);
  }
  if (!data.fields.isEmpty()) {
    col->addSpacing(6);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);
    int row = 0;
    for (const auto& field : data.fields) {
      grid->addWidget(label(field.name + QStringLiteral(": "), nameInk, 13, QFont::DemiBold, this, false), row,
                      0, Qt::AlignTop);
      grid->addWidget(label(field.value, fg, 13, QFont::Normal, this), row, 1);
      ++row;
    }
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);
  }
  if (data.link) {
    col->addSpacing(6);
    const QString text2 = QStringLiteral("↗ ") + data.link->label.value_or(KivL10n::ofOrEnglish(parent)->statusCardOpen());
    auto* link = label(text2, levelInk, 13, QFont::DemiBold, this, false);
    link->setObjectName(QStringLiteral("statusCardLink"));
    link->setCursor(Qt::PointingHandCursor);
    const QString url = data.link->url;
    // Server- and bot-supplied addresses: only http(s) reaches the desktop.
    auto* button = new QPushButton(this);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("border: none; background: transparent; text-align: left; padding: 0;"));
    auto* inner = new QHBoxLayout(button);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(link);
    button->setMinimumHeight(link->sizeHint().height());
    connect(button, &QPushButton::clicked, this, [url] { openWebUrl(url); });
    col->addWidget(button);
  }
}

int StatusCardView::heightForWidth(int width) const {
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->totalSizeHint().height();
}

void StatusCardView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, faded(level_, 0.06));
  p.fillRect(QRectF(0, 0, 3, height()), level_);
}

// ---- SharedContactCard

SharedContactCard::SharedContactCard(SharedContactData contact, QColor fg, QColor background, ContactAdder adder,
                                     QWidget* parent)
    : QWidget(parent), contact_(std::move(contact)), background_(background), adder_(std::move(adder)) {
  setObjectName(QStringLiteral("sharedContactCard"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 8, 8);
  row->addWidget(new PersonPlaceholder(fg, this));
  auto* col = new QVBoxLayout;
  col->setSpacing(0);
  col->addWidget(label(s->sharedContactCaption(), faded(fg, 0.7), 11, QFont::Normal, this));
  const QString name = contact_.displayName && !contact_.displayName->isEmpty()
                           ? *contact_.displayName
                           : QStringLiteral("#") + QString::number(contact_.messengerUserId);
  auto* nameLabel = label(name, fg, 14, QFont::DemiBold, this);
  nameLabel->setObjectName(QStringLiteral("sharedContactName"));
  nameLabel->setMaximumHeight(nameLabel->fontMetrics().lineSpacing() * 2 + 2);
  col->addWidget(nameLabel);
  row->addLayout(col, 1);
  addedLabel_ = label(s->sharedContactAlreadyAdded(), faded(fg, 0.7), 11, QFont::Normal, this, false);
  addedLabel_->setObjectName(QStringLiteral("sharedContactAdded"));
  addButton_ = new QPushButton(s->sharedContactAdd(), this);
  addButton_->setObjectName(QStringLiteral("sharedContactAdd"));
  // A tinted capsule in the bubble's own text colour, not the window's grey button.
  addButton_->setCursor(Qt::PointingHandCursor);
  addButton_->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                     " padding: 6px 14px; font-weight: 600; }"
                     "QPushButton:hover { background: %3; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(faded(fg, 0.16).name(QColor::HexArgb), fg.name(QColor::HexArgb), faded(fg, 0.26).name(QColor::HexArgb),
               faded(fg, 0.5).name(QColor::HexArgb)));
  row->addWidget(addedLabel_);
  row->addWidget(addButton_);
  connect(addButton_, &QPushButton::clicked, this, &SharedContactCard::add);
  refresh();
}

void SharedContactCard::refresh() {
  addedLabel_->setVisible(added_);
  addButton_->setVisible(!added_);
  addButton_->setEnabled(!busy_);
}

void SharedContactCard::add() {
  if (busy_ || added_) return;
  busy_ = true;
  refresh();
  run(QPointer<SharedContactCard>(this), adder_, contact_.messengerUserId);
}

QCoro::Task<> SharedContactCard::run(QPointer<SharedContactCard> self, ContactAdder adder, std::int64_t id) {
  const bool ok = co_await tryAdd(adder, id);
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  if (ok) {
    self->added_ = true;
    SnackBarHost::of(self).show(s->sharedContactAdded());
  } else {
    SnackBarHost::of(self).show(s->sharedContactFailed());
  }
  self->busy_ = false;
  self->refresh();
}

void SharedContactCard::paintEvent(QPaintEvent*) { paintRounded(this, background_, 8); }

// ---- SharedContactListCard

SharedContactListCard::SharedContactListCard(SharedContactListData list, QColor fg, QColor background,
                                             ContactAdder adder, QWidget* parent)
    : QWidget(parent), list_(std::move(list)), background_(background), adder_(std::move(adder)) {
  setObjectName(QStringLiteral("sharedContactList"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(0);
  const QString header = list_.label && !list_.label->isEmpty() ? s->sharedContactListHeaderLabel(*list_.label)
                                                                 : s->sharedContactListHeader();
  auto* h = label(header, faded(fg, 0.8), 12, QFont::DemiBold, this);
  h->setObjectName(QStringLiteral("sharedContactListHeader"));
  col->addWidget(h);
  col->addSpacing(4);
  for (const auto& contact : list_.contacts) {
    col->addWidget(new SharedContactCard(contact, fg, Qt::transparent, adder_, this));
  }
  if (list_.contacts.size() >= 2) {
    auto* all = new QPushButton(s->sharedContactAddAll(), this);
    all->setObjectName(QStringLiteral("sharedContactAddAll"));
    connect(all, &QPushButton::clicked, this, &SharedContactListCard::addAll);
    col->addWidget(all, 0, Qt::AlignRight);
  }
}

void SharedContactListCard::addAll() {
  QList<std::int64_t> ids;
  for (const auto& c : list_.contacts) ids.push_back(c.messengerUserId);
  runAll(QPointer<SharedContactListCard>(this), adder_, ids);
}

QCoro::Task<> SharedContactListCard::runAll(QPointer<SharedContactListCard> self, ContactAdder adder,
                                            QList<std::int64_t> ids) {
  int added = 0;
  for (const auto id : ids) {
    const bool ok = co_await tryAdd(adder, id);
    if (ok) ++added;
  }
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  SnackBarHost::of(self).show(added > 0 ? s->sharedContactAdded() : s->sharedContactFailed());
}

void SharedContactListCard::paintEvent(QPaintEvent*) { paintRounded(this, background_, 8); }

// ---- StickerBubble

namespace {

// Decoded for the 150-pixel box it is shown in, not at whatever size was sent.
QSize stickerDecodeBox() {
  const int side = static_cast<int>(std::ceil(150 * qApp->devicePixelRatio()));
  return {side, side};
}

QString stickerAliasText(const StickerData& sticker) { return QStringLiteral(":") + sticker.alias + QStringLiteral(":"); }

}  // namespace

StickerBubble::StickerBubble(const StickerData& sticker, const proto::AttachmentRef& a, ThumbnailDownloader thumb,
                             FullDownloader full, QColor fg, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("stickerBubble"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  picture_ = new MxcPicture(QString::fromStdString(a.mxcUrl), true, std::move(thumb), std::move(full),
                            Qt::transparent, 0, true, this, stickerDecodeBox());
  picture_->setFixedSize(150, 150);
  alias_ = label(stickerAliasText(sticker), fg, 20, QFont::Normal, this, false);
  alias_->setObjectName(QStringLiteral("stickerAlias"));
  alias_->hide();
  col->addWidget(picture_);
  col->addWidget(alias_);
  connect(picture_, &MxcPicture::stateChanged, this, &StickerBubble::followPicture);
  // A picture that settled at once (a kept image, a download that failed at the start) told
  // no one yet.
  if (picture_->state() != MxcPicture::State::loading) followPicture();
}

void StickerBubble::followPicture() {
  if (picture_->state() == MxcPicture::State::failed) {
    picture_->hide();
    alias_->show();
  } else if (picture_->state() == MxcPicture::State::ready) {
    const QSize fit = picture_->image().size().scaled(150, 150, Qt::KeepAspectRatio);
    picture_->setFixedSize(fit);
  }
  updateGeometry();
}

void StickerBubble::rebind(const StickerData& sticker, const proto::AttachmentRef& a, ThumbnailDownloader thumb,
                           FullDownloader full) {
  // As a fresh one starts: the box while the picture loads, the alias only when it fails.
  alias_->setText(stickerAliasText(sticker));
  alias_->hide();
  picture_->setFixedSize(150, 150);
  picture_->show();
  picture_->reload(QString::fromStdString(a.mxcUrl), true, std::move(thumb), std::move(full), stickerDecodeBox());
  updateGeometry();
}

bool StickerBubble::showsAlias() const { return !alias_->isHidden(); }

}  // namespace kiv::messenger
