/*
 * Paints the contents of a message bubble and turns taps on them into actions. AttachmentBubble
 * picks a view for its attachment once and builds the one child widget that serves it, while
 * AlbumMosaic lays out a tile per album entry and rebuilds the tiles whenever it is given new
 * ones. Stored pictures arrive through the coroutine in MxcPicture, which uses a generation number
 * to tell a current load from an outdated one; local bytes of pending uploads are decoded and
 * blurred on the spot. Taps end in the callbacks of AttachmentCompanions, mostly with a built-in
 * way of opening as the fallback. Bubbles are reused, so the setters and rebind replace the state
 * and then ask for a repaint or a new layout.
 */
#include "bubbles/attachment_views.h"

#include <cmath>

#include <QBuffer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "bubbles/audio_row_model.h"
#include "bubbles/file_views.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "ui/icons.h"
#include "ui/image_cache.h"
#include "ui/shared_components.h"
#include "ui/wallpaper.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// A drawn icon of `pixelSize` centred in the box.
// Kept as a picture per icon, size and colour: every file row of a feed paints one.
void drawGlyph(QPainter& p, const QRectF& box, Icon icon, const QColor& color, int pixelSize) {
  // Room for the strokes' half width beyond the icon's box.
  const double pad = std::ceil(pixelSize / 12.0);
  // The padded picture is centred, not the bare icon. At 24 pixels pad is 2, so a 28 by 28 picture
  // starts 14 left of and above the centre, and the icon drawn at (pad, pad) inside it is centred
  // too.
  const QPointF topLeft = box.center() - QPointF(pixelSize / 2.0 + pad, pixelSize / 2.0 + pad);
  // The key has to name everything the painted picture depends on, or one icon would be shown in
  // place of another. The pad is left out because it follows from pixelSize.
  const QString key = QStringLiteral("glyph/%1/%2/%3")
                          .arg(static_cast<int>(icon))
                          .arg(pixelSize)
                          .arg(static_cast<quint64>(color.rgba64()), 0, 16);
  paintKept(p, topLeft, QSizeF(pixelSize + 2 * pad, pixelSize + 2 * pad), key,
            [&](QPainter& q) { paintIcon(q, icon, QRectF(pad, pad, pixelSize, pixelSize), color); });
}

// Draws three quarters of a circle. Qt counts arc angles in sixteenths of a degree, and a negative
// span runs clockwise: from 12 o'clock round to 9 o'clock, with the upper left quarter open. The
// pen straddles the line, so the ring reaches stroke / 2 beyond the given diameter.
void drawRing(QPainter& p, const QPointF& centre, double diameter, double stroke, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, stroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF r(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
  p.drawArc(r, 90 * 16, -270 * 16);
  p.restore();
}

// Gives a null image when the bytes do not decode; the widgets keep it and paint a plain tint
// instead. Decoding and blurring run within the call, so they belong in setters and constructors,
// not in a paint event.
QImage decodeLocal(const QByteArray& bytes, int pixelWidth) {
  QImage image = decodeImageBytes(bytes, QSize(pixelWidth, pixelWidth), 8192);
  if (image.isNull()) return {};
  // The image is in device pixels, so the blur grows with the screen's ratio to look equally
  // strong: sigma 8 at ratio 1, 16 at ratio 2.
  return gaussianBlurred(image, 8.0 * qApp->devicePixelRatio());
}

// Fills the box and lets the longer side hang over equally at both ends: a 200 by 100 image in a
// 100 by 100 box is drawn 200 wide, starting 50 left of it. Nothing is cut off here; that is left
// to the caller's clip or the widget's edges.
void paintCover(QPainter& p, const QRectF& box, const QImage& image) {
  const QSizeF scaled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
  p.drawImage(QRectF(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2, scaled.width(),
                     scaled.height()),
              image);
}

Icon kindGlyph(AttachmentView kind) {
  switch (kind) {
    case AttachmentView::videoFile: return Icon::play;
    case AttachmentView::imageFile: return Icon::image;
    default: return Icon::document;
  }
}

}  // namespace

void openAttachmentDefault(QWidget* context, const proto::AttachmentRef& attachment, FullDownloader download) {
  openAttachment(context, FileActions::fromDownloader(std::move(download)), attachment);
}

// ---- MxcPicture

