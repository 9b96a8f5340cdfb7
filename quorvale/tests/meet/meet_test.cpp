// Meeting people on fakes and virtual time: the QR code drawn and read back, the scanner's
// handling of what it reads, the own-code card, the nearby discovery and its screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "client/rpc_errors.h"
#include "meet/ble_proximity.h"
#include "meet/my_qr.h"
#include "meet/nearby.h"
#include "meet/qr_code.h"
#include "meet/qr_scan.h"
#include "people/user_picker.h"
#include "protocol/all.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using kiv::async::Completion;
using kiv::async::VirtualScheduler;
using kiv::async::testing::capture;
using kiv::async::drain;
using kiv::async::testing::runUntil;
using kiv::messenger::QrInvitePayload;

auto en() { return std::make_shared<QuorvaleL10nEn>(); }

// Turns a completion the test holds into the task a dependency has to return. The coroutine keeps
// its own copy, and completing the test's copy is what resumes it.
template <class T>
QCoro::Task<T> awaitIt(Completion<T> c) {
  co_return co_await c;
}
QCoro::Task<> awaitDone(Completion<> c) { co_await c; }

// ---- the code

TEST(QrCode, ARenderedInviteReadsBackWithWholePixelModulesAndAQuietZone) {
  const QrInvitePayload invite{4242, u"a b"_s};
  // The fractional ratio is the hard case: 240 logical pixels become 360 real ones, and the
  // modules must still come out in whole pixels.
  for (const qreal ratio : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(ratio);
    const QImage code = renderQrCode(invite.encode(), 240, ratio);
    ASSERT_FALSE(code.isNull());
    // The picture may be smaller than asked for, because a whole number of pixels per module
    // seldom fills the side exactly.
    EXPECT_LE(code.width(), static_cast<int>(240 * ratio));
    EXPECT_DOUBLE_EQ(code.devicePixelRatio(), ratio);
    // The first dark pixel on the diagonal is the finder's corner, four modules in; every
    // module is the same whole number of pixels, so the side divides by the module count.
    int corner = 0;
    while (corner < code.width() && code.pixelColor(corner, corner) == Qt::white) ++corner;
    ASSERT_GT(corner, 0);
    // The corner lies four equal modules in, so its offset divided by four is the size of one
    // module in pixels.
    ASSERT_EQ(corner % 4, 0);
    const int cell = corner / 4;
    EXPECT_EQ(code.width() % cell, 0);
    const int modules = code.width() / cell;
    // Eight modules are the quiet zone on both sides. For example, a picture 231 pixels wide with
    // its corner at 28 has cells of 7 and 33 modules, and 33 - 8 - 17 = 8, which is version 2.
    EXPECT_EQ((modules - 8 - 17) % 4, 0) << "a QR version's side is 17 + 4v modules";
    const auto reads = readQrCodes(code);
    ASSERT_EQ(reads.size(), 1U);
    ASSERT_TRUE(reads[0].text);
    EXPECT_EQ(QrInvitePayload::tryDecode(*reads[0].text), invite);
  }
  // A camera-sized frame with the code somewhere in it, as the scanner sees it.
  QImage frame(1280, 720, QImage::Format_RGB32);
  // The grey is neither the code's white nor its black, so the code has to be found by its own
  // quiet zone.
  frame.fill(QColor(90, 90, 90));
  {
    QPainter p(&frame);
    QImage code = renderQrCode(invite.encode(), 240);
    // The painter scales an image by its pixel ratio. With 1, each pixel of the code covers one
    // pixel of the frame.
    code.setDevicePixelRatio(1);
    p.drawImage(700, 200, code);
  }
  const auto reads = readQrCodes(frame);
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(QrInvitePayload::tryDecode(*reads[0].text), invite);
  EXPECT_TRUE(readQrCodes(QImage()).empty());
}

// ---- the scanner

class FakeFrames final : public QrFrameSource {
 public:
  void start() override {
    active = true;
    ++starts;
  }
  void stop() override {
    active = false;
    ++stops;
  }
  bool isActive() const override { return active; }
  bool torchSupported() const override { return torch; }
  bool torchOn() const override { return lit; }
  void setTorch(bool on) override { lit = on; }
  int cameraCount() const override { return cameras; }
  void switchCamera() override {}
  std::optional<QrCameraError> error() const override { return failure; }
  // Hands over a frame as a camera would, whether or not the source is active.
  void show(const QImage& frame) { Q_EMIT frameReady(frame); }

  // The scan tests read this to tell whether the model has stopped the camera or started it again.
  bool active = false;
  int starts = 0;
  int stops = 0;
  bool torch = false;
  bool lit = false;
  int cameras = 1;
  // Setting this or the torch and camera fields notifies nobody. A test that changes them under a
  // living screen has to emit stateChanged itself.
  std::optional<QrCameraError> failure;
};

