#pragma once
// Pictures stored as server attachments: avatars, previews, tiles, stickers, card backgrounds.
//
//   MxcImageProvider p(mxcUrl, 64, 64, false, downloadThumbnail, downloadFullSize);
//   QImage image = co_await p.load();      // memory, then disk, then the server
//
// Decoded images live in one process-wide memory cache under their MxcImageKey (URL, width,
// height, full flag; the download functions take no part), limited by bytes; concurrent loads
// of one key share one load. A load reads the offline cache (URL, kind) first, then asks the
// server: refusals are remembered for 600 s (no request meanwhile), a thumbnail that cannot be
// had is replaced by the full picture (shown, never cached), and fetched bytes are stored in
// the background, then the cache is evicted down to the runtime's limit. Bytes go only into the
// store of the session the load began in, and only while that session lives. Pictures are
// decoded on a worker, for the key's width and height when it has both.
//
// The memory cache and the refusals belong to one account: the runtime calls forgetAccount()
// when a session ends, and a load still running then is shown to whoever waits for it but kept
// nowhere.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "messages/attachments/attachment_transport.h"
#include "runtime/session_bound.h"

namespace kiv::messenger {

class MessengerCacheStore;

struct MxcImageKey {
  QString mxcUrl;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  bool fullSize = false;
  bool operator==(const MxcImageKey&) const = default;
};
std::size_t qHash(const MxcImageKey& key, std::size_t seed = 0) noexcept;

// Where loads find the offline cache, the cache limit and the memo's clock. The default reads
// the process-wide runtime and the real scheduler.
struct MxcImageEnvironment {
  // The open session's store; an ended handle without one.
  std::function<SessionBound<MessengerCacheStore>()> cacheStore;
  std::function<std::int64_t()> cacheLimitBytes;
  async::Scheduler* scheduler = nullptr;
};

class MxcImageProvider {
 public:
  static constexpr std::chrono::seconds kDeniedFor{600};

  MxcImageProvider(QString mxcUrl, std::optional<std::int64_t> width,
                   std::optional<std::int64_t> height, bool fullSize,
                   ThumbnailDownloader downloadThumbnail, FullDownloader downloadFullSize);

  MxcImageKey obtainKey() const { return {mxcUrl_, width_, height_, fullSize_}; }
  // Same picture, same size: the downloaders do not count.
  bool operator==(const MxcImageProvider& o) const { return obtainKey() == o.obtainKey(); }

  // The decoded picture, from the memory cache or a (shared) load.
  QCoro::Task<QImage> load() const;
  // "MxcImage(<url>[, thumb][, <w>×<h>])"
  static QString debugLabel(const MxcImageKey& key);

  // The refusal memo, process-wide; its time runs on the environment's scheduler.
  static bool isAccessDenied(const QString& mxcUrl);
  static void clearAccessDenied();
  // The session ended: the memory cache and the refusals go, and loads still running are kept
  // nowhere when they end.
  static void forgetAccount();

  static void setEnvironment(MxcImageEnvironment environment);
  static void resetEnvironment();

  // One load without the memory cache (disk, memo, network, store, decode).
  static QCoro::Task<QImage> loadUncached(MxcImageKey key, ThumbnailDownloader thumbnail,
                                          FullDownloader full);

 private:
  QString mxcUrl_;
  std::optional<std::int64_t> width_;
  std::optional<std::int64_t> height_;
  bool fullSize_;
  ThumbnailDownloader downloadThumbnail_;
  FullDownloader downloadFullSize_;
};

// The most pixels a decoded attachment picture may have (64 MiB in 32 bits); larger sources
// are scaled down while decoding.
inline constexpr std::int64_t kMaxAttachmentPixels = 4096LL * 4096;

// Decodes for the box the picture is shown in (the covering size within a few box areas, as
// the image cache does; no box: the picture's own size), never above kMaxAttachmentPixels, under
// the reader's allocation limit (never raised). An undecodable picture, or one that would
// shrink below a pixel on a side (a sliver), throws.
QImage decodeAttachmentImage(const QByteArray& bytes, QSize box = {}, std::int64_t maxPixels = kMaxAttachmentPixels);
// The same on a worker thread: a large picture does not stall the window.
QCoro::Task<QImage> decodeAttachmentImageOffThread(QByteArray bytes, QSize box);

// The most pixels a picture may have to be edited at its own size (256 MiB in 32 bits).
inline constexpr std::int64_t kMaxEditablePixels = 8192LL * 8192;
// A picture whose size is known but past the budget of the decode asked for.
struct PictureTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The first frame at the picture's own size, for editing: throws PictureTooLarge past
// `maxPixels`, std::runtime_error when it does not decode (or passes the reader's allocation limit).
QImage decodeFullImage(const QByteArray& bytes, std::int64_t maxPixels = kMaxEditablePixels);
// The format the content shows ("jpeg", "png", "webp", …, lower case); empty when unknown.
QByteArray imageFormatOf(const QByteArray& bytes);
// The size the picture's header gives, without decoding it; invalid when unknown.
QSize imageSizeOf(const QByteArray& bytes);

// The application's memory cache of decoded attachment pictures.
class MxcImageCache {
 public:
  static constexpr std::int64_t kDefaultLimitBytes = 100LL * 1024 * 1024;
  static MxcImageCache& instance();

  std::optional<QImage> find(const MxcImageKey& key);
  // The cached image, or the one of a load already running for the key, or a new load.
  QCoro::Task<QImage> obtain(MxcImageKey key, std::function<QCoro::Task<QImage>()> loader);
  void setLimitBytes(std::int64_t bytes);
  std::int64_t sizeBytes() const;
  // Drops every image; a load running now is no longer joined, and its image is not kept.
  void clear();
  // Loads running now.
  std::size_t pendingCount() const;

 private:
  MxcImageCache() = default;
  struct Impl;
  Impl& impl() const;
};

}  // namespace kiv::messenger
