// Every kind of question the program asks, with its page deleted inside the question's loop
// (a session that ends while it is open), its row rebuilt (a bubble rebound while its text
// menu is open) or the widget that asked deleted while the window stays (a form rebuilding its
// selects while a chooser is open), the texts those questions show, their look, and each one's
// answer reaching the code that asked once the user clicks its real buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QContextMenuEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "async/detach.h"
#include "async/loop.h"
#include "async/testing.h"
#include "bubbles/body_text.h"
#include "bubbles/message_bubble.h"
#include "bubbles_test_support.h"
#include "chats/create_chat_screens.h"
#include "composer/composer_widget.h"
#include "crm/crm_components.h"
#include "l10n/quorvale_l10n.h"
#include "nested_loop_test_support.h"
#include "people/card_editor.h"
#include "picture_bytes.h"
#include "photo_edit/photo_edit_screen.h"
#include "platform_admin/platform_admin.h"
#include "settings/settings_screen.h"
#include "stickers/sticker_packs_screen.h"
#include "support/support_views.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "tests/support/window_clicks.h"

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

// The answer of a question the caller awaits, once the asking code returns; none when it never
// does (the hang guard ends the wait).
template <class T>
std::optional<T> answerOf(QCoro::Task<T> task) {
  auto out = kiv::async::testing::capture(std::move(task));
  if (!kiv::async::testing::runUntil([&out] { return out->done; })) {
    ADD_FAILURE() << "the asking code never returned";
    return std::nullopt;
  }
  return out->value;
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
       [](QWidget* page) { ask(pageUi(page)->confirm(u"Sign out?"_s, u"Really"_s, u"Cancel"_s, u"Sign out"_s, true)); }},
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
       [&](QWidget* page) { ask(pageUi(page)->confirm(u"End session?"_s, u"Ends "_s + link, u"Cancel"_s, u"End"_s, true)); }},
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

namespace {

// Once a question is up: deletes `asker` as a rebuilding owner does (deleteLater, inside the
// question's loop), and once it is gone notes whether the question is still up. If it is, the
// user answers it as `answer` does (or it is rejected, so the test ends).
struct AskerGone {
  bool happened = false;
  bool questionOutlived = false;
  QPointer<QTimer> watch;  // ended by the row that made it, if it is still running
};

std::shared_ptr<AskerGone> dropAskerWhenQuestionShows(QWidget* asker, std::function<void(QWidget* up)> answer) {
  auto seen = std::make_shared<AskerGone>();
  auto* timer = new QTimer();
  timer->setInterval(5);
  seen->watch = timer;
  QPointer<QWidget> target(asker);
  auto question = std::make_shared<QPointer<QWidget>>();
  QObject::connect(timer, &QTimer::timeout, [timer, target, seen, question, answer] {
    if (!*question) {
      QWidget* up = QApplication::activePopupWidget();
      if (!up) up = QApplication::activeModalWidget();
      if (!up) return;
      *question = up;
      if (target) {
        // Noted as it happens: the question may end with it, and no loop may tick after that.
        QObject::connect(target, &QObject::destroyed, [seen] { seen->happened = true; });
        target->deleteLater();
      }
      return;
    }
    if (target) return;  // not deleted yet
    timer->stop();
    timer->deleteLater();
    seen->happened = true;
    QPointer<QWidget> up = *question;
    if (!up || !up->isVisible()) return;
    seen->questionOutlived = true;
    answer(up);
    if (up && up->isVisible()) qobject_cast<QDialog*>(up.data())->reject();
  });
  timer->start();
  return seen;
}

void clickNamed(QWidget* up, const QString& name) {
  auto* button = up->findChild<QPushButton*>(name);
  ASSERT_NE(button, nullptr) << name.toStdString();
  button->click();
}

void clickText(QWidget* up, const QString& text) {
  for (auto* button : up->findChildren<QPushButton*>()) {
    if (button->text() == text) return button->click();
  }
  ADD_FAILURE() << "no button " << text.toStdString();
}

}  // namespace