// Stands in for the server behind the scanner. Calls are recorded at once, while their answers
// wait until the test completes them, which gives the test a moment to look at the model while it
// is busy. The dependencies capture this object by pointer, so it has to outlive the model that
// uses them.
struct ScanFakes {
  // Invites that carry this id count as the user's own code.
  std::optional<std::int64_t> own = 7;
  std::vector<std::string> redeemed;
  Completion<std::optional<kiv::proto::TrustRedeemResult>> redeem;
  std::vector<std::int64_t> directs;
  Completion<std::int64_t> direct;
  std::vector<kiv::messenger::ErrorTags> reports;

  QrScanModel::Deps deps() {
    QrScanModel::Deps d;
    d.ownId = [this] { return own; };
    d.redeem = [this](std::string token) {
      redeemed.push_back(token);
      return awaitIt(redeem);
    };
    d.createDirect = [this](std::int64_t id) {
      directs.push_back(id);
      return awaitIt(direct);
    };
    d.reportError = [this](std::exception_ptr, const kiv::messenger::ErrorTags& tags) { reports.push_back(tags); };
    return d;
  }
};

QrRead code(const QString& text) { return QrRead{text}; }

// Runs one batch of reads through a fresh model for each case and compares the calls made, the
// chat opened, the status text and the error reports. Each batch holds a second invite, for 99,
// which would show up among the calls if more than the first were handled.
TEST(QrScan, TheFirstInviteInABatchIsHandledAndWhatItLeadsTo) {
  const QString web = u"https://quorvale.example/invite/abc"_s;
  struct Case {
    const char* name;
    QrInvitePayload payload;
    // Runs after the batch has been handed over and completes what the model is waiting for or
    // will ask for next.
    std::function<void(ScanFakes&)> answer;
    std::vector<std::string> redeemed;
    std::vector<std::int64_t> directs;
    std::optional<std::int64_t> opened;
    std::optional<QString> status;
    std::size_t reports;
  };
  const Case cases[] = {
      {"no token: the payload's id", {12, std::nullopt}, [](ScanFakes& f) { f.direct.complete(500); }, {}, {12}, 500,
       std::nullopt, 0},
      {"redeemed: the contact's id",
       {12, u"t1"_s},
       [](ScanFakes& f) {
         // The chat's answer may be set before the model has asked for the chat, since a
         // completion keeps its result for a later await.
         f.redeem.complete(kiv::proto::TrustRedeemResult{.contactMessengerUserId = 44});
         f.direct.complete(501);
       },
       {"t1"}, {44}, 501, std::nullopt, 0},
      {"redemption gives none: the payload's id",
       {12, u"t2"_s},
       [](ScanFakes& f) {
         f.redeem.complete(std::nullopt);
         f.direct.complete(502);
       },
       {"t2"}, {12}, 502, std::nullopt, 0},
      {"peer unavailable: unreported",
       {12, u"t3"_s},
       [](ScanFakes& f) { f.redeem.fail(kiv::proto::PeerUnavailableException{}); },
       {"t3"}, {}, std::nullopt, u"The QR code is stale, or the person restricted who can message them."_s, 0},
      {"other failure: reported with its text",
       {12, std::nullopt},
       [](ScanFakes& f) { f.direct.fail(kiv::rpc::RpcClientException("connection refused", -1)); },
       {}, {12}, std::nullopt, u"Could not create the chat: connection refused"_s, 1},
      {"own code: keeps scanning", {7, u"t4"_s}, [](ScanFakes&) {}, {}, {}, std::nullopt,
       u"That is your own QR code."_s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFakes fakes;
    FakeFrames frames;
    // The camera has to be running first, or the later checks could not tell a resumed scanner
    // from one that was left alone.
    frames.start();
    QrScanModel model(fakes.deps(), &frames, en());
    std::vector<std::int64_t> opened;
    std::vector<QString> snacks;
    QObject::connect(&model, &QrScanModel::openChat, [&](std::int64_t id) { opened.push_back(id); });
    QObject::connect(&model, &QrScanModel::snack, [&](const QString& t) { snacks.push_back(t); });
    // Unrelated text and a web link first: passed over silently.
    model.onDetect({QrRead{}, code(web), code(u"hello"_s), code(c.payload.encode()), code(QrInvitePayload{99}.encode())});
    // The own code is turned down at once and does not put the model into handling, hence the
    // exception for id 7.
    EXPECT_TRUE(model.isHandling() || c.payload.messengerUserId == 7);
    // Left out for the own code: the model is still scanning then, and would accept this invite.
    if (model.isHandling()) model.onDetect({code(QrInvitePayload{98}.encode())});  // ignored meanwhile
    c.answer(fakes);
    drain();
    EXPECT_EQ(fakes.redeemed, c.redeemed);
    EXPECT_EQ(fakes.directs, c.directs);
    EXPECT_EQ(opened, c.opened ? std::vector<std::int64_t>{*c.opened} : std::vector<std::int64_t>{});
    EXPECT_EQ(model.status(), c.status);
    EXPECT_EQ(fakes.reports.size(), c.reports);
    if (c.reports) {
      EXPECT_EQ(fakes.reports[0].at("qr.action"), "scanCreateDirect");
    }
    if (c.opened) {
      EXPECT_FALSE(frames.active) << "the scanner stays stopped once the chat opens";
    } else {
      EXPECT_FALSE(model.isHandling());
      EXPECT_TRUE(frames.active) << "scanning resumes";
      // A failure is shown both as status and as a snack. The own code changes the status alone,
      // so there is no snack for it.
      EXPECT_EQ(snacks.size(), c.payload.messengerUserId == 7 ? 0U : 1U);
    }
  }
}

TEST(QrScan, AFrameWithACodeOpensTheChatInPlaceOfTheScanner) {
  ScanFakes fakes;
  auto frames = std::make_unique<FakeFrames>();
  // The screen takes ownership of the source; this pointer stays usable for as long as the screen
  // lives.
  FakeFrames* source = frames.get();
  // Set before the screen is built, so the first text it shows has to come from asking the source
  // and not from a signal.
  source->failure = QrCameraError::noCamera;
  QrScanScreen screen(fakes.deps(), std::move(frames), en());
  auto* error = screen.findChild<QLabel*>(u"qrScanError"_s);
  EXPECT_EQ(error->text(), u"Camera unavailable: noCamera"_s);
  // The screen is not shown in this test, so isVisible would be false for all its children.
  // isVisibleTo asks whether the child would appear if the screen did.
  EXPECT_FALSE(screen.findChild<QAbstractButton*>(u"qrScanTorch"_s)->isVisibleTo(&screen));
  EXPECT_FALSE(screen.findChild<QAbstractButton*>(u"qrScanSwitchCamera"_s)->isEnabled());
  source->failure.reset();
  source->torch = true;
  source->cameras = 2;
  Q_EMIT source->stateChanged();
  EXPECT_TRUE(screen.findChild<QAbstractButton*>(u"qrScanTorch"_s)->isVisibleTo(&screen));
  EXPECT_TRUE(screen.findChild<QAbstractButton*>(u"qrScanSwitchCamera"_s)->isEnabled());
  EXPECT_EQ(screen.findChild<QLabel*>(u"qrScanStatus"_s)->text(), u"Point the camera at a QR code to open a chat"_s);

  std::vector<std::int64_t> replaced;
  screen.replaceWithChat = [&](QWidget*, std::int64_t room) { replaced.push_back(room); };
  source->start();
  QImage frame(640, 480, QImage::Format_RGB32);
  frame.fill(Qt::white);
  {
    QPainter p(&frame);
    p.drawImage(100, 100, renderQrCode(QrInvitePayload{31}.encode(), 240));
  }
  source->show(frame);
  // createDirect follows only after the invite has been read out of the picture, so the test waits
  // for the call to appear.
  ASSERT_TRUE(runUntil([&] { return !fakes.directs.empty(); }));
  EXPECT_EQ(fakes.directs, std::vector<std::int64_t>{31});
  fakes.direct.complete(700);
  ASSERT_TRUE(runUntil([&] { return !replaced.empty(); }));
  EXPECT_EQ(replaced, std::vector<std::int64_t>{700});
}

// The width of a frame serves as its name. Frame 1 is held in the decoder, 2 and 3 are replaced as
// newer ones arrive, and 4 is what remains, so the results are 1 and 4.
TEST(QrDecodeQueue, OnlyTheNewestFrameWaitsAndResultsStopWithTheQueue) {
  std::mutex gate;
  std::vector<int> seen;
  std::mutex seenMutex;
  std::vector<int> results;
  // The decoder runs off the test's thread, which is why the list of seen frames has a mutex. The
  // gate lets the test hold a decode for as long as it likes.
  auto queue = std::make_unique<QrDecodeQueue>([&](const QImage& frame) {
    std::lock_guard hold(gate);
    std::lock_guard s(seenMutex);
    seen.push_back(frame.width());
    return std::vector<QrRead>{QrRead{QString::number(frame.width())}};
  });
  QObject::connect(queue.get(), &QrDecodeQueue::decoded,
                   [&](const std::vector<QrRead>& batch) { results.push_back(batch.at(0).text->toInt()); });
  {
    std::unique_lock hold(gate);  // the first decode blocks while three more arrive
    // This thread holds the gate, so a submit that waited for the decoder would deadlock here.
    for (int w : {1, 2, 3, 4}) queue->submit(QImage(w, 1, QImage::Format_Grayscale8));
    // The submits never waited on the decoder: the UI thread stays free.
  }
  ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<int>{1, 4}));
  {
    std::lock_guard s(seenMutex);
    EXPECT_EQ(seen, (std::vector<int>{1, 4}));
  }
  queue->submit(QImage(5, 1, QImage::Format_Grayscale8));
  queue.reset();  // joins; the pending result never arrives
  // Gives a result posted before the queue was destroyed its chance to arrive, so that the
  // unchanged count proves something.
  QCoreApplication::processEvents();
  EXPECT_EQ(results.size(), 2U);
}

