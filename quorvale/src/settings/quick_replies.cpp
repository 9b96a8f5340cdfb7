/*
 * Provides the desktop's quick-reply controller, and the logic and look of the strip for a reply
 * that was not sent. The model's start() loads the pending replies once, keeps the first in
 * shown_, emits changed() and reports them; the banner listens to changed() and redraws itself
 * from shown_. Both ways off the strip, hide() and openChat(), empty shown_ and call the consume
 * seam. Seams left empty by the creator are filled from the controller and the process-wide
 * reporter, while a missing openChat seam stays missing.
 */
#include "settings/quick_replies.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "errors/error_report_client.h"
#include "l10n/quorvale_l10n.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace quorvale {

using kiv::messenger::Icon;

QuickReplyController& QuickReplyController::instance() {
  // Created on first use and not destroyed, so a reference to it holds until the process ends.
  static auto* controller = new QuickReplyController();
  return *controller;
}

QStringList QuickReplyController::defaultTemplates(const QuorvaleL10n& strings) {
  return {strings.quickReplyOnMyWay(), strings.quickReplyCallBack(), strings.quickReplyOk()};
}

QCoro::Task<> QuickReplyController::hydrate(const QuorvaleL10n& strings) {
  templates_ = defaultTemplates(strings);
  co_return;
}

QCoro::Task<> QuickReplyController::applyToNative() {
  co_return;
}

QCoro::Task<std::vector<PendingQuickReply>> QuickReplyController::pending() {
  co_return std::vector<PendingQuickReply>{};
}

QCoro::Task<> QuickReplyController::consumePending(std::optional<std::int64_t>) {
  co_return;
}

QuickReplyUnsentReport& reportQuickReplyUnsent() {
  // The function lives in a static and is returned by reference: assigning to the result replaces
  // the reporter for the whole process.
  static QuickReplyUnsentReport report = [](const QString& reason, bool hasRoom) {
    auto* client = ErrorReportClient::current();
    // Without a current client the report is dropped.
    if (client == nullptr) return;
    CaptureScope scope;
    scope.tag("phase", "quickReply.unsent")
        .tag("quickReply.reason", reason.toStdString())
        .tag("quickReply.hasRoom", hasRoom ? "true" : "false");
    client->captureException(
        std::make_exception_ptr(kiv::async::StateError(
            "quick reply from watch not sent: " + reason.toStdString())),
        std::move(scope));
  };
  return report;
}

// ---- the strip's logic

QuickReplyBannerModel::QuickReplyBannerModel(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)) {
  if (!seams_.pending) seams_.pending = [] { return QuickReplyController::instance().pending(); };
  if (!seams_.consume) {
    seams_.consume = [](std::optional<std::int64_t> roomId) {
      return QuickReplyController::instance().consumePending(roomId);
    };
  }
  if (!seams_.report) {
    // Looks the reporter up at the time of the call, so one replaced after this model was built is
    // still used.
    seams_.report = [](const QString& reason, bool hasRoom) {
      reportQuickReplyUnsent()(reason, hasRoom);
    };
  }
}

void QuickReplyBannerModel::start() {
  if (started_) return;
  started_ = true;
  kiv::async::detach(load(QPointer<QuickReplyBannerModel>(this)));
}

QCoro::Task<> QuickReplyBannerModel::load(QPointer<QuickReplyBannerModel> self) {
  auto asking = self->seams_.pending();
  const std::vector<PendingQuickReply> replies = co_await asking;
  // The model may have been destroyed during the wait. An empty list leaves the strip hidden and
  // emits nothing.
  if (!self || replies.empty()) co_return;
  self->shown_ = replies.front();
  Q_EMIT self->changed();
  // The strip shows the first reply alone, but the others are reported too. A room id of 0 or less
  // is reported as hasRoom false.
  for (const auto& reply : replies) self->seams_.report(reply.reason, reply.roomId > 0);
}

void QuickReplyBannerModel::hide() {
  if (!shown_) return;
  // Cleared before the seam is called: the strip goes without waiting for it, and a second hide()
  // returns at the test above.
  shown_.reset();
  Q_EMIT changed();
  kiv::async::detach(seams_.consume(std::nullopt));
}

