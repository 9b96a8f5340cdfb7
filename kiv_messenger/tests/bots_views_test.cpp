// The shared bot dialogs and views offscreen: the create form's rules, the confirmations'
// answers, the partial-privacy warning, audit rows, the description cut, the copyable field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "async/scheduler.h"
#include "async/testing.h"
#include "bots/bot_views.h"
#include "i18n/kiv_l10n.h"
#include "ui/secret_clipboard.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;

// Exercises the shared bot dialogs, text helpers and copy widgets without a server, mostly through
// tables of cases. English and Russian string tables feed the helpers that turn stored values into
// labels. Modal dialogs block their caller, so those tests queue a zero-delay timer first, and its
// callback inspects and closes the dialog from inside the dialog's own event loop. The clipboard
// is shared by the whole application, and the expiry test drives it with a virtual clock, so no
// real minute passes.
const KivL10n& en() {
  static const auto table = KivL10n::forLanguage(UiLanguage::en);
  return *table;
}
const KivL10n& ru() {
  // The static local owns the table until the program ends, so the returned reference stays valid
  // in later tests.
  static const auto table = KivL10n::forLanguage(UiLanguage::ru);
  return *table;
}

TEST(BotCreateForm, CreateIsOfferedOnlyForAValidForm) {
  struct Case {
    const char* what;
    QString name;
    QString email;
    bool dropSendMessages;
    bool valid;
  };
  // Validity needs a name that is not blank, at least one capability, and an e-mail with something
  // on both sides of the @. Padding is trimmed first, so "  a@b  " passes.
  const Case cases[] = {
      {"complete", u"Deploy"_s, u"a@b"_s, false, true},
      {"e-mail padded", u" Deploy "_s, u"  a@b  "_s, false, true},
      {"blank name", u"   "_s, u"a@b"_s, false, false},
      {"e-mail starts with @", u"Deploy"_s, u"@a"_s, false, false},
      {"e-mail ends with @", u"Deploy"_s, u"a@"_s, false, false},
      {"e-mail without @", u"Deploy"_s, u"ab"_s, false, false},
      {"no capability", u"Deploy"_s, u"a@b"_s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The argument decides whether the form has an owner e-mail field.
    BotCreateForm form(true);
    form.setName(c.name);
    form.setOwnerEmail(c.email);
    // This capability starts switched on, so dropping it leaves the form with none.
    if (c.dropSendMessages) form.setCapability("send_messages", false);
    EXPECT_EQ(form.valid(), c.valid);
    // An invalid form yields no request at all, so a caller cannot pick up a half-filled one.
    EXPECT_EQ(form.request().has_value(), c.valid);
  }
  // Without the e-mail field the e-mail plays no part.
  BotCreateForm own(false);
  own.setName(u"x"_s);
  ASSERT_TRUE(own.request());
  EXPECT_FALSE(own.request()->ownerEmail);
}

TEST(BotCreateForm, StartsAsTheDefaultsAndListsCapabilitiesInCatalogueOrder) {
  BotCreateForm form(true);
  form.setName(u" Deploy "_s);
  form.setOwnerEmail(u" a@b "_s);
  auto first = form.request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->capabilities, std::vector<std::string>{"send_messages"});
  EXPECT_FALSE(first->discoverable);
  EXPECT_EQ(first->readMode, "read_addressed");
  EXPECT_EQ(first->name, u"Deploy"_s);
  EXPECT_EQ(first->ownerEmail, u"a@b"_s);

  // The two capabilities are switched on in the reverse of the expected order: webhook_target goes
  // first here, yet read_only leads the result. The order comes from the catalogue, not from the
  // clicks.
  form.setCapability("send_messages", false);
  form.setCapability("webhook_target", true);
  form.setCapability("read_only", true);
  EXPECT_EQ(form.request()->capabilities,
            (std::vector<std::string>{"read_only", "webhook_target"}));
  // The joined text has a comma and no space, the same stored form that the capability labels are
  // read from.
  EXPECT_EQ(form.request()->capabilitiesText(), "read_only,webhook_target");
}

TEST(BotCreateForm, TheDialogFollowsTheFormAndEnterSubmits) {
  QWidget host;
  BotCreateDialog dialog(false, &host);
  auto* name = dialog.findChild<QLineEdit*>(u"botCreateName"_s);
  ASSERT_TRUE(name);
  EXPECT_FALSE(dialog.createButton()->isEnabled());
  name->setText(u"  "_s);
  // Two spaces count as a blank name, so the key press must leave the dialog without a request.
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_FALSE(dialog.request()) << "Enter on an invalid form does nothing";
  name->setText(u"Deploy"_s);
  EXPECT_TRUE(dialog.createButton()->isEnabled());
  dialog.findChild<QPushButton*>(u"botCreateSubmit"_s)->click();
  ASSERT_TRUE(dialog.request());
  EXPECT_EQ(dialog.request()->name, u"Deploy"_s);
}

