// My bots, bots administration and the catalog against the test server on virtual time: the
// dialogs answered by the test, the order of the token dialog and the refresh, which switch
// asks, the description as typed, the room picker's rooms, pages closed mid-call, and strangers'
// text shown as typed.
#include <gtest/gtest.h>

#include <map>

#include <QListView>

#include "bots/bot_catalog_screen.h"
#include "bots/bot_management_screen.h"
#include "bots/kiv_messenger_bots.h"
#include "bots_test_support.h"
#include "chatlist/room_picker.h"
#include "i18n/kiv_l10n.h"
#include "painted_text_recorder.h"
#include "theme/colors.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;

// Helpers shared by the page tests. The tests drive a page through its model, put functions in
// place of its dialogs, and compare what the page shows with the requests and the state of the
// test server.
class BotPages : public BotsServerFixture {
 protected:
  // Waits for the first load to end in whatever way. A failed load also returns true, so a test
  // that needs rows has to check for them itself.
  bool loaded(BotManagementScreen& screen) {
    return pump([&] { return screen.model()->load() != BotManagementModel::Load::loading; });
  }
  // A request with the fields a create needs. It is static so that dialog functions can call it
  // without capturing the test.
  static BotCreateRequest request(const char* name) {
    BotCreateRequest r;
    r.name = QString::fromUtf8(name);
    r.ownerEmail = u"ann@example.test"_s;
    r.capabilities = {"send_messages"};
    return r;
  }
  static QString snack(QWidget* page) { return SnackBarHost::of(page).currentText(); }
  testserver::BotModel& bots() { return server->model().bots(); }
};

// One page must show the number the server sent, the other a general text, though both meet the
// same kind of error. In neither case may a token dialog open or the list be asked again.
TEST_F(BotPages, TheBotLimitShowsTheServersNumberAndNoTokenDialog) {
  // One existing bot and a limit of 1 make the very next create fail on the server itself, so the
  // 1 in the snack bar comes from its answer.
  bots().seedBot({.owner = me, .name = "Old"});
  bots().setBotLimit(me, 1);
  MyBotsScreen screen(runtime->myBots());
  ASSERT_TRUE(loaded(screen));
  int tokenDialogs = 0;
  // Stands in for the create dialog and returns a filled form. The argument tells whether the form
  // asks for an owner's email: not on the own page, but on the administration page below.
  screen.model()->dialogs.create = [](bool asksEmail) {
    EXPECT_FALSE(asksEmail);
    return std::optional(request("New"));
  };
  screen.model()->dialogs.showToken = [&](const QString&) { ++tokenDialogs; };
  // Counted after the first load, so a difference later can come just from a refresh.
  const int lists = sent("myBots", "list");
  finish(screen.model()->create());
  EXPECT_EQ(tokenDialogs, 0);
  EXPECT_EQ(snack(&screen),
            u"Bot limit reached (1). Rotate a token or reuse an existing bot instead of creating a new one."_s);
  EXPECT_EQ(sent("myBots", "list"), lists) << "no refresh after a failure";

  // Administration shows the common text for every create failure.
  BotsAdminScreen admin(runtime->botsAdmin());
  ASSERT_TRUE(loaded(admin));
  admin.model()->dialogs.create = [](bool asksEmail) {
    EXPECT_TRUE(asksEmail);
    return std::optional(request("Theirs"));
  };
  // The error is injected here with a limit of 3 rather than reached for real. That number must
  // not show up in the administration page's text.
  server->dispatcher().failNext("botAdmin", "createBot",
                                testserver::Reply::typedError("BotLimitExceededException",
                                                              proto::Json{{"limit", 3}}, 409));
  admin.model()->dialogs.showToken = [&](const QString&) { ++tokenDialogs; };
  finish(admin.model()->create());
  EXPECT_EQ(tokenDialogs, 0);
  EXPECT_EQ(snack(&admin), u"Action failed — try again"_s);
}