QCoro::Task<> QuickReplyBannerModel::openChat(QPointer<QuickReplyBannerModel> self) {
  if (!self || !self->canOpenChat()) co_return;
  // A copy, since shown_ is emptied before the room id and the text are handed to openChat.
  const PendingQuickReply reply = *self->shown_;
  auto consuming = self->seams_.consume(reply.roomId);
  co_await consuming;
  // hide() may have run during the wait; the emptied shown_ then keeps the chat from opening.
  if (!self || !self->shown_) co_return;
  self->shown_.reset();
  Q_EMIT self->changed();
  if (self->seams_.openChat) self->seams_.openChat(reply.roomId, reply.text);
}

// ---- the strip

QuickReplyUnsentBanner::QuickReplyUnsentBanner(QuickReplyBannerModel* model,
                                               const QuorvaleL10n& strings, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("quickReplyUnsentBanner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 8, 8);
  row->setSpacing(12);
  icon_ = new QLabel(this);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  line_ = new QLabel(strings.quickReplyUnsent(), this);
  line_->setTextFormat(Qt::PlainText);
  text_ = new QLabel(this);
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  QFont bold = text_->font();
  bold.setWeight(QFont::DemiBold);
  text_->setFont(bold);
  texts->addWidget(line_);
  texts->addWidget(text_);
  row->addLayout(texts, 1);
  open_ = new QPushButton(kiv::messenger::escapeMnemonics(strings.quickReplyOpenChat()), this);
  open_->setObjectName(QStringLiteral("quickReplyUnsentOpen"));
  open_->setFlat(true);
  open_->setCursor(Qt::PointingHandCursor);
  row->addWidget(open_, 0, Qt::AlignVCenter);
  auto* close = new kiv::messenger::KivIconButton(Icon::close, 32,
                                                  kiv::messenger::KivIconButton::Look::plain, this);
  close->setObjectName(QStringLiteral("quickReplyUnsentDismiss"));
  close->setToolTip(strings.quickReplyHide());
  close->setAccessibleName(strings.quickReplyHide());
  close_ = close;
  row->addWidget(close, 0, Qt::AlignVCenter);
  connect(close, &QAbstractButton::clicked, model_, &QuickReplyBannerModel::hide);
  connect(open_, &QPushButton::clicked, model_, [model = QPointer<QuickReplyBannerModel>(model_)] {
    kiv::async::detach(QuickReplyBannerModel::openChat(model));
  });
  connect(model_, &QuickReplyBannerModel::changed, this, &QuickReplyUnsentBanner::refresh);
  applyColours();
  refresh();
}

void QuickReplyUnsentBanner::refresh() {
  const auto& shown = model_->shown();
  setVisible(shown.has_value());  // hidden, it takes no space
  if (!shown) return;
  const QString quoted = QStringLiteral("«") + shown->text + QStringLiteral("»");
  // The first call comes from the constructor, before the label has a laid-out width, so the text
  // is wrapped to at least 120 pixels.
  const int width = std::max(120, text_->width());
  text_->setText(kiv::messenger::wrapWithEllipsis(quoted, text_->font(), width, 2).join(u'\n'));
  open_->setVisible(model_->canOpenChat());
}

void QuickReplyUnsentBanner::applyColours() {
  const auto scheme = kiv::messenger::schemeOf(this);
  // Falls back step by step when the theme lacks a colour: the container's ink, then the ink for
  // plain error, then opaque black. paintEvent() falls back in the same order, so ink and ground
  // stay a pair.
  const QColor ink = QColor::fromRgba(scheme.onErrorContainer.value_or(scheme.onError.value_or(0xFF000000)));
  icon_->setPixmap(kiv::messenger::iconPixmap(Icon::watch, 22, ink));
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, ink);
  palette.setColor(QPalette::ButtonText, ink);
  for (QWidget* w : {static_cast<QWidget*>(line_), static_cast<QWidget*>(text_),
                     static_cast<QWidget*>(open_)})
    w->setPalette(palette);
  static_cast<kiv::messenger::KivIconButton*>(close_)->setIconColor(ink);
}

void QuickReplyUnsentBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colours go into the children's palettes and a pixmap, not into this widget's own palette,
  // so reacting here does not set off another PaletteChange for it.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyColours();
}

void QuickReplyUnsentBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const auto scheme = kiv::messenger::schemeOf(this);
  p.fillRect(rect(), QColor::fromRgba(scheme.errorContainer.value_or(scheme.error.value_or(0xFFCF6679))));
}

}  // namespace quorvale
