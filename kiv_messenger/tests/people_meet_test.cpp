// Meeting people: the card's colour and type rules and its tile, the shared user search, the
// user picker and the own card's editor, on fakes and virtual time.
#include <gtest/gtest.h>

#include <deque>

#include <QApplication>
#include <QLayout>
#include <QLineEdit>

#include "async/completion.h"
#include "async/scheduler.h"
#include "people/card_editor.h"
#include "people/contact_card_view.h"
#include "people/find_users.h"
#include "people/user_picker.h"

namespace kiv::messenger {
namespace {

using async::Completion;

// The Matrix id is built from the numeric one, so person 7 is "@u7:kiv", the text that stands in
// when there is neither name nor username.
proto::RoomParticipant person(std::int64_t id, std::optional<std::string> name, std::optional<std::string> username = {}) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":kiv";
  p.displayName = std::move(name);
  p.username = std::move(username);
  return p;
}

proto::ContactCardInfo card(std::string templ = "gradient") {
  proto::ContactCardInfo c;
  c.template_ = std::move(templ);
  return c;
}

// ---- card rules

TEST(ContactCardRules, ParseHexTakesSevenCharactersWithASignedHexNumber) {
  // No readable row yields this colour, so getting it back can only mean the text was refused.
  const QColor fallback(1, 2, 3);
  // The six characters after # are read as a signed hex number and the low 24 bits are kept.
  // "-00001" is -1, whose low bits are all set, hence white; "+00010" is 0x10, a blue of 16.
  // "#12345G" has the right length and fails on its last digit.
  const struct {
    const char* text;
    QColor expected;
  } cases[] = {
      {"#E89A55", QColor(0xE8, 0x9A, 0x55)},
      {"#e89a55", QColor(0xE8, 0x9A, 0x55)},
      {"#-00001", QColor(0xFF, 0xFF, 0xFF)},  // the sign is one of the six
      {"#+00010", QColor(0, 0, 0x10)},
      {"#12345", fallback},                    // too short
      {"1234567", fallback},                   // no leading #
      {"#12345G", fallback},
      {"#-", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCardHex(QString::fromLatin1(c.text), fallback), c.expected) << c.text;
  }
}

TEST(ContactCardRules, NameColourFollowsTheGradientOrTheChosenColour) {
  // The fourth argument is alpha: the light colour is #FFFCF8 at 0xF5 of 0xFF, so slightly
  // translucent, while the dark one is opaque.
  const QColor light(0xFF, 0xFC, 0xF8, 0xF5);
  const QColor dark(0x1A, 0x0F, 0x1A);
  auto warm = card();  // the default pair #E89A55 → #1F1A15
  EXPECT_EQ(cardNameColor(warm), light);
  // A white gradient is the opposite case to the default pair and must switch the automatic colour
  // to the dark one.
  auto white = card();
  white.gradientStart = "#FFFFFF";
  white.gradientEnd = "#FFFFFF";
  EXPECT_EQ(cardNameColor(white), dark);
  auto malformed = white;
  malformed.nameColor = "#12345";  // set but unreadable: white, not the automatic colour
  EXPECT_EQ(cardNameColor(malformed), QColor(Qt::white));
  // The same white gradient as above, so a colour other than the dark one shows that the chosen
  // value wins over the automatic rule.
  auto chosen = white;
  chosen.nameColor = "#E89A55";
  EXPECT_EQ(cardNameColor(chosen), QColor(0xE8, 0x9A, 0x55));
  // The threshold: luminance 0.45 exactly is not above it.
  EXPECT_EQ(contrastOn(QColor(0xB4, 0xB4, 0xB4)), dark);   // ≈ 0.456
  EXPECT_EQ(contrastOn(QColor(0xB2, 0xB2, 0xB2)), light);  // ≈ 0.445
}

TEST(ContactCardRules, InitialsAndNameStyles) {
  // Three words, but the initials stop after two, in upper case.
  EXPECT_EQ(cardInitials(std::string("anna maria smith")), QStringLiteral("AM"));
  EXPECT_EQ(cardInitials(std::string("   ")), QStringLiteral("?"));
  EXPECT_EQ(cardInitials(std::nullopt), QStringLiteral("?"));
  // The emoji is several code points joined into one grapheme. Taking the first UTF-16 unit or
  // code point would cut it apart.
  EXPECT_EQ(cardInitials(std::string("👩‍💻 dev")), QStringLiteral("👩‍💻D"));  // first grapheme, whole
  // Sizes derive from the base of 30: airy takes 0.92 of it, 27.6, and mono 0.9, 27. An unknown
  // style and a missing one both fall back to the classic values, and mono leaves letter spacing
  // unset.
  const struct {
    std::optional<std::string> style;
    int weight;
    std::optional<double> spacing;
    double size;
    bool mono;
  } cases[] = {
      {std::string("bold"), 800, -0.5, 30, false},    {std::string("airy"), 400, 2.4, 27.6, false},
      {std::string("mono"), 600, std::nullopt, 27, true}, {std::string("classic"), 600, -0.3, 30, false},
      {std::nullopt, 600, -0.3, 30, false},           {std::string("fancy"), 600, -0.3, 30, false},
  };
  for (const auto& c : cases) {
    const CardNameStyle s = cardNameStyle(c.style, Qt::white, 30);
    EXPECT_EQ(s.weight, c.weight) << c.style.value_or("none");
    EXPECT_EQ(s.letterSpacing, c.spacing) << c.style.value_or("none");
    // Compared with a tolerance, because a size such as 27.6 is a product that binary floating
    // point cannot hold exactly.
    EXPECT_NEAR(s.pixelSize, c.size, 1e-9) << c.style.value_or("none");
    // value(0) gives an empty string when no family is set, where indexing an empty list would be
    // out of range.
    EXPECT_EQ(s.families.value(0) == u"monospace", c.mono) << c.style.value_or("none");
  }
}

TEST(ContactCardView, TileAndFullGeometryAndPlainTexts) {
  auto c = card("monogram");
  c.displayName = "<b>x</b>";
  c.company = "Acme";
  ContactCardView tile(c, ContactCardSize::tile);
  tile.resize(320, 400);
  // The width decides: 320 / 1.6 is 200 high, and the 200 left over is split above and below, so
  // the card starts at y = 100.
  EXPECT_EQ(tile.cardRect(), QRectF(0, 100, 320, 200));  // 1.6 : 1, centred
  // 260 / 1.6 is 162.5, which is rounded up to a whole pixel.
  EXPECT_EQ(tile.heightForWidth(260), 163);
  EXPECT_EQ(tile.nameText(), QStringLiteral("<b>x</b>"));  // as typed, never markup
  EXPECT_EQ(tile.jobText(), QString());                     // the tile has no job line
  ContactCardView full(c, ContactCardSize::full);
  full.resize(300, 300);
  // Here the height decides: 300 × 0.75 is 225 wide, leaving 37.5 on either side.
  EXPECT_EQ(full.cardRect(), QRectF(37.5, 0, 225, 300));  // 0.75 : 1
  // With no job title the company stands alone, without the separator.
  EXPECT_EQ(full.jobText(), QStringLiteral("Acme"));
  c.jobTitle = "CTO";
  full.setCard(c);
  EXPECT_EQ(full.jobText(), QStringLiteral("CTO · Acme"));
  // Replaces the whole card, so the name of the earlier one must not linger; a card without a name
  // shows a dash.
  full.setCard(card());
  EXPECT_EQ(full.nameText(), QStringLiteral("—"));
  EXPECT_EQ(contactCardMeasures(ContactCardSize::full).monogramSize, 120);
  EXPECT_EQ(contactCardMeasures(ContactCardSize::tile).monogramSize, 56);
  // Painting a photo card without a client or a photo falls back to the gradient.
  auto photo = card("photo");
  photo.backgroundMxc = "mxc://kiv/p";
  ContactCardView shown(photo, ContactCardSize::full);
  shown.resize(240, 320);
  QImage target(240, 320, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels. Clearing it first makes a non-zero alpha proof that the
  // view painted there.
  target.fill(Qt::transparent);
  shown.render(&target);
  // 240 × 320 is exactly 0.75 : 1, so the card fills the widget. The sample sits at the middle
  // near the top, clear of the corners.
  EXPECT_NE(target.pixelColor(120, 20).alpha(), 0);
  ContactCardBackdrop backdrop(photo);
  backdrop.resize(100, 100);
  QImage back(100, 100, QImage::Format_ARGB32);
  back.fill(Qt::transparent);
  backdrop.render(&back);
  EXPECT_EQ(back.pixelColor(0, 0).alpha(), 255);  // full bleed, no rounding
}

// ---- search and picker

QCoro::Task<People> awaitPeople(Completion<People> answer) { co_return co_await answer; }

// Stands in for the two room calls of the picker. Its functions capture this, so it has to outlive
// the models and screens that use them.
struct FakeRooms {
  std::vector<QString> queries;
  // Grows together with queries, so answers[i] belongs to queries[i] and a test can reply in any
  // order.
  std::deque<Completion<People>> answers;
  // One gate for the contact list. Completing it settles the load that the picker starts by
  // itself.
  Completion<People> contacts;
  PeopleSearch search() {
    return [this](QString q) {
      queries.push_back(q);
      answers.emplace_back();
      return awaitPeople(answers.back());
    };
  }
  PeopleLoader loader() {
    return [this] { return awaitPeople(contacts); };
  }
};

class UserPickerTest : public ::testing::Test {
 protected:
  async::VirtualScheduler clock;
  FakeRooms rooms;
  std::vector<ErrorTags> reports;
  UserPickerModel::Deps deps() {
    // Filled by position: contact loader, search, error report, scheduler. Reports are collected
    // by their tags and the exception is dropped.
    return {rooms.loader(), rooms.search(), [this](std::exception_ptr, ErrorTags t) { reports.push_back(t); }, &clock};
  }
};

TEST_F(UserPickerTest, QuickKeystrokesMakeOneSearchAndShortQueriesNone) {
  UserPickerModel m(deps());
  rooms.contacts.complete(People{person(1, "Ann")});
  clock.flush();
  EXPECT_FALSE(m.isBusy());
  m.setText(QStringLiteral("  a "));  // two spaces and a letter: one character
  // Far longer than the debounce, so the absence of a query is due to the length rule and not to a
  // timer still running.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(rooms.queries.empty());
  EXPECT_EQ(m.visible().size(), 1U);
  // Each keystroke restarts the 300 ms wait. The texts come at 0, 200 and 400 ms, so the search is
  // due at 700 ms: nothing after 299 ms of quiet, one query for "anna" a millisecond later. The
  // first two texts never reach the server.
  m.setText(QStringLiteral("an"));
  clock.advance(std::chrono::milliseconds(200));
  m.setText(QStringLiteral("ann"));
  clock.advance(std::chrono::milliseconds(200));
  m.setText(QStringLiteral("anna"));
  clock.advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(rooms.queries.empty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(rooms.queries, std::vector<QString>{QStringLiteral("anna")});
  EXPECT_TRUE(m.isBusy());
  EXPECT_FALSE(m.showsNobody());  // a long query whose search has not finished says nothing
  // A person without a name or username, so title and subtitle both have to fall back to the
  // Matrix id.
  rooms.answers.back().complete(People{person(7, std::nullopt)});
  clock.flush();
  EXPECT_FALSE(m.isBusy());
  ASSERT_EQ(m.visible().size(), 1U);
  EXPECT_EQ(personTitle(m.visible()[0]), QStringLiteral("@u7:kiv"));  // no name, no username
  EXPECT_EQ(personSubtitle(m.visible()[0]), QStringLiteral("@u7:kiv"));
  m.setText(QStringLiteral("a"));  // back to contacts at once, results forgotten
  EXPECT_EQ(m.visible().size(), 1U);
  EXPECT_EQ(m.visible()[0].messengerUserId, 1);
  EXPECT_TRUE(m.results().empty());
  EXPECT_FALSE(m.hasSearched());
}

TEST_F(UserPickerTest, AnOlderReplyAfterANewerIsDroppedAndAFailureIsReported) {
  UserPickerModel m(deps());
  rooms.contacts.complete(People{});
  clock.flush();
  EXPECT_TRUE(m.showsNobody());  // no contacts, empty field
  m.setText(QStringLiteral("bo"));
  // Waits out the whole debounce after each text, so unlike quick typing both searches really go
  // out and are in flight together.
  clock.advance(UserSearch::kDebounce);
  m.setText(QStringLiteral("bob"));
  clock.advance(UserSearch::kDebounce);
  ASSERT_EQ(rooms.queries.size(), 2U);
  // The newer search is answered first. When the reply for "bo" follows, Bob must stay, since the
  // results belong to the latest query and not to the latest reply.
  rooms.answers[1].complete(People{person(2, "Bob")});
  clock.flush();
  rooms.answers[0].complete(People{person(3, "Boris")});  // late and stale
  clock.flush();
  ASSERT_EQ(m.results().size(), 1U);
  EXPECT_EQ(m.results()[0].messengerUserId, 2);
  // A reply after the query fell below two characters is dropped as well.
  m.setText(QStringLiteral("bobby"));
  clock.advance(UserSearch::kDebounce);
  // Leaves the search for "bobby" without a reader: its reply is completed just below and must
  // neither fill the results nor leave the model busy.
  m.setText(QStringLiteral("b"));
  rooms.answers[2].complete(People{person(4, "Bobby")});
  clock.flush();
  EXPECT_TRUE(m.results().empty());
  EXPECT_FALSE(m.isBusy());
  // A failed search: nobody found, reported with its tag, no message.
  m.setText(QStringLiteral("zz"));
  clock.advance(UserSearch::kDebounce);
  // The fourth search of the test, after "bo", "bob" and "bobby".
  rooms.answers[3].fail(std::runtime_error("down"));
  clock.flush();
  EXPECT_TRUE(m.showsNobody());
  // Exactly one report: the two replies dropped earlier do not count as errors.
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0], (ErrorTags{{"userPicker.action", "searchUsers"}}));
}

TEST_F(UserPickerTest, ClosingThePickerCancelsThePendingSearch) {
  {
    UserPickerScreen screen(QString(), deps());
    // Typed through the field, so the path from widget to model is covered as well. The lookup is
    // by object name, and a renamed field would give a null pointer here.
    screen.findChild<QLineEdit*>(QStringLiteral("userPickerSearch"))->setText(QStringLiteral("ann"));
    // The debounce is the one timer pending; the contact load waits on a gate and not on the
    // clock.
    EXPECT_EQ(clock.pendingCount(), 1U);
  }
  // Past the debounce. Had the timer outlived the screen, it would now run against a destroyed
  // model.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(rooms.queries.empty());
  rooms.contacts.complete(People{});  // the load's answer after closing is dropped
  clock.flush();
}

// ---- card editor

QCoro::Task<std::optional<proto::ContactCard>> awaitCard(Completion<std::optional<proto::ContactCard>> c) {
  co_return co_await c;
}
QCoro::Task<> noop() { co_return; }
QCoro::Task<std::vector<proto::ProfileTranslation>> awaitTranslations(
    Completion<std::vector<proto::ProfileTranslation>> c) {
  co_return co_await c;
}
QCoro::Task<std::optional<QString>> giveLocale(std::optional<QString> l) { co_return l; }
QCoro::Task<proto::ContactCard> echoCard(proto::ContactCard c) { co_return c; }
QCoro::Task<> failWith(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but it makes the function a coroutine, so the error arrives through the task
  // and not at the call.
  co_return;
}
QCoro::Task<std::optional<PickedImage>> givePicture() {
  co_return PickedImage{QByteArray("\x89PNG", 4), QStringLiteral("image/png"), QStringLiteral("me.png")};
}
// Ignores what it is given and always returns the same address, which the tests then look for in
// the model.
QCoro::Task<proto::AttachmentRef> uploaded(QByteArray, QString, QString) {
  proto::AttachmentRef a;
  a.mxcUrl = "mxc://kiv/photo";
  co_return a;
}

proto::ProfileTranslation version(std::string locale, std::string about) {
  proto::ProfileTranslation t;
  t.locale = std::move(locale);
  t.about = std::move(about);
  return t;
}

// The model's dependencies as gates, counters and records. A test holds its model or screen as a
// local variable, which is destroyed before the members the lambdas point to.
class CardEditorTest : public ::testing::Test {
 protected:
  // Starts at a fixed wall time in milliseconds; a saved card carries the same instant in
  // microseconds, 1'700'000'000'000'000.
  async::VirtualScheduler clock{1'700'000'000'000};
  // A new gate for every load, so a retry can be answered differently from the attempt that
  // failed.
  std::deque<Completion<std::optional<proto::ContactCard>>> loads;
  Completion<std::vector<proto::ProfileTranslation>> translations;
  int listCalls = 0;
  int localeCalls = 0;
  std::vector<proto::ContactCard> stored;
  // One entry per translation save, in the order locale, about, job title, company.
  std::vector<std::vector<QString>> versions;
  int invalidations = 0;
  std::vector<ErrorTags> reports;
  bool translationFails = false;