// After create and rotate the token dialog shows the fresh token and closes before the list
// is asked again; the refreshed rows hold no token.
TEST_F(BotPages, TheTokenDialogClosesBeforeTheRefresh) {
  // Both pages share one model type, so one body tests both. What differs is the endpoint, the
  // method names and the owner's email.
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own" : "admin");
    std::unique_ptr<BotManagementScreen> screen;
    if (own)
      screen = std::make_unique<MyBotsScreen>(runtime->myBots());
    else
      screen = std::make_unique<BotsAdminScreen>(runtime->botsAdmin());
    ASSERT_TRUE(loaded(*screen));
    const char* endpoint = own ? "myBots" : "botAdmin";
    const char* listing = own ? "list" : "listBots";
    auto* model = screen->model();
    model->dialogs.create = [own](bool) {
      BotCreateRequest r = request("Deploy");
      if (!own) r.ownerEmail = u"bob@example.test"_s;
      return std::optional(r);
    };
    // Bob's account is made before create runs, since the administrator's request names him as
    // owner.
    if (!own) account("bob@example.test", "Bob");
    model->dialogs.confirmRotation = [] { return true; };
    std::vector<std::pair<QString, int>> shown;  // token, list requests so far
    // Records the number of list requests at the moment the dialog runs. If the refresh had
    // started first, that number would already be one higher.
    model->dialogs.showToken = [&](const QString& token) { shown.emplace_back(token, sent(endpoint, listing)); };
    const int before = sent(endpoint, listing);
    finish(model->create());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].second, before) << "the dialog ran before the refresh";
    EXPECT_EQ(sent(endpoint, listing), before + 1);
    ASSERT_EQ(model->load(), BotManagementModel::Load::ready);
    ASSERT_FALSE(model->rows()->rows().empty());
    // A copy, because the refresh after the rotation replaces the rows this bot was read from. The
    // new bot is expected at the end of the list.
    const auto created = model->rows()->rows().back().bot;
    EXPECT_TRUE(bots().tokenMatches(*created.id, shown[0].first.toStdString()));

    finish(model->rotate(created));
    ASSERT_EQ(shown.size(), 2u);
    // One refresh followed the create, so the rotation's dialog must still see before + 1; its own
    // refresh comes after the dialog.
    EXPECT_EQ(shown[1].second, before + 1);
    EXPECT_TRUE(bots().tokenMatches(*created.id, shown[1].first.toStdString()));
    // Rotation replaces the token: the one shown at creation no longer matches.
    EXPECT_FALSE(bots().tokenMatches(*created.id, shown[0].first.toStdString()));
    // The list answers may carry something in the token field, as the facade test shows with the
    // canary, but the model must not keep it in its rows.
    for (const auto& row : model->rows()->rows()) EXPECT_TRUE(row.bot.accessToken.empty());

    // A declined rotation sends nothing.
    model->dialogs.confirmRotation = [] { return false; };
    const int rotations = sent(endpoint, own ? "rotateToken" : "rotateBotToken");
    finish(model->rotate(created));
    EXPECT_EQ(sent(endpoint, own ? "rotateToken" : "rotateBotToken"), rotations);
  }
}

// Only widening what a bot reads asks; narrowing it asks nothing and may warn.
TEST_F(BotPages, OnlyTheSwitchTowardReadingAllAsks) {
  const auto id = bots().seedBot({.owner = me, .name = "Reader"});
  // Three unbound subscriptions are what gives the warning something to report once reading is
  // narrowed.
  bots().setUnboundSubscriptions(id, 3);
  MyBotsScreen screen(runtime->myBots());
  ASSERT_TRUE(loaded(screen));
  auto* model = screen.model();
  int asked = 0;
  // The answer the confirmation gives, changed between the steps: first a refusal, then consent.
  bool answer = false;
  std::vector<proto::BotReadModeResult> warned;
  model->dialogs.confirmReadsEverything = [&] {
    ++asked;
    return answer;
  };
  // The page passes on each successful change. Whether the user has to be warned is decided from
  // the result by botPrivacyWarningApplies, so the test collects the results and asks that
  // function itself.
  model->dialogs.warnPrivacy = [&](const proto::BotReadModeResult& r) { warned.push_back(r); };
  // Reads the row anew at each use, since a change of mode refreshes the list and an earlier copy
  // would still hold the old mode.
  auto current = [&] { return model->rows()->rows().at(0); };

  finish(model->toggleReadMode(current().bot));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sent("myBots", "setReadMode"), 0) << "declined";

  answer = true;
  finish(model->toggleReadMode(current().bot));
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(current().readsAll);
  ASSERT_EQ(warned.size(), 1u);
  // The count is 3 in both directions, but it matters just after narrowing: the result that
  // widened reading needs no warning, and the one that limited it does.
  EXPECT_FALSE(botPrivacyWarningApplies(warned[0]));

  finish(model->toggleReadMode(current().bot));
  EXPECT_EQ(asked, 2) << "limiting asks nothing";
  EXPECT_FALSE(current().readsAll);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(botPrivacyWarningApplies(warned[1]));
}

