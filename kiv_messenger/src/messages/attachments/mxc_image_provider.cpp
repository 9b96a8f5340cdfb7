/*
 * Brings pictures from memory, the session's disk store or the server to the screen. A load first
 * goes to the memory cache, which joins callers of one key on a single completion and starts the
 * uncached path once for them. That path tries the disk bytes, consults the refusal memo,
 * downloads, starts a background write and decodes on a worker. The environment, the memo and the
 * cache state are process-wide statics with no lock around them, so all of them must be used from
 * one thread; only the decoding leaves it.
 */
#include "messages/attachments/mxc_image_provider.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <list>
#include <map>
#include <stdexcept>
#include <utility>

#include <QBuffer>
#include <QHash>
#include <QImageReader>

#include "async/completion.h"
#include "cache/messenger_cache_store.h"
#include "runtime/messenger_runtime.h"
#include "ui/image_cache.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

// Presence is hashed beside the value, so an absent width and an explicit -1 do not share a hash
// by construction. The fields are those operator== compares; hashing anything beyond them would
// let equal keys miss each other in the index.
std::size_t qHash(const MxcImageKey& key, std::size_t seed) noexcept {
  return qHashMulti(seed, key.mxcUrl, key.width.value_or(-1), key.width.has_value(),
                    key.height.value_or(-1), key.height.has_value(), key.fullSize);
}

namespace {

// The two functions ask the runtime at each call, so a store bound later or a changed limit takes
// effect without building the environment again.
MxcImageEnvironment defaultEnvironment() {
  MxcImageEnvironment e;
  e.cacheStore = [] { return MessengerRuntime::instance().boundCacheStore(); };
  e.cacheLimitBytes = [] { return MessengerRuntime::instance().attachmentCacheLimitBytes(); };
  e.scheduler = &async::Scheduler::real();
  return e;
}

MxcImageEnvironment& environment() {
  static MxcImageEnvironment e = defaultEnvironment();
  return e;
}

// URL -> the scheduler time until which the server's refusal stands.
std::map<QString, async::Duration>& deniedUntil() {
  // An expired entry stays here until its URL is asked about again or the memo is cleared.
  static std::map<QString, async::Duration> memo;
  return memo;
}

void rememberDenied(const QString& url) {
  deniedUntil()[url] = environment().scheduler->now() + MxcImageProvider::kDeniedFor;
}

// Runs a download; a refusal is remembered before it goes on to the caller.
QCoro::Task<proto::AttachmentBytes> guardDenied(QString url, QCoro::Task<proto::AttachmentBytes> download) {
  try {
    proto::AttachmentBytes bytes = co_await download;
    co_return bytes;
  } catch (const proto::AttachmentAccessDeniedException&) {
    // The memo knows only the URL, so a refused full picture also stops thumbnail requests for
    // that URL, and the other way round.
    rememberDenied(url);
    throw;
  }
}

// The box the picture is shown in, when the key names both sides.
QSize boxOf(const MxcImageKey& key) {
  // A missing or non-positive side gives an invalid size, which the decoder takes as "no box". The
  // clamp runs in 64 bits before the cast: a width of 5,000,000,000 becomes 16384 instead of being
  // cut to some unrelated int.
  if (!key.width || !key.height || *key.width <= 0 || *key.height <= 0) return {};
  return QSize(static_cast<int>(std::min<std::int64_t>(*key.width, 16384)),
               static_cast<int>(std::min<std::int64_t>(*key.height, 16384)));
}

// Width and height play no part on disk: a 64×64 and a 128×128 thumbnail of one URL use the same
// stored entry and differ only in the box they are decoded for.
AttachmentKind kindOf(const MxcImageKey& key) {
  return key.fullSize ? AttachmentKind::Full : AttachmentKind::Thumbnail;
}

// Stores the bytes, then evicts to the limit read now; failures never reach the load.
QCoro::Task<> storeInBackground(SessionBound<MessengerCacheStore> store, QString url,
                                AttachmentKind kind, QByteArray bytes, std::int64_t limit) {
  try {
    if (!store) co_return;
    auto putting = store->putAttachment(url, kind, std::move(bytes));
    co_await putting;
    // The session may have ended while the write was awaited, so the handle is tested again before
    // its second use.
    if (!store) co_return;
    auto evicting = store->evictAttachmentsToLimit(limit);
    qint64 evicted = co_await evicting;
    (void)evicted;
  } catch (...) {
    // The cache is an optimisation: a failed write only costs a later download.
  }
}

QCoro::Task<std::optional<QByteArray>> fromDisk(SessionBound<MessengerCacheStore> store, QString url,
                                                AttachmentKind kind) {
  try {
    auto reading = store->getAttachment(url, kind);
    std::optional<QByteArray> bytes = co_await reading;
    co_return bytes;
  } catch (...) {
    // A failed read counts as a miss, so the load goes on to the server.
    co_return std::nullopt;
  }
}

}  // namespace

