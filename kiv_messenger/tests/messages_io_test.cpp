// Link previews (which address, batching, the cache and the breaker) and the attachment image
// provider (disk, refusal memo, thumbnail fallback, storing and eviction, shared loads) on
// virtual time with scriptable downloads and a real offline cache.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "picture_bytes.h"
#include "async/completion.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache_test_support.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/link_previews.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// ---- which address is previewed

TEST(ExtractPreviewUrls, PicksTheFirstAddressOfTheTextChunks) {
  // At most one address is expected from any of these bodies, so `urls` holds either nothing or a
  // single entry even when the body names two addresses.
  struct Case {
    QString body;
    QStringList urls;
  };
  const std::vector<Case> cases = {
      {u""_s, {}},
      {u"no address here"_s, {}},
      {u"see https://a.example/x."_s, {u"https://a.example/x"_s}},
      {u"[site](https://b.example/p) then https://a.example"_s, {u"https://b.example/p"_s}},
      {u"https://a.example first, [site](https://b.example/p)"_s, {u"https://a.example"_s}},
      {u"`https://code.example` and https://a.example/ok?"_s, {u"https://a.example/ok"_s}},
      {u"```\nhttps://fenced.example\n```\nafter http://b.example/q"_s, {u"http://b.example/q"_s}},
      {u"two: https://one.example and https://two.example"_s, {u"https://one.example"_s}},
      {u"HTTPS://upper.example and ftp://x.example"_s, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractPreviewUrls(c.body), c.urls) << c.body.toStdString();
  }
}

// ---- the store

class FakePreviewRpc : public LinkPreviewRpc {
 public:
  // One request as the store sent it, with the reply still open. The test decides when and in what
  // order replies arrive, through `answer` or by failing `reply` directly.
  struct Call {
    std::vector<std::string> urls;
    async::Completion<std::vector<proto::LinkPreviewView>> reply;
  };
  QCoro::Task<std::vector<proto::LinkPreviewView>> getLinkPreviews(
      std::vector<std::string> urls) override {
    // This method is not a coroutine itself, so the call is recorded the moment the store makes
    // it; only `wait` suspends. Tests can therefore count requests before any of them has been
    // answered.
    calls.push_back({std::move(urls), {}});
    return wait(calls.back().reply);
  }
  // The completion is taken by value, so the coroutine frame holds its own copy and does not refer
  // to the entry in `calls`. Completing the entry's copy still resumes this wait.
  static QCoro::Task<std::vector<proto::LinkPreviewView>> wait(
      async::Completion<std::vector<proto::LinkPreviewView>> reply) {
    std::vector<proto::LinkPreviewView> v = co_await reply;
    co_return v;
  }
  // Answers with a preview for every URL except those in `missing`.
  void answer(std::size_t i, const std::set<std::string>& missing = {}) {
    std::vector<proto::LinkPreviewView> out;
    for (const auto& u : calls[i].urls) {
      // A missing address is left out of the reply instead of being sent as an empty preview, so
      // the store has to work out the absence by comparing what it asked for with what came back.
      if (!missing.count(u)) out.push_back({.url = u, .title = "T " + u});
    }
    calls[i].reply.complete(std::move(out));
  }
  // A deque keeps references to its elements valid when further calls are pushed at the end,
  // unlike a vector that may reallocate.
  std::deque<Call> calls;
};

class LinkPreviewStoreTest : public ::testing::Test {
 protected:
  // Runs posted work, lets the event loop turn, then runs whatever that turn posted. The predicate
  // is never true, so the wait in the middle uses its full 20 ms. Without the second flush, work
  // scheduled by a resumed coroutine would still be queued when the test checks its expectations.
  void settle() {
    sched.flush();
    runUntil([] { return false; }, 20ms);
    sched.flush();
  }
  async::VirtualScheduler sched;
  std::shared_ptr<FakePreviewRpc> rpc = std::make_shared<FakePreviewRpc>();
  // Built from `rpc` and `sched`, so it must stay declared after both: members are initialised in
  // declaration order and destroyed in reverse.
  LinkPreviewStore store{rpc, sched};
};