// The description goes as typed: emptied, untrimmed, or cut at 512 units without half a pair.
TEST_F(BotPages, TheDescriptionIsSentAsTyped) {
  // Starts with a text, so the first case shows that an emptied field really clears it.
  bots().seedBot({.owner = me, .name = "Notes", .description = std::string("Old text")});
  MyBotsScreen screen(runtime->myBots());
  ASSERT_TRUE(loaded(screen));
  auto* model = screen.model();
  // The rocket takes two UTF-16 units. After 511 letters the text has 513, and a plain cut at 512
  // would keep the first half of the pair; the whole character has to go, which leaves 511.
  const QString emoji = u"🚀"_s;
  const struct {
    QString typed;
    QString stored;
  } cases[] = {
      {QString(), QString()},
      {u"  spaced  "_s, u"  spaced  "_s},
      {QString(511, u'a') + emoji, QString(511, u'a')},
  };
  for (const auto& c : cases) {
    // Set anew for each case because it refers to the loop's own case. It ignores the old text it
    // is given and returns the typed one.
    model->dialogs.editDescription = [&](const QString&) { return std::optional(c.typed); };
    finish(model->editDescription(model->rows()->rows().at(0).bot));
    const auto bot = model->rows()->rows().at(0).bot;
    // An empty description may come back as absent, so both count as empty here.
    EXPECT_EQ(QString::fromStdString(bot.description.value_or("")), c.stored);
  }
  // Three sends for three cases: clearing the text is a change like the others and is not skipped.
  EXPECT_EQ(sent("myBots", "setDescription"), 3);
}