// ---- the own code

TEST(MyQr, TheCardShowsTheCodeOrTheSessionMessage) {
  struct Case {
    const char* name;
    bool session;
    bool tokenFails;
    std::optional<QrInvitePayload> code;
  };
  const Case cases[] = {
      {"no session", false, false, std::nullopt},
      {"token refused: the id alone", true, true, QrInvitePayload{21, std::nullopt}},
      {"with a token", true, false, QrInvitePayload{21, u"q t"_s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int issued = 0;
    // Left open at first, so the loading state can be checked before the answer comes.
    Completion<std::string> token;
    MyQrModel::Deps deps;
    deps.who = [&]() -> std::optional<MyQrModel::Who> {
      if (!c.session) return std::nullopt;
      // The markup in the name is there for the check below that the label shows it as typed.
      return MyQrModel::Who{21, u"<b>Ann</b>"_s};
    };
    deps.issueQrToken = [&] {
      ++issued;
      return awaitIt(token);
    };
    MyQrScreen screen(deps, en());
    // Without a session there is no token to wait for, so the model must not be loading at all.
    EXPECT_EQ(screen.model().isLoading(), c.session) << "a spinner while the token is on its way";
    // In the case without a session nobody awaits this completion, and answering it has no effect.
    if (c.tokenFails) token.fail(kiv::rpc::RpcClientException("nope", 500));
    else token.complete("q t");
    drain();
    EXPECT_FALSE(screen.model().isLoading());
    EXPECT_EQ(issued, c.session ? 1 : 0);
    const auto* picture = screen.findChild<QLabel*>(u"myQrCode"_s);
    const auto* session = screen.findChild<QLabel*>(u"myQrSession"_s);
    EXPECT_EQ(session->isVisibleTo(&screen), !c.code);
    // The label holds this text in all three cases; its visibility is what changes.
    EXPECT_EQ(session->text(), u"Session unavailable — sign in again."_s);
    if (c.code) {
      ASSERT_TRUE(picture->isVisibleTo(&screen));
      // The code is read back from the pixmap on the label, so the check covers what the user
      // would hold up and not just the model's payload.
      const auto reads = readQrCodes(picture->pixmap().toImage());
      ASSERT_EQ(reads.size(), 1U);
      // A refused token must not cost the user the code: the payload then carries id 21 and no
      // token.
      EXPECT_EQ(QrInvitePayload::tryDecode(*reads[0].text), c.code);
      const auto* name = screen.findChild<QLabel*>(u"myQrName"_s);
      EXPECT_EQ(name->text(), u"<b>Ann</b>"_s);
      EXPECT_EQ(name->textFormat(), Qt::PlainText);
    } else {
      EXPECT_FALSE(picture->isVisibleTo(&screen));
    }
  }
}

// ---- nearby discovery

QCoro::Task<bool> now(bool v) { co_return v; }
QCoro::Task<> succeeded() { co_return; }
// The co_return that is never reached makes this function a coroutine. Without it the exception
// would leave the call itself instead of coming out of the awaited task.
QCoro::Task<> failing() {
  throw std::runtime_error("radio off");
  co_return;
}

// A radio under the test's control: it records what it was asked to do, and report() plays the
// part of incoming adverts. The flags choose which step fails.
class FakeScanner final : public BleScanner {
 public:
  QCoro::Task<bool> isSupported() override {
    if (checkFails) throw std::runtime_error("no adapter");
    co_return supported;
  }
  QCoro::Task<> startScan(QString uuid, bool continuous) override {
    // Recorded in a plain function and not in a coroutine, so the entry exists as soon as the call
    // is made.
    scans.push_back({uuid, continuous});
    return succeeded();
  }
  QCoro::Task<> stopScan() override {
    // Counted before the outcome is chosen, so a stop that fails is counted too.
    ++stops;
    return stopFails ? failing() : succeeded();
  }
  void setResultHandler(std::function<void(const std::vector<BleScanResult>&)> h) override {
    // Counts handlers that were set and leaves out the empty one that clears the subscription.
    handlerSets += h ? 1 : 0;
    handler = std::move(h);
  }
  void report(std::vector<BleScanResult> results) {
    // Once the handler has been cleared, further adverts are dropped, as from a scanner nobody
    // listens to.
    if (handler) handler(results);
  }
  bool supported = true;
  bool checkFails = false;
  bool stopFails = false;
  std::vector<std::pair<QString, bool>> scans;
  int stops = 0;
  int handlerSets = 0;
  std::function<void(const std::vector<BleScanResult>&)> handler;
};

class FakeAdvertiser final : public BleAdvertiser {
 public:
  QCoro::Task<bool> isSupported() override { return now(supported); }
  QCoro::Task<> startAdvertising(QString uuid, std::uint16_t company, QByteArray data) override {
    // A refused advertisement is recorded as well; whether the advertising took hold is for the
    // discovery to say.
    adverts.push_back({uuid, company, data});
    return refuses ? failing() : succeeded();
  }
  QCoro::Task<> stopAdvertising() override {
    ++stops;
    return succeeded();
  }
  struct Advert {
    QString uuid;
    std::uint16_t company;
    QByteArray data;
  };
  bool supported = true;
  bool refuses = false;
  std::vector<Advert> adverts;
  int stops = 0;
};

BleScanResult result(std::map<std::uint16_t, QByteArray> data, int rssi) { return {std::move(data), rssi}; }
// Takes ints so that values up to 0xFF can be written without a cast in the tests.
QByteArray bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b) out.append(static_cast<char>(v));
  return out;
}

