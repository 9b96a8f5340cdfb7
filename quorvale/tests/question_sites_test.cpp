// Every kind of question the program asks, with its page deleted inside the question's loop
// (a session that ends while it is open) or its row rebuilt (a bubble rebound while its text
// menu is open), and the texts those questions show.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include "async/detach.h"
#include "bubbles/body_text.h"
#include "bubbles/message_bubble.h"
#include "bubbles_test_support.h"
#include "chats/create_chat_screens.h"
#include "l10n/quorvale_l10n.h"
#include "nested_loop_test_support.h"
#include "people/card_editor.h"
#include "platform_admin/platform_admin.h"
#include "settings/settings_screen.h"
#include "support/support_views.h"
#include "ui/kiv_questions.h"

using namespace quorvale;
using namespace kiv::messenger;
using namespace Qt::StringLiterals;

namespace {

QCoro::Task<kiv::proto::AttachmentBytes> noBytes(std::string) {
  throw std::runtime_error("offline");
  co_return kiv::proto::AttachmentBytes{};
}

MessageBubbleInputs textInputs() {
  MessageBubbleInputs in;
  in.message = kiv::messenger::testing::sent({}, "select me and copy");
  in.downloadFullSize = noBytes;
  return in;
}

// Opens the body text's copy menu of a bubble on `page`, its whole text selected.
void openBodyTextMenu(QWidget* page) {
  auto* bubble = new MessageBubble(page);
  bubble->bind(textInputs());
  bubble->resize(400, bubble->heightForWidth(400));
  bubble->show();
  auto* body = bubble->findChild<RichTextPiece*>();
  ASSERT_NE(body, nullptr);
  body->selectAll();
  const QPoint at(4, 4);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, body->mapToGlobal(at));
  QApplication::sendEvent(body, &event);
}

// The asking flows are coroutines that finish inside the call; the task is dropped after.
template <class T>
void ask(QCoro::Task<T> task) {
  kiv::async::detach(std::move(task));
}

struct Row {
  const char* name;
  std::function<void(QWidget* page)> open;
  // What happens while it is open; the page goes when empty.
  std::function<void(QWidget* page)> meanwhile;
};

}  // namespace

TEST(QuestionSites, EachKindEndsCleanlyWhenItsPageGoesInsideItsLoop) {
  const QuorvaleL10nEn strings;
  const std::vector<Row> rows = {
      {"menu", [](QWidget* page) { SupportDialogs::standard().menu(page, QRect(0, 0, 20, 20), {u"One"_s, u"Two"_s}); }},
      {"question", [](QWidget* page) { ask(confirmCardDeletion(page)); }},
      {"settings confirmation",
       [](QWidget* page) { ask(pageUi(page)->confirm(u"Sign out?"_s, u"Really"_s, u"Cancel"_s, u"Sign out"_s)); }},
      {"add person", [&](QWidget* page) { confirmAddPerson(page, strings, std::string("Room")); }},
      {"custom dialog", [](QWidget* page) { SupportDialogs::standard().prompt(page, SupportPrompt{.title = u"Name"_s}); }},
      {"file dialog", [](QWidget* page) { ask(shareContactCard(page, kiv::proto::ContactCardInfo{}, u"Card"_s)); }},
      {"secret", [](QWidget* page) { standardAdminDialogs(page).showSecret(u"s3cret"_s); }},
      {"body text menu, bubble rebound", openBodyTextMenu,
       [](QWidget* page) { page->findChild<MessageBubble*>()->bind(textInputs()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* page = new QWidget;
    page->resize(500, 400);
    page->show();
    QPointer<QWidget> alive(page);
    auto happened = row.meanwhile ? qvtest::endPageWhenModalShows(nullptr, [&row, page](QWidget*) { row.meanwhile(page); })
                                  : qvtest::endPageWhenModalShows(page);
    row.open(page);
    EXPECT_TRUE(*happened);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!row.meanwhile) {
      EXPECT_TRUE(alive.isNull());
    }
    delete alive.data();
  }
}

// Names and texts chosen by other people reach these dialogs (a device name in the dialog that
// ends that device's session, a product name): every label shows them as typed, no link live.
TEST(QuestionSites, QuestionTextsArePlain) {
  const QString link = u"<a href=\"https://evil.test\">Secure your account</a>"_s;
  const std::vector<Row> rows = {
      {"device name in a settings confirmation",
       [&](QWidget* page) { ask(pageUi(page)->confirm(u"End session?"_s, u"Ends "_s + link, u"Cancel"_s, u"End"_s)); }},
      {"settings message", [&](QWidget* page) { ask(pageUi(page)->message(u"Done"_s, link, u"OK"_s)); }},
      {"question",
       [&](QWidget* page) {
         askKivQuestion(page, {.title = u"<b>"_s + link, .text = link, .yes = u"OK"_s, .no = u"No"_s, .destructive = true});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget page;
    QStringList shown;
    auto seen = qvtest::endPageWhenModalShows(nullptr, [&](QWidget* up) {
      for (auto* label : up->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(label->openExternalLinks()) << label->text().toStdString();
        shown << label->text();
      }
      qobject_cast<QDialog*>(up)->reject();
    });
    row.open(&page);
    EXPECT_TRUE(*seen);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const QString& t) { return t.endsWith(link); }));
  }
}
