// Error reporting without the network: the throttle on virtual time, the noise filter, release
// names, the reporter's tags, the hooks and the event's wire form.
#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "async/detach.h"
#include "async/errors.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "client/method_stream.h"
#include "client/rpc_errors.h"
#include "errors/app_release.h"
#include "errors/diagnostics.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "errors/error_report_throttle.h"
#include "errors/error_text.h"
#include "errors/sentry_error_reporter.h"
#include "errors/sentry_event.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;

// Makes the exception_ptr without throwing, so no handler or hook sees the error before the test
// hands it over.
std::exception_ptr err(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}
std::exception_ptr stackOverflow() {
  return std::make_exception_ptr(StackOverflowError());
}

// A client that keeps no network: what passes the filter is counted, and the envelopes it
// would send are recorded through a private state directory on terminate writes.
struct OfflineClient {
  // The directory and the clock are declared before the client, which uses both, so they are
  // destroyed after it.
  QTemporaryDir state;
  kiv::async::VirtualScheduler clock;
  std::unique_ptr<ErrorReportClient> client;
  std::vector<SentryEvent> events;
  OfflineClient() {
    ErrorReportOptions o;
    // With an empty DSN there is nowhere to send to, but events still pass the filter, the
    // counters and the observer.
    o.dsn.clear();
    o.scheduler = &clock;
    o.stateDirectory = state.path();
    client = std::make_unique<ErrorReportClient>(o);
    // The observer holds this, so an OfflineClient has to stay where it was built.
    client->setEventObserver([this](const SentryEvent& e) { events.push_back(e); });
  }
};

// ---- throttle

TEST(ErrorReportThrottle, TwentyFiveErrorsGiveTwentyReportsAndTheNextCarriesFive) {
  kiv::async::VirtualScheduler clock;
  ErrorReportThrottle throttle(clock);
  int reported = 0;
  // One error a second, at 0 to 24 s, all inside one window: the first 20 are reported and the
  // last 5 are counted as dropped.
  for (int i = 0; i < 25; ++i) {
    const ThrottleDecision d = throttle.decide(err("boom"));
    if (d.report) {
      ++reported;
      EXPECT_EQ(d.droppedBefore, 0);
    }
    clock.advance(1s);
  }
  EXPECT_EQ(reported, 20);
  EXPECT_EQ(throttle.dropped(), 5);
  // The clock now stands at 85 s, well past the window that began at 0. The next report takes over
  // the count of 5 and sets it back to zero.
  clock.advance(60s);
  const ThrottleDecision next = throttle.decide(err("boom"));
  EXPECT_TRUE(next.report);
  EXPECT_EQ(next.droppedBefore, 5);
  EXPECT_EQ(throttle.dropped(), 0);
}

TEST(ErrorReportThrottle, WindowIsMeasuredFromItsFirstReport) {
  struct Case {
    std::chrono::milliseconds at;
    bool newWindow;
  };
  for (const Case c : {Case{59'900ms, false}, Case{60'000ms, true}}) {
    kiv::async::VirtualScheduler clock;
    ErrorReportThrottle throttle(clock);
    ASSERT_TRUE(throttle.decide(err("first")).report);
    // The rest of the window's budget is used up late in the window.
    clock.advance(50s);
    // With the first report that makes 20, so the budget is spent at 50 s and just a new window
    // can let another error through.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(throttle.decide(err("x")).report);
    // Moves to 59.9 s or 60 s after the first report. At 60 s the error is reported although the
    // 19 others are 10 s old, so the window is fixed at its start and does not slide.
    clock.advance(c.at - 50s);
    EXPECT_EQ(throttle.decide(err("at edge")).report, c.newWindow) << c.at.count();
  }
}

TEST(ErrorReportThrottle, StackOverflowReportedOnceAndOutsideTheCount) {
  kiv::async::VirtualScheduler clock;
  ErrorReportThrottle throttle(clock);
  EXPECT_TRUE(throttle.decide(stackOverflow()).report);
  // All 20 pass although an overflow was reported before them, 21 reports in one window: the
  // overflow takes none of the budget.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(throttle.decide(err("x")).report) << i;
  EXPECT_FALSE(throttle.decide(stackOverflow()).report);
  // The refused overflow does enter the dropped count, so the first report of the next window
  // carries it.
  EXPECT_EQ(throttle.dropped(), 1);
  clock.advance(60s);
  EXPECT_EQ(throttle.decide(err("y")).droppedBefore, 1);
}