// 258 is 1 * 256 + 2 and so ends in the bytes 1 and 2. The largest id that fits is 2^32 - 1; one
// more is refused, as is a negative one. Zero can be encoded, though the discovery ignores it in
// what it receives.
TEST(ProximityPayload, EncodesFourBigEndianBytesAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(ProximityPayload{258}.encode(), bytes({0, 0, 1, 2}));
  EXPECT_EQ(ProximityPayload{4294967295LL}.encode(), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ProximityPayload{0}.encode(), bytes({0, 0, 0, 0}));
  EXPECT_THROW(ProximityPayload{4294967296LL}.encode(), std::invalid_argument);
  EXPECT_THROW(ProximityPayload{-1}.encode(), std::invalid_argument);
}

// The real discovery between two fake radios and a virtual clock. The order of the members
// matters: the discovery is built from the three above it and is destroyed before them.
struct Discovery : ::testing::Test {
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
  VirtualScheduler clock;
  BleProximityDiscovery discovery{scanner, advertiser, clock};
  std::vector<std::vector<NearbyPeer>> events;
  // Kept apart from the setup so that a test can start the discovery first and record just the
  // events that come after.
  void listen() {
    QObject::connect(&discovery, &BleProximityDiscovery::peersChanged,
                     [this](const std::vector<NearbyPeer>& p) { events.push_back(p); });
  }
  // Does not advance the clock, so a start or stop that needed virtual time to pass would fail
  // here.
  void run(QCoro::Task<> task) {
    auto out = capture(std::move(task));
    drain();
    ASSERT_TRUE(out->done);
  }
  static std::vector<std::int64_t> ids(const std::vector<NearbyPeer>& peers) {
    std::vector<std::int64_t> out;
    for (const auto& p : peers) out.push_back(p.messengerUserId);
    return out;
  }
};