MxcPicture::MxcPicture(QString mxcUrl, bool fullSize, ThumbnailDownloader thumb, FullDownloader full,
                       QColor foreground, double radius, bool contain, QWidget* parent, QSize decodeBox)
    : QWidget(parent), foreground_(foreground), radius_(radius), contain_(contain) {
  // A QCoro task starts running at once, so a load that never has to wait is finished before the
  // constructor returns. Its stateChanged then comes before anyone can connect, so read state()
  // after construction as well.
  load(QPointer<MxcPicture>(this), generation_, std::move(mxcUrl), fullSize, std::move(thumb), std::move(full),
       decodeBox);
}

void MxcPicture::reload(QString mxcUrl, bool fullSize, ThumbnailDownloader thumb, FullDownloader full,
                        QSize decodeBox) {
  // Must change before the new load starts: it marks any load still out as outdated and is the
  // number the new one carries.
  ++generation_;
  image_ = QImage();
  state_ = State::loading;
  update();
  load(QPointer<MxcPicture>(this), generation_, std::move(mxcUrl), fullSize, std::move(thumb), std::move(full),
       decodeBox);
}

// Static, with every argument by value, because the coroutine can outlive both the call and the
// widget. After the wait the widget may be reached only through self, once that has been checked.
QCoro::Task<> MxcPicture::load(QPointer<MxcPicture> self, std::uint64_t generation, QString url, bool fullSize,
                               ThumbnailDownloader thumb, FullDownloader full, QSize box) {
  QImage image;
  try {
    // A default QSize is invalid and so sets no decode size. Width and height are passed on
    // together or not at all.
    const bool boxed = box.isValid() && !box.isEmpty();
    MxcImageProvider provider(url, boxed ? std::optional<std::int64_t>(box.width()) : std::nullopt,
                              boxed ? std::optional<std::int64_t>(box.height()) : std::nullopt, fullSize,
                              std::move(thumb), std::move(full));
    auto loaded = co_await provider.load();
    image = loaded;
  } catch (...) {
    // Any failure becomes a null image, which turns into State::failed below. Nobody awaits this
    // task, so an exception must not be its only report.
    image = QImage();
  }
  // Gone, or showing another picture since.
  if (!self || self->generation_ != generation) co_return;
  self->image_ = image;
  self->state_ = image.isNull() ? State::failed : State::ready;
  self->update();
  // Emitted last, so slots see the new state and image, and nothing here touches the widget after
  // they have run.
  Q_EMIT self->stateChanged();
}

void MxcPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  if (state_ == State::ready) {
    if (contain_) {
      // The whole picture stays visible, centred between empty bands: 200 by 100 in a 100 by 100
      // widget becomes 100 by 50, starting 25 down.
      const QSizeF s = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
      p.drawImage(QRectF((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), image_);
    } else {
      paintCover(p, QRectF(rect()), image_);
    }
    return;
  }
  // Reached only without a picture: the tint lies under the ring while loading and under the mark
  // after a failure.
  p.fillRect(rect(), faded(foreground_, 0.06));
  if (state_ == State::loading) {
    drawRing(p, QRectF(rect()).center(), 24, 2, faded(foreground_, 0.7));
  } else {
    drawGlyph(p, QRectF(rect()), Icon::block, faded(foreground_, 0.7), 32);
  }
}

void MxcPicture::mouseReleaseEvent(QMouseEvent* event) {
  // The state is not consulted, so a picture that is still loading or has failed reports taps too.
  if (event->button() == Qt::LeftButton) Q_EMIT clicked();
}

// ---- UploadingImagePreview

UploadingImagePreview::UploadingImagePreview(const QByteArray& bytes, QColor foreground, QWidget* parent)
    : QWidget(parent), foreground_(foreground) {
  // The box is a fixed 4:3 whatever the picture's own shape, so the widget keeps its size when
  // setBytes brings other bytes.
  const QSizeF box = previewBoxSize(4.0 / 3.0);
  setFixedSize(box.toSize());
  setBytes(bytes);
}

void UploadingImagePreview::setBytes(const QByteArray& bytes) {
  // Decoded for 260 logical pixels in device pixels: 520 at ratio 2, 325 at ratio 1.25.
  blurred_ = decodeLocal(bytes, static_cast<int>(std::lround(qApp->devicePixelRatio() * 260)));
  update();
}

void UploadingImagePreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 12, 12);
  p.setClipPath(clip);
  if (blurred_.isNull()) {
    p.fillRect(rect(), faded(foreground_, 0.06));
    return;
  }
  paintCover(p, QRectF(rect()), blurred_);
  drawRing(p, QRectF(rect()).center(), 26, 2, QColor(255, 255, 255, 230));
}

