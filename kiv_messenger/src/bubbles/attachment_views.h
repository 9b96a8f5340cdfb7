#pragma once
// What a message carries inside its bubble: one attachment (picture preview, audio row or file
// row), the blurred preview of a picture still uploading, and the album mosaic.
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "bubbles/bubble_rules.h"
#include "messages/attachments/attachment_transport.h"

class QLabel;

namespace kiv::messenger {

class AudioRowModel;

using OpenImage = std::function<void(const proto::AttachmentRef&)>;
using OpenFile = std::function<void(QWidget* context, const proto::AttachmentRef&)>;

struct AttachmentCompanions {
  ThumbnailDownloader downloadThumbnail;
  FullDownloader downloadFullSize;
  QColor foreground;
  OpenImage onOpenImage;  // none: the full-screen viewer
  OpenFile onOpenFile;    // none: openAttachment with the full download function
};

struct UploadingTile {
  QByteArray bytes;
};
struct FailedUploadTile {
  QByteArray bytes;
  std::function<void()> retry;
};
struct UploadedTile {
  proto::AttachmentRef attachment;
};
using AlbumTile = std::variant<UploadingTile, FailedUploadTile, UploadedTile>;

// A picture stored as a server attachment, cover-fitted with rounded corners, with the
// loading ring and the broken-picture mark.
class MxcPicture : public QWidget {
  Q_OBJECT
 public:
  enum class State { loading, ready, failed };
  // `decodeBox` (device pixels), when given, is the box the picture is decoded for.
  MxcPicture(QString mxcUrl, bool fullSize, ThumbnailDownloader thumb, FullDownloader full, QColor foreground,
             double radius, bool contain = false, QWidget* parent = nullptr, QSize decodeBox = {});
  State state() const { return state_; }
  const QImage& image() const { return image_; }
  // Shows another stored picture: loading until it arrives; a load still out for the old one
  // is dropped when it lands.
  void reload(QString mxcUrl, bool fullSize, ThumbnailDownloader thumb, FullDownloader full, QSize decodeBox = {});
 Q_SIGNALS:
  void clicked();
  void stateChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  static QCoro::Task<> load(QPointer<MxcPicture> self, std::uint64_t generation, QString url, bool fullSize,
                            ThumbnailDownloader thumb, FullDownloader full, QSize box);
  std::uint64_t generation_ = 0;  // which load may still land
  State state_ = State::loading;
  QImage image_;
  QColor foreground_;
  double radius_;
  bool contain_;
};

// Local bytes blurred with sigma 8 under a progress ring; a plain tint when they do not decode.
class UploadingImagePreview : public QWidget {
  Q_OBJECT
 public:
  UploadingImagePreview(const QByteArray& bytes, QColor foreground, QWidget* parent = nullptr);
  bool decoded() const { return !blurred_.isNull(); }
  void setBytes(const QByteArray& bytes);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage blurred_;
  QColor foreground_;
};

class AudioPlayerRow : public QWidget {
  Q_OBJECT
 public:
  AudioPlayerRow(const proto::AttachmentRef& attachment, FullDownloader download, QColor foreground,
                 QWidget* parent = nullptr);
  AudioRowModel& model() const { return *model_; }
  // Plays another attachment, stopped at its start.
  void setAttachment(const proto::AttachmentRef& attachment, FullDownloader download, QColor foreground);
  QSize sizeHint() const override { return {240, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  AudioRowModel* model_;
  QColor foreground_;
};

class FileRow : public QWidget {
  Q_OBJECT
 public:
  FileRow(const proto::AttachmentRef& attachment, AttachmentView kind, AttachmentCompanions companions,
          QWidget* parent = nullptr);
  QString nameText() const;
  void setAttachment(const proto::AttachmentRef& attachment, AttachmentView kind, AttachmentCompanions companions);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  proto::AttachmentRef attachment_;
  AttachmentView kind_;
  AttachmentCompanions companions_;
};

class AttachmentBubble : public QWidget {
  Q_OBJECT
 public:
  AttachmentBubble(const proto::AttachmentRef& attachment, AttachmentCompanions companions,
                   QWidget* parent = nullptr);
  AttachmentView view() const { return view_; }
  // Shows another attachment of the same view (a bubble bound again); its widgets stay.
  void rebind(const proto::AttachmentRef& attachment, AttachmentCompanions companions);

 private:
  void showPicture();

  AttachmentView view_;
  proto::AttachmentRef attachment_;
  AttachmentCompanions companions_;
  MxcPicture* picture_ = nullptr;
  AudioPlayerRow* audio_ = nullptr;
  FileRow* file_ = nullptr;
};

class AlbumMosaic : public QWidget {
  Q_OBJECT
 public:
  AlbumMosaic(std::vector<AlbumTile> tiles, AttachmentCompanions companions, QWidget* parent = nullptr);
  // Shows other tiles (a bubble bound again).
  void setTiles(std::vector<AlbumTile> tiles, AttachmentCompanions companions);
  QSize sizeHint() const override;
  // What a tap on the tile at `index` does, run.
  void tapTile(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<AlbumTile> tiles_;
  AttachmentCompanions companions_;
  double loneRatio_ = 1.0;
};

// Opens a file attachment the usual way: text preview or the file sheet.
void openAttachmentDefault(QWidget* context, const proto::AttachmentRef& attachment, FullDownloader download);

}  // namespace kiv::messenger