TEST_F(Discovery, OnlyFourNonZeroBytesUnderTheCompanyIdMakeAPeer) {
  run(discovery.start(5));
  listen();
  ASSERT_EQ(advertiser->adverts.size(), 1U);
  // Spelled out and not taken from the constant, because both phones must agree on this value.
  EXPECT_EQ(advertiser->adverts[0].uuid, u"c4a7157a-0000-1000-8000-00805f9b34fb"_s);
  EXPECT_EQ(advertiser->adverts[0].company, 0xFFFF);
  EXPECT_EQ(advertiser->adverts[0].data, bytes({0, 0, 0, 5}));
  EXPECT_EQ(scanner->scans, (std::vector<std::pair<QString, bool>>{{kProximityServiceUuid, true}}));
  // In order: three bytes, five bytes, the id zero, the right length under another company id, and
  // no data at all.
  scanner->report({result({{0xFFFF, bytes({0, 0, 1})}}, -50), result({{0xFFFF, bytes({0, 0, 1, 2, 3})}}, -50),
                   result({{0xFFFF, bytes({0, 0, 0, 0})}}, -50), result({{0x004C, bytes({0, 0, 1, 2})}}, -50),
                   result({}, -50)});
  EXPECT_TRUE(events.empty());
  // Both entries have a valid length. The peer must be 258, from the entry under 0xFFFF, and not 9
  // from the other company's.
  scanner->report({result({{0x004C, bytes({0, 0, 0, 9})}, {0xFFFF, bytes({0, 0, 1, 2})}}, -60)});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(ids(events[0]), std::vector<std::int64_t>{258});
  EXPECT_EQ(events[0][0].rssi, -60);
}

TEST_F(Discovery, SameSignalOnlyRefreshesAndAChangeResortsStrongestFirst) {
  run(discovery.start(5));
  listen();
  scanner->report({result({{0xFFFF, bytes({0, 0, 0, 1})}}, -70), result({{0xFFFF, bytes({0, 0, 0, 2})}}, -40)});
  ASSERT_EQ(events.size(), 1U);  // one event for the whole batch
  EXPECT_EQ(ids(events.back()), (std::vector<std::int64_t>{2, 1}));
  clock.advance(5s);
  // Brings no event, but moves the time peer 1 was last heard to 5 s, which the expiry checks
  // below depend on.
  scanner->report({result({{0xFFFF, bytes({0, 0, 0, 1})}}, -70)});
  EXPECT_EQ(events.size(), 1U);
  // At -30 peer 1 overtakes peer 2 at -40, so the order changes. The previous list went out 5 s
  // ago, so this one need not wait.
  scanner->report({result({{0xFFFF, bytes({0, 0, 0, 1})}}, -30)});
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(ids(events.back()), (std::vector<std::int64_t>{1, 2}));
  // Peer 2 was last heard at 0 s, peer 1 at 5 s: 2 goes at the first tick past 10 s, once.
  clock.advance(5s);  // 10 s: not strictly before the cutoff yet
  EXPECT_EQ(events.size(), 2U);
  // At 12 s the cutoff is 2 s: peer 2, heard at 0 s, falls before it, and peer 1, heard at 5 s,
  // does not.
  clock.advance(2s);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(ids(events.back()), std::vector<std::int64_t>{1});
  // At 14 s the cutoff is 4 s, so peer 1 still counts, and an unchanged list is not sent again.
  clock.advance(2s);
  EXPECT_EQ(events.size(), 3U);
  clock.advance(2s);  // 16 s: peer 1 (5 s) is now stale
  ASSERT_EQ(events.size(), 4U);
  EXPECT_TRUE(events.back().empty());
}