TEST_F(LinkPreviewStoreTest, OnePassGoesOutInBatchesOfTenOneAfterAnother) {
  std::vector<std::shared_ptr<async::testing::Outcome<std::optional<proto::LinkPreviewView>>>> out;
  // 25 addresses split into requests of 10, 10 and 5, starting at u0, u10 and u20.
  for (int i = 0; i < 25; ++i) {
    out.push_back(capture(store.resolve(QStringLiteral("https://u%1.example").arg(i))));
  }
  EXPECT_TRUE(rpc->calls.empty());  // posted, not sent within the pass
  settle();
  ASSERT_EQ(rpc->calls.size(), 1u);
  EXPECT_EQ(rpc->calls[0].urls.size(), 10u);
  EXPECT_EQ(rpc->calls[0].urls.front(), "https://u0.example");
  rpc->answer(0);
  settle();
  // The second batch appears only after the first was answered; before `answer(0)` the count stood
  // at one although 15 addresses were still waiting.
  ASSERT_EQ(rpc->calls.size(), 2u);
  EXPECT_EQ(rpc->calls[1].urls.front(), "https://u10.example");
  rpc->answer(1);
  settle();
  ASSERT_EQ(rpc->calls.size(), 3u);
  EXPECT_EQ(rpc->calls[2].urls.size(), 5u);
  // u24 is the last address of the last batch. Leaving it out makes the reply a success that lacks
  // one entry, which is a different case from a failed request.
  rpc->answer(2, {"https://u24.example"});
  settle();
  ASSERT_TRUE(out[3]->done);
  EXPECT_EQ(out[3]->value->value().title, "T https://u3.example");
  ASSERT_TRUE(out[24]->done);
  // The outer value says that the resolve finished, the inner optional that there is no preview.
  // An absent preview is thus a normal result, not an error.
  EXPECT_FALSE(out[24]->value->has_value());

  // The recorded absence answers at once, without a request.
  EXPECT_TRUE(store.contains(u"https://u24.example"_s));
  auto again = capture(store.resolve(u"https://u24.example"_s));
  settle();
  ASSERT_TRUE(again->done);
  EXPECT_FALSE(again->value->has_value());
  EXPECT_EQ(rpc->calls.size(), 3u);
}

TEST_F(LinkPreviewStoreTest, ThreeFailuresInARowStopTheRequestsButCachedAnswersStay) {
  // Fills the cache with one good answer before the failures begin, so that the end of the test
  // can tell cached answers from new requests.
  auto known = capture(store.resolve(u"https://known.example"_s));
  settle();
  rpc->answer(0);
  settle();
  ASSERT_TRUE(known->value->has_value());

  for (int i = 0; i < 3; ++i) {
    auto failed = capture(store.resolve(QStringLiteral("https://bad%1.example").arg(i)));
    settle();
    // Each round settles before it fails its request, so the last entry in `calls` belongs to the
    // address just asked for. Resolving all three in one pass would put them in one batch and
    // count as a single failure.
    rpc->calls.back().reply.fail(std::runtime_error("down"));
    settle();
    ASSERT_TRUE(failed->done);
    // A failed request reaches the caller as an empty result, not as an exception.
    EXPECT_FALSE(failed->value->has_value());
  }
  EXPECT_EQ(store.consecutiveFailures(), 3);
  EXPECT_FALSE(store.contains(u"https://bad0.example"_s));  // failures cache nothing

  auto fresh = capture(store.resolve(u"https://new.example"_s));
  auto cached = capture(store.resolve(u"https://known.example"_s));
  settle();
  // Four requests are the one that succeeded plus the three that failed. The new address adds no
  // fifth, yet its resolve still finishes, with an empty result.
  EXPECT_EQ(rpc->calls.size(), 4u);
  ASSERT_TRUE(fresh->done && cached->done);
  EXPECT_FALSE(fresh->value->has_value());
  EXPECT_EQ(cached->value->value().url, "https://known.example");
}

