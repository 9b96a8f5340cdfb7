/*
 * Builds the card shown for a web address found in a message body and decides when it is visible.
 * LinkPreviewSection::bind takes the first address extractPreviewUrls returns, shows a card at
 * once when the store already holds an entry for it, and otherwise waits for the store in
 * resolveLater. Both paths end in show, which throws the old LinkPreviewCard away, builds the next
 * one and hides the section while there is none. A card lays out its labels and picture once, in
 * its constructor, and opens its address on a left click.
 */
#include "bubbles/link_preview_card.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "bubbles/body_text.h"
#include "messages/link_previews.h"
#include "ui/image_cache.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

constexpr int kCardTextWidth = 420;

QLabel* textLabel(const QString& text, const QColor& color, int pixelSize, int weight, int maxLines,
                  const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  // The text comes from a web page: as plain text, tags in it are shown as typed instead of being
  // rendered.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(maxLines > 1);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
  // At most `maxLines` lines at the card's widest, the last cut with an ellipsis.
  const QFontMetrics fm(f);
  label->setText(wrapWithEllipsis(text, f, kCardTextWidth, maxLines).join(u'\n'));
  // In a card narrower than 420 pixels the label wraps again and may need more lines than were cut
  // for it; this cap hides the surplus. With a line spacing of 17, two lines give 36.
  label->setMaximumHeight(fm.lineSpacing() * maxLines + 2);
  return label;
}

// The card's picture from the web: through the shared image cache (no credentials, size caps).
class PreviewImage : public QWidget {
 public:
  PreviewImage(const QString& url, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("linkPreviewImage"));
    setFixedHeight(132);
    QPointer<PreviewImage> self(this);
    ImageCache::shared().load(url, QSize(600, 264), this, [self](const QImage& image) {
      // The picture can arrive after show has replaced the card, so the guard is checked before
      // any member is touched.
      if (!self) return;
      self->image_ = image;
      if (image.isNull()) self->hide();
      self->update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 4, 4);
    p.setClipPath(clip);
    // Fills the widget and cuts what sticks out, centred. A 600 by 300 picture in a 400 by 132
    // widget becomes 400 by 200 and starts at y = -34, losing 34 pixels at the top and at the
    // bottom.
    const QSizeF scaled = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                        scaled.height());
    p.drawImage(target, image_);
  }

 private:
  QImage image_;
};

}  // namespace

LinkPreviewCard::LinkPreviewCard(const proto::LinkPreviewView& preview, QColor textColor, QColor accent,
                                 QWidget* parent)
    : QWidget(parent), url_(QString::fromStdString(preview.url)), accent_(accent), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("linkPreviewCard"));
  setCursor(Qt::PointingHandCursor);
  layout_->setContentsMargins(13, 8, 10, 8);
  layout_->setSpacing(0);
  const auto parts = previewCardParts(preview);
  if (parts.site) layout_->addWidget(textLabel(*parts.site, accent, 11, 600, 1, "linkPreviewSite", this));
  if (parts.title) {
    if (parts.site) layout_->addSpacing(2);
    layout_->addWidget(textLabel(*parts.title, textColor, 14, 700, 2, "linkPreviewTitle", this));
  }
  if (parts.description) {
    layout_->addSpacing(2);
    QColor faded = textColor;
    faded.setAlphaF(0.75);
    layout_->addWidget(textLabel(*parts.description, faded, 12, 400, 2, "linkPreviewDescription", this));
  }
  if (parts.imageUrl) {
    layout_->addSpacing(6);
    layout_->addWidget(new PreviewImage(*parts.imageUrl, this));
  }
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int LinkPreviewCard::heightForWidth(int width) const {
  // A card with a site line alone has no wrapping label, so its layout has no height for width and
  // the size hint answers.
  return layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(width) : layout_->totalSizeHint().height();
}

void LinkPreviewCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const QRectF r(rect());
  path.moveTo(r.topLeft());
  path.lineTo(r.right() - 6, r.top());
  path.arcTo(QRectF(r.right() - 12, r.top(), 12, 12), 90, -90);
  path.lineTo(r.right(), r.bottom() - 6);
  path.arcTo(QRectF(r.right() - 12, r.bottom() - 12, 12, 12), 0, -90);
  path.lineTo(r.bottomLeft());
  path.closeSubpath();
  QColor tint = accent_;
  tint.setAlphaF(0.06);
  p.fillPath(path, tint);
  p.fillRect(QRectF(0, 0, 3, height()), accent_);
}

void LinkPreviewCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openWebUrl(url_);
}

LinkPreviewSection::LinkPreviewSection(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 6, 0, 0);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setVisible(false);
}

void LinkPreviewSection::bind(std::shared_ptr<LinkPreviewStore> store, const QString& body, QColor textColor,
                              QColor accent) {
  text_ = textColor;
  accent_ = accent;
  const auto urls = extractPreviewUrls(body);
  std::optional<QString> url = urls.isEmpty() ? std::nullopt : std::optional<QString>(urls.front());
  // The same address without a card does not count as the same: its answer may have come since, so
  // the store is asked again.
  const bool sameUrl = url == url_ && card_;
  url_ = url;
  if (sameUrl) return;
  // The previous body's card goes before any waiting, so it never stands under the new text.
  show(std::nullopt);
  if (!url_ || !store) return;
  if (store->contains(*url_)) {
    // cardShown is not emitted here, since the card is in place before bind returns.
    show(store->peek(*url_));
    return;
  }
  resolveLater(QPointer<LinkPreviewSection>(this), std::move(store), *url_);
}

QCoro::Task<> LinkPreviewSection::resolveLater(QPointer<LinkPreviewSection> self,
                                               std::shared_ptr<LinkPreviewStore> store, QString url) {
  auto answer = co_await store->resolve(url);
  // During the wait the section may have been destroyed or bound to another body; a late answer
  // for the old address is dropped.
  if (!self || self->url_ != url || !answer) co_return;
  self->show(answer);
  Q_EMIT self->cardShown();
}

void LinkPreviewSection::show(const std::optional<proto::LinkPreviewView>& preview) {
  if (card_) {
    card_->hide();
    // Leaving the parent takes the card out of the layout at once, while the deletion itself waits
    // for the event loop.
    card_->setParent(nullptr);
    card_->deleteLater();
    card_ = nullptr;
  }
  if (preview) {
    card_ = new LinkPreviewCard(*preview, text_, accent_, this);
    layout_->addWidget(card_);
  }
  setVisible(card_ != nullptr);
  updateGeometry();
}

int LinkPreviewSection::heightForWidth(int width) const {
  // 6 is the top margin from the constructor; the side margins are 0, so the card gets the full
  // width.
  return card_ ? 6 + card_->heightForWidth(width) : 0;
}

}  // namespace kiv::messenger