// A crowd at 2,000 adverts a second (200 ids, each signal swinging a little): at most two lists
// a second go out, the list stays capped, and the swings move nobody.
TEST_F(Discovery, AFloodOfAdvertsIsPublishedAtMostTwiceASecondInAStableOrder) {
  run(discovery.start(5));
  listen();
  for (int ms = 0; ms < 5000; ++ms) {
    std::vector<BleScanResult> batch;
    for (int k = 0; k < 2; ++k) {
      // Walks through the ids 1 to 200 at two a millisecond, so each id returns every 100 ms.
      const int n = (ms * 2 + k) % 200 + 1;
      // The signal stays between -52 and -54 and changes each time an id returns. Id 1 gives -53
      // at 0 ms, -54 at 100 ms and -52 at 200 ms.
      batch.push_back(result({{0xFFFF, bytes({0, 0, n >> 8, n & 0xFF})}}, -52 - (ms + n) % 3));
    }
    scanner->report(batch);
    clock.advance(1ms);
  }
  // The loop covers 5 s, which holds ten half seconds; with the first list that makes at most 11.
  EXPECT_LE(events.size(), 11U) << "a first list, then one each half second";
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events.back().size(), BleProximityDiscovery::kMaxPeers);
  EXPECT_EQ(ids(events.back()), ids(events[events.size() - 2]));
}

// A flood of 100 ids heard first must not hide the person beside the user: a clearly stronger
// newcomer takes the weakest place; one no stronger than the weakest waits.
TEST_F(Discovery, AFullListKeepsTheStrongestAndDropsTheWeakest) {
  run(discovery.start(5));
  listen();
  std::vector<BleScanResult> flood;
  // Id 37 is the one weak signal in the crowd, so it is clear which peer has to go.
  for (int n = 1; n <= 100; ++n) flood.push_back(result({{0xFFFF, bytes({0, 0, 0, n})}}, n == 37 ? -90 : -70));
  scanner->report(flood);
  clock.advance(1s);
  // The bytes 1 and 0xF4 are 256 + 244 = 500.
  scanner->report({result({{0xFFFF, bytes({0, 0, 1, 0xF4})}}, -40)});  // 500, beside the user
  clock.advance(1s);
  ASSERT_FALSE(events.empty());
  auto listed = ids(events.back());
  EXPECT_EQ(listed.size(), BleProximityDiscovery::kMaxPeers);
  EXPECT_EQ(listed.front(), 500);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 37), 0) << "the weakest gives way";
  const auto before = events.size();
  // 501 at -95 and 502 at -73 both lie below the -70 of the weakest peers still listed.
  scanner->report({result({{0xFFFF, bytes({0, 0, 1, 0xF5})}}, -95), result({{0xFFFF, bytes({0, 0, 1, 0xF6})}}, -73)});
  // Leaves time for a list that was merely held back by the rate limit, which would otherwise go
  // unnoticed.
  clock.advance(1s);
  EXPECT_EQ(events.size(), before) << "no stronger than the weakest listed: nothing changes";
}

TEST_F(Discovery, ASecondStartKeepsTheSubscriptionAndTimerAndStopAlwaysEmitsEmpty) {
  listen();
  // A stop before any start still sends an empty list, so a listener can rely on it to clear its
  // view.
  run(discovery.stop());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].empty());
  run(discovery.start(5));
  run(discovery.start(5));
  EXPECT_EQ(scanner->handlerSets, 1);
  EXPECT_EQ(advertiser->adverts.size(), 1U);
  // The second start does ask the scanner to scan again; the handler, the advertisement and the
  // timer are what it keeps.
  EXPECT_EQ(scanner->scans.size(), 2U);
  EXPECT_EQ(clock.pendingCount(), 1U);
  EXPECT_TRUE(discovery.isAdvertising());
  scanner->report({result({{0xFFFF, bytes({0, 0, 0, 3})}}, -40)});
  // The scanner's failure must not cut the stop short: the advertisement, the timer and the
  // handler still have to be released.
  scanner->stopFails = true;
  run(discovery.stop());
  EXPECT_TRUE(events.back().empty());
  // Still one after two stops, because the stop before the first start had no advertisement to
  // withdraw.
  EXPECT_EQ(advertiser->stops, 1);
  EXPECT_EQ(clock.pendingCount(), 0U);
  EXPECT_FALSE(scanner->handler);
  EXPECT_FALSE(discovery.isAdvertising());
}

