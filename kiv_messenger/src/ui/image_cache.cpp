/*
 * Fetches web pictures, decodes them on a worker pool and keeps the results in memory under a byte
 * limit. A load is answered from entries_ or queued in pending_, and the first waiter for a key
 * makes start() send the request. The reply's bytes go to a worker, and finish() then stores the
 * picture and calls the waiters. entries_, order_ and memoryBytes_ describe the same set of
 * pictures and must change together. Workers get copies and touch no member, so this state needs
 * no lock as long as callers stay on the cache's own thread.
 */
#include "ui/image_cache.h"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include "async/uncaught.h"
#include "async/worker_pool.h"

namespace kiv::messenger {

QSize decodeSizeForBox(QSize source, QSize box) {
  if (source.isEmpty()) return {};
  if (!box.isValid() || box.isEmpty() || (source.width() <= box.width() && source.height() <= box.height())) {
    return source;
  }
  const auto area = [](QSizeF s) { return s.width() * s.height(); };
  const QSizeF exact = QSizeF(source).scaled(QSizeF(box), Qt::KeepAspectRatioByExpanding);
  QSizeF chosen = exact;
  // A 200 x 50 source for a 100 x 100 box covers it at 400 x 100, exactly four box areas, and
  // keeps that size. A 4100 x 1000 source would need 410 x 100, which is over, so it is fitted
  // inside as 100 x 24.
  if (area(exact) > static_cast<double>(kCoverAreaFactor) * area(QSizeF(box))) {
    chosen = QSizeF(source).scaled(QSizeF(box), Qt::KeepAspectRatio);
  }
  const QSize rounded(static_cast<int>(std::lround(chosen.width())), static_cast<int>(std::lround(chosen.height())));
  // An 8192 x 1 source fitted into 100 x 100 is about 0.01 px high, which rounds to 0 and is
  // refused.
  if (rounded.width() < 1 || rounded.height() < 1) return {};
  return rounded;
}

QImage decodeImageBytes(const QByteArray& bytes, QSize pixelSize, int maxSourceDimension) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // The size is asked for before any pixels are decoded, so an oversized source costs no pixel
  // memory. A format that cannot tell its size gives an invalid one and is refused too.
  const QSize source = reader.size();
  if (!source.isValid() || source.width() > maxSourceDimension || source.height() > maxSourceDimension) {
    return {};
  }
  const QSize target = decodeSizeForBox(source, pixelSize);
  if (target.isEmpty()) return {};
  if (target != source) reader.setScaledSize(target);
  QImage image;
  if (!reader.read(&image)) return {};
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

ImageCache::ImageCache(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)) {
  // Never follow a redirect to a less safe scheme; no credentials are ever attached.
  network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  if (!options_.diskCacheDirectory.isEmpty()) {
    auto* disk = new QNetworkDiskCache(network_);
    disk->setCacheDirectory(options_.diskCacheDirectory);
    disk->setMaximumCacheSize(options_.diskCacheLimitBytes);
    network_->setCache(disk);
  }
  // This setting is static in Qt: it governs every QImageReader in the process, not only the ones
  // used here.
  QImageReader::setAllocationLimit(256);  // MiB per decoded image
}

ImageCache::~ImageCache() = default;

ImageCache& ImageCache::shared() {
  // Made on the first call and never deleted, so no destructor runs at exit. The object belongs to
  // the thread of that first call, and its slots run there.
  static ImageCache* cache = [] {
    Options o;
    o.diskCacheDirectory =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images");
    return new ImageCache(o);
  }();
  return *cache;
}

bool ImageCache::isHttpAddress(const QString& address) {
  const QUrl url(address);
  return url.isValid() && !url.host().isEmpty() &&
         (url.scheme() == u"http" || url.scheme() == u"https");
}

QImage ImageCache::cached(const QString& address, QSize pixelSize) {
  const Key key{address, pixelSize.width(), pixelSize.height()};
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  // splice moves the node without invalidating iterators, so the position stored in the entry
  // stays right.
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.image;
}

void ImageCache::load(const QString& address, QSize pixelSize, QObject* receiver, Callback done) {
  if (QImage held = cached(address, pixelSize); !held.isNull()) {
    done(held);
    return;
  }
  if (!isHttpAddress(address)) {
    done(QImage());
    return;
  }
  const Key key{address, pixelSize.width(), pixelSize.height()};
  auto& waiters = pending_[key];
  // hasReceiver tells a caller that passed no receiver from one whose receiver has since died; the
  // QPointer is null in both cases.
  waiters.push_back(Waiter{QPointer<QObject>(receiver), receiver != nullptr, std::move(done)});
  // A size of 1 means nobody was waiting before. Three views asking for one key send one request,
  // but another pixel size is another key and sends its own.
  if (waiters.size() == 1) start(key);
}

void ImageCache::start(const Key& key) {
  ++requestsStarted_;
  QNetworkRequest request{QUrl(key.address)};
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  // Pictures of other sites: no cookies go out, none are kept.
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  QNetworkReply* reply = network_->get(request);
  const std::int64_t maxBytes = options_.maxEncodedBytes;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64) {
    // abort() still ends in finished, with an error set, so the waiters are answered with a null
    // image.
    if (received > maxBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, key] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
      finish(key, QImage());
      return;
    }
    const QByteArray bytes = reply->readAll();
    const QSize size(key.width, key.height);
    const int maxDim = options_.maxSourceDimension;
    auto* watcher = new QFutureWatcher<QImage>(this);
    // Connected before setFuture, so that a decode that ends quickly cannot finish unnoticed.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key] {
      watcher->deleteLater();
      finish(key, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(async::workerPool(), [bytes, size, maxDim] {
      // A decoder that throws would resurface as a foreign exception in the slot above; it is
      // reported from here and the picture counts as undecodable.
      try {
        return decodeImageBytes(bytes, size, maxDim);
      } catch (...) {
        async::reportUncaughtFailure(std::current_exception());
        return QImage();
      }
    }));
  });
}

void ImageCache::finish(const Key& key, const QImage& image) {
  // The waiters are taken out before any callback runs. A callback may load the same key again,
  // which must not grow the list being walked; after a failure it starts a new request.
  auto node = pending_.extract(key);
  if (!image.isNull()) insert(key, image);
  if (node.empty()) return;
  for (Waiter& w : node.mapped()) {
    if (w.hasReceiver && !w.receiver) continue;
    w.done(image);
  }
}

void ImageCache::insert(const Key& key, const QImage& image) {
  const std::int64_t bytes = image.sizeInBytes();
  // A picture larger than the whole limit is not kept, though its waiters still get it. Storing it
  // would push out everything else.
  if (bytes > options_.memoryLimitBytes) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    memoryBytes_ -= it->second.image.sizeInBytes();
    order_.erase(it->second.position);
    entries_.erase(it);
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{image, order_.begin()});
  memoryBytes_ += bytes;
  // With a 64 MiB limit, 60 held and 8 added make 68, so the least recently used go until the sum
  // fits. The new picture is at the front and fits alone, so it stays.
  while (memoryBytes_ > options_.memoryLimitBytes && !order_.empty()) {
    const Key oldest = order_.back();
    auto it = entries_.find(oldest);
    memoryBytes_ -= it->second.image.sizeInBytes();
    entries_.erase(it);
    order_.pop_back();
  }
}

}  // namespace kiv::messenger
