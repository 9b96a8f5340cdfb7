/*
 * Checks call pushes from raw values to the request handed to the service. The data tests feed
 * maps to the parsers and compare ids, equality and text forms. The presenter test sends pushes
 * through the background handler under a virtual clock, with a recording service in the platform's
 * place. Its steps depend on their order, because the guard's last id and time and the cached name
 * carry over from one push to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/loop.h"
#include "async/scheduler.h"
#include "push/call_push_presenter.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// A minimal valid call push. Entries of `extra` are inserted last and replace defaults with the
// same key, so a case can spoil one field and leave the others valid.
QVariantMap callPush(QVariantMap extra = {}) {
  QVariantMap m{{u"type"_s, u"call"_s}, {u"callId"_s, u"c-1"_s}, {u"roomId"_s, 7}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m.insert(it.key(), it.value());
  return m;
}

TEST(CallPushDataTest, ValueReaders) {
  EXPECT_EQ(readPushInt(QVariant(5)), 5);
  // 2^53 + 1, which a double cannot hold: reading it by way of one would give 9007199254740992.
  EXPECT_EQ(readPushInt(QVariant(qlonglong(9007199254740993LL))), 9007199254740993LL);
  EXPECT_EQ(readPushInt(QVariant(u" 42 "_s)), 42);
  EXPECT_EQ(readPushInt(QVariant(u"-3"_s)), -3);
  // The largest 64-bit value is accepted; one more, on the next line, gives no value instead of
  // wrapping or clamping.
  EXPECT_EQ(readPushInt(QVariant(u"9223372036854775807"_s)), 9223372036854775807LL);
  EXPECT_EQ(readPushInt(QVariant(u"9223372036854775808"_s)), std::nullopt);
  EXPECT_EQ(readPushInt(QVariant(u"4x"_s)), std::nullopt);
  EXPECT_EQ(readPushInt(QVariant(u"0x10"_s)), std::nullopt);
  EXPECT_EQ(readPushInt(QVariant(u""_s)), std::nullopt);
  EXPECT_EQ(readPushInt(QVariant(1.5)), std::nullopt);
  EXPECT_EQ(readPushInt(QVariant()), std::nullopt);
  EXPECT_EQ(readPushText(QVariant(u"  a "_s)), QString(u"a"_s));
  EXPECT_EQ(readPushText(QVariant(u"   "_s)), std::nullopt);
  EXPECT_EQ(readPushText(QVariant(5)), std::nullopt);
}

TEST(CallPushDataTest, ParsesCallPushes) {
  // Mixed case on purpose: the derived id must keep the letters as they came.
  const QString hex32 = u"0123456789abcdefABCDEF0123456789"_s;
  struct Case {
    QString name;
    QVariantMap data;
    std::optional<QString> callKitId;  // absent: no value parsed
    bool conference = false;
  };
  const Case cases[] = {
      {u"plain"_s, callPush(), u"c-1"_s},
      {u"room id as text with spaces"_s, callPush({{u"roomId"_s, u" 7 "_s}}), u"c-1"_s},
      {u"room id not decimal"_s, callPush({{u"roomId"_s, u"7a"_s}}), std::nullopt},
      {u"no call id"_s, callPush({{u"callId"_s, u" "_s}}), std::nullopt},
      {u"not a call"_s, callPush({{u"type"_s, u"read_sync"_s}}), std::nullopt},
      {u"callKitId ignored one-to-one"_s, callPush({{u"callKitId"_s, u"kit"_s}}), u"c-1"_s},
      {u"conference, 32 hex digits"_s, callPush({{u"callKind"_s, u"conference"_s}, {u"confId"_s, u"conf_"_s + hex32}}),
       u"01234567-89ab-cdef-ABCD-EF0123456789"_s, true},
      {u"conference, 31 digits"_s, callPush({{u"callKind"_s, u"conference"_s}, {u"confId"_s, u"conf_"_s + hex32.left(31)}}),
       u"conf_"_s + hex32.left(31), true},
      {u"conference with its own id"_s,
       callPush({{u"callKind"_s, u"conference"_s}, {u"confId"_s, u"conf_x"_s}, {u"callKitId"_s, u"kit-9"_s}}), u"kit-9"_s,
       true},
      {u"confId without conference kind"_s, callPush({{u"confId"_s, u"conf_"_s + hex32}}), u"c-1"_s},
  };
  for (const auto& c : cases) {
    const auto parsed = CallPushData::tryParse(c.data);
    ASSERT_EQ(parsed.has_value(), c.callKitId.has_value()) << c.name.toStdString();
    // Both sides are absent here, so there is nothing further to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->callKitId(), *c.callKitId) << c.name.toStdString();
    EXPECT_EQ(parsed->isConference(), c.conference) << c.name.toStdString();
    // Holds for the number 7 and for the text " 7 " alike.
    EXPECT_EQ(parsed->roomId, 7) << c.name.toStdString();
  }
}

TEST(CallPushDataTest, EqualityAndTextForms) {
  auto a = *CallPushData::tryParse(callPush({{u"callerName"_s, u"Ann"_s}, {u"callerId"_s, u"12"_s}}));
  auto b = a;
  EXPECT_EQ(a, b);
  b.storedCallKitId = u"c-1"_s;  // the same id through the getter
  EXPECT_EQ(a, b);
  b.storedCallKitId = u"other"_s;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.toString(),
            u"CallPushData(callId: c-1, roomId: 7, matrixRoomId: , callerId: 12, callerName: Ann, "_s
            u"confId: null, roomName: , callKitId: c-1)"_s);

  // The unreadable recipientId only becomes null, as that field is optional; an unreadable roomId,
  // below, rejects the whole push.
  const auto sync = ReadSyncPushData::tryParse(
      {{u"type"_s, u"read_sync"_s}, {u"roomId"_s, u"5"_s}, {u"threadKey"_s, u"t"_s}, {u"recipientId"_s, u"x"_s}});
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->toString(),
            u"ReadSyncPushData(roomId: 5, matrixRoomId: , recipientId: null, threadKey: t)"_s);
  EXPECT_FALSE(ReadSyncPushData::tryParse({{u"type"_s, u"read_sync"_s}, {u"roomId"_s, u"five"_s}}));
  EXPECT_FALSE(ReadSyncPushData::tryParse({{u"type"_s, u"call"_s}, {u"roomId"_s, 5}}));
}

// Keeps each request before it may throw, so a failed attempt still counts in `shown`.
class RecordingService : public IncomingCallService {
 public:
  QCoro::Task<> showIncoming(IncomingCallRequest r) override {
    shown.push_back(std::move(r));
    if (fail) throw std::runtime_error("service down");
    co_return;
  }
  std::vector<IncomingCallRequest> shown;
  bool fail = false;
};

// The same call is pushed at 0 s, 59 s and 60 s. The first is shown, the second dropped, and the
// third shown because 60 is no longer below the 60 s window.
TEST(CallPushPresenterTest, ShowsOncePerCallWithinSixtySeconds) {
  async::VirtualScheduler scheduler;
  auto service = std::make_shared<RecordingService>();
  int nameAsked = 0;
  auto presenter = std::make_shared<CallPushPresenter>(scheduler, service, [&] {
    ++nameAsked;
    return QString(u"  Quorvale "_s);
  });
  auto show = [&](QVariantMap data) {
    auto running = kivMessengerBackgroundHandler(data, presenter);
    async::drain();
  };
  show(callPush({{u"callerName"_s, u"Ann"_s}}));
  scheduler.advance(59s);
  show(callPush({{u"callerName"_s, u"Ann"_s}}));
  ASSERT_EQ(service->shown.size(), 1u);
  // Now 60 s after the shown push but 1 s after the dropped one: the next push gets through only
  // because a drop does not restart the window.
  scheduler.advance(1s);
  service->fail = true;  // swallowed
  show(callPush({{u"callerName"_s, u"Ann"_s}}));
  // Fails to parse as a call, so the handler returns before reaching the presenter and the count
  // stays at 2.
  show({{u"type"_s, u"other"_s}});
  EXPECT_EQ(service->shown.size(), 2u);
  // Two pushes reached the service, yet the name was asked for once: the second used the stored
  // one.
  EXPECT_EQ(nameAsked, 1);

  const auto& r = service->shown[0];
  EXPECT_EQ(r.id, u"c-1"_s);
  EXPECT_EQ(r.callerLine, u"Ann"_s);
  EXPECT_EQ(r.handle, u"Ann"_s);
  // The spaces around the name given by the lambda are trimmed before it is stored.
  EXPECT_EQ(r.appName, QString(u"Quorvale"_s));
  EXPECT_EQ(r.acceptText, u"Ответить"_s);
  EXPECT_EQ(r.declineText, u"Отклонить"_s);
  EXPECT_EQ(r.missedCallSubtitle, u"Пропущенный звонок"_s);
  EXPECT_EQ(r.durationMs, 60000);
  // The push held the integer 7; the extras carry it as text.
  EXPECT_EQ(r.extra.value(u"roomId"_s), QVariant(u"7"_s));
  EXPECT_FALSE(r.extra.contains(u"roomName"_s));

  // Called directly, requestFor needs neither clock nor service, and the guard cannot drop the
  // push.
  const auto group = CallPushPresenter::requestFor(
      *CallPushData::tryParse(
          callPush({{u"callKind"_s, u"conference"_s}, {u"confId"_s, u"conf_x"_s}, {u"roomName"_s, u"Team"_s}})),
      std::nullopt);
  EXPECT_EQ(group.callerLine, u"Групповой звонок · Team"_s);
  EXPECT_EQ(group.handle, u"Team"_s);
  EXPECT_EQ(group.missedCallSubtitle, u"Пропущенный групповой звонок"_s);
  // "conf_x" lacks the 32 hex digits, so it serves as the id unchanged.
  EXPECT_EQ(group.extra.value(u"callKitId"_s), QVariant(u"conf_x"_s));
  // With no callerName in the push, the caller line takes the general text.
  const auto anonymous = CallPushPresenter::requestFor(*CallPushData::tryParse(callPush()), std::nullopt);
  EXPECT_EQ(anonymous.callerLine, u"Входящий"_s);
}

}  // namespace
}  // namespace kiv::messenger
