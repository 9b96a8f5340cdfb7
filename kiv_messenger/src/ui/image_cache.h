#pragma once
// The application's one image cache: decoded images in memory by address and pixel size,
// limited by bytes, with one load per key however many views ask. http(s) addresses are
// fetched here through a disk cache, never with credentials, and decoded off the UI thread
// within fixed size limits. Other schemes (mxc://) are not this cache's business: they fail
// here and the caller shows its fallback.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace kiv::messenger {

// The most encoded bytes a picture shown in a view may have (a web picture here, an
// attachment's thumbnail from storage); past it the download is cut off, nothing decoded.
inline constexpr std::int64_t kMaxEncodedImageBytes = 20LL * 1024 * 1024;

class ImageCache : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::int64_t memoryLimitBytes = 64LL * 1024 * 1024;
    // The disk cache's directory; empty: no disk cache.
    QString diskCacheDirectory;
    std::int64_t diskCacheLimitBytes = 100LL * 1024 * 1024;
    // Images larger than this in either dimension, or their bytes larger than the limit
    // below, are refused before decoding.
    int maxSourceDimension = 8192;
    std::int64_t maxEncodedBytes = kMaxEncodedImageBytes;
  };

  using Callback = std::function<void(const QImage&)>;

  explicit ImageCache(Options options, QObject* parent = nullptr);
  ImageCache() : ImageCache(Options{}) {}
  ~ImageCache() override;

  // The process-wide cache, with its disk cache under the cache location.
  static ImageCache& shared();

  static bool isHttpAddress(const QString& address);

  // The decoded image for the address at the pixel size, if held (marks it recently used).
  QImage cached(const QString& address, QSize pixelSize);
  // Delivers the image (null on failure) to `done` on the UI thread, unless `receiver` is gone
  // by then. A held image is delivered at once; a load of the same key already running is
  // joined. Non-http(s) addresses fail at once.
  void load(const QString& address, QSize pixelSize, QObject* receiver, Callback done);

  std::int64_t memoryBytes() const { return memoryBytes_; }
  std::size_t memoryCount() const { return entries_.size(); }
  // Network requests started so far.
  int requestsStarted() const { return requestsStarted_; }

 private:
  struct Key {
    QString address;
    int width = 0;
    int height = 0;
    bool operator<(const Key& o) const {
      if (address != o.address) return address < o.address;
      if (width != o.width) return width < o.width;
      return height < o.height;
    }
  };
  struct Waiter {
    QPointer<QObject> receiver;
    bool hasReceiver = false;
    Callback done;
  };
  void start(const Key& key);
  void finish(const Key& key, const QImage& image);
  void insert(const Key& key, const QImage& image);

  Options options_;
  QNetworkAccessManager* network_;
  std::list<Key> order_;  // most recent first
  struct Entry {
    QImage image;
    std::list<Key>::iterator position;
  };
  std::map<Key, Entry> entries_;
  std::map<Key, std::vector<Waiter>> pending_;
  std::int64_t memoryBytes_ = 0;
  int requestsStarted_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// How many times the box's area a covering decode may take; beyond it the picture is fitted
// inside the box instead, so a sliver (8192 x 1) never grows to gigapixels.
inline constexpr std::int64_t kCoverAreaFactor = 4;

// The size to decode `source` at for `box`: the source itself when it fits (or there is no
// box), the covering size while it stays within kCoverAreaFactor box areas, else the size that
// fits inside the box. Empty when a side would fall below one pixel: such a source is refused.
QSize decodeSizeForBox(QSize source, QSize box);

// Decodes encoded image bytes for `pixelSize` (decodeSizeForBox; scaled down while decoding
// when the format allows). Null for unreadable data or a source beyond the limits.
QImage decodeImageBytes(const QByteArray& bytes, QSize pixelSize, int maxSourceDimension);

}  // namespace kiv::messenger
