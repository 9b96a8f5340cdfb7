// Reporting a message: the hook start-up installs, the complaint text in both languages, the
// reason sheet, and the handler against the test server (a dismissed or blank reason opens
// nothing, the prefilled chat sends nothing, a failing support chat is reported and shown).
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "chat_actions/message_actions.h"
#include "l10n/quorvale_l10n.h"
#include "nested_loop_test_support.h"
#include "root/report_message.h"
#include "signed_in_runtime_fixture.h"
#include "ui/shared_components.h"

namespace quorvale {
namespace {

using namespace Qt::StringLiterals;
namespace km = kiv::messenger;
using kiv::testserver::Reply;

km::ChatMessage messageOf(QString body, std::optional<QString> eventId, QString sender = u"@bob:kiv.local"_s) {
  if (!eventId) {
    // Not yet confirmed by the server: no event id.
    km::ChatMessage::OptimisticArgs a;
    a.body = body;
    a.clientTxnId = u"txn-1"_s;
    a.senderMatrixUserId = sender;
    kiv::async::VirtualScheduler clock;
    return km::ChatMessage::optimistic(a, clock);
  }
  kiv::proto::MessengerMessage record;
  record.roomId = 7;
  record.body = body.toStdString();
  record.senderMatrixUserId = sender.toStdString();
  record.matrixEventId = eventId->toStdString();
  record.msgType = "m.text";
  return km::ChatMessage::fromServer(record);
}

TEST(ReportMessage, StartUpInstallsTheHookAndTheSheetOffersReport) {
  km::messageReportHook() = nullptr;
  const auto others = messageOf(u"hi"_s, u"$e1"_s);
  km::MessageActionFlags flags;
  auto offered = [&] {
    flags.reportHookSet = static_cast<bool>(km::messageReportHook());
    const auto rows = km::messageActionRows(others, flags).rows;
    return std::find(rows.begin(), rows.end(), km::MessageAction::report) != rows.end();
  };
  EXPECT_FALSE(offered()) << "the do-nothing default offers nothing";
  std::shared_ptr<MessengerLibraryHooks> hooks = std::make_shared<ProgramLibraryHooks>();
  hooks->installMessageReportHook();
  EXPECT_TRUE(offered());
  flags.own = true;
  EXPECT_FALSE(offered()) << "not for one's own message";
  km::messageReportHook() = nullptr;
}

TEST(ReportMessage, ComplaintTextInBothLanguages) {
  const auto en = QuorvaleL10n::forLanguage(km::UiLanguage::en);
  const auto ru = QuorvaleL10n::forLanguage(km::UiLanguage::ru);
  const auto m = messageOf(u"line one\nline two"_s, u"$ev:kiv"_s);
  EXPECT_EQ(abuseComplaintText(*en, m, u"  spam  "_s),
            u"бот, жалоба на сообщение.\n\nSender: @bob:kiv.local\nMessage: $ev:kiv\n"
            u"Text: line one\nline two\n\nReason: spam"_s);
  EXPECT_EQ(abuseComplaintText(*ru, m, u"спам"_s),
            u"бот, жалоба на сообщение.\n\nАвтор: @bob:kiv.local\nСообщение: $ev:kiv\n"
            u"Текст: line one\nline two\n\nПричина: спам"_s);
  const auto pending = messageOf(u"x"_s, std::nullopt);
  EXPECT_TRUE(abuseComplaintText(*en, pending, u"r"_s).contains(u"\nMessage: —\n"_s));

  const QString face = u"\U0001F600"_s;  // two UTF-16 units
  struct Case {
    QString body;
    QString quoted;
  };
  const std::vector<Case> cases = {
      {QString(200, u'a'), QString(200, u'a')},
      {QString(201, u'a'), QString(200, u'a') + u"…"_s},
      {QString(198, u'a') + face, QString(198, u'a') + face},
      {QString(199, u'a') + face, QString(199, u'a') + u"…"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(reportQuotedBody(c.body), c.quoted);
  }
}

TEST(ReportMessage, TheReasonSheetSendsOnlyARealReason) {
  const auto en = QuorvaleL10n::forLanguage(km::UiLanguage::en);
  ReportReasonSheet sheet(*en);
  EXPECT_LE(sheet.findChild<QPlainTextEdit*>()->parentWidget()->maximumWidth(), ReportReasonSheet::kMaxWidth);
  const int line = QFontMetrics(sheet.field()->font()).lineSpacing();
  EXPECT_GE(sheet.field()->minimumHeight(), 3 * line);
  EXPECT_LT(sheet.field()->maximumHeight(), 6 * line);
  EXPECT_FALSE(sheet.sendButton()->isEnabled());
  QTest::keyClicks(sheet.field(), u"   "_s);
  EXPECT_FALSE(sheet.sendButton()->isEnabled());
  sheet.sendButton()->click();
  EXPECT_FALSE(sheet.result());
  QTest::keyClicks(sheet.field(), u"spam"_s);
  EXPECT_TRUE(sheet.sendButton()->isEnabled());
  sheet.sendButton()->click();
  ASSERT_TRUE(sheet.result());
  EXPECT_EQ(*sheet.result(), u"   spam"_s);
}

class ReportHandler : public km::testing::SignedInRuntimeFixture {
 protected:
  void SetUp() override {
    SignedInRuntimeFixture::SetUp();
    saved = reportMessageServices();
    auto& s = reportMessageServices();
    s.askReason = [this](QWidget*) { return reason; };
    s.openChat = [this](QWidget*, std::int64_t roomId, QString text) { return recordChat(this, roomId, text); };
  }
  void TearDown() override {
    reportMessageServices() = saved;
    SignedInRuntimeFixture::TearDown();
  }
  static QCoro::Task<> recordChat(ReportHandler* self, std::int64_t roomId, QString text) {
    self->opened.push_back({roomId, text});
    co_return;
  }

  ReportMessageServices saved;
  std::optional<QString> reason;
  std::vector<std::pair<std::int64_t, QString>> opened;
};

// A dismissed or blank reason calls nothing; a reason opens the abuse support chat and pushes it
// with the complaint, and nothing is sent.
TEST_F(ReportHandler, AReasonOpensThePrefilledSupportChatAndSendsNothing) {
  QWidget page;
  const auto m = messageOf(u"buy now"_s, u"$spam"_s);
  for (const auto& r : {std::optional<QString>(), std::optional(u"  \n "_s)}) {
    reason = r;
    finish(reportMessageHandler(&page, m));
  }
  pauseRealTime();
  EXPECT_EQ(sent("messenger", "openSupportChat"), 0);
  EXPECT_TRUE(opened.empty());

  reason = u"Spam "_s;
  finish(reportMessageHandler(&page, m));
  ASSERT_EQ(sent("messenger", "openSupportChat"), 1);
  const auto body = server->http().requestsFor(u"messenger"_s, "openSupportChat").front().json();
  EXPECT_EQ(body.at("productExternalKey"), "quorvale");
  EXPECT_EQ(body.at("contextId"), "abuse");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].second.endsWith(u"\nReason: Spam"_s)) << opened[0].second.toStdString();
  EXPECT_EQ(server->model().messageCount(opened[0].first), 0u) << "nothing sent";
  EXPECT_EQ(sent("messenger", "sendMessage"), 0);
  EXPECT_TRUE(reporter->entries.empty());
}

TEST_F(ReportHandler, AFailingSupportChatIsReportedAndShown) {
  QWidget page;
  reason = u"abuse"_s;
  server->dispatcher().failNext("messenger", "openSupportChat", Reply::raw(503, "support is down"));
  finish(reportMessageHandler(&page, messageOf(u"x"_s, u"$e"_s)));
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags, (km::ErrorTags{{"support.action", "reportMessage"}}));
  const QString shown = km::SnackBarHost::of(&page).currentText();
  EXPECT_TRUE(shown.startsWith(u"Could not send the report: "_s)) << shown.toStdString();
  EXPECT_GT(shown.size(), QString(u"Could not send the report: "_s).size());
}

// Opened as it is from a message: one drag handle, the sheet's, over the title.
TEST(ReportMessage, TheReasonSheetShowsOneDragHandle) {
  QWidget page;
  page.resize(600, 700);
  page.show();
  int handles = -1;
  auto seen = qvtest::endPageWhenModalShows(nullptr, [&handles](QWidget* up) {
    handles = 0;
    for (auto* w : up->findChildren<QWidget*>()) {
      if (w->isVisible() && w->size() == QSize(36, 4)) ++handles;
    }
    qobject_cast<QDialog*>(up)->reject();
  });
  EXPECT_FALSE(askReportReason(&page));
  EXPECT_TRUE(*seen);
  EXPECT_EQ(handles, 1);
}

}  // namespace
}  // namespace quorvale