QImage decodeAttachmentImage(const QByteArray& bytes, QSize box, std::int64_t maxPixels) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  // The reader's allocation limit stays as it is: a crafted picture must not exhaust memory.
  QImageReader reader(&buffer);
  // Photos are shown upright; the size is the stored one, so a quarter turn turns the box too.
  reader.setAutoTransform(true);
  // All quarter-turn orientations, mirrored or not, contain the Rotate90 bit. A 100×200 box
  // becomes 200×100 here, to match the stored size that it is compared with.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) box.transpose();
  const QSize source = reader.size();
  if (source.isValid()) {
    QSize target = decodeSizeForBox(source, box);
    if (target.isEmpty()) throw std::runtime_error("attachment picture does not fit its box");
    // Multiplied as double, because the product of two int sides can pass the int range.
    const double pixels = static_cast<double>(target.width()) * target.height();
    if (pixels > static_cast<double>(maxPixels)) {
      // Scaling both sides by f scales the area by f squared, hence the root. With the default
      // budget of 4096×4096, a target of 8192×8192 gives f = 0.5 and becomes 4096×4096.
      const double f = std::sqrt(static_cast<double>(maxPixels) / pixels);
      target = QSize(std::max(1, static_cast<int>(target.width() * f)), std::max(1, static_cast<int>(target.height() * f)));
    }
    // Must be set before read(): formats that can scale while decoding then need not hold the
    // picture at its stored size.
    if (target != source) reader.setScaledSize(target);
  }
  QImage image = reader.read();
  if (image.isNull()) {
    throw std::runtime_error("attachment picture does not decode: " +
                             reader.errorString().toStdString());
  }
  return image;
}

QCoro::Task<QImage> decodeAttachmentImageOffThread(QByteArray bytes, QSize box) {
  // The lambda holds its own QByteArray, which shares the data, so the bytes outlive the caller
  // while the worker runs. The pixel budget is the default one.
  return onWorker([bytes, box] { return decodeAttachmentImage(bytes, box); });
}

namespace {

// What the header says (the stored size, the format by content); nothing is decoded.
std::pair<QSize, QByteArray> headerOf(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
  QImageReader reader(&buffer);
  return {reader.size(), format};
}

}  // namespace

// The header is checked first because decodeAttachmentImage answers an oversized source by
// shrinking it, which would lose detail in an edit. A picture of 10000×8000 has 80,000,000 pixels
// against the default 67,108,864 and throws; exactly 8192×8192 still passes.
QImage decodeFullImage(const QByteArray& bytes, std::int64_t maxPixels) {
  const QSize source = headerOf(bytes).first;
  if (source.isValid() && static_cast<double>(source.width()) * source.height() > static_cast<double>(maxPixels)) {
    throw PictureTooLarge("picture too large to decode at its own size");
  }
  return decodeAttachmentImage(bytes, {}, maxPixels);
}

QByteArray imageFormatOf(const QByteArray& bytes) {
  return headerOf(bytes).second;
}

// The stored size, before any orientation is applied: a photo shown upright as 3000×4000 may give
// 4000×3000.
QSize imageSizeOf(const QByteArray& bytes) {
  return headerOf(bytes).first;
}