  ContactCardEditorModel::Deps deps() {
    ContactCardEditorModel::Deps d;
    d.getMy = [this] {
      loads.emplace_back();
      return awaitCard(loads.back());
    };
    d.setMy = [this](proto::ContactCard c) {
      stored.push_back(c);
      // The server's answer is the card as sent, so the model goes on with what it has just
      // stored.
      return echoCard(c);
    };
    d.listTranslations = [this] {
      ++listCalls;
      return awaitTranslations(translations);
    };
    d.profileLocale = [this] {
      ++localeCalls;
      return giveLocale(QStringLiteral("de"));
    };
    d.setTranslation = [this](QString l, QString a, QString j, QString c) {
      // Recorded before the outcome is chosen, so refused saves are listed too.
      versions.push_back({l, a, j, c});
      return translationFails ? failWith("refused") : noop();
    };
    d.invalidateCards = [this] { ++invalidations; };
    d.pickImage = [] { return givePicture(); };
    d.upload = uploaded;
    d.report = [this](std::exception_ptr, ErrorTags t) { reports.push_back(t); };
    d.scheduler = &clock;
    return d;
  }
};

TEST_F(CardEditorTest, AFailedLoadThenRetryKeepsTheDraftsAndFillsOnlyNewOnes) {
  ContactCardEditorModel m(deps());
  m.load();
  // load() has asked for the card by the time it returns, so its gate is already the last one in
  // the queue.
  loads.back().fail(std::runtime_error("offline"));
  clock.flush();
  EXPECT_TRUE(m.hasLoadError());
  EXPECT_FALSE(m.isLoading());
  EXPECT_EQ(listCalls, 0);  // nothing else is asked after the card failed
  // Adding a language also selects it, so the text set next goes into the French draft. The switch
  // to nullopt returns to the primary texts before the retry.
  m.addLanguage(QStringLiteral("fr"));
  m.setText(CardField::about, QStringLiteral("bonjour"));
  m.switchLocale(std::nullopt);
  m.load();  // Retry
  proto::ContactCard mine;
  mine.template_ = "monogram";
  // The end colour is deliberately left unset, to show that a missing field keeps the editor's
  // default instead of clearing it.
  mine.gradientStart = "#3E7CB1";
  mine.about = "hi";
  mine.contactsOnlyFields = {"phone", "email"};
  loads.back().complete(mine);
  // One locale that already has a draft and one that does not: "salut" must lose to the typed
  // "bonjour", while "hola" fills a new entry.
  translations.complete(std::vector{version("fr", "salut"), version("es", "hola")});
  clock.flush();
  EXPECT_FALSE(m.hasLoadError());
  EXPECT_TRUE(m.hasCard());
  EXPECT_EQ(m.templateName(), QStringLiteral("monogram"));
  EXPECT_EQ(m.gradientStart(), QStringLiteral("#3E7CB1"));
  EXPECT_EQ(m.gradientEnd(), QStringLiteral("#1F1A15"));  // absent: kept
  EXPECT_EQ(m.nameFontStyle(), QStringLiteral("classic"));
  EXPECT_EQ(m.defaultLocale(), QStringLiteral("de"));
  EXPECT_EQ(m.drafts().at(QStringLiteral("fr"))[0], QStringLiteral("bonjour"));  // held: kept
  EXPECT_EQ(m.drafts().at(QStringLiteral("es"))[0], QStringLiteral("hola"));
  // Candidates: the table less the versions and the default, in table order.
  EXPECT_EQ(m.languageCandidates().mid(0, 3), (QStringList{QStringLiteral("ru"), QStringLiteral("en"),
                                                          QStringLiteral("it")}));
}

TEST_F(CardEditorTest, LanguageSwitchesKeepDraftsAndSavesSendTextsAsTyped) {
  ContactCardEditorModel m(deps());
  m.load();
  // No card is stored yet. That is a successful load, so editing and saving go on from empty
  // fields.
  loads.back().complete(std::nullopt);
  translations.fail(std::runtime_error("no"));  // silent; the default is then not asked
  clock.flush();
  EXPECT_FALSE(m.hasCard());
  EXPECT_EQ(localeCalls, 0);
  EXPECT_FALSE(m.defaultLocale());
  m.setText(CardField::about, QStringLiteral("primary about"));
  m.setText(CardField::phone, QStringLiteral("+1"));
  m.addLanguage(QStringLiteral("ru"));
  EXPECT_EQ(m.fieldsLocale(), QStringLiteral("ru"));
  EXPECT_EQ(m.text(CardField::about), QString());
  EXPECT_EQ(m.text(CardField::phone), QStringLiteral("+1"));  // contact fields untouched
  m.setText(CardField::jobTitle, QStringLiteral(" Инженер "));
  // With a language selected, a save writes that version alone and leaves the card untouched,
  // which is why stored is still empty afterwards. The spaces around the job title are sent as
  // typed.
  m.save();
  clock.flush();
  ASSERT_EQ(versions.size(), 1U);
  EXPECT_EQ(versions[0], (std::vector<QString>{QStringLiteral("ru"), QString(), QStringLiteral(" Инженер "), QString()}));
  // A saved translation also changes what others see on the card, so the cached cards are dropped.
  EXPECT_EQ(invalidations, 1);
  EXPECT_TRUE(stored.empty());
  m.switchLocale(std::nullopt);
  EXPECT_EQ(m.text(CardField::about), QStringLiteral("primary about"));
  // Website is toggled before phone, and the saved list keeps that order instead of arranging the
  // fields by some fixed one.
  m.toggleContactsOnly(CardField::website);
  m.toggleContactsOnly(CardField::phone);
  // Back on the primary texts, so this save sends the whole card and no version.
  m.save();
  clock.flush();
  ASSERT_EQ(stored.size(), 1U);
  const proto::ContactCard& c = stored[0];
  // The user id is left at 0 and the card id unset, since no stored card exists from which they
  // could be taken.
  EXPECT_EQ(c.messengerUserId, 0);
  EXPECT_FALSE(c.id);
  EXPECT_EQ(c.about, std::optional<std::string>("primary about"));
  EXPECT_EQ(c.company, std::optional<std::string>(""));  // "" stays ""
  EXPECT_EQ(c.contactsOnlyFields, (std::vector<std::string>{"website", "phone"}));  // order added
  // Taken from the virtual clock: 1'700'000'000'000 ms times 1000.
  EXPECT_EQ(c.createdAt.micros, 1'700'000'000'000'000LL);
  EXPECT_TRUE(c.createdAt.isUtc);
  EXPECT_TRUE(m.hasCard());
  // A failed version save is reported under its locale.
  translationFails = true;
  m.switchLocale(QStringLiteral("ru"));
  m.save();
  clock.flush();
  // The refusal goes to the report and not to the caller, and the saving state must end as well,
  // or the editor would stay locked.
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0], (ErrorTags{{"card.locale", "ru"}}));
  EXPECT_FALSE(m.isSaving());
  // Limits refuse what lies beyond them.
  m.setText(CardField::company, QString(200, u'x'));
  EXPECT_EQ(m.text(CardField::company).size(), 128);
}