// ---- AudioPlayerRow

AudioPlayerRow::AudioPlayerRow(const proto::AttachmentRef& attachment, FullDownloader download, QColor foreground,
                               QWidget* parent)
    : QWidget(parent),
      model_(new AudioRowModel(attachment, std::move(download), makeAudioPlayer(), this)),
      foreground_(foreground) {
  setObjectName(QStringLiteral("audioPlayerRow"));
  setMinimumWidth(180);
  setMaximumWidth(280);
  setFixedHeight(40);
  setCursor(Qt::PointingHandCursor);
  // The model drives the painting: paintEvent reads its state afresh, so a repaint on each change
  // is enough.
  connect(model_, &AudioRowModel::changed, this, qOverload<>(&QWidget::update));
}

void AudioPlayerRow::setAttachment(const proto::AttachmentRef& attachment, FullDownloader download,
                                   QColor foreground) {
  // The old model's playback and download end with it.
  delete model_;
  // The new model needs its own connection, as the old one went with its sender. A reference
  // obtained from model() before this call is no longer valid.
  model_ = new AudioRowModel(attachment, std::move(download), makeAudioPlayer(), this);
  foreground_ = foreground;
  connect(model_, &AudioRowModel::changed, this, qOverload<>(&QWidget::update));
  update();
}

void AudioPlayerRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF control(0, 0, 36, 36);
  // Loading wins over an error, and an error over playing, so a single sign shows at a time.
  if (model_->loading()) {
    drawRing(p, control.center(), 24, 2, faded(foreground_, 0.85));
  } else {
    const Icon glyph = model_->hasError() ? Icon::refresh : model_->playing() ? Icon::pause : Icon::play;
    drawGlyph(p, control, glyph, foreground_, 24);
  }
  const double left = 44;
  const QRectF track(left, 10, width() - left, 4);
  QPainterPath trackPath;
  trackPath.addRoundedRect(track, 2, 2);
  p.fillPath(trackPath, faded(foreground_, 0.18));
  QPainterPath value;
  // progress() is used as a fraction of the track: in a row 244 wide the track is 200, and 0.5
  // fills 100 of it.
  value.addRoundedRect(QRectF(track.left(), track.top(), track.width() * model_->progress(), 4), 2, 2);
  p.fillPath(value, foreground_);
  QFont f = font();
  f.setPointSize(11);
  f.setPixelSize(11);
  p.setFont(f);
  p.setPen(faded(foreground_, 0.7));
  p.drawText(QRectF(left, 18, width() - left, 16), Qt::AlignLeft | Qt::AlignVCenter, model_->timeText());
}

void AudioPlayerRow::mouseReleaseEvent(QMouseEvent* event) {
  // Only the left end reacts: the 36 pixel control and a little slack, ending before the track at
  // 44. A tap on the track does nothing.
  if (event->button() == Qt::LeftButton && event->position().x() < 40) model_->tap();
}

// ---- FileRow

FileRow::FileRow(const proto::AttachmentRef& attachment, AttachmentView kind, AttachmentCompanions companions,
                 QWidget* parent)
    : QWidget(parent), attachment_(attachment), kind_(kind), companions_(std::move(companions)) {
  setObjectName(QStringLiteral("attachmentFileRow"));
  setCursor(Qt::PointingHandCursor);
}

void FileRow::setAttachment(const proto::AttachmentRef& attachment, AttachmentView kind,
                            AttachmentCompanions companions) {
  attachment_ = attachment;
  kind_ = kind;
  companions_ = std::move(companions);
  // A repaint is enough, because the size hint is the same for every attachment.
  update();
}

QString FileRow::nameText() const {
  // The name can come out empty, and the row then shows the translated word for an unnamed file.
  const QString name = shownFileName(QString::fromStdString(attachment_.originalFilename));
  return name.isEmpty() ? KivL10n::ofOrEnglish(this)->fileUnnamed() : name;
}

QSize FileRow::sizeHint() const { return {240, 40}; }

void FileRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawGlyph(p, QRectF(0, 6, 28, 28), kindGlyph(kind_), faded(companions_.foreground, 0.85), 24);
  const double left = 36;
  QFont name = font();
  p.setFont(name);
  p.setPen(companions_.foreground);
  // Measured with the same font the name is drawn in, since both the shortening and the place of
  // the second line depend on it. With a height of 16 the name takes 2 to 18 and the size 20 to
  // 34, inside the hinted 40.
  const QFontMetrics fm(name);
  p.drawText(QRectF(left, 2, width() - left, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             fm.elidedText(nameText(), Qt::ElideRight, static_cast<int>(width() - left)));
  QFont small = font();
  small.setPixelSize(11);
  p.setFont(small);
  p.setPen(faded(companions_.foreground, 0.7));
  p.drawText(QRectF(left, 4 + fm.height(), width() - left, 14), Qt::AlignLeft | Qt::AlignVCenter,
             formatSize(attachment_.sizeBytes));
}

void FileRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The callback, when set, replaces the default opening entirely.
  if (companions_.onOpenFile) {
    companions_.onOpenFile(this, attachment_);
  } else {
    openAttachmentDefault(this, attachment_, companions_.downloadFullSize);
  }
}

// ---- AttachmentBubble

AttachmentBubble::AttachmentBubble(const proto::AttachmentRef& a, AttachmentCompanions c, QWidget* parent)
    : QWidget(parent), view_(attachmentViewFor(a)), attachment_(a), companions_(std::move(c)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 4);
  switch (view_) {
    case AttachmentView::imagePreview: {
      showPicture();
      picture_->setObjectName(QStringLiteral("attachmentImagePreview"));
      picture_->setCursor(Qt::PointingHandCursor);
      // The attachment shown at the time of the tap opens.
      connect(picture_, &MxcPicture::clicked, this, [this] {
        if (companions_.onOpenImage) {
          companions_.onOpenImage(attachment_);
        } else {
          showFullscreenViewer(this, attachment_, companions_.downloadThumbnail, companions_.downloadFullSize);
        }
      });
      layout->addWidget(picture_);
      break;
    }
    case AttachmentView::audio:
      audio_ = new AudioPlayerRow(attachment_, companions_.downloadFullSize, companions_.foreground, this);
      layout->addWidget(audio_);
      break;
    // Every view without a widget of its own becomes a file row, which gets the view to choose its
    // icon.
    default:
      file_ = new FileRow(attachment_, view_, companions_, this);
      layout->addWidget(file_);
      break;
  }
}

// Makes the picture widget on the first call and reloads it on later ones, reading attachment_ and
// companions_, which must therefore be set beforehand.
void AttachmentBubble::showPicture() {
  const auto& c = companions_;
  // Read without a check, so the imagePreview view presupposes an attachment with a thumbnail.
  const QString thumbnail = QString::fromStdString(*attachment_.thumbnailMxcUrl);
  if (!picture_) {
    picture_ = new MxcPicture(thumbnail, false, c.downloadThumbnail, c.downloadFullSize, c.foreground, 12, false, this);
  } else {
    picture_->reload(thumbnail, false, c.downloadThumbnail, c.downloadFullSize);
  }
  // The size comes from the attachment's data, not from the loaded image, so the bubble does not
  // change height when the picture arrives.
  picture_->setFixedSize(previewBoxSize(previewAspectRatio(attachment_)).toSize());
}

void AttachmentBubble::rebind(const proto::AttachmentRef& a, AttachmentCompanions c) {
  // Checked in debug builds only. The child widgets suit one view, so an attachment of another
  // view needs a new bubble.
  Q_ASSERT(attachmentViewFor(a) == view_);
  attachment_ = a;
  companions_ = std::move(c);
  if (picture_) showPicture();
  if (audio_) audio_->setAttachment(attachment_, companions_.downloadFullSize, companions_.foreground);
  if (file_) file_->setAttachment(attachment_, view_, companions_);
  // The bubble is measured before the event loop would relay this one out.
  layout()->invalidate();
  // invalidate() drops the sizes this bubble's layout has cached; this call tells the layout
  // around it that the size may have changed.
  updateGeometry();
}

// ---- AlbumMosaic