MxcImageProvider::MxcImageProvider(QString mxcUrl, std::optional<std::int64_t> width,
                                   std::optional<std::int64_t> height, bool fullSize,
                                   ThumbnailDownloader downloadThumbnail,
                                   FullDownloader downloadFullSize)
    : mxcUrl_(std::move(mxcUrl)),
      width_(width),
      height_(height),
      fullSize_(fullSize),
      downloadThumbnail_(std::move(downloadThumbnail)),
      downloadFullSize_(std::move(downloadFullSize)) {}

// The height appears only together with a width: a width of 64 alone reads "64×null", a height
// alone leaves the size out.
QString MxcImageProvider::debugLabel(const MxcImageKey& key) {
  QString label = QStringLiteral("MxcImage(") + key.mxcUrl;
  if (!key.fullSize) label += QStringLiteral(", thumb");
  if (key.width) {
    label += QStringLiteral(", %1×%2")
                 .arg(*key.width)
                 .arg(key.height ? QString::number(*key.height) : QStringLiteral("null"));
  }
  return label + u')';
}

// Also tidies the memo: the first question at or after the deadline erases the entry. A URL
// refused at 100 s is denied at 699 s and may be requested again at 700 s.
bool MxcImageProvider::isAccessDenied(const QString& mxcUrl) {
  auto& memo = deniedUntil();
  auto it = memo.find(mxcUrl);
  if (it == memo.end()) return false;
  if (environment().scheduler->now() < it->second) return true;
  memo.erase(it);
  return false;
}

void MxcImageProvider::clearAccessDenied() {
  deniedUntil().clear();
}

// Clears memory only; the disk store is left as it is.
void MxcImageProvider::forgetAccount() {
  clearAccessDenied();
  MxcImageCache::instance().clear();
}

// Gaps are filled with the defaults, so loads need not test for an empty function or a null
// scheduler. The scheduler is not owned and must live as long as it is set. Refusals already in
// the memo stay, and their deadlines are then compared with the new scheduler's time.
void MxcImageProvider::setEnvironment(MxcImageEnvironment e) {
  MxcImageEnvironment d = defaultEnvironment();
  if (!e.cacheStore) e.cacheStore = d.cacheStore;
  if (!e.cacheLimitBytes) e.cacheLimitBytes = d.cacheLimitBytes;
  if (e.scheduler == nullptr) e.scheduler = d.scheduler;
  environment() = std::move(e);
}

void MxcImageProvider::resetEnvironment() {
  environment() = defaultEnvironment();
}