TEST_F(CardEditorTest, PhotoTemplateTurnsOnlyAfterTheUpload) {
  ContactCardEditorModel m(deps());
  m.load();
  loads.back().complete(std::nullopt);
  translations.complete(std::vector<proto::ProfileTranslation>{});
  clock.flush();
  m.setTemplate(QStringLiteral("photo"));  // no photo yet: the choice starts instead
  // Runs the whole chain that setTemplate has started, the picture choice and then the upload.
  // Only with the returned address in place does the template change.
  clock.flush();
  EXPECT_EQ(m.templateName(), QStringLiteral("photo"));
  EXPECT_EQ(m.backgroundMxc(), QStringLiteral("mxc://kiv/photo"));
  EXPECT_FALSE(m.isUploading());
  EXPECT_EQ(m.previewCard().backgroundMxc, std::optional<std::string>("mxc://kiv/photo"));
  EXPECT_EQ(m.previewCard().displayName, std::optional<std::string>("—"));  // no session
}

TEST_F(CardEditorTest, ARebuildLeavesNoStrayWidgetsOverTheColumn) {
  // Widgets of a rebuild replaced before its layout ran were left visible at the column's
  // corner until their deferred deletion: every visible child must be one the layout holds.
  ContactCardEditorScreen screen(deps());
  screen.resize(520, 900);
  // Needed for the check below: children of a window that is not shown report isVisible() as
  // false, and nothing could ever count as stray.
  screen.show();
  loads.back().complete(std::nullopt);
  translations.complete(std::vector<proto::ProfileTranslation>{});
  clock.flush();
  auto& m = screen.model();
  // Three changes in a row with no event processing in between, so a later rebuild replaces
  // widgets whose layout has not run yet.
  m.setGradient(QStringLiteral("#8A5FBF"), QStringLiteral("#1A1030"));
  m.setNameFontStyle(QStringLiteral("bold"));
  m.setNameColor(QStringLiteral("#FFFFFF"));
  // Lets the posted layout work run before the widgets are counted.
  QCoreApplication::processEvents();
  auto* preview = screen.findChild<QWidget*>(QStringLiteral("cardEditorPreview"));
  ASSERT_NE(preview, nullptr);
  QWidget* body = preview->parentWidget();
  ASSERT_NE(body->layout(), nullptr);
  int stray = 0;
  // Direct children only. Widgets deeper down belong to nested parents, and indexOf() on this
  // layout would return -1 for them although they are in their place.
  for (auto* child : body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child->isVisible() && body->layout()->indexOf(child) < 0) ++stray;
  EXPECT_EQ(stray, 0);
}

}  // namespace
}  // namespace kiv::messenger