// "Add to chat" marks the bot's rooms as already added, over every room of the platform, or
// over the administrator's own rooms when that list fails.
TEST_F(BotPages, ThePickerDisablesTheBotsRoomsAndFallsBack) {
  const auto bob = account("bob@example.test", "Bob");
  const auto bot = bots().seedBot({.owner = bob, .name = "Helper"});
  const auto inRoom = server->model().addGroupRoom(bob, "Ops", {});
  const auto other = server->model().addGroupRoom(bob, "Sales", {});
  const auto mine = server->model().addGroupRoom(me, "Mine", {});
  // Puts the bot into Ops directly in the model, with this user as the acting administrator, so it
  // does not add to the request counts below.
  bots().addToRoomAny(me, bot, inRoom);
  BotsAdminScreen screen(runtime->botsAdmin());
  ASSERT_TRUE(loaded(screen));
  auto* model = screen.model();
  proto::Bot row;
  for (const auto& r : model->rows()->rows())
    if (r.bot.id == bot) row = r.bot;
  ASSERT_TRUE(row.id);

  // What the dialog was given: the rooms marked as already added and the rooms on offer, in the
  // picker's order.
  struct Seen {
    std::set<std::int64_t> disabled;
    std::vector<std::int64_t> offered;
  };
  std::optional<Seen> seen;
  std::optional<std::int64_t> pick;
  // Replaces the dialog but runs the real picker model over the page's loader, so the fallback
  // between room lists is tested too. It returns the room in pick unless that one is disabled; an
  // empty pick acts as a dismissal.
  model->dialogs.pickRoom = [&](RoomPickerLoader loader, std::set<std::int64_t> disabled)
      -> std::optional<proto::RoomSummary> {
    RoomPickerOptions options;
    options.loader = std::move(loader);
    options.disabledRoomIds = disabled;
    RoomPickerModel picker(options);
    // The picker loads its rooms asynchronously; before this wait ends, the visible list could
    // still be empty.
    EXPECT_TRUE(pump([&] { return picker.phase() != RoomPickerModel::Phase::loading; }));
    Seen s{disabled, {}};
    std::optional<proto::RoomSummary> chosen;
    for (const auto& room : picker.visibleRooms()) {
      s.offered.push_back(room.id);
      if (pick && room.id == *pick && !picker.isDisabled(room.id)) chosen = room;
    }
    seen = s;
    return chosen;
  };

  pick = other;
  finish(model->addToRoom(row));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->disabled, std::set<std::int64_t>{inRoom});
  EXPECT_NE(std::find(seen->offered.begin(), seen->offered.end(), other), seen->offered.end());
  EXPECT_EQ(snack(&screen), u"Bot added to the chat"_s);
  EXPECT_EQ(sent("botAdmin", "addBotToRoom"), 1);

  // The platform's rooms and the bot's rooms both fail: own rooms, nothing marked.
  server->dispatcher().failNext("botAdmin", "listAllRooms", testserver::Reply::empty(500), 4);
  // Each of the two methods fails four times in a row, so that trying again does not rescue the
  // call.
  server->dispatcher().failNext("botAdmin", "listBotRoomIds", testserver::Reply::empty(500), 4);
  // Cleared so that the check after the second run proves the dialog opened again and is not
  // satisfied by the first run's record.
  seen.reset();
  pick.reset();
  const int lists = sent("botAdmin", "listBots");
  finish(model->addToRoom(row));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->disabled.empty());
  // Mine is offered and Bob's Sales is not, which tells the user's own rooms from the platform's
  // list, where Sales was on offer above.
  EXPECT_NE(std::find(seen->offered.begin(), seen->offered.end(), mine), seen->offered.end());
  EXPECT_EQ(std::find(seen->offered.begin(), seen->offered.end(), other), seen->offered.end());
  EXPECT_EQ(sent("botAdmin", "addBotToRoom"), 1) << "dismissed";
  EXPECT_EQ(sent("botAdmin", "listBots"), lists) << "adding never refreshes";
}

// A page closed while its list or an action's call runs: the late answer changes nothing.
TEST_F(BotPages, APageClosedMidCallStaysQuiet) {
  const auto id = bots().seedBot({.owner = me, .name = "Quiet"});
  // The gate holds the answer back on the server while the request itself goes through. The order
  // matters: wait for the request, destroy the page, then open the gate, so that the answer finds
  // no page.
  auto gate = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("myBots", "list", gate);
  auto screen = std::make_unique<MyBotsScreen>(runtime->myBots());
  ASSERT_TRUE(pump([&] { return sent("myBots", "list") == 1; }));
  screen.reset();
  gate->open();
  pauseRealTime();

  // A second page is opened for the action. Its list call is the second one, and its answer is no
  // longer held.
  screen = std::make_unique<MyBotsScreen>(runtime->myBots());
  ASSERT_TRUE(loaded(*screen));
  auto held = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("myBots", "setEnabled", held);
  // The captured task goes on running when the page and its model are gone, so it has to end by
  // itself without touching them.
  auto toggling = async::testing::capture(screen->model()->toggleEnabled(screen->model()->rows()->rows().at(0).bot));
  ASSERT_TRUE(pump([&] { return sent("myBots", "setEnabled") == 1; }));
  screen.reset();
  held->open();
  ASSERT_TRUE(pump([&] { return toggling->done; }));
  pauseRealTime();
  // The two list requests are the first loads of the two pages. A toggle on an open page would
  // have added a third.
  EXPECT_EQ(sent("myBots", "list"), 2) << "no refresh for a closed page";
  // Closing the page does not undo the action: the server has carried it out.
  EXPECT_FALSE(bots().listOwn(me).at(0).enabled);
  EXPECT_EQ(bots().listOwn(me).at(0).id, id);

  // The catalog: a connection that ends after the page closed.
  const auto room = server->model().addGroupRoom(me, "Mine", {});
  const auto pub = bots().seedBot({.owner = me, .name = "Public", .discoverable = true});
  auto catalog = std::make_unique<BotCatalogScreen>(runtime->botCatalog(), room);
  ASSERT_TRUE(pump([&] { return catalog->model()->load() != BotCatalogModel::Load::loading; }));
  auto hold = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("botCatalog", "addBotToMyRoom", hold);
  // The row is looked up by bot id, so the test does not depend on the catalog's order; -1 means
  // the bot is missing.
  int row = -1;
  for (std::size_t i = 0; i < catalog->model()->bots().size(); ++i)
    if (catalog->model()->bots()[i].botId == pub) row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  catalog->pressConnect(row);
  ASSERT_TRUE(pump([&] { return sent("botCatalog", "addBotToMyRoom") == 1; }));
  const int lists = sent("botCatalog", "listAvailableBots");
  catalog.reset();
  hold->open();
  // With the page gone there is no state of its own to wait for, so the wait is on the server
  // having answered. Moving the virtual clock by a second then gives a delayed refresh the chance
  // to show itself.
  ASSERT_TRUE(async::testing::runUntil([&] { return callsAnswered(); }));
  sched.advance(std::chrono::seconds(1));
  pauseRealTime();
  EXPECT_EQ(sent("botCatalog", "listAvailableBots"), lists);
}