// Each confirmation answers true only for its own button; Escape and Cancel answer false.
TEST(BotDialogs, ConfirmationsAnswerFalseWhenDismissed) {
  QWidget host;
  host.show();
  struct Case {
    const char* what;
    std::function<bool(QWidget*)> ask;
    const char* dialog;
  };
  const Case asks[] = {{"rotation", confirmBotTokenRotation, "botRotateDialog"},
                       {"read everything", confirmBotReadsEverything, "botReadAllDialog"}};
  for (const auto& c : asks) {
    SCOPED_TRACE(c.what);
    for (const char* how : {"escape", "cancel", "accept"}) {
      SCOPED_TRACE(how);
      QString seen;
      // The timer is queued before the question is asked, because asking does not return until the
      // dialog closes. Its callback then runs inside the dialog's event loop, where the dialog is
      // the active modal widget.
      QTimer::singleShot(0, [&] {
        auto* up = QApplication::activeModalWidget();
        ASSERT_NE(up, nullptr);
        seen = up->objectName();
        const QString name = up->objectName();
        if (std::string_view(how) == "escape") {
          // The key event goes straight to the dialog, so the outcome does not depend on which
          // child has the focus.
          QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          QApplication::sendEvent(up, &esc);
        } else {
          // Button names are built from the dialog's own name, as in botRotateDialog plus Cancel
          // or Accept.
          up->findChild<QPushButton*>(name + (std::string_view(how) == "cancel" ? u"Cancel"_s : u"Accept"_s))
              ->click();
        }
      });
      EXPECT_EQ(c.ask(&host), std::string_view(how) == "accept");
      // Comparing the name as well proves that the callback ran and that the expected dialog was
      // the one open.
      EXPECT_EQ(seen, QString::fromLatin1(c.dialog));
    }
  }
}

// The one answer that carries each dialog on (OK under a token shown once, or the confirming
// answer) is its main action: filled with the theme's primary colour, not the grey capsule.
TEST(BotDialogs, TheAcceptingAnswerIsFilled) {
  QWidget host;
  host.show();
  struct Case {
    const char* what;
    std::function<void(QWidget*)> show;
    const char* dialog;
  };
  const Case shows[] = {{"token", [](QWidget* w) { showBotTokenDialog(w, u"kivbot_secret"_s); }, "botTokenDialog"},
                        {"rotation", [](QWidget* w) { confirmBotTokenRotation(w); }, "botRotateDialog"}};
  for (const auto& c : shows) {
    SCOPED_TRACE(c.what);
    QColor shown;
    QColor primary;
    QTimer::singleShot(0, [&] {
      auto* up = QApplication::activeModalWidget();
      ASSERT_NE(up, nullptr);
      auto* accept = up->findChild<QPushButton*>(QString::fromLatin1(c.dialog) + u"Accept"_s);
      ASSERT_NE(accept, nullptr);
      // The middle of the capsule's left end lies on the fill, clear of the centred text.
      const QImage shot = accept->grab().toImage();
      shown = shot.pixelColor(accept->height() / 2, accept->height() / 2);
      // The expected colour comes from the scheme in force for this button, with a fixed fallback
      // when the scheme sets no primary.
      primary = QColor::fromRgba(schemeOf(accept).primary.value_or(0xFFE89A55));
      // The click comes after the picture is taken, since it closes the dialog and lets the
      // blocked call below return.
      accept->click();
    });
    c.show(&host);
    // The three channel differences are added up and may reach 12, which allows for slight
    // rendering differences: 4 per channel passes, 5 per channel gives 15 and fails.
    EXPECT_LE(std::abs(shown.red() - primary.red()) + std::abs(shown.green() - primary.green()) +
                  std::abs(shown.blue() - primary.blue()),
              12)
        << shown.name().toStdString() << " vs " << primary.name().toStdString();
  }
}