// Goes through three ways to end up without an advertisement: an id that cannot be encoded, an
// advertiser that refuses and one that is not supported. In the first two the scan is checked to
// start all the same.
TEST_F(Discovery, AnIdThatDoesNotFitOrARefusalLeavesScanningOnly) {
  for (const bool refuse : {false, true}) {
    advertiser->refuses = refuse;
    run(discovery.start(refuse ? 5 : 4294967296LL));
    EXPECT_FALSE(discovery.isAdvertising());
    // The fake is shared by both rounds, so the count adds up: one scan after the first, two after
    // the second.
    EXPECT_EQ(scanner->scans.size(), refuse ? 2U : 1U);
    run(discovery.stop());
    // Nothing was advertised, so there is nothing to stop.
    EXPECT_EQ(advertiser->stops, 0);
  }
  advertiser->refuses = false;
  advertiser->supported = false;
  run(discovery.start(5));
  EXPECT_FALSE(discovery.isAdvertising());
  // An exception from the support check has to come out as a plain no, and not reach the caller.
  scanner->checkFails = true;
  auto supported = capture(discovery.isSupported());
  drain();
  ASSERT_TRUE(supported->done);
  EXPECT_FALSE(*supported->value);
}

// ---- the nearby screen

struct NearbyFakes {
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
  VirtualScheduler clock;
  std::optional<std::int64_t> own = 5;
  Completion<kiv::messenger::People> contacts;
  std::vector<std::int64_t> confirms;
  // One completion for each confirmation, since a test may tap several peers in turn; back() is
  // the answer to the latest tap.
  std::deque<Completion<kiv::proto::NearbyConfirmResult>> answers;
  std::vector<std::int64_t> directs;
  Completion<std::int64_t> direct;
  std::vector<kiv::messenger::ErrorTags> reports;
  BleProximityDiscovery* discovery = nullptr;

  NearbyModel::Deps deps() {
    NearbyModel::Deps d;
    // The screen is tested on the real discovery with fake radios, so adverts take the full path
    // from report() to the rows of the list.
    d.makeDiscovery = [this] {
      auto made = std::make_unique<BleProximityDiscovery>(scanner, advertiser, clock);
      discovery = made.get();
      return made;
    };
    d.ownId = [this] { return own; };
    d.loadContacts = [this] { return awaitIt(contacts); };
    d.confirmNearby = [this](std::int64_t id) {
      confirms.push_back(id);
      answers.emplace_back();
      return awaitIt(answers.back());
    };
    d.createDirect = [this](std::int64_t id) {
      directs.push_back(id);
      return awaitIt(direct);
    };
    d.reportError = [this](std::exception_ptr, const kiv::messenger::ErrorTags& t) { reports.push_back(t); };
    return d;
  }
};

QString buttonText(NearbyScreen& s) { return s.findChild<QPushButton*>(u"nearbyToggle"_s)->text(); }
// Gives an empty string while the label is hidden, so leftover text does not count as an error on
// show.
QString errorText(NearbyScreen& s) {
  auto* l = s.findChild<QLabel*>(u"nearbyError"_s);
  return l->isVisibleTo(&s) ? l->text() : QString();
}