namespace {

// One cell of the mosaic. It takes what it needs for drawing from the AlbumTile at construction
// and is never updated: setTiles makes new cells. Taps go back to the mosaic as an index, so the
// action is chosen from the mosaic's current tiles.
class MosaicTile : public QWidget {
 public:
  MosaicTile(AlbumMosaic* mosaic, int index, const AlbumTile& tile, const AttachmentCompanions& c, QSize box)
      : QWidget(mosaic), mosaic_(mosaic), index_(index), fg_(c.foreground) {
    setCursor(Qt::PointingHandCursor);
    // The longer side counts, so that the decode box covers the tile both ways: a 100 by 60 tile
    // at ratio 2 asks for 200 by 200.
    const int side = std::max(box.width(), box.height());
    if (const auto* up = std::get_if<UploadingTile>(&tile)) {
      blurred_ = decodeLocal(up->bytes, static_cast<int>(std::lround(qApp->devicePixelRatio() * side)));
      uploading_ = true;
    } else if (const auto* failed = std::get_if<FailedUploadTile>(&tile)) {
      blurred_ = decodeLocal(failed->bytes, static_cast<int>(std::lround(qApp->devicePixelRatio() * side)));
      failed_ = true;
      // This child paints nothing itself. It gives the retry sign a name and a place, and must
      // match the box paintEvent draws the icon in: in a 100 by 100 tile both start at (36, 22).
      auto* retry = new QWidget(this);
      retry->setObjectName(QStringLiteral("album-tile-retry"));
      retry->setAccessibleName(KivL10n::ofOrEnglish(mosaic)->bubbleRetry());
      retry->setGeometry((box.width() - 28) / 2, box.height() / 2 - 28, 28, 28);
      retry->setAttribute(Qt::WA_TransparentForMouseEvents);
      setAccessibleName(KivL10n::ofOrEnglish(mosaic)->bubbleRetry());
    } else {
      // The other two alternatives are ruled out above, so std::get cannot throw here.
      const auto& a = std::get<UploadedTile>(tile).attachment;
      const QString mime = QString::fromStdString(a.mimeType);
      if (mime.startsWith(QLatin1String("image/"))) {
        // Without a thumbnail the picture's own address is used, still asked for as a preview
        // rather than at full size.
        const QString url = QString::fromStdString(a.thumbnailMxcUrl.value_or(a.mxcUrl));
        auto* picture = new MxcPicture(url, false, c.downloadThumbnail, c.downloadFullSize, c.foreground, 0, false, this);
        picture->setGeometry(0, 0, box.width(), box.height());
        // The picture covers the whole tile; without this it would take the release itself and
        // tapTile would not run.
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
      } else {
        fileName_ = shownFileName(QString::fromStdString(a.originalFilename));
        isFile_ = true;
      }
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // A stored picture matches neither branch, as its child widget does the painting.
    if (uploading_ || failed_) {
      if (blurred_.isNull()) {
        p.fillRect(rect(), faded(fg_, 0.06));
      } else {
        paintCover(p, QRectF(rect()), blurred_);
      }
      if (uploading_) {
        drawRing(p, QRectF(rect()).center(), 22, 2, QColor(255, 255, 255, 230));
      } else {
        // The dark veil, about 45% black, keeps the white icon and text readable on a bright
        // picture.
        p.fillRect(rect(), QColor(0, 0, 0, 115));
        drawGlyph(p, QRectF((width() - 28) / 2.0, height() / 2.0 - 28, 28, 28), Icon::refresh, Qt::white, 26);
        QFont f = font();
        f.setPixelSize(12);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, height() / 2.0 + 2, width(), 16), Qt::AlignHCenter, KivL10n::ofOrEnglish(this)->bubbleRetry());
      }
    } else if (isFile_) {
      p.fillRect(rect(), faded(fg_, 0.06));
      drawGlyph(p, QRectF(0, 10, width(), 36), Icon::document, faded(fg_, 0.8), 30);
      QFont f = font();
      f.setPixelSize(11);
      p.setFont(f);
      p.setPen(faded(fg_, 0.85));
      const QFontMetrics fm(f);
      // Shortened to the length of two lines, then wrapped: a tile 120 wide allows 200 pixels of
      // text over lines of 100. The box below is 2.4 lines high, leaving a little room beyond two.
      const QString shown = fm.elidedText(fileName_, Qt::ElideRight, (width() - 20) * 2);
      p.drawText(QRectF(10, 52, width() - 20, fm.lineSpacing() * 2.4), Qt::AlignHCenter | Qt::TextWordWrap, shown);
    }
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The tap may replace all tiles, this one included, so nothing should follow the call.
    if (event->button() == Qt::LeftButton) mosaic_->tapTile(index_);
  }

 private:
  AlbumMosaic* mosaic_;
  int index_;
  QColor fg_;
  QImage blurred_;
  bool uploading_ = false;
  bool failed_ = false;
  bool isFile_ = false;
  QString fileName_;
};