QCoro::Task<QImage> MxcImageProvider::loadUncached(MxcImageKey key, ThumbnailDownloader thumbnail,
                                                   FullDownloader full) {
  const AttachmentKind kind = kindOf(key);
  // The session's handle rather than the store's address: the next account's store may be
  // opened where this one was.
  const SessionBound<MessengerCacheStore> store = environment().cacheStore();

  if (store) {
    auto reading = fromDisk(store, key.mxcUrl, kind);
    std::optional<QByteArray> cached = co_await reading;
    // An empty entry counts as a miss.
    if (cached && !cached->isEmpty()) {
      std::optional<QImage> decoded;
      try {
        auto decoding = decodeAttachmentImageOffThread(*cached, boxOf(key));
        QImage image = co_await decoding;
        decoded = image;
      } catch (...) {
        // A damaged entry: fetched again below, and the fresh bytes replace it.
      }
      if (decoded) co_return *decoded;
    }
  }

  // Asked only after the disk: a picture already stored is still shown while the refusal stands.
  // The exception is the type a fresh refusal raises, so callers handle one case.
  if (isAccessDenied(key.mxcUrl)) {
    throw proto::AttachmentAccessDeniedException(key.mxcUrl.toStdString());
  }

  const std::string url = key.mxcUrl.toStdString();
  bool cacheable = true;
  proto::AttachmentBytes fetched;
  if (key.fullSize) {
    auto down = guardDenied(key.mxcUrl, full(url));
    auto awaited = co_await down;
    fetched = std::move(awaited);
  } else {
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // second download is awaited after the try block.
    bool fallBack = false;
    try {
      auto down = thumbnail(url, key.width, key.height);
      auto awaited = co_await down;
      fetched = std::move(awaited);
    } catch (const proto::AttachmentAccessDeniedException&) {
      // The specific handlers must stay ahead of the general one; otherwise a refusal would lead
      // to a second request, for the full picture.
      rememberDenied(key.mxcUrl);
      throw;
    } catch (const AttachmentTooLargeError&) {
      throw;  // the full picture is no smaller
    } catch (...) {
      fallBack = true;
    }
    // Staying out of the store lets the next uncached load ask for the real thumbnail again.
    if (fallBack) {
      // Shown in place of the thumbnail, but not kept under either kind.
      cacheable = false;
      auto down = guardDenied(key.mxcUrl, full(url));
      auto awaited = co_await down;
      fetched = std::move(awaited);
    }
  }

  QByteArray bytes(reinterpret_cast<const char*>(fetched.bytes.data()),
                   static_cast<qsizetype>(fetched.bytes.size()));
  // Swapping with a temporary frees the buffer; clear() could keep its capacity. The QByteArray
  // above made its own copy.
  proto::Bytes().swap(fetched.bytes);  // held once from here on
  // Only while the session the load began in lives: after an account switch these bytes,
  // fetched with the previous account's rights, belong in no store.
  if (store && cacheable && !bytes.isEmpty()) {
    // A QCoro task starts at once and runs on after its handle is dropped, so the decoding below
    // does not wait for the write.
    auto storing = storeInBackground(store, key.mxcUrl, kind, bytes,
                                     environment().cacheLimitBytes());
    (void)storing;
  }
  auto decoding = decodeAttachmentImageOffThread(bytes, boxOf(key));
  QImage image = co_await decoding;
  co_return image;
}

// The lambda captures copies rather than this, because a shared load can outlive the provider that
// started it.
QCoro::Task<QImage> MxcImageProvider::load() const {
  ThumbnailDownloader thumb = downloadThumbnail_;
  FullDownloader full = downloadFullSize_;
  const MxcImageKey key = obtainKey();
  return MxcImageCache::instance().obtain(key, [key, thumb, full] {
    return loadUncached(key, thumb, full);
  });
}

// ---- the memory cache

struct MxcImageCache::Impl {
  std::int64_t limit = kDefaultLimitBytes;
  // Sum of costOf over lru; each insertion and removal has to adjust it.
  std::int64_t size = 0;
  std::list<std::pair<MxcImageKey, QImage>> lru;  // most recent first
  // Holds the same keys as lru. List iterators survive splicing and changes to other nodes, so
  // reordering needs no update here.
  QHash<MxcImageKey, std::list<std::pair<MxcImageKey, QImage>>::iterator> index;
  QHash<MxcImageKey, async::Completion<QImage>> pending;
  // Advanced by clear(): a load of an earlier generation keeps its image to itself.
  std::uint64_t generation = 0;
  // Also counts loads that clear() cut off, so it can exceed the number of pending entries.
  std::size_t running = 0;

  // The cost is the decoded size: a 64×64 image in 32 bits costs 16,384 bytes, whatever its file
  // took.
  static std::int64_t costOf(const QImage& image) { return image.sizeInBytes(); }

  void insert(const MxcImageKey& key, const QImage& image) {
    if (auto it = index.find(key); it != index.end()) {
      size -= costOf(it.value()->second);
      lru.erase(it.value());
      index.erase(it);
    }
    // Such an image would push out all the others and then itself. An older image under the key is
    // already gone by now.
    if (costOf(image) > limit) return;
    lru.emplace_front(key, image);
    index.insert(key, lru.begin());
    size += costOf(image);
    // Evicts from the least recent end. With a limit of 100 MiB, 90 held and 20 added, old images
    // go until at most 100 remain; the new one fits by itself, so the loop stops before reaching
    // it.
    while (size > limit && !lru.empty()) {
      size -= costOf(lru.back().second);
      index.remove(lru.back().first);
      lru.pop_back();
    }
  }
};

