#include "bubbles/image_gallery.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "bubbles/bubble_rules.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

QCoro::Task<> copyWith(FullDownloader download, ImageActions::ClipboardWriter writer, std::string mxcUrl) {
  auto record = co_await download(mxcUrl);
  writer(QByteArray(reinterpret_cast<const char*>(record.bytes.data()), static_cast<qsizetype>(record.bytes.size())));
}

QToolButton* arrow(const QString& glyph, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(glyph);
  b->setFixedSize(44, 44);
  b->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,89); color: white; border-radius: 22px;"
                                  " font-size: 28px; } QToolButton:disabled { color: rgba(255,255,255,61); }"));
  return b;
}

}  // namespace

ImageActions::ImageActions(FullDownloader download, ClipboardWriter copyImageBytes)
    : download_(std::move(download)), copy_(std::move(copyImageBytes)) {}

ImageActions ImageActions::fromDownloader(FullDownloader download) {
  return ImageActions(std::move(download), [](const QByteArray& bytes) {
    // Capped like every attachment picture; throws when it does not decode.
    const QImage image = decodeAttachmentImage(bytes);
    QGuiApplication::clipboard()->setImage(image);
  });
}

QCoro::Task<> ImageActions::copyImage(proto::AttachmentRef picture) const {
  return copyWith(download_, copy_, picture.mxcUrl);
}

ChatImageGallery::ChatImageGallery(std::vector<proto::AttachmentRef> pictures, int startIndex,
                                   ThumbnailDownloader thumb, FullDownloader full, QWidget* parent)
    : QWidget(parent),
      pictures_(std::move(pictures)),
      current_(clampGalleryIndex(startIndex, static_cast<int>(pictures_.size()))),
      thumb_(thumb),
      full_(full),
      actions_(ImageActions::fromDownloader(full)) {
  setObjectName(QStringLiteral("chatImageGallery"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  auto* back = new QToolButton(this);
  back->setText(QStringLiteral("←"));
  back->setStyleSheet(QStringLiteral("color: white; border: none; font-size: 20px;"));
  connect(back, &QToolButton::clicked, this, &QWidget::close);
  bar->addWidget(back);
  bar->addStretch(1);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("galleryCounter"));
  counter_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179); font-size: 14pt;"));
  bar->addWidget(counter_);
  copyButton_ = new QToolButton(this);
  copyButton_->setObjectName(QStringLiteral("galleryCopy"));
  copyButton_->setIcon(copyIcon(Qt::white, 20));
  copyButton_->setIconSize(QSize(20, 20));
  copyButton_->setToolTip(KivL10n::ofOrEnglish(parent)->galleryCopyImage());
  copyButton_->setStyleSheet(QStringLiteral("color: white; border: none; font-size: 20px;"));
  bar->addWidget(copyButton_);
  column->addLayout(bar);
  pages_ = new QStackedWidget(this);
  for (std::size_t i = 0; i < pictures_.size(); ++i) pages_->addWidget(new QWidget(pages_));
  column->addWidget(pages_, 1);
  left_ = arrow(QStringLiteral("‹"), this);
  right_ = arrow(QStringLiteral("›"), this);
  left_->setObjectName(QStringLiteral("galleryPrevious"));
  right_->setObjectName(QStringLiteral("galleryNext"));
  connect(left_, &QToolButton::clicked, this, [this] { jump(-1); });
  connect(right_, &QToolButton::clicked, this, [this] { jump(1); });
  connect(copyButton_, &QToolButton::clicked, this, &ChatImageGallery::runPrimaryAction);
  setFocusPolicy(Qt::StrongFocus);
  refresh();
}

bool ChatImageGallery::jump(int delta) {
  const auto target = galleryJump(current_, delta, static_cast<int>(pictures_.size()));
  if (!target) return false;
  current_ = *target;
  refresh();
  return true;
}

void ChatImageGallery::refresh() {
  const int count = static_cast<int>(pictures_.size());
  const bool several = count > 1;
  counter_->setVisible(several);
  counter_->setText(QStringLiteral("%1 / %2").arg(current_ + 1).arg(count));
  left_->setVisible(several);
  right_->setVisible(several);
  left_->setEnabled(current_ >= 1);
  right_->setEnabled(current_ < count - 1);
  copyButton_->setEnabled(!busy_ && count > 0);
  if (count > 0) {
    ensurePage(current_);
    pages_->setCurrentIndex(current_);
  }
}

void ChatImageGallery::ensurePage(int index) {
  QWidget* placeholder = pages_->widget(index);
  if (!placeholder || qobject_cast<MxcPicture*>(placeholder)) return;
  // Decoded for the screen, not beyond it.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QSize box = screen ? (QSizeF(screen->size()) * screen->devicePixelRatio()).toSize() : QSize(1920, 1080);
  auto* picture = new MxcPicture(QString::fromStdString(pictures_[static_cast<std::size_t>(index)].mxcUrl), true,
                                 thumb_, full_, Qt::white, 0, true, pages_, box);
  pages_->insertWidget(index, picture);
  pages_->removeWidget(placeholder);
  placeholder->deleteLater();
}

int ChatImageGallery::madePages() const {
  int made = 0;
  for (int i = 0; i < pages_->count(); ++i) made += qobject_cast<MxcPicture*>(pages_->widget(i)) != nullptr;
  return made;
}

void ChatImageGallery::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int y = (height() - left_->height()) / 2;
  left_->move(8, y);
  right_->move(width() - 8 - right_->width(), y);
  left_->raise();
  right_->raise();
}

void ChatImageGallery::keyPressEvent(QKeyEvent* event) {
  // Presses and auto-repeats alike.
  switch (event->key()) {
    case Qt::Key_Escape:
      close();
      event->accept();
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (jump(event->key() == Qt::Key_Left ? -1 : 1)) {
        event->accept();
      } else {
        event->ignore();
      }
      return;
    default:
      event->ignore();
  }
}

void ChatImageGallery::runPrimaryAction() {
  if (busy_ || pictures_.empty()) return;
  busy_ = true;
  refresh();
  copy(QPointer<ChatImageGallery>(this), actions_, pictures_[static_cast<std::size_t>(current_)]);
}

QCoro::Task<> ChatImageGallery::copy(QPointer<ChatImageGallery> self, ImageActions actions,
                                     proto::AttachmentRef picture) {
  std::exception_ptr failure;
  try {
    co_await actions.runPrimary(picture);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) MessengerRuntime::instance().reportError(failure, {{"image.action", "copy"}});
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  if (failure) {
    SnackBarHost::of(self).show(s->galleryCopyFailed(), std::chrono::seconds(3));
  } else {
    SnackBarHost::of(self).show(s->galleryImageCopied(), std::chrono::seconds(2));
  }
  self->busy_ = false;
  self->refresh();
}

}  // namespace kiv::messenger