// A lone tile has the shape its picture has, as a single picture does: the stored sizes
// (4:3 when unknown), or while it uploads those of the local bytes. A file stays square.
double loneTileRatio(const std::vector<AlbumTile>& tiles) {
  // The shape matters for a lone tile only; other counts give a constant, which also keeps the
  // size comparison in setTiles steady.
  if (tiles.size() != 1) return 1.0;
  const QByteArray* bytes = nullptr;
  if (const auto* up = std::get_if<UploadingTile>(&tiles[0])) bytes = &up->bytes;
  if (const auto* failed = std::get_if<FailedUploadTile>(&tiles[0])) bytes = &failed->bytes;
  if (!bytes) {
    const auto& a = std::get<UploadedTile>(tiles[0]).attachment;
    return QString::fromStdString(a.mimeType).startsWith(QLatin1String("image/")) ? previewAspectRatio(a) : 1.0;
  }
  const QSize size = imageSizeOf(*bytes);
  // Bytes whose size cannot be read get the usual 4:3, which also keeps a zero height out of the
  // division.
  if (!size.isValid() || size.isEmpty()) return 4.0 / 3.0;
  return static_cast<double>(size.width()) / size.height();
}

}  // namespace

AlbumMosaic::AlbumMosaic(std::vector<AlbumTile> tiles, AttachmentCompanions companions, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("albumMosaic"));
  setTiles(std::move(tiles), std::move(companions));
}

void AlbumMosaic::setTiles(std::vector<AlbumTile> tiles, AttachmentCompanions companions) {
  // A tile may be handling the tap that brought the new tiles: out of the mosaic now, gone later.
  for (auto* old : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
  // Worked out before tiles is moved from below.
  const double loneRatio = loneTileRatio(tiles);
  // The mosaic's size depends on the tile count and the lone ratio alone, so when both are
  // unchanged the size and mask can stay. The empty test matters on the first call: an empty
  // mosaic given no tiles would match 0 with 0 and 1.0 with 1.0 and never get a size.
  const bool sameSize = tiles.size() == tiles_.size() && !tiles_.empty() && loneRatio == loneRatio_;
  tiles_ = std::move(tiles);
  companions_ = std::move(companions);
  loneRatio_ = loneRatio;
  const auto rects = mosaicTileRects(static_cast<int>(tiles_.size()), loneRatio_);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    auto* tile = new MosaicTile(this, static_cast<int>(i), tiles_[i], companions_, rects[i].size());
    tile->setGeometry(rects[i]);
    // Made inside a mosaic on screen, a tile stays hidden until shown.
    if (isVisible()) tile->show();
  }
  if (sameSize) return;
  // Has to come before the mask, which is built from the new rect(). The mask also cuts the child
  // tiles, which is why their pictures are made with radius 0.
  setFixedSize(mosaicSize(static_cast<int>(tiles_.size()), loneRatio_));
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 12, 12);
  setMask(QRegion(clip.toFillPolygon().toPolygon()));
}

QSize AlbumMosaic::sizeHint() const { return mosaicSize(static_cast<int>(tiles_.size()), loneRatio_); }

void AlbumMosaic::tapTile(int index) {
  // An index with no tile behind it is ignored.
  if (index < 0 || index >= static_cast<int>(tiles_.size())) return;
  const AlbumTile& tile = tiles_[static_cast<std::size_t>(index)];
  const proto::AttachmentRef* a = nullptr;
  TileKind kind = TileKind::uploading;
  if (std::holds_alternative<FailedUploadTile>(tile)) kind = TileKind::failed;
  if (const auto* up = std::get_if<UploadedTile>(&tile)) {
    kind = TileKind::uploaded;
    a = &up->attachment;
  }
  // tileTap makes the decision and may return nothing, in which case the tap is ignored. The cases
  // below count on it to give retry only for a failed tile and the two openings only for an
  // uploaded one, where a is set.
  const auto tap = tileTap(kind, a);
  if (!tap) return;
  switch (*tap) {
    case TileTap::retry:
      if (const auto& retry = std::get<FailedUploadTile>(tile).retry) retry();
      break;
    case TileTap::openImage:
      if (companions_.onOpenImage) companions_.onOpenImage(*a);
      break;
    case TileTap::openFile:
      if (companions_.onOpenFile) {
        companions_.onOpenFile(this, *a);
      } else {
        openAttachmentDefault(this, *a, companions_.downloadFullSize);
      }
      break;
  }
}

// The tiles paint themselves, so whatever lies behind the mosaic shows between them.
void AlbumMosaic::paintEvent(QPaintEvent*) {}

}  // namespace kiv::messenger
