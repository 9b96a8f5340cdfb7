/*
 * Draws the bar over a chat that cycles through pinned messages, and builds the sheet that says
 * who has read a message. The banner model holds the pins and an index; a left click on the bar
 * takes the shown message from the model, which moves on and emits its change signal, and the
 * widget then refills its labels from the model. The receipts side is a one-time snapshot:
 * participants are sorted into read and not read, and the sheet lays that result out once. Colours
 * are looked up from the theme when needed, with fixed fallbacks for values the theme leaves out.
 */
#include "chat_actions/pinned_and_receipts.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

// fromRgba keeps the alpha byte, which the plain QColor(QRgb) constructor would ignore, so
// translucent theme colours stay translucent.
QColor colourOf(std::optional<Argb> value, Argb fallback) { return QColor::fromRgba(value.value_or(fallback)); }

// QLabel guesses the format by default; fixing it to plain text keeps message bodies and display
// names from being rendered as markup.
QLabel* plainLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// shownIndex counts from 0 and the text from 1: index 0 of 3 pins gives " · 1/3". With fewer than
// two pins the counter is left out.
QString pinnedBannerTitle(const KivL10n& s, int shownIndex, int count) {
  if (count < 2) return s.pinnedBannerTitle();
  return s.pinnedBannerTitle() + QStringLiteral(" · %1/%2").arg(shownIndex + 1).arg(count);
}

// Text goes before the attachment, so a file message whose preview text is not empty shows that
// text and not its file name.
QString pinnedPreview(const ChatMessage& m, const KivL10n& s) {
  const QString body = messagePreviewText(m, s);
  if (!body.isEmpty()) return body;
  if (m.attachment()) return QStringLiteral("📎 ") + QString::fromStdString(m.attachment()->originalFilename);
  return QStringLiteral("…");
}

// The room type is tested before the role, so in a direct room the viewer's role does not matter.
bool canPinMessages(const std::optional<proto::RoomDetails>& details) {
  if (!details) return false;
  if (details->roomType == proto::RoomType::direct) return true;
  return details->viewerRole == proto::RoomMemberRole::owner || details->viewerRole == proto::RoomMemberRole::admin;
}

// The index is kept by position, not by message: after an update the same place in the reversed
// list is shown, whichever message now stands there. With index 2 and a new list of two pins it
// falls back to 0.
void PinnedBannerModel::setPinned(QList<ChatMessage> pinned) {
  std::reverse(pinned.begin(), pinned.end());
  display_ = std::move(pinned);
  if (display_.isEmpty() || index_ >= display_.size()) index_ = 0;
  Q_EMIT changed();
}

// The empty case has to be split off first: std::clamp needs its upper bound not below the lower
// one, and an empty list would give -1.
int PinnedBannerModel::index() const {
  return display_.isEmpty() ? 0 : std::clamp(index_, 0, static_cast<int>(display_.size()) - 1);
}

std::optional<ChatMessage> PinnedBannerModel::shown() const {
  if (display_.isEmpty()) return std::nullopt;
  return display_[index()];
}

QString PinnedBannerModel::title(const KivL10n& s) const { return pinnedBannerTitle(s, index(), count()); }

// Takes its copy of the message before the index moves, so the caller gets the pin that was on
// screen at the click, although the banner has already been told to show the next one.
std::optional<ChatMessage> PinnedBannerModel::tap() {
  auto message = shown();
  if (!message) return std::nullopt;
  if (display_.size() > 1) {
    // Wraps around: with 3 pins, index 2 leads to (2 + 1) % 3 = 0. A single pin stays where it is
    // and no signal is sent.
    index_ = (index() + 1) % static_cast<int>(display_.size());
    Q_EMIT changed();
  }
  return message;
}