// ---- filter

TEST(TransportNoise, KnownMarkersAreCaseSensitiveSubstrings) {
  struct Case {
    const char* text;
    bool noise;
  };
  const Case cases[] = {
      {"Bad state: Cannot add event after closing", true},
      {"WebSocketClosedException: gone", true},
      {"WebSocketException: upgrade failed", true},
      {"SocketException: Connection refused", true},
      {"ClientException: Max retries exceeded", true},
      {"HttpException: Connection closed while receiving data", true},
      {"write failed: Connection reset by peer", true},
      {"socketexception: lower case", false},
      {"connection reset by peer", false},
      {"", false},
      {"StateError: no session", false},
  };
  // A marker counts wherever it stands in the text, as in "write failed: Connection reset by
  // peer", but a change of case is enough to miss it.
  for (const Case& c : cases) EXPECT_EQ(isKnownTransportNoiseText(c.text), c.noise) << c.text;
  // A null pointer is accepted and is not noise.
  EXPECT_FALSE(isKnownTransportNoise(nullptr));
}

TEST(TransportNoise, OurTransportFailuresReadAsSocketAndWebSocketExceptions) {
  using kiv::rpc::MethodStreamError;
  // The same class falls on either side of the filter by its status code: with -1 it reads as a
  // SocketException and is noise, with 502 it is not.
  const auto socket = std::make_exception_ptr(kiv::rpc::RpcClientException("Connection refused", -1));
  const auto stream = std::make_exception_ptr(
      MethodStreamError(MethodStreamError::Kind::connectFailed, "Connection refused"));
  const auto status = std::make_exception_ptr(kiv::rpc::RpcClientException("Bad gateway", 502));
  EXPECT_EQ(describeError(socket).type, "SocketException");
  EXPECT_EQ(describeError(stream).type, "WebSocketException");
  EXPECT_TRUE(isKnownTransportNoise(socket));
  EXPECT_TRUE(isKnownTransportNoise(stream));
  // A status answer reached the server: worth a report.
  EXPECT_FALSE(isKnownTransportNoise(status));
}

TEST(TransportNoise, ConnectionResetIsDroppedBeforeSendingAndNotReported) {
  OfflineClient c;
  SentryErrorReporter reporter(c.client.get());
  // The reporter itself returns nothing; whether the filter took the error shows in the client's
  // two counters, which keep adding up through this test.
  reporter.report(err("read: Connection reset by peer"), {{"room.action", "open"}});
  EXPECT_EQ(c.client->acceptedCount(), 0u);
  EXPECT_EQ(c.client->filteredCount(), 1u);
  // "connection lost" resembles the markers but contains none of them, so it is accepted.
  reporter.report(err("read: connection lost"), {});
  EXPECT_EQ(c.client->acceptedCount(), 1u);
  // A message without an error is never dropped by the filter.
  reporter.reportMessage("SocketException mentioned in a message", {});
  EXPECT_EQ(c.client->acceptedCount(), 2u);
}

// ---- release names