// The window stays, the widget that asked goes: the question goes with it, answered with none,
// and the asking code reads nothing of the widget afterwards (a chooser whose select was
// replaced read its freed options).
TEST(QuestionSites, TheAskingWidgetGoesTheWindowStays) {
  struct AskerRow {
    const char* name;
    // The asking widget in `window`; a plain child when none.
    std::function<QWidget*(QWidget* window)> make;
    // Asks from `asker`; true when the answer was none.
    std::function<bool(QWidget* asker)> answeredNone;
    // What the user does with a question that outlived its asker.
    std::function<void(QWidget* up)> answer;
  };
  auto picks = std::make_shared<std::vector<QVariant>>();
  const std::vector<AskerRow> rows = {
      {"modal sheet", {},
       [](QWidget* asker) {
         auto* content = new QLabel(u"Pick"_s);
         return showKivModalSheet(asker, content) == QDialog::Rejected;
       },
       [](QWidget* up) { qobject_cast<QDialog*>(up)->done(1); }},
      {"confirm", {},
       [](QWidget* asker) {
         return !askKivConfirm(asker, {.name = u"drop"_s, .yesName = u"dropYes"_s, .title = u"Delete?"_s,
                                       .text = u"Gone for good"_s, .no = u"Cancel"_s, .yes = u"Delete"_s,
                                       .colour = Qt::red})
                     .has_value();
       },
       [](QWidget* up) { clickNamed(up, u"dropYes"_s); }},
      {"question", {},
       [](QWidget* asker) { return !askKivQuestion(asker, {.title = u"Sure?"_s, .yes = u"Yes"_s, .no = u"No"_s}); },
       [](QWidget* up) { clickText(up, u"Yes"_s); }},
      {"question awaited", {},
       [](QWidget* asker) {
         return answerOf(askKivQuestionLater(asker, {.title = u"Sure?"_s, .yes = u"Yes"_s, .no = u"No"_s})) == false;
       },
       [](QWidget* up) { clickText(up, u"Yes"_s); }},
      {"sticker prompt", {},
       [](QWidget* asker) {
         const auto answer =
             answerOf(showStickerPrompt(asker, {.title = u"Rename"_s, .label = u"Name"_s, .initial = u"cat"_s}));
         return answer && !answer->has_value();
       },
       [](QWidget* up) { clickText(up, u"Save"_s); }},
      {"long-text question", {}, [](QWidget* asker) { return answerOf(askLongText(asker, 5)) == false; },
       [](QWidget* up) { clickText(up, u"Send"_s); }},
      {"photo caption", {},
       [](QWidget* asker) {
         const auto answer = answerOf(askPhotoCaption(asker));
         return answer && !answer->has_value();
       },
       [](QWidget* up) { clickNamed(up, u"photoEditTextOk"_s); }},
      {"CRM chooser",
       [picks](QWidget* window) -> QWidget* {
         const std::vector<CrmOption> items = {{1, u"Sales"_s}, {2, u"Hiring"_s}};
         return new CrmSelect(1, items, [picks](QVariant v) { picks->push_back(v); }, u"Pipeline"_s, window);
       },
       [picks](QWidget* asker) {
         static_cast<CrmSelect*>(asker)->pill()->click();
         return picks->empty();
       },
       [](QWidget* up) { up->findChildren<CrmPill*>().at(1)->click(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget window;
    window.resize(500, 400);
    window.show();
    QWidget* asker = row.make ? row.make(&window) : new QWidget(&window);
    asker->show();
    auto gone = dropAskerWhenQuestionShows(asker, row.answer);
    EXPECT_TRUE(row.answeredNone(asker));
    EXPECT_TRUE(gone->happened);
    EXPECT_FALSE(gone->questionOutlived);
    delete gone->watch;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Yes/no questions take the kit's look: the title bold, the main answer filled, in the error
// colour when it destroys something ("Sign out?"), the other answer flat.
TEST(QuestionSites, YesNoQuestionsTakeTheKitsLook) {
  QWidget page;
  page.resize(500, 400);
  page.show();
  struct Look {
    bool boldTitle = false;
    bool flatNo = false;
    QColor yesFill;
  };
  for (const bool destructive : {true, false}) {
    SCOPED_TRACE(destructive ? "destructive" : "plain");
    Look look;
    auto seen = qvtest::endPageWhenModalShows(nullptr, [&look](QWidget* up) {
      const auto labels = up->findChildren<QLabel*>();
      const auto title = std::find_if(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == u"Sign out?"_s; });
      if (title != labels.end()) look.boldTitle = (*title)->font().weight() >= QFont::DemiBold;
      for (auto* button : up->findChildren<QPushButton*>()) {
        if (button->text() == u"Cancel"_s) look.flatNo = button->isFlat();
        if (button->text() == u"Sign out"_s) {
          const QImage shot = button->grab().toImage();
          look.yesFill = shot.pixelColor(shot.width() / 2, 3);
        }
      }
      qobject_cast<QDialog*>(up)->reject();
    });
    ask(pageUi(&page)->confirm(u"Sign out?"_s, u"The current session will end."_s, u"Cancel"_s, u"Sign out"_s,
                               destructive));
    EXPECT_TRUE(*seen);
    EXPECT_TRUE(look.boldTitle);
    EXPECT_TRUE(look.flatNo);
    const QColor expected =
        destructive ? errorColourOf(&page) : QColor::fromRgba(schemeOf(&page).primary.value_or(0xFFE89A55));
    EXPECT_LE(std::abs(look.yesFill.red() - expected.red()) + std::abs(look.yesFill.green() - expected.green()) +
                  std::abs(look.yesFill.blue() - expected.blue()),
              12)
        << look.yesFill.name().toStdString() << " vs " << expected.name().toStdString();
  }
}

namespace {

QCoro::Task<> sentNow() {
  co_return;
}

// Once a question is up, the user answers it with `answer` (real clicks, typed keys); the
// question is noted so the test can wait for it to go.
struct Answering {
  bool answered = false;
  QPointer<QWidget> question;
};

std::shared_ptr<Answering> answerWhenQuestionShows(std::function<void(QWidget* up)> answer) {
  auto state = std::make_shared<Answering>();
  auto* timer = new QTimer();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, state, answer] {
    QWidget* up = QApplication::activePopupWidget();
    if (!up) up = QApplication::activeModalWidget();
    if (!up) return;
    timer->stop();
    timer->deleteLater();
    state->question = up;
    answer(up);
    state->answered = true;
  });
  timer->start();
  return state;
}

// Runs the work a closed question left posted, and the work that posts, for a few turns: an
// answer handed over as the question closed has arrived by then, or never will.
bool arrivesAfterPostedWork(const std::function<bool()>& arrived) {
  for (int turn = 0; turn < 10 && !arrived(); ++turn) {
    QCoreApplication::processEvents();
    kiv::async::drain();
  }
  return arrived();
}

void clickButton(QWidget* up, const QString& nameOrText) {
  for (auto* button : up->findChildren<QAbstractButton*>()) {
    if (button->objectName() == nameOrText || button->text() == nameOrText) return clickThroughWindow(button);
  }
  ADD_FAILURE() << "no button " << nameOrText.toStdString();
}

void clickMenuEntry(QWidget* up, const QString& nameOrText) {
  auto* menu = qobject_cast<QMenu*>(up);
  ASSERT_NE(menu, nullptr);
  for (QAction* action : menu->actions()) {
    if (action->objectName() == nameOrText || action->text() == nameOrText) {
      return clickThroughWindow(menu, menu->actionGeometry(action).center());
    }
  }
  ADD_FAILURE() << "no entry " << nameOrText.toStdString();
}

void typeInto(QWidget* up, const QString& fieldName, const QString& text) {
  auto* field = up->findChild<QWidget*>(fieldName);
  ASSERT_NE(field, nullptr) << fieldName.toStdString();
  if (auto* line = qobject_cast<QLineEdit*>(field)) line->selectAll();
  QTest::keyClicks(field, text);
}

template <class T>
using Kept = std::shared_ptr<std::shared_ptr<kiv::async::testing::Outcome<T>>>;

template <class T>
Kept<T> kept() {
  return std::make_shared<std::shared_ptr<kiv::async::testing::Outcome<T>>>();
}

}  // namespace

// Every kind of question, answered with real clicks on its real buttons: the answer reaches the
// asking code. (A question window freed by its own close took the answer on its way with it.)
TEST(QuestionSites, EachAnswerArrivesFromItsRealButtons) {
  using kiv::async::testing::capture;
  const QuorvaleL10nEn strings;
  struct AnswerRow {
    const char* name;
    // Asks from `page`: returns once answered, or at once for a question the caller awaits.
    std::function<void(QWidget* page)> ask;
    std::function<void(QWidget* up)> answer;
    std::function<bool()> arrived;
  };
  auto entry = std::make_shared<std::optional<int>>();
  auto yes = std::make_shared<std::optional<bool>>();
  auto typed = std::make_shared<std::optional<QString>>();
  auto files = std::make_shared<QStringList>();
  auto picks = std::make_shared<std::vector<QVariant>>();
  auto awaitedYes = kept<bool>();
  auto awaitedText = kept<std::optional<QString>>();
  auto pieces = std::make_shared<QStringList>();
  auto composer = std::make_shared<QPointer<ComposerWidget>>();
  auto editor = std::make_shared<QPointer<PhotoEditScreen>>();
  const QString picked = QDir(QDir::tempPath()).filePath(u"question_sites_pick.txt"_s);
  QFile(picked).open(QIODevice::WriteOnly);
  const std::vector<AnswerRow> rows = {
      {"menu", [entry](QWidget* page) { *entry = SupportDialogs::standard().menu(page, QRect(0, 0, 20, 20), {u"One"_s, u"Two"_s}); },
       [](QWidget* up) { clickMenuEntry(up, u"Two"_s); }, [entry] { return *entry == 1; }},
      {"body text menu",
       [](QWidget* page) {
         QGuiApplication::clipboard()->clear();
         openBodyTextMenu(page);
       },
       [](QWidget* up) { clickMenuEntry(up, u"bodyCopySelection"_s); },
       [] { return QGuiApplication::clipboard()->text() == u"select me and copy"_s; }},
      {"question", [&strings, yes](QWidget* page) { *yes = confirmAddPerson(page, strings, std::string("Room")); },
       [&strings](QWidget* up) { clickButton(up, strings.addPersonContinue()); }, [yes] { return *yes == true; }},
      {"kit confirm",
       [yes](QWidget* page) {
         *yes = askKivConfirm(page, {.name = u"drop"_s, .yesName = u"dropYes"_s, .title = u"Delete?"_s,
                                     .text = u"Gone for good"_s, .no = u"Cancel"_s, .yes = u"Delete"_s,
                                     .colour = Qt::red});
       },
       [](QWidget* up) { clickButton(up, u"dropYes"_s); }, [yes] { return *yes == true; }},
      {"own confirm",
       [yes](QWidget* page) {
         *yes = SupportDialogs::standard().confirm(page, u"Leave?"_s, u"Sure"_s, u"Leave"_s, u"leaveOk"_s);
       },
       [](QWidget* up) { clickButton(up, u"leaveOk"_s); }, [yes] { return *yes == true; }},
      {"custom dialog", [typed](QWidget* page) { *typed = SupportDialogs::standard().prompt(page, SupportPrompt{.title = u"Name"_s}); },
       [](QWidget* up) {
         typeInto(up, u"supportPromptField"_s, u"Ann"_s);
         clickButton(up, u"supportPromptOk"_s);
       },
       [typed] { return *typed == u"Ann"_s; }},
      {"file dialog", [files](QWidget* page) { *files = askKivOpenFiles(page, u"Pick"_s, QString()); },
       [picked](QWidget* up) {
         auto* name = up->findChild<QLineEdit*>(u"fileNameEdit"_s);
         ASSERT_NE(name, nullptr);
         name->setText(picked);  // as pasted: typing would open the name completer over the buttons
         auto* box = up->findChild<QDialogButtonBox*>();
         ASSERT_NE(box, nullptr);
         clickThroughWindow(box->button(QDialogButtonBox::Open));
       },
       [files, picked] { return *files == QStringList{picked}; }},
      {"CRM chooser",
       [picks](QWidget* page) {
         const std::vector<CrmOption> items = {{1, u"Sales"_s}, {2, u"Hiring"_s}};
         auto* select = new CrmSelect(1, items, [picks](QVariant v) { picks->push_back(v); }, u"Pipeline"_s, page);
         select->show();
         clickThroughWindow(select->pill());
       },
       [](QWidget* up) { clickThroughWindow(up->findChildren<CrmPill*>().at(1)); },
       [picks] { return *picks == std::vector<QVariant>{2}; }},
      {"settings confirmation",
       [awaitedYes](QWidget* page) {
         *awaitedYes = capture(pageUi(page)->confirm(u"Sign out?"_s, u"Really"_s, u"Cancel"_s, u"Sign out"_s, true));
       },
       [](QWidget* up) { clickButton(up, u"Sign out"_s); }, [awaitedYes] { return (*awaitedYes)->value == true; }},
      {"question awaited",
       [awaitedYes](QWidget* page) {
         *awaitedYes = capture(askKivQuestionLater(page, {.title = u"Sure?"_s, .yes = u"Yes"_s, .no = u"No"_s}));
       },
       [](QWidget* up) { clickButton(up, u"Yes"_s); }, [awaitedYes] { return (*awaitedYes)->value == true; }},
      {"sticker confirm", [awaitedYes](QWidget* page) { *awaitedYes = capture(showStickerConfirm(page, u"Delete the pack?"_s)); },
       [](QWidget* up) { clickButton(up, u"Delete"_s); }, [awaitedYes] { return (*awaitedYes)->value == true; }},
      {"sticker prompt",
       [awaitedText](QWidget* page) {
         *awaitedText = capture(showStickerPrompt(page, {.title = u"Rename"_s, .label = u"Name"_s, .initial = u"cat"_s}));
       },
       [](QWidget* up) {
         typeInto(up, u"stickerPromptField"_s, u"dog"_s);
         clickButton(up, u"Save"_s);
       },
       [awaitedText] { return (*awaitedText)->value == std::optional<QString>(u"dog"_s); }},
      {"long-text question",
       [pieces, composer](QWidget* page) {
         ComposerParams params;
         params.enabled = true;
         params.onSend = [pieces](QString text, MentionIds, std::optional<QString>) {
           pieces->append(text);
           return sentNow();
         };
         *composer = new ComposerWidget(params, {}, page);
         (*composer)->setGeometry(0, 340, 600, 140);
         (*composer)->show();
         (*composer)->field()->setPlainText(u"word "_s.repeated(4001));
         QCoreApplication::processEvents();
         auto* send = (*composer)->findChild<QWidget*>(u"composer-send-button"_s);
         ASSERT_TRUE(send && send->isVisible());
         clickThroughWindow(send);
       },
       [](QWidget* up) { clickButton(up, u"Send"_s); },
       [pieces, composer] { return pieces->size() == 5 && *composer && (*composer)->field()->toPlainText().isEmpty(); }},
      {"photo caption",
       [editor](QWidget* page) {
         *editor = new PhotoEditScreen(qvtest::encodedPicture({400, 300}, "PNG"), {}, page);
         (*editor)->setGeometry(page->rect());
         (*editor)->show();
         ASSERT_TRUE(kiv::async::testing::runUntil([editor] { return !(*editor)->model().picture().isNull(); }));
         clickThroughWindow((*editor)->findChild<QWidget*>(u"photoEditTool_text"_s));
         clickThroughWindow((*editor)->findChild<QWidget*>(u"photoEditCanvas"_s));
       },
       [](QWidget* up) {
         typeInto(up, u"photoEditTextField"_s, u"hello"_s);
         clickButton(up, u"photoEditTextOk"_s);
       },
       [editor] {
         if (!*editor) return false;
         const auto& shown = *(*editor)->model().annotations();
         return shown.size() == 1 && std::holds_alternative<TextAnnotation>(shown.front()) &&
                std::get<TextAnnotation>(shown.front()).text == u"Hello"_s;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* page = new QWidget;
    page->resize(600, 500);
    page->show();
    auto answering = answerWhenQuestionShows(row.answer);
    row.ask(page);
    EXPECT_TRUE(kiv::async::testing::runUntil([&answering] {
      return answering->answered && (!answering->question || !answering->question->isVisible());
    }));
    EXPECT_TRUE(arrivesAfterPostedWork(row.arrived));
    delete page;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QFile::remove(picked);
}