// The services and both functions are taken by value, so the coroutine's frame keeps its own
// copies while it is suspended in the unpin.
QCoro::Task<> unpinFromBanner(ChatActionServices services, std::function<QCoro::Task<>()> unpin,
                              std::function<bool()> shown) {
  std::exception_ptr error;
  try {
    // An empty unpin function throws std::bad_function_call here and so takes the same failure
    // path as an unpin that throws.
    co_await unpin();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    services.snack(services.s().msgUnpinned(), kConfirmSnack);
    co_return;
  }
  services.report(error, "message.action", "unpinBanner");
  // The report above goes out in either case; the snack bar is held back once the page says it is
  // no longer shown. A missing shown function counts as shown.
  if (!shown || shown()) services.snack(services.s().msgUnpinFailed(), kFailureSnack);
}

// The model is kept as a bare pointer and is read on clicks and refreshes, so it has to outlive
// the banner's use of it.
PinnedBanner::PinnedBanner(PinnedBannerModel& model, bool mayUnpin, QWidget* parent)
    : QWidget(parent), model_(&model) {
  setObjectName(QStringLiteral("pinnedBanner"));
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  // The left margin of 47 leaves room for what paintEvent draws: 12 to the stripe, 3 for the
  // stripe, 8 gap, 16 for the pin, 8 gap. Change these numbers together with those in paintEvent.
  row->setContentsMargins(12 + 3 + 8 + 16 + 8, 6, 8, 6);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(0);
  title_ = plainLabel(QStringLiteral("pinnedBannerTitle"), QString(), this);
  QFont small = title_->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  small.setWeight(QFont::DemiBold);
  title_->setFont(small);
  preview_ = plainLabel(QStringLiteral("pinnedBannerPreview"), QString(), this);
  lines->addWidget(title_);
  lines->addWidget(preview_);
  row->addLayout(lines, 1);
  unpin_ = new QToolButton(this);
  unpin_->setObjectName(QStringLiteral("pinnedBannerUnpin"));
  unpin_->setAutoRaise(true);
  unpin_->setIconSize(QSize(18, 18));
  followTheme(unpin_, [this] { unpin_->setIcon(QIcon(iconPixmap(Icon::close, 18, QColor::fromRgba(inkOf(unpin_).ink(0xB3))))); });
  row->addWidget(unpin_);
  // The message is asked for at the moment of the click, so the unpin applies to the pin shown
  // then and not to one captured when the button was built.
  connect(unpin_, &QToolButton::clicked, this, [this] {
    if (auto m = model_->shown(); m && onUnpin) onUnpin(*m);
  });
  connect(model_, &PinnedBannerModel::changed, this, &PinnedBanner::refresh);
  setMayUnpin(mayUnpin);
  refresh();
  // Built before it is placed: the title takes the accent of the theme it lands in, and again
  // on every theme or language change.
  UiContext::follow(this, [this] {
    refresh();
    update();
  });
}

// The layout skips a hidden button, so the two text lines take over its width.
void PinnedBanner::setMayUnpin(bool mayUnpin) { unpin_->setVisible(mayUnpin); }

// Runs for model, theme and language changes alike. The tooltip and the title colour are set
// before the early return; the texts need a shown message.
void PinnedBanner::refresh() {
  auto strings = KivL10n::maybeOf(this);
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  unpin_->setToolTip(strings->msgActionUnpin());
  title_->setStyleSheet(
      QStringLiteral("color: %1;").arg(colourOf(schemeOf(this).primary, 0xFF6750A4).name()));
  const auto message = model_->shown();
  // With no pins left the whole bar hides itself, and it comes back with the next change that
  // brings one.
  setVisible(message.has_value());
  if (!message) return;
  title_->setText(model_->title(*strings));
  const QString preview = pinnedPreview(*message, *strings);
  // Keeps the part before the first line break and cuts it to the label's width. Before the first
  // layout that width may be tiny, hence the floor of 80; the tooltip below gets the uncut
  // preview.
  preview_->setText(preview_->fontMetrics().elidedText(preview.section(u'\n', 0, 0), Qt::ElideRight,
                                                       std::max(80, preview_->width())));
  preview_->setToolTip(plainToolTip(preview));
}

// A left press on the unpin button is taken by the button itself and does not reach this handler,
// so unpinning does not also step the banner on.
void PinnedBanner::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  auto message = model_->tap();
  if (message && onTap) onTap(*message);
}

void PinnedBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto scheme = schemeOf(this);
  p.fillRect(rect(), colourOf(scheme.surfaceContainerHighest, 0xFFE6E0E9));
  QColor hairline = colourOf(scheme.outlineVariant, 0xFFCAC4D0);
  hairline.setAlphaF(0.4);
  p.setPen(QPen(hairline, 0.5));
  // A pen 0.5 wide centred 0.25 above the bottom edge covers exactly the last half unit of the
  // bar.
  p.drawLine(QPointF(0, height() - 0.25), QPointF(width(), height() - 0.25));
  const QColor primary = colourOf(scheme.primary, 0xFF6750A4);
  p.setPen(Qt::NoPen);
  p.setBrush(primary);
  // The stripe is centred by height: in a bar 50 high it starts at (50 - 34) / 2 = 8.
  p.drawRoundedRect(QRectF(12, (height() - 34) / 2.0, 3, 34), 2, 2);
  // The pin: a head and a needle.
  const QPointF c(12 + 3 + 8 + 8, height() / 2.0 - 3);
  // x = 31 is the middle of the 16-wide slot from 23 to 39. With the centre 3 above the middle
  // line, head and needle reach from 7.5 above that line to 8 below it.
  p.drawEllipse(c, 4.5, 4.5);
  p.setPen(QPen(primary, 1.6));
  p.drawLine(c + QPointF(0, 4), c + QPointF(0, 11));
}

// Walks the participants, not the readers, so a reader id that matches no participant is ignored.
// Both lists keep the participants' order.
ReadReceipts readReceiptsOf(const proto::RoomDetails& details, const QSet<QString>& readers, const QString& me) {
  ReadReceipts out;
  for (const auto& p : details.participants) {
    const QString id = QString::fromStdString(p.matrixUserId);
    if (id == me) continue;
    (readers.contains(id) ? out.read : out.notRead).append(p);
  }
  // Comes from the room's own count less oneself, not from the two lists, so it need not equal
  // their sum if the participant list is shorter than that count.
  out.total = details.totalParticipants - 1;
  // The limit counts oneself: 25 participants still give the detailed lists, 26 give the counts
  // with a total of 25.
  out.countsOnly = details.totalParticipants > kDetailedReceiptsLimit;
  return out;
}

QString readReceiptsCountsText(const KivL10n& s, const ReadReceipts& r) {
  return s.readReceiptsCountsOnly(QString::number(r.readCount()), QString::number(r.total));
}