TEST(AppRelease, NamesAndDistribution) {
  struct Case {
    const char* version;
    const char* build;
    std::optional<std::string> name;
    std::optional<std::string> dist;
  };
  // The version decides whether there is a release at all. An empty build still gives a name,
  // ending in a bare "+", but no distribution.
  const Case cases[] = {
      {"1.4.0", "212", "quorvale@1.4.0+212", "212"},
      {"1.4.0", "", "quorvale@1.4.0+", std::nullopt},
      {"", "212", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lookup replaces a result that is shared by the whole process, so each case overwrites
    // the one before it.
    resolveAppRelease([&] { return PackageInfo{QString::fromUtf8(c.version), QString::fromUtf8(c.build)}; });
    EXPECT_EQ(appRelease().name, c.name) << c.version << "+" << c.build;
    EXPECT_EQ(appRelease().distribution, c.dist) << c.version << "+" << c.build;
  }
  // An exception from the lookup does not escape, and no release is set. The return type is
  // spelled out because a body that just throws would be deduced as void.
  resolveAppRelease([]() -> PackageInfo { throw std::runtime_error("no package"); });
  EXPECT_FALSE(appRelease().name);
  EXPECT_FALSE(appRelease().distribution);

  resolveAppRelease([] { return PackageInfo{QStringLiteral("2.0.0"), QStringLiteral("7")}; });
  SentryEvent fresh = SentryEvent::create(0);
  fresh.error = err("x");
  // An event without a release gets the resolved one just before sending; one that already has its
  // own keeps both of its values, as checked below.
  EXPECT_EQ(ErrorReportClient::beforeSend(fresh)->release, "quorvale@2.0.0+7");
  SentryEvent own = fresh;
  own.release = "other@1";
  own.distribution = "9";
  const auto kept = ErrorReportClient::beforeSend(own);
  EXPECT_EQ(kept->release, "other@1");
  EXPECT_EQ(kept->distribution, "9");
  // The release is process-wide, so without this reset later tests would see 2.0.0+7.
  resetAppReleaseForTesting();
}

// ---- the event's wire form

TEST(SentryEvent, CarriesNoPersonalDataAndNoCredentials) {
  SentryEvent e = SentryEvent::create(1'700'000'000'000);
  e.error = err("x");
  // Secrets go in through three doors, the exception text, the message and a context, because
  // masking has to cover each of them when the event is turned into JSON.
  e.exception = describeError(std::make_exception_ptr(
      std::runtime_error("call failed: Authorization: Bearer sk-live-123456 rejected")));
  e.message = "token=abc123secret";
  e.setTag("phase", "boot");
  e.contexts["kiv"] = {{"note", "Bearer sk-live-123456"}};
  const std::string json = e.toJson().dump();
  EXPECT_EQ(json.find("sk-live-123456"), std::string::npos) << json;
  EXPECT_EQ(json.find("abc123secret"), std::string::npos) << json;
  // The quotes are part of the search, so these match as whole JSON keys and not as words inside
  // some text.
  for (const char* key : {"\"user\"", "\"server_name\"", "\"ip_address\"", "\"breadcrumbs\""})
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  const auto parsed = SentryJson::parse(json);
  EXPECT_EQ(parsed["environment"], "production");
  EXPECT_EQ(parsed["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(parsed["event_id"].get<std::string>().size(), 32u);

  // Nor e-mail addresses, files of the user or picked file names, wherever they got in.
  SentryEvent p = SentryEvent::create(1'700'000'000'000);
  p.exception = describeErrorForReport(std::make_exception_ptr(
      kiv::async::StateError("setActive: ann.lee+work@mail.example.com not in roster")));
  p.message = "could not read /home/ann/Documents/passport scan.pdf";
  p.setTag("operation", "readBytes(Passport_2026.PDF)");
  p.contexts["kiv"] = {{"note", "mailed bob@example.org the contract.docx"}};
  const std::string personal = p.toJson().dump();
  // Fragments rather than whole values, so a half-masked one is caught too: "bob@" would still be
  // found if just the domain were removed.
  for (const char* leak : {"ann.lee", "mail.example.com", "/home/ann", "passport", "Passport_2026", "bob@",
                           "contract.docx"}) {
    EXPECT_EQ(personal.find(leak), std::string::npos) << leak << " in " << personal;
  }
  // Masking must leave the words around the address, or the report would be of no use.
  EXPECT_NE(personal.find("not in roster"), std::string::npos) << personal;
  // A server reply's body stays out; the kind of failure and the status stay.
  const auto reply = describeErrorForReport(std::make_exception_ptr(
      kiv::rpc::RpcBadRequestException(R"({"error":"user eve@example.test exists","hint":"x"})")));
  // The body given to the exception is gone altogether; the text is rebuilt from the kind of
  // failure and the status, under the name of the general client exception.
  EXPECT_EQ(reply.value, "RpcClientException: Bad request, statusCode = 400");
  const auto odd = describeErrorForReport(std::make_exception_ptr(kiv::rpc::RpcClientException("Unknown error, data: secret reply", 418)));
  // Here the reply is part of the message itself, so the text is cut before "data:" and the status
  // added.
  EXPECT_EQ(odd.value, "RpcClientException: Unknown error, statusCode = 418");

  const QByteArray envelope = sentryEnvelope(e, 1'700'000'000'500);
  // Splitting at newlines works because the dumped JSON has none of its own: first the envelope
  // header, then the item header, then the event.
  const QList<QByteArray> lines = envelope.split('\n');
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(SentryJson::parse(lines[0].toStdString())["event_id"], e.eventId);
  const auto item = SentryJson::parse(lines[1].toStdString());
  EXPECT_EQ(item["type"], "event");
  // The length must be the byte count of the event line. It is compared with a QByteArray size, so
  // non-ASCII text counts in UTF-8 bytes, not characters.
  EXPECT_EQ(item["length"].get<qsizetype>(), lines[2].size());
}

TEST(SentryDsn, Parses) {
  const auto dsn = SentryDsn::parse(QStringLiteral("https://abc123@errors.example.org/42"));
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->publicKey, u"abc123");
  EXPECT_EQ(dsn->projectId, u"42");
  EXPECT_EQ(dsn->envelopeUrl.toString(), u"https://errors.example.org/api/42/envelope/");
  EXPECT_TRUE(dsn->authHeader().startsWith("Sentry sentry_version=7, sentry_key=abc123"));
  const auto nested = SentryDsn::parse(QStringLiteral("http://k@127.0.0.1:9000/base/7"));
  ASSERT_TRUE(nested);
  // The last path segment is the project and whatever precedes it is kept: /base/7 becomes
  // /base/api/7/envelope/.
  EXPECT_EQ(nested->envelopeUrl.toString(), u"http://127.0.0.1:9000/base/api/7/envelope/");
  // Refused are blank text, an address without a key, one without a project, and a scheme other
  // than http or https.
  for (const char* bad : {"", "   ", "https://errors.example.org/42", "https://k@errors.example.org/",
                          "ftp://k@errors.example.org/1", "not a url"}) {
    EXPECT_FALSE(SentryDsn::parse(QString::fromUtf8(bad))) << bad;
  }
}

// ---- reporter and hooks

TEST(SentryErrorReporter, SourceTagFirstAndCallersOwnSourceReplacesIt) {
  SentryEvent e = SentryEvent::create(0);
  CaptureScope scope;
  scope.tag("source", "kiv_sdk").tag("room.action", "rename").tag("source", "mine");
  for (const auto& [k, v] : scope.tags.items()) e.setTag(k, v.get<std::string>());
  const auto tags = e.toJson()["tags"];
  // Three calls leave two tags: setting source again replaces its value in its old place. By
  // alphabet room.action would come first, so begin() being source shows that insertion order is
  // kept.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags.begin().key(), "source");
  EXPECT_EQ(tags["source"], "mine");
}

TEST(SentryErrorReporter, TheProgramsOwnPhasesAreNotLibraryReports) {
  OfflineClient c;
  for (const char* phase : {"boot", "boot.sessionRead", "contactSync"}) {
    // No client is passed in; the event still arrives at the one just made, so an OfflineClient
    // has to be alive during the call.
    captureProgramError(err("no session"), {{"phase", phase}});
    // Stops here if nothing arrived, since back() on an empty vector is undefined.
    ASSERT_FALSE(c.events.empty());
    const auto tags = c.events.back().toJson()["tags"];
    EXPECT_EQ(tags["phase"], phase);
    EXPECT_FALSE(tags.contains("source")) << phase;
  }
  EXPECT_EQ(c.events.size(), 3u);
}

class ObjectThatThrows : public QObject {
 public:
  std::string text = "boom";
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error(text);
    return QObject::event(e);
  }
};

// sendEvent delivers at once and does not take ownership, so the event can live on the stack. The
// exception thrown in event() is caught by the application's notify override and does not come
// back to this function.
void raiseFrameworkError(ObjectThatThrows& o, const std::string& text) {
  o.text = text;
  QEvent e(QEvent::User);
  QCoreApplication::sendEvent(&o, &e);
}

TEST(ErrorHooks, FrameworkErrorsPrintedOnlyUntilInstalledThenThrottledWithoutNoise) {
  OfflineClient c;
  ErrorHooks hooks(c.client.get());
  // A process-wide pointer to a local object: it has to be cleared before the test ends, or later
  // events would reach destroyed hooks.
  processErrorHooks() = &hooks;
  ObjectThatThrows o;
  raiseFrameworkError(o, "before install");
  EXPECT_EQ(c.client->acceptedCount(), 0u);

  // Shared with the hooks so that the test can read the dropped count. The clock does not move
  // here, so all the errors fall into one window.
  auto throttle = std::make_shared<ErrorReportThrottle>(c.clock);
  hooks.install(throttle);
  // Sent first on purpose: if noise took a place in the budget, just 19 of the errors below would
  // get through.
  raiseFrameworkError(o, "SocketException: Connection refused");
  for (int i = 0; i < 22; ++i) raiseFrameworkError(o, "boom " + std::to_string(i));
  // Noise neither reported nor counted: 20 of the 22 real ones go out.
  EXPECT_EQ(c.client->acceptedCount(), 20u);
  EXPECT_EQ(throttle->dropped(), 2);
  // Uncaught errors draw on the same throttle as framework errors, so this one finds the budget
  // spent.
  EXPECT_TRUE(hooks.onUncaughtError(err("worker failed")));  // answered handled, dropped
  EXPECT_EQ(throttle->dropped(), 3);
  processErrorHooks() = nullptr;
}

TEST(ErrorHooks, SuppressedBeforeTagAndPersistentFailureContext) {
  OfflineClient c;
  ErrorHooks hooks(c.client.get());
  hooks.install(std::make_shared<ErrorReportThrottle>(c.clock));
  for (int i = 0; i < 25; ++i) hooks.onUncaughtError(err("e"));
  ASSERT_EQ(c.events.size(), 20u);
  // The 5 dropped errors came after this event, so it has nothing to announce; the first report
  // after the window does, as the text "5".
  EXPECT_FALSE(c.events.back().tags.contains("suppressed_before"));
  c.clock.advance(60s);
  hooks.onUncaughtError(err("after"));
  ASSERT_EQ(c.events.size(), 21u);
  EXPECT_EQ(c.events.back().tags["suppressed_before"], "5");
  EXPECT_EQ(c.events.back().level, SentryLevel::error);

  hooks.installPersistentFailureHook();
  kiv::messenger::KivMessengerDiagnostics::reportPersistent(err("room never loads"),
                                                           {{"room.id", "5"}});
  // The handler is process-wide too, and it must not stay set after the hooks and client of this
  // test are gone.
  kiv::messenger::KivMessengerDiagnostics::onPersistentFailure() = nullptr;
  ASSERT_EQ(c.events.size(), 22u);
  EXPECT_EQ(c.events.back().tags["phase"], "sdk.persistentFailure");
  EXPECT_EQ(c.events.back().contexts["kiv"]["room.id"], "5");
}

TEST(GuardedRun, DetachedWorkFailureIsReportedFatalAndUnthrottled) {
  OfflineClient c;
  // A static coroutine without captures, so a detached run refers to nothing on the test's stack.
  struct Fail {
    static QCoro::Task<> run() {
      // Puts a suspension before the throw, so the failure belongs to detached work resumed by the
      // event loop and not to the call that started it.
      co_await kiv::async::delay(kiv::async::Scheduler::real(), 0ms);
      throw std::logic_error("escaped");
    }
  };
  for (int i = 0; i < 25; ++i) kiv::async::detach(Fail::run());
  // Real time this time: up to 500 rounds of at most about 10 ms of event processing each, ended
  // early once all 25 have arrived.
  for (int i = 0; i < 500 && c.events.size() < 25; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    kiv::async::drain();
  }
  // All 25 arrive, more than the 20 a throttled window lets through, and without any ErrorHooks
  // set up here.
  ASSERT_EQ(c.events.size(), 25u);
  EXPECT_EQ(c.events[0].level, SentryLevel::fatal);
  EXPECT_FALSE(c.events[0].handled);
  EXPECT_EQ(c.events[0].exception->value, "escaped");
}

}  // namespace
}  // namespace quorvale