MxcImageCache& MxcImageCache::instance() {
  static MxcImageCache cache;
  return cache;
}

// The state sits in a function static, not in the object, so const methods can reach it and the
// header need not know its layout.
MxcImageCache::Impl& MxcImageCache::impl() const {
  static Impl impl;
  return impl;
}

// A hit counts as a use: the node is relinked to the front, without copying the entry or
// invalidating its iterator.
std::optional<QImage> MxcImageCache::find(const MxcImageKey& key) {
  Impl& d = impl();
  auto it = d.index.find(key);
  if (it == d.index.end()) return std::nullopt;
  d.lru.splice(d.lru.begin(), d.lru, it.value());
  return d.lru.front().second;
}

namespace {

QCoro::Task<QImage> ready(QImage image) {
  co_return image;
}

// Takes the completion by value, so a waiter keeps its handle after the pending entry is removed.
QCoro::Task<QImage> awaitShared(async::Completion<QImage> done) {
  QImage image = co_await done;
  co_return image;
}

}  // namespace

namespace detail_mxc {
// The loader is a parameter so that it lives in the coroutine frame until the load ends.
QCoro::Task<> runLoad(MxcImageKey key, std::function<QCoro::Task<QImage>()> loader,
                      async::Completion<QImage> done,
                      std::function<void(const MxcImageKey&, const QImage*)> finish) {
  try {
    auto loading = loader();
    QImage image = co_await loading;
    // The bookkeeping comes before completion: a waiter that resumes and asks for the key again
    // meets the finished state, not a pending entry. After a failure the entry is gone too, so the
    // next request starts a new load.
    finish(key, &image);
    done.complete(std::move(image));
  } catch (...) {
    finish(key, nullptr);
    done.fail(std::current_exception());
  }
}
}  // namespace detail_mxc

QCoro::Task<QImage> MxcImageCache::obtain(MxcImageKey key,
                                          std::function<QCoro::Task<QImage>()> loader) {
  if (auto hit = find(key)) return ready(*hit);
  Impl& d = impl();
  if (auto it = d.pending.find(key); it != d.pending.end()) return awaitShared(it.value());
  async::Completion<QImage> done;
  // Registered before the loader starts: a QCoro task runs at once up to its first suspension, so
  // a load that never suspends calls finish inside this function. Inserted later, its entry would
  // never be removed.
  d.pending.insert(key, done);
  ++d.running;
  const std::uint64_t generation = d.generation;
  auto running = detail_mxc::runLoad(
      key, std::move(loader), done, [this, generation](const MxcImageKey& k, const QImage* image) {
        Impl& dd = impl();
        // Counted down before the generation test, so loads cut off by clear() leave the count as
        // well.
        --dd.running;
        // Cleared meanwhile: the entry under the key, if any, is a newer load's.
        if (dd.generation != generation) return;
        dd.pending.remove(k);
        if (image != nullptr) dd.insert(k, *image);
      });
  (void)running;
  // Waits on the local handle, since the pending entry may already be gone.
  return awaitShared(done);
}

// A lower limit evicts at once, oldest use first. The test for an empty list ends the loop even
// for a negative limit.
void MxcImageCache::setLimitBytes(std::int64_t bytes) {
  Impl& d = impl();
  d.limit = bytes;
  while (d.size > d.limit && !d.lru.empty()) {
    d.size -= Impl::costOf(d.lru.back().second);
    d.index.remove(d.lru.back().first);
    d.lru.pop_back();
  }
}

std::int64_t MxcImageCache::sizeBytes() const {
  return impl().size;
}

// Waiters hold their own completion handles and still get their picture. The running count is left
// alone, because each of those loads still counts itself down.
void MxcImageCache::clear() {
  Impl& d = impl();
  d.lru.clear();
  d.index.clear();
  d.size = 0;
  d.pending.clear();
  ++d.generation;
}

std::size_t MxcImageCache::pendingCount() const {
  return impl().running;
}

}  // namespace kiv::messenger