TEST(BotDialogs, ThePrivacyWarningFollowsTheNewModeAndTheCount) {
  struct Case {
    std::optional<std::string> mode;
    std::int64_t count;
    bool applies;
  };
  // A warning needs a new mode other than read_all and at least one subscription. A blank mode
  // counts as unknown and gives no warning, while READ_ALL does warn, because the comparison is
  // case-sensitive.
  const Case cases[] = {{"read_all", 3, false},   {"read_addressed", 3, true},
                        {"read_addressed", 0, false}, {std::string("  "), 3, false},
                        {"READ_ALL", 1, true}};
  for (const auto& c : cases) {
    proto::BotReadModeResult r;
    r.bot.readMode = c.mode;
    r.unboundSubscriptionCount = c.count;
    EXPECT_EQ(botPrivacyWarningApplies(r), c.applies) << c.mode.value_or("") << " " << c.count;
  }
  EXPECT_TRUE(en().botReadModeUnboundSubscriptions(3).startsWith(u"3 event subscriptions were"_s));
  EXPECT_TRUE(en().botReadModeUnboundSubscriptions(1).startsWith(u"One event subscription was"_s));
  EXPECT_TRUE(ru().botReadModeUnboundSubscriptions(1).startsWith(u"Одна подписка"_s));
  // Russian grammar puts 21 in the same plural class as 1, but the text must show the number here
  // instead of the word for one.
  EXPECT_TRUE(ru().botReadModeUnboundSubscriptions(21).startsWith(u"21 "_s));
  EXPECT_TRUE(ru().botReadModeUnboundSubscriptions(5).endsWith(
      u" Чтение истории боту ограничено, а поток событий продолжит уходить целиком."_s));

  // Shown only when it applies: a run that does not apply opens nothing.
  QWidget host;
  proto::BotReadModeResult quiet;
  quiet.bot.readMode = "read_all";
  quiet.unboundSubscriptionCount = 3;
  bool opened = false;
  // If a dialog did open, this timer would fire inside its event loop and see it. Otherwise
  // processEvents below runs the timer and it finds no modal widget.
  QTimer::singleShot(0, [&] { opened = QApplication::activeModalWidget() != nullptr; });
  warnPrivacyPartiallyEffective(&host, quiet);
  QCoreApplication::processEvents();
  EXPECT_FALSE(opened);
}