// Only the connecting bot's button waits; the others stay pressable; a connected bot then
// reads "Already added".
TEST_F(BotPages, OnlyTheConnectingBotsButtonIsDisabled) {
  const auto bob = account("bob@example.test", "Bob");
  const auto room = server->model().addGroupRoom(me, "Mine", {});
  // Markup in the name shows whether the page treats a stranger's text as plain text, both in the
  // list and in the snack bar.
  const auto first = bots().seedBot({.owner = bob, .name = "<b>x</b>", .discoverable = true});
  bots().seedBot({.owner = bob, .name = "Second", .discoverable = true});
  BotCatalogScreen screen(runtime->botCatalog(), room);
  ASSERT_TRUE(pump([&] { return screen.model()->load() == BotCatalogModel::Load::ready; }));
  ASSERT_EQ(screen.model()->bots().size(), 2u);
  // Both indexes follow from where the first bot landed, so the listing order does not matter: if
  // it is at 1, a is 1 and b is 0.
  const int a = screen.model()->bots()[0].botId == first ? 0 : 1;
  const int b = 1 - a;
  EXPECT_EQ(screen.model()->index(a).data().toString(), u"<b>x</b>"_s);
  auto gate = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("botCatalog", "addBotToMyRoom", gate);
  screen.pressConnect(a);
  ASSERT_TRUE(pump([&] { return sent("botCatalog", "addBotToMyRoom") == 1; }));
  // Three answers are possible here: false for a button that waits, true for one that can be
  // pressed, and no value when the row has no button.
  EXPECT_EQ(screen.connectEnabled(a), false);
  EXPECT_EQ(screen.connectEnabled(b), true);
  // A second press while the first call is held. Without the guard it would send another add for
  // the same bot.
  screen.pressConnect(a);
  pauseRealTime();
  EXPECT_EQ(sent("botCatalog", "addBotToMyRoom"), 1) << "a disabled button does nothing";
  gate->open();
  // The second list request is the refresh after connecting. Waiting for the ready state too makes
  // sure that its rows are in place before the buttons are checked.
  ASSERT_TRUE(pump([&] { return sent("botCatalog", "listAvailableBots") == 2 &&
                                screen.model()->load() == BotCatalogModel::Load::ready; }));
  // The stranger's name reaches the snack bar as typed.
  EXPECT_EQ(snack(&screen), u"Bot «<b>x</b>» connected to the chat"_s);
  EXPECT_EQ(screen.connectEnabled(a), std::nullopt) << "already added";
  EXPECT_EQ(screen.connectEnabled(b), true);
}

