/*
 * Builds the small widgets around the chat feed and picks out two facts from its data: the deal a
 * room belongs to and the loaded pictures. The participants anchor filters clicks on its label and
 * builds the card afresh at each opening, on a barrier laid over the window; the barrier owns the
 * card, so deleting it removes both. The gallery opener searches the same list that
 * collectChatImages() returns, so its start index and its pages agree.
 */
#include "chat/chat_page_views.h"
#include "people/contact_card_view.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "bubbles/bubble_rules.h"
#include "bubbles/file_views.h"
#include "bubbles/image_gallery.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

constexpr int kCardMinWidth = 220;
constexpr int kCardMaxWidth = 300;
constexpr int kCardMaxHeight = 320;
constexpr int kCardGap = 6;

// A grapheme boundary keeps a whole visible character together, such as an emoji made of several
// code units, where left(1) could cut it in half. Empty text has no next boundary, so the result
// is empty too.
QString firstCharacter(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  return end > 0 ? text.left(end) : QString();
}

QString css(QColor c) { return c.name(QColor::HexArgb); }

QLabel* plain(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The transparent layer over the window that closes the card on a press outside it.
class CardBarrier : public QWidget {
 public:
  explicit CardBarrier(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("participantsCardBarrier"));
    setGeometry(window->rect());
    window->installEventFilter(this);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    // Deletion waits for the event loop because the barrier is still inside its own handler. The
    // card is its child and goes with it, which sets the anchor's two QPointers to null.
    deleteLater();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
};

}  // namespace

QString participantCardName(const proto::RoomParticipant& participant) {
  // A missing name and one of blanks alone are both empty after trimming, so both fall back to the
  // user id.
  const QString name = QString::fromStdString(participant.displayName.value_or(std::string())).trimmed();
  return name.isEmpty() ? QString::fromStdString(participant.matrixUserId) : name;
}

// ---- CrmAgentHeader

CrmAgentHeader::CrmAgentHeader(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("crmAgentHeader"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(48, 0, 0, 0);  // the avatar is painted in the margin
  row->setSpacing(0);
  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  title_ = plain(QString(), this);
  title_->setObjectName(QStringLiteral("crmAgentTitle"));
  subtitle_ = plain(QString(), this);
  subtitle_->setObjectName(QStringLiteral("crmAgentSubtitle"));
  column->addWidget(title_);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);
  setMinimumHeight(40);
  setTexts(title, subtitle);
}

void CrmAgentHeader::setTexts(const QString& title, const QString& subtitle) {
  initial_ = firstCharacter(title);
  title_->setText(title);
  subtitle_->setText(subtitle);
  const ColorScheme scheme = schemeOf(this);
  title_->setStyleSheet(QStringLiteral("QLabel{font-size:16px;font-weight:600;}"));
  subtitle_->setStyleSheet(QStringLiteral("QLabel{font-size:12px;color:%1;}")
                               .arg(css(QColor::fromRgba(scheme.onSurfaceVariant.value_or(0xFF49454F)))));
  // The initial is drawn by paintEvent() and held by no label, so a repaint has to be asked for.
  update();
}

void CrmAgentHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ColorScheme scheme = schemeOf(this);
  // The 40 px circle sits at the left edge, centred in height: in a 60 px high header its top is
  // at 10. The row's 48 px left margin leaves 8 px between it and the texts.
  const QRectF circle(0, (height() - 40) / 2.0, 40, 40);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(scheme.primary.value_or(0xFF6750A4)));
  p.drawEllipse(circle);
  QFont f(QStringLiteral("serif"));
  f.setItalic(true);
  f.setPixelSize(18);
  p.setFont(f);
  p.setPen(QColor::fromRgba(scheme.onPrimary.value_or(0xFFFFFFFF)));
  p.drawText(circle, Qt::AlignCenter, initial_);
}

// ---- ParticipantsCardAnchor