ReadReceiptsSheet::ReadReceiptsSheet(ReadReceipts r, std::shared_ptr<const KivL10n> s, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("readReceiptsSheet"));
  // The sheet is built before it is shown: every colour follows the theme it shows in.
  const auto primaryOf = [](const QWidget* w) { return colourOf(schemeOf(w).primary, 0xFF6750A4); };
  // Multiplies the theme's alpha instead of replacing it, so a colour that is already translucent
  // gets fainter still.
  const auto onSurfaceOf = [](const QWidget* w, double alpha) {
    QColor c = colourOf(schemeOf(w).onSurface, 0xFF1C1B1F);
    c.setAlphaF(c.alphaF() * alpha);
    return c;
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 4, 16, 12);
  auto* head = new QHBoxLayout();
  auto* eye = plainLabel(QStringLiteral("receiptsEye"), QString(), this);
  followTheme(eye, [eye, primaryOf] { eye->setPixmap(iconPixmap(Icon::eye, 20, primaryOf(eye))); });
  head->addWidget(eye);
  auto* title = plainLabel(QStringLiteral("receiptsTitle"), s->readReceiptsTitle(), this);
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title->setFont(bold);
  head->addWidget(title, 1);
  head->addWidget(plainLabel(QStringLiteral("receiptsCount"),
                             QStringLiteral("%1 / %2").arg(r.readCount()).arg(r.total), this));
  layout->addLayout(head);
  layout->addWidget(kivDivider(this));
  // Large rooms end here with one sentence; no row widgets are built for them.
  if (r.countsOnly) {
    auto* text = plainLabel(QStringLiteral("receiptsCountsOnly"), readReceiptsCountsText(*s, r), this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 1);
    return;
  }
  // Reached when there is no participant besides oneself. If others exist but none has read the
  // message, the list below is shown with its "not read" part alone.
  if (r.read.isEmpty() && r.notRead.isEmpty()) {
    auto* text = plainLabel(QStringLiteral("receiptsNobody"), s->readReceiptsNobody(), this);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 1);
    return;
  }
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The rows sit on the sheet's own colour: the scroll area, its viewport and the column paint
  // nothing of their own (the window's style would give them its base colour).
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* column = new QWidget(scroll);
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, 0, 0, 0);
  // This helper captures by reference because it runs during construction; the theme callbacks
  // inside copy what they need, since they can run after the constructor has returned.
  auto caption = [&](const QString& name, const QString& text) {
    auto* label = plainLabel(name, text, column);
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    followTheme(label, [label, onSurfaceOf] {
      label->setStyleSheet(QStringLiteral("color: %1;").arg(onSurfaceOf(label, 0.65).name(QColor::HexArgb)));
    });
    rows->addWidget(label);
  };
  auto tile = [&](const proto::RoomParticipant& p, bool read) {
    auto* row = new QWidget(column);
    row->setObjectName(read ? QStringLiteral("receiptRead") : QStringLiteral("receiptNotRead"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    const QString id = QString::fromStdString(p.matrixUserId);
    // Without a display name the Matrix id stands in, both as the name line and as the name given
    // to the avatar.
    const QString name = p.displayName ? QString::fromStdString(*p.displayName) : id;
    h->addWidget(new KivAvatarImage(QString::fromStdString(p.avatarUrl.value_or("")), name, 36, row));
    auto* lines = new QVBoxLayout();
    lines->setSpacing(0);
    lines->addWidget(plainLabel(QStringLiteral("receiptName"), name, row));
    auto* handle = plainLabel(QStringLiteral("receiptHandle"), id, row);
    QFont f = handle->font();
    f.setPixelSize(11);
    handle->setFont(f);
    followTheme(handle, [handle] {
      handle->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryTextOf(handle).name(QColor::HexArgb)));
    });
    lines->addWidget(handle);
    h->addLayout(lines, 1);
    auto* mark = plainLabel(QStringLiteral("receiptMark"), QString(), row);
    followTheme(mark, [mark, read, primaryOf, onSurfaceOf] {
      mark->setPixmap(read ? iconPixmap(Icon::eye, 20, primaryOf(mark))
                           : iconPixmap(Icon::eyeOff, 20, onSurfaceOf(mark, 0.35)));
    });
    h->addWidget(mark);
    rows->addWidget(row);
  };
  if (!r.read.isEmpty()) {
    caption(QStringLiteral("receiptsReadCaption"), s->readReceiptsRead(r.read.size()));
    for (const auto& p : r.read) tile(p, true);
  }
  if (!r.notRead.isEmpty()) {
    caption(QStringLiteral("receiptsNotReadCaption"), s->readReceiptsNotRead(r.notRead.size()));
    for (const auto& p : r.notRead) tile(p, false);
  }
  // Takes up the spare height, so a short list stays at the top instead of spreading out.
  rows->addStretch(1);
  placeScrollPage(scroll, column);
  layout->addWidget(scroll, 1);
}

void showReadReceiptsSheet(QWidget* context, const std::optional<proto::RoomDetails>& details,
                           const QSet<QString>& readers, const QString& me) {
  if (!details) return;
  auto strings = KivL10n::ofOrEnglish(context);
  // Built under the page so its colours come from the page's theme; the sheet takes it over.
  auto* sheet = new ReadReceiptsSheet(readReceiptsOf(*details, readers, me), strings, context);
  // Caps the sheet at 70 percent of the window, 630 for a window 900 high; longer lists scroll
  // inside it.
  if (context) sheet->setMaximumHeight(static_cast<int>(context->window()->height() * 0.7));
  showKivModalSheet(context, sheet);
}

}  // namespace kiv::messenger