// Names and audit details that look like markup must appear as written, and a failed refresh must
// replace the list with a message.
TEST_F(BotPages, ListTextsAndTheAuditSheet) {
  bots().seedBot({.owner = me, .name = "<b>x</b>", .capabilities = ""});
  const auto id = bots().seedBot({.owner = me, .name = "Audited"});
  // Plants a denied action in the bot's audit log, with markup as its detail.
  bots().recordDenied(id, "<i>send_messages</i>");
  MyBotsScreen screen(runtime->myBots());
  ASSERT_TRUE(loaded(screen));
  ASSERT_TRUE(screen.showsList());
  const auto& rows = screen.model()->rows()->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(screen.model()->rows()->index(0).data().toString(), u"<b>x</b>"_s);
  // Copied out of the rows, whichever position the bot has, because the refresh at the end
  // replaces them.
  proto::Bot audited = rows[0].bot.id == id ? rows[0].bot : rows[1].bot;
  BotAuditSheet sheet(u"Audited"_s, screen.model()->auditLoader(audited));
  ASSERT_TRUE(pump([&] { return sheet.load() != BotAuditSheet::Load::loading; }));
  EXPECT_EQ(sent("myBots", "listAuditEvents"), 1);
  ASSERT_FALSE(sheet.rowTexts().isEmpty());
  // A row's text has the action, then the actor with a time, then the detail. The time is not
  // checked, so the start and the end are compared separately.
  EXPECT_TRUE(sheet.rowTexts().last().startsWith(u"Action denied\nthe bot itself · "_s))
      << sheet.rowTexts().last().toStdString();
  EXPECT_TRUE(sheet.rowTexts().last().endsWith(u"\n<i>send_messages</i>"_s));

  // An empty list and a failed one.
  server->dispatcher().failNext("myBots", "list", testserver::Reply::empty(500), 4);
  // The list was loaded before, and four failures in a row make this refresh fail as a whole.
  finish(screen.model()->refresh());
  EXPECT_EQ(screen.centreText(), u"Failed to load bots"_s);
}


