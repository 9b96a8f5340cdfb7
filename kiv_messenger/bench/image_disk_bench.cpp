// Attachment pictures found in the offline cache: the provider's whole disk-hit path (the read
// on the cache store's worker, then the decode) next to decoding the same bytes from memory.
// What is left of the ratio is the trip to the worker and the SQLite read.
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "bench/ratio_main.h"

#include "cache/messenger_cache_store.h"
#include "messages/attachments/mxc_image_provider.h"

namespace {

using kiv::messenger::AttachmentKind;
using kiv::messenger::MessengerCacheStore;
using kiv::messenger::MxcImageKey;
using kiv::messenger::MxcImageProvider;
using kiv::messenger::SessionBound;
namespace proto = kiv::proto;

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>* out, QEventLoop* loop) {
  T v = co_await task;
  out->emplace(std::move(v));
  loop->quit();
}

QCoro::Task<> driveVoid(QCoro::Task<> task, bool* done, QEventLoop* loop) {
  co_await task;
  *done = true;
  loop->quit();
}

template <typename T>
T value(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> out;
  drive(std::move(task), &out, &loop);
  if (!out) loop.exec();
  return std::move(*out);
}

void wait(QCoro::Task<> task) {
  QEventLoop loop;
  bool done = false;
  driveVoid(std::move(task), &done, &loop);
  if (!done) loop.exec();
}

// A 160×160 avatar-like picture, different for every n.
QByteArray picture(int n) {
  QImage image(160, 160, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv((n * 37) % 360, 160, 200));
  QPainter painter(&image);
  painter.setBrush(QColor::fromHsv((n * 53) % 360, 200, 240));
  painter.drawEllipse(20 + n % 40, 30, 90, 90);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QString urlOf(int n) { return QStringLiteral("mxc://kiv.local/avatar%1").arg(n); }

QCoro::Task<proto::AttachmentBytes> neverFetched(std::string) {
  throw std::logic_error("the disk should have answered");
  co_return proto::AttachmentBytes{};
}

QCoro::Task<proto::AttachmentBytes> neverFetchedThumbnail(std::string, std::optional<std::int64_t>,
                                                          std::optional<std::int64_t>) {
  throw std::logic_error("the disk should have answered");
  co_return proto::AttachmentBytes{};
}

struct Pictures {
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;
  std::vector<QByteArray> bytes;

  explicit Pictures(int count) {
    store = value(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("bench"), 1001));
    if (!store) std::abort();
    for (int i = 0; i < count; ++i) {
      bytes.push_back(picture(i));
      wait(store->putAttachment(urlOf(i), AttachmentKind::Full, bytes.back()));
    }
    MxcImageProvider::setEnvironment(
        {.cacheStore = [this] { return SessionBound<MessengerCacheStore>::unbound(*store); },
         .cacheLimitBytes = [] { return MessengerCacheStore::kDefaultAttachmentLimitBytes; }});
  }
  ~Pictures() { MxcImageProvider::resetEnvironment(); }
};

int count() { return qv::bench::scaled(200); }

void BM_DiskHit(benchmark::State& state) {
  Pictures pictures(count());
  for (auto _ : state) {
    for (int i = 0; i < count(); ++i) {
      QImage image = value(MxcImageProvider::loadUncached(MxcImageKey{urlOf(i), std::nullopt, std::nullopt, true},
                                                          neverFetchedThumbnail, neverFetched));
      if (image.isNull()) state.SkipWithError("a picture was not found on disk");
      benchmark::DoNotOptimize(image.constBits());
    }
  }
  state.SetItemsProcessed(state.iterations() * count());
}

// Floor: the same bytes decoded from memory on this thread; a hit must still decode what it
// shows, so it cannot do less than this.
void BM_DecodeFromMemory(benchmark::State& state) {
  Pictures pictures(count());
  for (auto _ : state) {
    for (const auto& b : pictures.bytes) {
      QImage image = kiv::messenger::decodeAttachmentImage(b);
      if (image.isNull()) state.SkipWithError("a picture did not decode");
      benchmark::DoNotOptimize(image.constBits());
    }
  }
  state.SetItemsProcessed(state.iterations() * count());
}

// The read happens on the store's worker thread, so the pair compares wall time.
BENCHMARK(BM_DiskHit)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFromMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_DiskHit", "BM_DecodeFromMemory",
               "the same bytes decoded from memory on this thread");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