ParticipantsCardAnchor::ParticipantsCardAnchor(QLabel* anchor, std::vector<proto::RoomParticipant> participants,
                                               std::int64_t total, QWidget* parent)
    : QWidget(parent), anchor_(anchor) {
  setObjectName(QStringLiteral("participantsCardAnchor"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  anchor_->setParent(this);
  box->addWidget(anchor_);
  anchor_->installEventFilter(this);
  setParticipants(std::move(participants), total);
}

// The barrier is a child of the window, not of this widget, so without this call the card would
// outlive its anchor. If the window went first, the QPointer is null and the delete does nothing.
ParticipantsCardAnchor::~ParticipantsCardAnchor() {
  closeCard();
}

void ParticipantsCardAnchor::setParticipants(std::vector<proto::RoomParticipant> participants, std::int64_t total) {
  participants_ = std::move(participants);
  total_ = total;
  if (opensCard()) anchor_->setCursor(Qt::PointingHandCursor);
  else anchor_->unsetCursor();
  if (!opensCard()) closeCard();
}

bool ParticipantsCardAnchor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == anchor_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && opensCard()) {
    openCard();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ParticipantsCardAnchor::closeCard() {
  delete barrier_.data();
}

void ParticipantsCardAnchor::openCard() {
  if (!opensCard() || card_) return;
  QWidget* window = this->window();
  auto* barrier = new CardBarrier(window);
  barrier_ = barrier;
  const GlassInk ink = inkOf(this);
  auto* card = new QFrame(barrier);
  card->setObjectName(QStringLiteral("participantsCard"));
  card->setStyleSheet(QStringLiteral("QFrame#participantsCard{background:%1;border:1px solid %2;border-radius:10px;}")
                          .arg(css(QColor::fromRgba(ink.overlaySurface())), css(QColor::fromRgba(ink.ink(41)))));
  auto* outer = new QVBoxLayout(card);
  outer->setContentsMargins(0, 4, 0, 4);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(card);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget();
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  const QColor text = QColor::fromRgba(ink.inkColor);
  for (const auto& p : participants_) {
    auto* row = new QWidget(list);
    row->setObjectName(QStringLiteral("participantsCardRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 6, 12, 6);
    line->setSpacing(6);
    auto* name = plain(QString(), row);
    name->setStyleSheet(QStringLiteral("QLabel{font-size:14px;font-weight:500;color:%1;}").arg(css(text)));
    const QString full = participantCardName(p);
    // The visible name gets at most 300 - 48 = 252 px; the tooltip keeps the full one.
    name->setText(name->fontMetrics().elidedText(full, Qt::ElideRight, kCardMaxWidth - 48));
    name->setToolTip(plainToolTip(full));
    line->addWidget(name, 1);
    if (isBotKind(p.participantKind)) line->addWidget(new KivBotBadge(p.participantKind, true, row));
    rows->addWidget(row);
  }
  placeScrollPage(scroll, list);
  outer->addWidget(scroll);
  // The total can exceed the listed members: 20 listed out of 50 give a footer for 30. The cast
  // keeps the subtraction signed, so a total below the list size gives a negative number and no
  // footer.
  const auto more = total_ - static_cast<std::int64_t>(participants_.size());
  if (more > 0) {
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color:%1;").arg(css(QColor::fromRgba(ink.ink(41)))));
    outer->addWidget(divider);
    auto* moreLabel = plain(KivL10n::ofOrEnglish(this)->participantsHoverMore(more), card);
    moreLabel->setObjectName(QStringLiteral("participantsCardMore"));
    QColor faded = text;
    faded.setAlphaF(0.6);
    moreLabel->setStyleSheet(QStringLiteral("QLabel{font-size:12px;color:%1;padding:6px 12px;}").arg(css(faded)));
    outer->addWidget(moreLabel);
  }
  // A list that asks for 180 px gets 220, one that asks for 340 gets 300.
  const int width = std::clamp(list->sizeHint().width(), kCardMinWidth, kCardMaxWidth);
  // What the card needs besides its scroll area: the margins and, when present, the footer. The
  // height below then counts the list itself instead of the scroll area's hint, so a 400 px list
  // is capped at 320 and scrolls.
  const int extra = card->sizeHint().height() - scroll->sizeHint().height();
  const int height = std::min(kCardMaxHeight, list->sizeHint().height() + extra + 2);
  // QRect's bottomLeft() lies on the last pixel row, so 1 is added to reach the edge before the 6
  // px gap. Window coordinates serve as the card's position because the barrier covers the window
  // from its origin.
  const QPoint at = anchor_->mapTo(window, anchor_->rect().bottomLeft()) + QPoint(0, 1 + kCardGap);
  card->setGeometry(at.x(), at.y(), width, height);
  card_ = card;
  barrier->show();
  barrier->raise();
}

// ---- IntroCardView

IntroCardView::IntroCardView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("chatIntroCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  outer->addStretch(1);
  proto::ContactCardInfo empty;
  empty.template_ = "gradient";
  tile_ = new ContactCardView(empty, ContactCardSize::tile, this);
  tile_->setObjectName(QStringLiteral("contactCardTile"));
  tile_->setFixedSize(260, tile_->heightForWidth(260));
  outer->addWidget(tile_, 0, Qt::AlignHCenter);
  greeting_ = plain(KivL10n::ofOrEnglish(parent)->chatIntroGreeting(), this);
  greeting_->setObjectName(QStringLiteral("chatIntroGreeting"));
  greeting_->setAlignment(Qt::AlignCenter);
  greeting_->setWordWrap(true);
  outer->addSpacing(12);
  outer->addWidget(greeting_);
  outer->addStretch(1);
}

void IntroCardView::setCard(const proto::ContactCardInfo& card) {
  tile_->setCard(card);
  greeting_->setText(KivL10n::ofOrEnglish(this)->chatIntroGreeting());
}

// ---- deal banner and gallery

std::optional<std::int64_t> roomDealId(const proto::RoomDetails& details) {
  if (details.productEntityType != "crm_deal" || !details.productEntityId) return std::nullopt;
  bool ok = false;
  // The whole id has to be a number: "42" gives 42, while "42a", an empty id or one too large for
  // 64 bits gives no deal.
  const qlonglong id = QString::fromStdString(*details.productEntityId).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

std::vector<proto::AttachmentRef> collectChatImages(const QList<ChatMessage>& messages) {
  std::vector<proto::AttachmentRef> pictures;
  // Walks from the back, so the oldest-first result rests on the message list being newest first:
  // pictures C, B, A come out as A, B, C.
  for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
    const auto& a = it->attachment();
    if (a && attachmentViewFor(*a) == AttachmentView::imagePreview) {
      pictures.push_back(*a);
    }
  }
  return pictures;
}

bool openChatImageGallery(QWidget* context, const QList<ChatMessage>& messages, const proto::AttachmentRef& tapped,
                          ThumbnailDownloader thumbnails, FullDownloader fullSizes) {
  auto pictures = collectChatImages(messages);
  // The first match wins, so a picture sent twice opens at its older place.
  const auto at = std::find_if(pictures.cbegin(), pictures.cend(),
                               [&](const proto::AttachmentRef& p) { return p.mxcUrl == tapped.mxcUrl; });
  if (at == pictures.cend()) return false;
  // Turned into a number before the list is moved into the gallery, because the iterator belongs
  // to the list as it stands here.
  const int index = static_cast<int>(at - pictures.cbegin());
  presentPage(context, new ChatImageGallery(std::move(pictures), index, std::move(thumbnails), std::move(fullSizes)));
  return true;
}

}  // namespace kiv::messenger