TEST(BotDialogs, AuditRowsNameTheActorAndTheAction) {
  struct Case {
    std::string action;
    std::optional<std::string> email;
    QString actor;
    QString title;
  };
  // An e-mail wins when there is one. Without it the action decides: a denied capability is put
  // down to the bot, other actions to the system. An action with no label is shown under its raw
  // name.
  const Case cases[] = {
      {"capability_denied", std::nullopt, u"the bot itself"_s, u"Action denied"_s},
      {"token_rotated", std::nullopt, u"system"_s, u"Token rotated"_s},
      {"capability_denied", "ann@x.test", u"ann@x.test"_s, u"Action denied"_s},
      {"brand_new_action", std::nullopt, u"system"_s, u"brand_new_action"_s},
  };
  for (const auto& c : cases) {
    proto::BotAuditEvent e;
    e.action = c.action;
    e.actorEmail = c.email;
    EXPECT_EQ(botAuditActor(en(), e), c.actor) << c.action;
    EXPECT_EQ(botAuditActionLabel(en(), c.action), c.title);
  }
  proto::BotAuditEvent e;
  e.action = "created";
  // The timestamp takes microseconds, while the subtitle's clock counts milliseconds, hence the
  // factor of 1000. The clock passed below is 10,000 ms later, and ten seconds still reads as
  // "now".
  e.createdAt = proto::Timestamp::fromMicros(1'000'000'000LL * 1000);
  e.details = "room 5";
  EXPECT_EQ(botAuditSubtitle(en(), e, 1'000'000'000LL + 10'000), u"system · now\nroom 5"_s);
  EXPECT_EQ(botAuditActor(ru(), e), u"система"_s);
}

TEST(BotViews, ADescriptionIsCutAt512UnitsWithoutSplittingAPair) {
  const QString emoji = u"🚀"_s;  // two UTF-16 units
  // 510 letters and a two-unit emoji make exactly 512 units, so nothing is cut.
  const QString exact = QString(510, u'a') + emoji;
  EXPECT_EQ(cutBotDescription(exact), exact);
  // Here the total is 513 and unit 512 is the first half of the emoji. Cutting there would leave a
  // lone surrogate, so the result stops at 511.
  const QString over = QString(511, u'a') + emoji;
  EXPECT_EQ(cutBotDescription(over), QString(511, u'a'));
  EXPECT_EQ(cutBotDescription(u"  "_s), u"  "_s) << "untrimmed";
}

TEST(BotViews, CommandsLine) {
  EXPECT_EQ(botCommandsLine(en(), {}), u"no commands declared"_s);
  // Only the command names appear; a description, filled or empty, makes no difference.
  EXPECT_EQ(botCommandsLine(en(), {{"start", "Begin"}, {"help", ""}}), u"Commands: /start, /help"_s);
  EXPECT_EQ(botCommandsLine(ru(), {{"start", ""}}), u"Команды: /start"_s);
}

TEST(BotViews, CapabilitiesReadAsTheirLabels) {
  // Stored names are split at commas and translated one by one. A name without a label, such as
  // future_power, passes through unchanged, and an empty list gets its own phrase.
  const struct {
    std::string_view stored;
    QString english, russian;
  } cases[] = {
      {"send_messages,webhook_target", u"Send messages, Receive webhooks"_s,
       u"Отправлять сообщения, Принимать webhook-и"_s},
      {"manage_room", u"Manage chats"_s, u"Управлять чатами"_s},
      {"read_only,future_power", u"Read only, future_power"_s, u"Только чтение, future_power"_s},
      {"", u"no capabilities"_s, u"без прав"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(botCapabilitiesLine(en(), c.stored), c.english) << c.stored;
    EXPECT_EQ(botCapabilitiesLine(ru(), c.stored), c.russian) << c.stored;
  }
}

// A value that takes three lines at a dialog's width (the monitor's ready-to-use beat command)
// shows whole, not cut after its second line.
TEST(BotViews, TheCopyableFieldShowsAThreeLineValueWhole) {
  CopyableField field(u"curl -fsS -X POST -H 'X-Pulse-Token: pt_1xeY9qH0uXCb47EDOs-X11Ei3b0HFhTr' "
                      u"http://127.0.0.1:36483/pulse/beat/28"_s);
  field.show();
  // The first pass gives the field and its label real sizes, which the width calculation below
  // reads.
  QApplication::processEvents();
  auto* text = field.findChild<QLabel*>(u"copyableFieldValue"_s);
  ASSERT_NE(text, nullptr);
  // The text's width in the beat dialog, beside the program's padded copy button.
  const int width = 348 + field.width() - text->width();
  field.resize(width, field.heightForWidth(width));
  QApplication::processEvents();
  const QFontMetrics metrics(text->font());
  // This checks the setup: were the value to fit on fewer lines in this font, the height check
  // below would prove nothing.
  ASSERT_GE(text->heightForWidth(text->width()), metrics.lineSpacing() * 3) << "the value takes three lines";
  EXPECT_GE(text->height(), text->heightForWidth(text->width()));
}

TEST(BotViews, TheCopyableFieldCopiesTheWholeValueAsPlainText) {
  QWidget window;
  window.resize(400, 300);
  // The window owns the field as its parent. Without a message of its own the field announces "URL
  // copied", while the second field further down supplies one.
  auto* field = new CopyableField(u"<b>x</b> https://h.test/very/long/token"_s, std::nullopt, &window);
  window.show();
  auto* label = field->findChild<QLabel*>(u"copyableFieldValue"_s);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(field->copyButton()->toolTip(), u"Copy"_s);
  field->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), u"<b>x</b> https://h.test/very/long/token"_s);
  // Beside the text, the clipboard carries an entry that marks the content as secret.
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QString::fromLatin1(kPasswordManagerHint)), "secret");
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), u"URL copied"_s);

  auto* token = new CopyableField(u"tok"_s, u"Copied"_s, &window);
  token->copy();
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), u"Copied"_s);
}

TEST(BotViews, ACopiedSecretLeavesTheClipboardAfterAMinuteUnlessReplaced) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  kiv::async::VirtualScheduler clock;
  copySecret(u"token-1"_s, &clock);
  EXPECT_EQ(clipboard->mimeData()->data(QString::fromLatin1(kPasswordManagerHint)), "secret");
  // One second before the limit the secret must still be there; the next second removes it.
  clock.advance(kSecretClipboardLifetime - std::chrono::seconds(1));
  EXPECT_EQ(clipboard->text(), u"token-1"_s);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(clipboard->text().isEmpty());

  // Something copied since stays; so does a later secret while its own minute runs.
  copySecret(u"token-2"_s, &clock);
  clipboard->setText(u"a note"_s);
  // The expiry time of token-2 passes here, but the clipboard now holds other text and must keep
  // it.
  clock.advance(kSecretClipboardLifetime);
  EXPECT_EQ(clipboard->text(), u"a note"_s);
  // Copied at second 0, token-3 is replaced by token-4 at second 30. At second 60 the first expiry
  // must not clear the newer secret, which goes at second 90, when its own time is up.
  copySecret(u"token-3"_s, &clock);
  clock.advance(std::chrono::seconds(30));
  copySecret(u"token-4"_s, &clock);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(clipboard->text(), u"token-4"_s);
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(clipboard->text().isEmpty());
}

}  // namespace
}  // namespace kiv::messenger