TEST(Nearby, SwitchingOnNeedsLeAndASession) {
  struct Case {
    const char* name;
    bool supported;
    bool session;
    QString error;
  };
  const Case cases[] = {
      {"no LE", false, true, u"BLE is unavailable on this device. You need a phone with Bluetooth Low Energy."_s},
      {"no session", true, false, u"Session unavailable — sign in again."_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearbyFakes f;
    f.scanner->supported = c.supported;
    // The fake starts out with the id 5, so the session has to be taken away for this case.
    if (!c.session) f.own.reset();
    NearbyScreen screen(f.deps(), en());
    f.contacts.fail(kiv::rpc::RpcClientException("offline", -1));  // silent: peers show by id
    screen.findChild<QPushButton*>(u"nearbyToggle"_s)->click();
    drain();
    EXPECT_EQ(errorText(screen), c.error);
    EXPECT_EQ(buttonText(screen), u"Search nearby"_s);
    // The refusal must come before the radio is touched: neither a scan nor an advertisement may
    // have begun.
    EXPECT_TRUE(f.scanner->scans.empty());
    EXPECT_TRUE(f.advertiser->adverts.empty());
    EXPECT_EQ(screen.findChild<QLabel*>(u"nearbyHint"_s)->text(), u"Tap “Search nearby” to find people around you."_s);
  }
}

QCoro::Task<bool> answerWith(bool yes) { co_return yes; }

// Follows one screen through a tap on the own id, a declined question, an unmatched confirmation,
// a match that opens a chat and a failed call. The steps build on each other, as the lists of
// calls and snacks keep growing.
TEST(Nearby, TappingPeersConfirmsAndAMatchOpensTheChatOverTheScreen) {
  NearbyFakes f;
  auto screen = std::make_unique<NearbyScreen>(f.deps(), en());
  // The user is asked about the person by the row's name before anything goes to the server.
  std::vector<QString> asked;
  bool yes = false;
  // Captures the flag by reference, so changing yes later changes the answer to the next question.
  screen->model().askConfirm = [&asked, &yes](QString name) {
    asked.push_back(name);
    return answerWith(yes);
  };
  std::vector<QString> snacks;
  QObject::connect(&screen->model(), &NearbyModel::snack, [&](const QString& t) { snacks.push_back(t); });
  std::vector<std::int64_t> chats;
  Completion<> chatClosed;
  // The task ends when the test completes chatClosed, which stands for the user closing the chat.
  screen->model().openChat = [&](std::int64_t room) {
    chats.push_back(room);
    return awaitDone(chatClosed);
  };
  kiv::proto::RoomParticipant ann;
  ann.messengerUserId = 9;
  ann.displayName = "Ann";
  f.contacts.complete(kiv::messenger::People{ann});
  screen->findChild<QPushButton*>(u"nearbyToggle"_s)->click();
  drain();
  EXPECT_EQ(buttonText(*screen), u"Stop searching"_s);
  EXPECT_EQ(screen->findChild<QLabel*>(u"nearbyHint"_s)->text(),
            u"Searching nearby… Ask the other person to turn on search too."_s);
  // Sent out of order on purpose. By signal the rows become 5 at -40, 9 at -50 and 8 at -70; Ann
  // is the contact with id 9, and the others are shown by number.
  f.scanner->report({result({{0xFFFF, bytes({0, 0, 0, 9})}}, -50), result({{0xFFFF, bytes({0, 0, 0, 5})}}, -40),
                     result({{0xFFFF, bytes({0, 0, 0, 8})}}, -70)});
  auto* list = screen->list();
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(list->model()->index(0, 0).data().toString(), u"User #5"_s);
  EXPECT_EQ(list->model()->index(1, 0).data().toString(), u"Ann"_s);
  EXPECT_EQ(list->model()->index(1, 0).data(kiv::messenger::PeopleListModel::SubtitleRole).toString(),
            u"nearby · -50 dBm"_s);
  auto& model = screen->model();
  // A copy, so the indexes below keep meaning 5, 9 and 8 whatever happens to the list.
  const auto peers = model.peers();

  model.tapPeer(peers[0]);  // the own id: nothing goes to the server
  EXPECT_TRUE(f.confirms.empty());
  EXPECT_EQ(snacks.back(), u"That is your own id."_s);

  model.tapPeer(peers[2]);  // declined in the question: nothing goes out
  drain();
  EXPECT_EQ(asked, std::vector<QString>{u"User #8"_s});
  EXPECT_TRUE(f.confirms.empty());
  EXPECT_FALSE(model.isBusy());
  yes = true;

  // The next lines use the pending answer without draining first, so the question has to be
  // answered and confirmNearby called within this tap.
  model.tapPeer(peers[2]);  // not matched yet
  EXPECT_TRUE(model.isBusy());
  model.tapPeer(peers[1]);  // ignored while busy
  f.answers.back().complete(kiv::proto::NearbyConfirmResult{.matched = false});
  drain();
  EXPECT_EQ(f.confirms, std::vector<std::int64_t>{8});
  EXPECT_EQ(snacks.back(), u"Confirmed. Ask the other person to tap you as well, then tap again."_s);
  EXPECT_FALSE(model.isBusy());

  model.tapPeer(peers[1]);
  // The server names the contact as 90 while the radio reported 9; the chat has to be created with
  // the server's id.
  f.answers.back().complete(kiv::proto::NearbyConfirmResult{.matched = true, .contactMessengerUserId = 90});
  drain();
  EXPECT_EQ(f.directs, std::vector<std::int64_t>{90});
  f.direct.complete(777);
  drain();
  EXPECT_EQ(chats, std::vector<std::int64_t>{777});
  EXPECT_TRUE(model.isBusy()) << "busy until the chat is closed";
  chatClosed.complete();
  drain();
  EXPECT_FALSE(model.isBusy());
  // The search goes on behind the chat, so the user comes back to a live list.
  EXPECT_TRUE(model.isSearching());

  model.tapPeer(peers[1]);
  f.answers.back().fail(kiv::rpc::RpcClientException("timed out", -1));
  drain();
  EXPECT_EQ(snacks.back(), u"Failed: timed out"_s);
  ASSERT_EQ(f.reports.size(), 1U);
  EXPECT_EQ(f.reports[0].at("nearby.action"), "confirmNearby");

  // Closing stops the radio.
  screen.reset();
  // The stop runs as a task that may outlast the screen. The fakes belong to f, so they are still
  // there to record it.
  drain();
  EXPECT_EQ(f.scanner->stops, 1);
  EXPECT_EQ(f.advertiser->stops, 1);
}

}  // namespace
}  // namespace quorvale