// Over the window's wallpaper, in both themes, each line of a bot row keeps its role on every
// row of the three lists: the warning "Reads ALL messages" stays the error red, and the
// secondary lines (capabilities, description, owner, commands, "Already added") stay dimmer than
// the bot's name.
TEST_F(BotPages, RowInksKeepTheirRolesOnEveryRowInBothThemes) {
  const auto bob = account("bob@example.test", "Bob");
  const auto room = server->model().addGroupRoom(me, "Mine", {});
  // Mine: 0 to 2, Bob's: 3 and 4; the first and the last of each read everything.
  for (int i = 0; i < 5; ++i) {
    // Only bot 1 reads just what is addressed to it. Each of the three lists thus has at least two
    // rows with the warning, whose reds can be compared with each other.
    const bool all = i == 0 || i == 2 || i == 3 || i == 4;
    const std::string name = "Bot " + std::to_string(i);
    const auto id = bots().seedBot({.owner = i < 3 ? me : bob, .name = name, .discoverable = true,
                                    .readMode = all ? "read_all" : "read_addressed",
                                    .description = "Posts the build results"});
    // One bot is already in the room, so the catalog also shows an "Already added" line.
    if (i == 2) bots().addToMyRoom(me, id, room);
  }
  const QString warning = u"Reads ALL messages"_s;
  // Secondary texts each list shows, by how they begin.
  const QStringList secondary = {u"Send messages"_s, u"Posts the build"_s, u"bob@"_s, u"Already added"_s};
  struct Theme {
    const char* name;
    KivMessengerThemePtr bundle;
    GlassPalette wallpaper;
  };
  for (const Theme& theme : {Theme{"Sunset", QuorvaleTheme::glassSunset(), GlassPalette::sunset},
                             Theme{"White", QuorvaleTheme::glassPaper(), GlassPalette::paper}}) {
    const ColorScheme scheme = theme.bundle->colorScheme().value_or(ColorScheme{});
    const QColor error = QColor::fromRgba(scheme.error.value_or(0xFFB3261E));
    // Puts a page into a window as the application would. The context and the palette are set
    // before the page is attached, so it finds them on its window.
    const auto pageIn = [&](QWidget* page) {
      auto window = std::make_unique<QWidget>();
      window->resize(720, 1400);
      UiContext context;
      context.theme = theme.bundle->applyTo(AppTheme{});
      context.kivStrings = std::make_shared<KivL10nEn>();
      UiContext::set(window.get(), context);
      QPalette palette = window->palette();
      palette.setColor(QPalette::WindowText, QColor::fromRgba(scheme.onSurface.value_or(0xFF000000)));
      window->setPalette(palette);
      // Made before the page is parented because Qt stacks later children on top; the other way
      // round the wallpaper would cover the page.
      auto* wallpaper = new GlassBackground(theme.wallpaper, false, window.get());
      wallpaper->setGeometry(window->rect());
      // The window now owns the page, so the callers may create it with a plain new. They must
      // keep the returned window for as long as they use the page.
      page->setParent(window.get());
      page->setGeometry(window->rect());
      window->show();
      pauseRealTime();
      (void)window->grab();  // the wallpaper makes its picture as it paints
      return window;
    };
    const auto check = [&](const char* list, QListView* view) {
      SCOPED_TRACE(std::string(theme.name) + " " + list);
      std::vector<QColor> warnings, names;
      std::map<QString, std::vector<QColor>> lines;
      // Works on the texts and colours the list really paints, not on what a delegate or palette
      // promises. Texts are sorted by how they begin: warnings, bot names, and one group for each
      // kind of secondary line.
      for (const PaintedText& t : paintedTexts(*view->viewport())) {
        if (t.text == warning) warnings.push_back(t.colour);
        if (t.text.startsWith(u"Bot "_s)) names.push_back(t.colour);
        for (const QString& start : secondary)
          if (t.text.startsWith(start)) lines[start].push_back(t.colour);
      }
      // With fewer than two rows the comparisons between rows would hold trivially, so the check
      // stops here.
      ASSERT_GE(names.size(), 2u);
      ASSERT_GE(warnings.size(), 2u);
      for (const QColor& w : warnings) {
        // The red, at most made lighter or darker to read: its hue and a clear saturation.
        const double apart = std::abs(w.hslHueF() - error.hslHueF());
        // Hue runs in a circle from 0 to 1, so the shorter way round counts: 0.98 and 0.02 are
        // 0.96 apart by subtraction but really 0.04.
        EXPECT_LT(std::min(apart, 1 - apart), 0.06) << w.name().toStdString();
        // Qt gives a grey the hue -1, which the wrap-around above could take for a red near 0. The
        // saturation bound is what rejects it.
        EXPECT_GT(w.hslSaturationF(), 0.45) << w.name().toStdString();
        // Equal colours have a contrast ratio of 1, so 1.1 leaves room for rounding but not for a
        // shade chosen row by row.
        EXPECT_LT(contrastRatio(w.rgba(), warnings.front().rgba()), 1.1) << "one red on every row";
      }
      ASSERT_FALSE(lines.empty());
      for (const auto& [start, colours] : lines) {
        for (const QColor& c : colours) {
          SCOPED_TRACE(start.toStdString() + " " + c.name().toStdString());
          // Alpha is forced to opaque on both sides, so the ratio compares the two inks
          // themselves. More than 1.25 means a visible step between a secondary line and the name.
          EXPECT_GT(contrastRatio(c.rgba() | 0xFF000000u, names.front().rgba() | 0xFF000000u), 1.25)
              << "a secondary line reads as secondary, not as the name";
          EXPECT_LT(contrastRatio(c.rgba(), colours.front().rgba()), 1.1) << "the same on every row";
        }
      }
    };
    {
      // The block's window is destroyed at its end and takes the page along, before the next list
      // is built.
      auto* page = new MyBotsScreen(runtime->myBots());
      auto window = pageIn(page);
      ASSERT_TRUE(loaded(*page));
      pauseRealTime();
      check("my bots", page->list());
    }
    {
      auto* page = new BotsAdminScreen(runtime->botsAdmin());
      auto window = pageIn(page);
      ASSERT_TRUE(loaded(*page));
      pauseRealTime();
      check("administration", page->list());
    }
    {
      // The catalog is a different page type, so loaded() does not apply. The wait is for ready,
      // as a failed load would leave no rows to paint.
      auto* page = new BotCatalogScreen(runtime->botCatalog(), room);
      auto window = pageIn(page);
      ASSERT_TRUE(pump([&] { return page->model()->load() == BotCatalogModel::Load::ready; }));
      pauseRealTime();
      check("catalog", page->list());
    }
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