TEST_F(LinkPreviewStoreTest, UrlsResolvedDuringABatchStartASecondFlush) {
  auto first = capture(store.resolve(u"https://a.example"_s));
  settle();
  // The first request is still unanswered here. Batches cut from one pass wait for each other, but
  // an address asked for in a later pass does not wait for the earlier request.
  auto second = capture(store.resolve(u"https://b.example"_s));
  settle();
  ASSERT_EQ(rpc->calls.size(), 2u);  // both in flight together
  // Answered in reverse order, so a resolve that depended on replies arriving in the order of the
  // requests would not finish correctly.
  rpc->answer(1);
  rpc->answer(0);
  settle();
  EXPECT_TRUE(first->done && second->done);
}

// ---- the image provider

QByteArray png(int w = 2, int h = 2) {
  // The size is the picture's identity in these tests: a case that must know which download it was
  // shown passes something other than the 2×2 default and checks the decoded size.
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

proto::AttachmentBytes bytesOf(const QByteArray& b) {
  // The content type is fixed, so bytes that are empty or no picture at all still arrive labelled
  // as a PNG.
  return {.bytes = proto::Bytes(b.begin(), b.end()), .contentType = "image/png"};
}

// Stands in for both download functions and counts their calls. `full` and `thumb` can be swapped
// during a test to return other bytes or to throw, while `holdFull`, when set, takes precedence
// over `full` and keeps the download open until the test completes it.
struct FakeDownloads {
  int fullCalls = 0;
  int thumbCalls = 0;
  std::function<proto::AttachmentBytes()> full = [] { return bytesOf(png()); };
  std::function<proto::AttachmentBytes()> thumb = [] { return bytesOf(png()); };
  std::optional<async::Completion<proto::AttachmentBytes>> holdFull;

  // Calling `fn` inside the coroutine turns a throw into a failed task, as a real download would
  // fail, instead of an exception out of the downloader call. The function is a parameter by
  // value, so replacing `full` or `thumb` later does not touch a task that already exists.
  static QCoro::Task<proto::AttachmentBytes> run(std::function<proto::AttachmentBytes()> fn) {
    co_return fn();
  }
  static QCoro::Task<proto::AttachmentBytes> held(async::Completion<proto::AttachmentBytes> c) {
    proto::AttachmentBytes b = co_await c;
    co_return b;
  }
  FullDownloader fullFn() {
    // Captures `this`, so the fake must outlive each downloader made from it. The fields are read
    // when the download is called, not when the function is made, so a test can change them
    // between two loads.
    return [this](std::string) {
      ++fullCalls;
      // The task gets a copy of the completion. A later `holdFull.emplace()` therefore affects
      // only downloads that start afterwards; the earlier one keeps waiting on its own.
      if (holdFull) return held(*holdFull);
      return run(full);
    };
  }
  ThumbnailDownloader thumbFn() {
    return [this](std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) {
      ++thumbCalls;
      return run(thumb);
    };
  }
};

const QString kUrl = QStringLiteral("mxc://kiv.local/pic");

class MxcImageProviderTest : public CacheDirFixture {
 protected:
  // The memory cache and the refusals are shared by the whole process, so both are emptied before
  // each test. The environment holds lambdas that read the fixture's fields when called, which
  // lets a test change `limit`, `withStore`, `store` or `session` halfway through without setting
  // it again.
  void SetUp() override {
    store = open();
    MxcImageCache::instance().clear();
    MxcImageProvider::clearAccessDenied();
    MxcImageProvider::setEnvironment({.cacheStore = [this] { return storeHandle(); },
                                      .cacheLimitBytes = [this] { return limit; },
                                      .scheduler = &sched});
  }
  void TearDown() override {
    // Gives background work 50 ms to finish while the environment still points at this fixture.
    // Its lambdas capture `this`, so the environment has to be reset before the fixture goes away.
    runUntil([] { return false; }, 50ms);
    MxcImageProvider::resetEnvironment();
    MxcImageCache::instance().clear();
    MxcImageProvider::clearAccessDenied();
  }
  MxcImageProvider provider(std::optional<std::int64_t> w, bool full) {
    return MxcImageProvider(kUrl, w, w, full, dl.thumbFn(), dl.fullFn());
  }
  // Loads outside the memory cache, so every load walks the whole pipeline.
  std::shared_ptr<async::testing::Outcome<QImage>> load(std::optional<std::int64_t> w, bool full) {
    auto out = capture(MxcImageProvider::loadUncached({kUrl, w, w, full}, dl.thumbFn(), dl.fullFn()));
    // Waits for the load to end either way; a failed load is also done, and callers look at
    // `error` or `value` themselves.
    EXPECT_TRUE(runUntil([&] { return out->done; }));
    return out;
  }
  std::optional<QByteArray> onDisk(AttachmentKind kind) {
    runUntil([] { return false; }, 100ms);  // the background write
    return await(store->getAttachment(kUrl, kind));
  }

  // What the runtime hands out: the store under the liveness of the session that opened it.
  SessionBound<MessengerCacheStore> storeHandle() const {
    // An empty handle stands for running without a disk cache. Tests of the memory cache use it so
    // that a repeated fetch cannot be hidden by a disk hit.
    if (!withStore || !store) return {};
    return SessionBound<MessengerCacheStore>(store.get(), session, "no store");
  }

  async::VirtualScheduler sched;
  std::shared_ptr<const SessionLiveness> session = std::make_shared<const SessionLiveness>();
  std::unique_ptr<MessengerCacheStore> store;
  bool withStore = true;
  std::int64_t limit = 1'000'000;
  FakeDownloads dl;
};

TEST_F(MxcImageProviderTest, KeysIgnoreTheDownloadFunctions) {
  FakeDownloads other;
  MxcImageProvider a(kUrl, 64, 64, false, dl.thumbFn(), dl.fullFn());
  MxcImageProvider b(kUrl, 64, 64, false, other.thumbFn(), other.fullFn());
  // Equality and hash rest on the address, the size and the full flag. If the downloaders counted
  // too, each newly built provider would miss the memory cache, since the functions are made
  // afresh every time.
  EXPECT_TRUE(a == b);
  EXPECT_EQ(qHash(a.obtainKey()), qHash(b.obtainKey()));
  EXPECT_FALSE(a == provider(std::nullopt, false));
  EXPECT_FALSE(a == provider(64, true));
  EXPECT_EQ(MxcImageProvider::debugLabel(a.obtainKey()), u"MxcImage("_s + kUrl + u", thumb, 64×64)"_s);
}

TEST_F(MxcImageProviderTest, DiskComesBeforeTheNetworkAndFetchedBytesAreStored) {
  auto first = load(64, false);
  ASSERT_FALSE(first->error);
  EXPECT_EQ(dl.thumbCalls, 1);
  EXPECT_TRUE(onDisk(AttachmentKind::Thumbnail));
  // On disk the address and the kind form the key, without the size, so a thumbnail fetched for 64
  // also serves a load with no size given. The call count stays at 1.
  auto second = load(std::nullopt, false);  // another size, the same disk entry
  ASSERT_FALSE(second->error);
  EXPECT_EQ(dl.thumbCalls, 1);
  EXPECT_FALSE(onDisk(AttachmentKind::Full));
}

TEST_F(MxcImageProviderTest, ARefusalIsRememberedForSixHundredSecondsUntilDispose) {
  // The explicit return type is needed: a lambda that only throws would be deduced as returning
  // void and could not be assigned to `full`.
  dl.full = []() -> proto::AttachmentBytes {
    throw proto::AttachmentAccessDeniedException(kUrl.toStdString());
  };
  EXPECT_TRUE(load(std::nullopt, true)->errorAs<proto::AttachmentAccessDeniedException>());
  EXPECT_EQ(dl.fullCalls, 1);
  sched.advance(599s);
  // Asks for the thumbnail although the full picture was refused: the refusal holds for the
  // address as a whole. The sum of both counters stays at 1, so neither download was tried.
  EXPECT_TRUE(load(std::nullopt, false)->errorAs<proto::AttachmentAccessDeniedException>());
  EXPECT_EQ(dl.thumbCalls + dl.fullCalls, 1);
  // 599 s plus 1 s makes exactly 600 s, and at that point the refusal no longer holds. The next
  // load goes out, is refused again and starts a new memo.
  sched.advance(1s);
  EXPECT_TRUE(load(std::nullopt, true)->error);
  EXPECT_EQ(dl.fullCalls, 2);
  // Virtual time does not move here, so the third download can only come from the cleared memo and
  // not from its expiry.
  MxcImageProvider::forgetAccount();  // what the runtime's dispose does
  EXPECT_TRUE(load(std::nullopt, true)->error);
  EXPECT_EQ(dl.fullCalls, 3);
}

TEST_F(MxcImageProviderTest, AThumbnailThatCannotBeHadShowsTheFullPictureUncached) {
  dl.thumb = []() -> proto::AttachmentBytes {
    throw proto::ThumbnailUnavailableException(kUrl.toStdString(), "not_an_image");
  };
  auto out = load(64, false);
  ASSERT_FALSE(out->error);
  EXPECT_EQ(out->value->size(), QSize(2, 2));
  // The full picture was fetched once as a replacement, and neither kind reaches the disk: it is
  // not a thumbnail, and nobody asked for the full picture as such.
  EXPECT_EQ(dl.fullCalls, 1);
  EXPECT_FALSE(onDisk(AttachmentKind::Thumbnail));
  EXPECT_FALSE(onDisk(AttachmentKind::Full));
}

TEST_F(MxcImageProviderTest, AThumbnailRefusalFetchesNoFullPicture) {
  dl.thumb = []() -> proto::AttachmentBytes {
    throw proto::AttachmentAccessDeniedException(kUrl.toStdString());
  };
  // Only an unavailable thumbnail leads to the full picture. A refusal ends the load at once and
  // is remembered for the address.
  EXPECT_TRUE(load(64, false)->errorAs<proto::AttachmentAccessDeniedException>());
  EXPECT_EQ(dl.fullCalls, 0);
  EXPECT_TRUE(MxcImageProvider::isAccessDenied(kUrl));
}

TEST_F(MxcImageProviderTest, CacheLimitZeroEvictsAllAndNegativeNothing) {
  limit = 0;
  ASSERT_FALSE(load(std::nullopt, true)->error);
  // The load itself succeeds with a limit of 0; only its disk entry is gone afterwards. The second
  // load therefore finds nothing on disk and has to fetch again, this time with a negative limit
  // that keeps the entry.
  EXPECT_FALSE(onDisk(AttachmentKind::Full));
  limit = -1;
  ASSERT_FALSE(load(std::nullopt, true)->error);
  EXPECT_TRUE(onDisk(AttachmentKind::Full));
}

TEST_F(MxcImageProviderTest, EmptyOrUndecodableBytesFailAndEmptyOnesAreNeverStored) {
  dl.full = [] { return bytesOf(QByteArray()); };
  EXPECT_TRUE(load(std::nullopt, true)->error);
  EXPECT_FALSE(onDisk(AttachmentKind::Full));
  dl.full = [] { return bytesOf(QByteArray("not a picture")); };
  EXPECT_TRUE(load(std::nullopt, true)->error);
}

// The account changes while a picture downloads: the session the load began in has ended, and
// the runtime's store is the next account's, which may even sit at the address of the one
// before. The picture is still shown, but its bytes land in no store.
TEST_F(MxcImageProviderTest, ADownloadFinishingAfterAnAccountSwitchIsStoredNowhere) {
  enum class Next { anotherStoreFirstStillOpen, anotherStoreFirstClosed, sameStoreObject };
  for (const Next next : {Next::anotherStoreFirstStillOpen, Next::anotherStoreFirstClosed, Next::sameStoreObject}) {
    SCOPED_TRACE(static_cast<int>(next));
    // Each round begins with a newly opened store, replacing the one that the previous round left
    // in `store`.
    store = open();
    dl.holdFull.emplace();
    // The counter runs on across the rounds, so the wait below compares with its value at the
    // start of the round instead of a fixed number.
    const int calls = dl.fullCalls;
    auto out = capture(MxcImageProvider::loadUncached({kUrl, std::nullopt, std::nullopt, true},
                                                      dl.thumbFn(), dl.fullFn()));
    // The switch must happen while the download is under way. Changing the session earlier would
    // let the load begin in the new session and prove nothing.
    ASSERT_TRUE(runUntil([&] { return dl.fullCalls > calls; }));
    session = std::make_shared<const SessionLiveness>();
    std::unique_ptr<MessengerCacheStore> first;
    if (next != Next::sameStoreObject) {
      // The next store is opened before the exchange moves the old one into `first`, so both exist
      // at once for a moment. In the `sameStoreObject` round only the session changes, and
      // comparing store pointers would not notice the switch.
      first = std::exchange(store, open(next == Next::anotherStoreFirstClosed ? kUser + 2 : kUser + 1));
    }
    if (next == Next::anotherStoreFirstClosed) {
      // The old store is closed and awaited before it is destroyed. The reset also leaves `first`
      // null, which skips the last check, as there is no store left to ask.
      await(first->close());
      first.reset();
    }
    dl.holdFull->complete(bytesOf(png(3, 1)));
    ASSERT_TRUE(runUntil([&] { return out->done; }));
    ASSERT_TRUE(out->value);
    EXPECT_EQ(out->value->size(), QSize(3, 1));
    EXPECT_FALSE(onDisk(AttachmentKind::Full));
    if (first) {
      EXPECT_FALSE(await(first->getAttachment(kUrl, AttachmentKind::Full)));
    }
  }
}

// When the account goes, its pictures go from memory. A load still running then ends for those
// who wait for it but is kept nowhere, and a later ask for the same picture fetches anew
// instead of joining it.
TEST_F(MxcImageProviderTest, ForgettingTheAccountDropsPicturesInMemoryAndInFlight) {
  withStore = false;
  // `load` goes through the memory cache, unlike the fixture's helper. This first picture is
  // complete and cached; the next one has another size, hence another key, and is still loading
  // when the account goes.
  auto shown = capture(provider(64, true).load());
  ASSERT_TRUE(runUntil([&] { return shown->done; }));
  ASSERT_TRUE(MxcImageCache::instance().find(provider(64, true).obtainKey()));

  dl.holdFull.emplace();
  auto before = capture(provider(std::nullopt, true).load());
  ASSERT_TRUE(runUntil([&] { return dl.fullCalls == 2; }));
  // Keeps a copy of the first completion, because the next `emplace` replaces the one in
  // `holdFull` and the old download could no longer be finished.
  async::Completion<proto::AttachmentBytes> firstDownload = *dl.holdFull;

  MxcImageProvider::forgetAccount();
  EXPECT_FALSE(MxcImageCache::instance().find(provider(64, true).obtainKey()));
  EXPECT_EQ(MxcImageCache::instance().sizeBytes(), 0);

  dl.holdFull.emplace();
  auto after = capture(provider(std::nullopt, true).load());
  ASSERT_TRUE(runUntil([&] { return dl.fullCalls == 3; })) << "joined the previous account's load";
  // The forgotten load still counts as pending until it ends, beside the new one for the same key.
  EXPECT_EQ(MxcImageCache::instance().pendingCount(), 2u);

  firstDownload.complete(bytesOf(png(3, 1)));
  ASSERT_TRUE(runUntil([&] { return before->done; }));
  ASSERT_TRUE(before->value);
  EXPECT_EQ(before->value->size(), QSize(3, 1));
  // The old download's end must not complete the new load, and its 3×1 picture must not be found
  // under the key they share. Only the 5×1 picture is kept.
  EXPECT_FALSE(after->done);
  EXPECT_FALSE(MxcImageCache::instance().find(provider(std::nullopt, true).obtainKey()));

  dl.holdFull->complete(bytesOf(png(5, 1)));
  ASSERT_TRUE(runUntil([&] { return after->done; }));
  ASSERT_TRUE(after->value);
  EXPECT_EQ(after->value->size(), QSize(5, 1));
  const auto kept = MxcImageCache::instance().find(provider(std::nullopt, true).obtainKey());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), QSize(5, 1));
  EXPECT_EQ(MxcImageCache::instance().pendingCount(), 0u);
}

// A PNG whose header claims 60000×60000 pixels (about 14 GB decoded): the reader's allocation
// limit refuses it before any pixel memory is taken, as for an undecodable picture.
TEST(DecodeAttachmentImage, AnOversizedPictureFailsWithoutAllocating) {
  QByteArray png = qvtest::pngClaiming({60000, 60000});
  // The header itself is sound: only the size stops the decode.
  QBuffer header(&png);
  header.open(QIODevice::ReadOnly);
  // Reading the size needs only the header, so this shows that the refusal below is not caused by
  // a broken header.
  EXPECT_EQ(QImageReader(&header).size(), QSize(60000, 60000));
  EXPECT_THROW(decodeAttachmentImage(png), std::runtime_error);
}

// Pictures are decoded for the box they are shown in and never above the pixel cap; a sliver
// that cannot be shown is refused instead of growing to gigapixels.
TEST(DecodeAttachmentImage, DecodesForTheBoxUnderThePixelCapAndRefusesSlivers) {
  const QImage sticker = decodeAttachmentImage(qvtest::encodedPicture({2000, 2000}, "JPEG"), QSize(150, 150));
  EXPECT_EQ(sticker.size(), QSize(150, 150));
  // 2000×1000 is 2,000,000 pixels, four times the cap, so each side has to be about halved, to
  // roughly 1000×500. The checks leave room for rounding, while the lower bound on the width
  // catches a picture shrunk far more than needed.
  const QImage huge = decodeAttachmentImage(qvtest::encodedPicture({2000, 1000}, "JPEG"), {}, 500'000);
  EXPECT_LE(static_cast<std::int64_t>(huge.width()) * huge.height(), 500'000);
  EXPECT_GT(huge.width(), 900);  // scaled down, aspect kept
  EXPECT_NEAR(huge.width(), 2 * huge.height(), 2);
  for (const char* format : {"PNG", "JPEG"}) {
    // Scaling a picture of 8192×1 until its height fills 264 would make it 2,162,688 wide, about
    // 571 million pixels.
    EXPECT_THROW(decodeAttachmentImage(qvtest::encodedPicture({8192, 1}, format), QSize(600, 264)), std::runtime_error);
  }
  // A picture smaller than the box keeps its own size; it is not enlarged while decoding.
  EXPECT_EQ(decodeAttachmentImage(qvtest::encodedPicture({40, 30}, "PNG"), QSize(600, 264)).size(), QSize(40, 30));
}

TEST_F(MxcImageProviderTest, ALoadForASizeDecodesForThatBoxOnAWorker) {
  withStore = false;
  dl.thumb = [] { return bytesOf(qvtest::encodedPicture({1000, 500}, "PNG")); };
  auto out = load(64, false);
  ASSERT_TRUE(out->value);
  // The shorter side is brought to 64 and the other follows: 500 becomes 64 and 1000 becomes 128.
  // Fitting inside the box instead would give 64×32, too coarse for a square that is filled.
  EXPECT_EQ(out->value->size(), QSize(128, 64));  // covers 64 x 64
  dl.full = [] { return bytesOf(qvtest::encodedPicture({8192, 1}, "PNG")); };
  EXPECT_TRUE(load(64, true)->error);  // refused, shown as the fallback
}

TEST_F(MxcImageProviderTest, ConcurrentLoadsOfOneKeyFetchOnceAndTheResultIsKeptInMemory) {
  withStore = false;
  dl.holdFull.emplace();
  auto a = capture(provider(std::nullopt, true).load());
  auto b = capture(provider(std::nullopt, true).load());
  // A fixed wait rather than a condition, since the point is that no second download starts in the
  // meantime.
  runUntil([] { return false; }, 20ms);
  EXPECT_EQ(dl.fullCalls, 1);
  dl.holdFull->complete(bytesOf(png(3, 1)));
  ASSERT_TRUE(runUntil([&] { return a->done && b->done; }));
  EXPECT_EQ(a->value->size(), QSize(3, 1));
  EXPECT_EQ(b->value->size(), QSize(3, 1));
  // With the disk cache off, a third load that leaves the counter at 1 can only have been served
  // from memory.
  auto c = capture(provider(std::nullopt, true).load());
  ASSERT_TRUE(runUntil([&] { return c->done; }));
  EXPECT_EQ(dl.fullCalls, 1);
  EXPECT_TRUE(MxcImageCache::instance().find(provider(std::nullopt, true).obtainKey()));
}

}  // namespace
}  // namespace kiv::messenger::testing
