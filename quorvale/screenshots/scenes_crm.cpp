// The CRM section: its kit on light and dark themes, and the page against the demo CRM in the
// home shell (ready), alone while it starts (loading) and after the server failed (error).
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/testing.h"
#include "crm/crm_components.h"
#include "crm/crm_deal_banner.h"
#include "crm/crm_detail.h"
#include "crm/crm_proposal_card.h"
#include "crm/crm_rows.h"
#include "crm/crm_screen.h"
#include "crm/crm_views.h"
#include "crm/crm_writes.h"
#include "frame/application_frame.h"
#include "home/glass_app_shell.h"
#include "home/home_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/crm_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"
#include "workspace/layout_preferences.h"
#include "widgets/navigator.h"
#include "workspace/nav_scope.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// Chooses what crmIn prepares. loading and error show the CRM screen alone in a small window; the
// other values go through the home shell, and those after shell add a further step once the screen
// is ready.
enum class CrmShot { shell, loading, error, steps, board, sheet, deal, company, newDeal };

// The page pushed on top of the CRM screen (deal or company), once it has loaded.
template <class Page>
Page* loadedPage(QWidget* frame) {
  // Stays null when the wait ends without a match. If several pages match, the last one in the
  // search order is returned.
  Page* found = nullptr;
  qv::shots::waitUntil(
      "the pushed CRM page to load",
      [&] {
        // A page counts as loaded when it is visible and contains the crmDetailScroll widget; the
        // page type alone would also match one that is still loading.
        for (auto* p : frame->findChildren<Page*>()) {
          if (p->isVisible() && p->template findChild<QWidget*>(QStringLiteral("crmDetailScroll"))) found = p;
        }
        return found != nullptr;
      });
  return found;
}

// Takes one CRM picture from start to finish with its own server, in a fixed order: seed, set up
// the held or failing reply, sign in, show the screen, wait for its state, do the extra step for
// the shot, grab, tear down. A server or sign-in failure gives a null image.
QImage crmIn(QuorvaleThemeId id, CrmShot what) {
  // The views are installed before any screen is created, since the shell later gets its CRM page
  // through KivMessenger::crmView.
  installCrmViews();
  installCrmDetail();
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedCrmDemo(server.model(), seed);
  // Filled only for the board shot, and read again only there, when the screen switches to this
  // pipeline.
  std::int64_t threeStages = 0;
  if (what == CrmShot::board) {
    // A pipeline of three open stages, a dozen deals moved into it.
    auto& crm = server.model().crm();
    threeStages = crm.addPipeline(demo.salesSpace, "Expansion",
                                  {{"Discovery", "open", 1}, {"Offer", "open", 2}, {"Contract", "open", 3},
                                   {"Won", "won", 4}, {"Lost", "lost", 5}});
    const auto stages = crm.stageIds(threeStages);
    int moved = 0;
    // Deal ids are not known here, so they are tried from 1 to 399 until twelve open deals have
    // moved. deal() throws for an id it does not have; such ids and closed deals are skipped
    // without counting.
    for (std::int64_t id = 1; id < 400 && moved < 12; ++id) {
      try {
        if (crm.deal(id).closedAt) continue;
      } catch (...) {
        continue;
      }
      // n runs from 0 to 11 and n % 3 picks the stage, so deals 0, 3, 6 and 9 share the first
      // stage id and each of the first three ids gets four deals. The remaining two ids get none.
      const int n = moved++;
      crm.editDeal(id, [&](proto::CrmDealView& d) {
        d.pipelineId = threeStages;
        d.stageId = stages[std::size_t(n % 3)];
      });
    }
  }
  // Created for each shot but used only by loading. It is shared with the dispatcher, which holds
  // the reply until the gate opens.
  auto gate = std::make_shared<kiv::testserver::Gate>();
  // Both rules are set before the sign-in, so they catch the first getContext call whenever it
  // comes.
  if (what == CrmShot::loading) server.dispatcher().holdNext("crm", "getContext", gate);
  if (what == CrmShot::error) {
    server.dispatcher().failNext("crm", "getContext", kiv::testserver::Reply::empty(400));
  }

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  // The shell keeps a pointer to this controller, so it is declared before the navigator and
  // outlives it.
  NavStyleController styles(std::make_shared<MemoryKeyValueStore>());
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  // The board gets 1400 pixels of width instead of 1280, to leave room for its columns. The
  // loading and error shots replace this size below.
  QSize size(what == CrmShot::board ? 1400 : 1280, 800);
  // Set from inside the sections.crm callback, which holds it by reference. It stays null if the
  // shell has not built the page, which is why each later step checks it.
  CrmScreen* page = nullptr;
  std::unique_ptr<Navigator> navigator;
  if (what != CrmShot::loading && what != CrmShot::error) {
    quorvale::HomeSections sections;
    sections.chats = [] {
      auto* chats = new QLabel();
      return chats;
    };
    // The cast gives null if the view is not a CrmScreen, and the later steps are then skipped.
    sections.crm = [&page](QWidget* kebab) {
      page = qobject_cast<CrmScreen*>(KivMessenger::crmView(kebab));
      return page;
    };
    quorvale::HomeSession home;
    home.current = [rt = &runtime] { return rt->sessionOrNull(); };
    // As in the program, the shell is the first page of the window's navigator, which the deal
    // and company pages cover.
    navigator = std::make_unique<Navigator>();
    // The navigator's stack becomes the frame's content before the shell is pushed, so pages
    // pushed later appear in the same window.
    frame->setContent(navigator->stack());
    auto* shell = new quorvale::GlassAppShell(sections, home, &styles);
    navigator->push([shell] { return shell; });
    frame->resize(size);
    frame->show();
    // The CRM page is taken to exist after this call: the code below tests page right away,
    // without waiting for the section to be built.
    shell->select(kSectionCrm);
  } else {
    size = QSize(720, 560);
    // With no shell, only the CRM screen's own loading or failed state fills the window.
    page = new CrmScreen(nullptr);
    frame->setContent(page);
    frame->resize(size);
    frame->show();
  }
  if (page) {
    qv::shots::waitUntil(
        "the CRM screen in its state",
        [&] {
          // The controller can still be null here, so a normal shot waits until there is one and
          // its state is CrmReady. Loading and error ask the model instead, as neither can reach
          // the ready state.
          auto* c = page->model().controller();
          if (what == CrmShot::loading) return page->model().loading();
          if (what == CrmShot::error) return page->model().failed();
          return c && std::holds_alternative<CrmReady>(c->state());
        });
  }
  if (page && what == CrmShot::steps) {
    // The week's steps: more than the shell's first look at today's.
    page->model().modeChanged(CrmViewMode::steps);
    page->model().setFilter(CrmStepFilter::week);
    qv::shots::settle(300);
  }
  if (page && what == CrmShot::board) {
    page->model().modeChanged(CrmViewMode::pipeline);
    page->model().setPipelineId(threeStages);
    // The new pipeline has to load in turn. Unlike the first wait, this one also ends when there
    // is no controller.
    qv::shots::waitUntil("the pipeline to load", [&] { return !page->model().controller() || std::holds_alternative<CrmReady>(page->model().controller()->state()); });
  }
  if (page && what == CrmShot::sheet) {
    // The state is checked again and the deal list must not be empty, because front() on an empty
    // vector is undefined.
    if (const auto* ready = std::get_if<CrmReady>(&page->model().controller()->state()); ready && !ready->deals.empty()) {
      // Started without awaiting it, so the function can go on and grab the sheet while it is
      // open; the settle before the grab gives it time to appear.
      kiv::async::detach(crmQuickActivity(page, page->model().controller(), ready->deals.front(),
                                          page->model().space() ? page->model().space()->agentRoomId : std::nullopt));
    }
  }
  if (page && what == CrmShot::deal) {
    // Opening runs detached, and loadedPage then waits until the deal page has its content. The
    // returned page is not needed, only the wait.
    kiv::async::detach(page->model().detail(demo.showcaseDeal));
    loadedPage<CrmDealScreen>(frame.get());
  }
  // rpc() is checked in the condition because the call below dereferences it.
  if (page && what == CrmShot::company && page->model().rpc()) {
    kiv::async::detach(crmOpenCompanyPage(page, *page->model().rpc(), page->model().space(), demo.showcaseCompany));
    loadedPage<CrmCompanyScreen>(frame.get());
  }
  if (page && what == CrmShot::newDeal) {
    kiv::async::detach(page->model().create());
    qv::shots::waitUntil("the new deal form", [&] { return crmOpenOverlay(frame.get()) != nullptr; });
    qv::shots::settle(200);
    // The overlay is looked up again after the pause, since the wait may have ended without one.
    // Each field is tested as well, so a missing field is skipped.
    if (QWidget* overlay = crmOpenOverlay(frame.get())) {
      if (auto* title = overlay->findChild<QLineEdit*>(QStringLiteral("crm-deal-title"))) {
        title->setText(QStringLiteral("Aurora Logistics — winter supply"));
      }
      if (auto* amount = overlay->findChild<QLineEdit*>(QStringLiteral("crm-deal-amount"))) {
        amount->setText(QStringLiteral("480000,50"));
      }
      // The next step left blank and Save pressed: the form says what is missing.
      if (auto* save = overlay->findChild<CrmPill*>(QStringLiteral("crm-dialog-confirm"))) save->click();
    }
  }
  qv::shots::settle(300);
  // The picture is taken before anything is closed; from here on the order matters only for
  // teardown.
  QImage shot = qv::shots::grab(*frame, size);
  // The overlay is dismissed while its frame still exists, and the short settle lets the detached
  // coroutine behind it finish.
  crmDismissOverlay(frame.get());
  qv::shots::settle(50);
  // Releases the getContext reply held for the loading shot, so it is not left pending when the
  // server goes. For the other shots nothing waits on the gate.
  gate->open();
  // The navigator is dropped first and then the frame, both before the runtime and the server,
  // which are locals and go when the function returns. Widgets are thus gone before the session
  // they use.
  navigator.reset();
  frame.reset();
  return shot;
}

// Every kit component on one page.
QImage kitIn(QuorvaleThemeId id) {
  // The kit needs neither server nor runtime: its components are built from literal values, and
  // callbacks do nothing.
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 16);
  const auto tap = [] {};
  column->addWidget(new CrmScreenHeader(QStringLiteral("steps"), QStringLiteral("Northwind Sales"), nullptr,
                                        {new CrmCircleButton(Icon::search, QStringLiteral("Search"), tap),
                                         new CrmCircleButton(Icon::add, QStringLiteral("New deal"), tap, true)}));
  auto* body = new QWidget();
  auto* inner = new QVBoxLayout(body);
  inner->setContentsMargins(20, 0, 20, 0);
  // Four pills a row, so each shows at its own width.
  const std::pair<CrmPillTone, const char*> toneRows[] = {
      {CrmPillTone::white, "White"}, {CrmPillTone::glass, "Glass"}, {CrmPillTone::accent, "Accent"},
      {CrmPillTone::dark, "Dark"},   {CrmPillTone::outline, "Outline"}, {CrmPillTone::alert, "Overdue"}};
  // tones is the row being filled and inRow its number of pills; addPill changes both through its
  // capture by reference.
  QHBoxLayout* tones = nullptr;
  int inRow = 0;
  // Opens a new row when there is none or the current one has four pills, closing the old row with
  // a stretch first. Six tones plus Inert and Mic make eight pills, so the fifth, Outline, starts
  // the second row and Mic fills it.
  const auto addPill = [&](CrmPill* pill) {
    if (!tones || inRow == 4) {
      if (tones) tones->addStretch(1);
      tones = new QHBoxLayout();
      inner->addLayout(tones);
      inRow = 0;
    }
    tones->addWidget(pill);
    ++inRow;
  };
  for (const auto& [tone, label] : toneRows) {
    addPill(new CrmPill({QString::fromLatin1(label), std::nullopt, std::nullopt}, tap, {.tone = tone}));
  }
  // Has an empty callback where the other pills have tap, to show a pill that cannot be pressed.
  addPill(new CrmPill({QStringLiteral("Inert"), std::nullopt, std::nullopt}, {}, {}));
  addPill(new CrmPill({QStringLiteral("Mic"), Icon::mic, std::nullopt}, tap, {.tone = CrmPillTone::dark}));
  // addPill closes a row only when it opens the next one, so the last row gets its stretch here.
  // Without it the pills would spread over the full width.
  tones->addStretch(1);
  auto* segRow = new QHBoxLayout();
  segRow->addWidget(new CrmSegmented({QStringLiteral("Today"), QStringLiteral("Week"), QStringLiteral("All")}, 1,
                                     [](int) {}));
  segRow->addStretch(1);
  inner->addLayout(segRow);
  // The value 2 is the key of "Proposal" in the list, not a position.
  inner->addWidget(new CrmSelect(2, {{1, QStringLiteral("Lead")}, {2, QStringLiteral("Proposal")}}, [](QVariant) {},
                                 QStringLiteral("Stage")));
  inner->addWidget(new CrmSectionHeader(QStringLiteral("Progress"), nullptr, false, true));
  inner->addWidget(new CrmStageBar(5, 2));
  auto* card = new QWidget();
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  proto::CrmContactView contact;
  contact.fullName = "Anna Petrova";
  contact.position = "Head of procurement";
  contact.phone = "+7 495 123-45-67";
  contact.email = "anna@aurora.test";
  cardColumn->addWidget(new CrmSectionHeader(QStringLiteral("Contacts")));
  cardColumn->addWidget(new CrmContactTile(contact, true, page));
  // Only the redacted flag is set and the other fields keep their defaults, so this tile shows how
  // a contact with hidden personal data looks beside the full one.
  proto::CrmContactView hidden;
  hidden.pdRedacted = true;
  cardColumn->addWidget(new CrmContactTile(hidden, true, page));
  proto::CrmActivityView activity;
  activity.type = proto::CrmActivityType::call;
  // One hour before now, as 3,600,000 ms is 60 minutes. It moves with the clock, so any absolute
  // time the row prints differs from run to run.
  activity.occurredAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() - 3'600'000);
  activity.summary = "Discussed volumes and delivery dates";
  activity.onBehalfOfDisplayName = "Demo User";
  activity.actorKind = proto::CrmActorKind::agent;
  cardColumn->addWidget(new CrmActivityRow(activity, page));
  inner->addWidget(new CrmPanel(card, false));
  // The same pills again on a panel made with true where the card above has false; each sets
  // onPaper to match its background.
  auto* paper = new QWidget();
  auto* paperColumn = new QVBoxLayout(paper);
  paperColumn->setContentsMargins(0, 0, 0, 0);
  paperColumn->addWidget(new CrmSectionHeader(QStringLiteral("On paper"), nullptr, false, true));
  auto* paperPills = new QHBoxLayout();
  paperPills->addWidget(new CrmPill({QStringLiteral("Glass"), std::nullopt, std::nullopt}, tap,
                                    {.tone = CrmPillTone::glass, .onPaper = true}));
  paperPills->addWidget(new CrmPill({QStringLiteral("Outline"), std::nullopt, std::nullopt}, tap,
                                    {.tone = CrmPillTone::outline, .onPaper = true}));
  paperPills->addWidget(new CrmPill({QStringLiteral("Chosen"), std::nullopt, std::nullopt}, tap,
                                    {.tone = CrmPillTone::dark, .onPaper = true}));
  paperPills->addStretch(1);
  paperColumn->addLayout(paperPills);
  inner->addWidget(new CrmPanel(paper, true));
  inner->addWidget(new CrmError([] {}, false));
  inner->addStretch(1);
  column->addWidget(body, 1);
  frame->setContent(page);
  QSize size(640, 960);
  frame->resize(size);
  frame->show();
  qv::shots::settle(300);
  // The kit's column does not scroll as a page does: at a larger text size the frame grows to
  // the column's least height rather than squeezing its rows.
  if (const int least = page->minimumSizeHint().height(); least > size.height()) {
    // If the column needs 1100 pixels, say, the window becomes 640 by 1100; at 960 or less it
    // keeps its size. The second settle is needed because resizing lays the page out again.
    size.setHeight(least);
    frame->resize(size);
    qv::shots::settle(300);
  }
  return qv::shots::grab(*frame, size);
}

// The agent's room with its two proposals beside the showcase deal's room with its banner.
QImage crmChatIn(QuorvaleThemeId id) {
  // The proposal cards and the banner are installed before the rooms open, so the chats can show
  // them when their messages are built.
  installCrmDetail();
  installCrmProposalCards();
  installCrmDealBanner();
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedCrmDemo(server.model(), seed);
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  auto* panes = new QWidget();
  auto* row = new QHBoxLayout(panes);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(1);
  // Each pane has its own navigator, so the two rooms open side by side in one window and not on
  // top of each other.
  Navigator agentPane;
  Navigator dealPane;
  // Equal stretch factors split the 1280 pixels in half, apart from the one pixel of spacing
  // between the panes.
  row->addWidget(agentPane.stack(), 1);
  row->addWidget(dealPane.stack(), 1);
  frame->setContent(panes);
  const QSize size(1280, 800);
  frame->resize(size);
  frame->show();
  // Both rooms start opening at the same time and neither is awaited; the wait below covers the
  // two together.
  kiv::async::detach(KivMessenger::openRoom(agentPane.stack(), demo.agentRoom));
  kiv::async::detach(KivMessenger::openRoom(dealPane.stack(), demo.showcaseDealRoom));
  // Only the cards on screen count: the feed measures rows on a bubble never shown.
  const auto onScreen = [](const QWidget* w) {
    // Visibility alone is not enough: a widget under a window marked WA_DontShowOnScreen counts as
    // visible to Qt though it is never displayed. The loop therefore checks the widget and each of
    // its parents up to the top.
    if (!w->isVisible()) return false;
    for (; w; w = w->parentWidget()) {
      if (w->testAttribute(Qt::WA_DontShowOnScreen)) return false;
    }
    return true;
  };
  qv::shots::waitUntil(
      "both panes' proposal cards and the deal banner",
      [&] {
        const auto cards = frame->findChildren<CrmProposalCard*>();
        int known = 0;
        // A card counts once it is on screen and its status is known, so cards still asking the
        // server do not end the wait.
        for (auto* c : cards) known += onScreen(c) && c->model().status().has_value() ? 1 : 0;
        const auto banners = frame->findChildren<CrmDealBanner*>();
        // Two such cards and a first banner that is shown are needed. The isEmpty() test comes
        // first, as front() needs at least one banner.
        return known >= 2 && !banners.isEmpty() && banners.front()->model().shown();
      });
  qv::shots::settle(400);
  QImage shot = qv::shots::grab(*frame, size);
  while (agentPane.depth() > 0) agentPane.pop();
  while (dealPane.depth() > 0) dealPane.pop();
  // Both panes were emptied before this, so the room pages close while their navigators, the frame
  // and the runtime still exist.
  frame.reset();
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(crmKit, "crm-kit") {
  // White is passed first and the captions follow the same order.
  return qv::shots::sideBySide({kitIn(QuorvaleThemeId::paper), kitIn(QuorvaleThemeId::sunset)},
                               {QStringLiteral("White"), QStringLiteral("Sunset")});
}

QV_SCREENSHOT_SCENE(crmScreen, "crm-screen") {
  // inBothThemes passes the extra argument on to crmIn, so each theme gets a complete run with its
  // own server.
  return qv::shots::inBothThemes(crmIn, CrmShot::shell);
}

QV_SCREENSHOT_SCENE(crmScreenStates, "crm-screen-states") {
  // Four separate runs of crmIn, with pictures and captions matched by position: both Sunset
  // states, then both White ones.
  return qv::shots::sideBySide({crmIn(QuorvaleThemeId::sunset, CrmShot::loading), crmIn(QuorvaleThemeId::sunset, CrmShot::error),
                                crmIn(QuorvaleThemeId::paper, CrmShot::loading), crmIn(QuorvaleThemeId::paper, CrmShot::error)},
                               {QStringLiteral("Sunset · loading"), QStringLiteral("Sunset · error"),
                                QStringLiteral("White · loading"), QStringLiteral("White · error")});
}

QV_SCREENSHOT_SCENE(crmSteps, "crm-steps") {
  return qv::shots::inBothThemes(crmIn, CrmShot::steps);
}

QV_SCREENSHOT_SCENE(crmBoard, "crm-board") {
  return qv::shots::inBothThemes(crmIn, CrmShot::board);
}

QV_SCREENSHOT_SCENE(crmActivitySheet, "crm-activity-sheet") {
  return qv::shots::inBothThemes(crmIn, CrmShot::sheet);
}

QV_SCREENSHOT_SCENE(crmDeal, "crm-deal") {
  return qv::shots::inBothThemes(crmIn, CrmShot::deal);
}

QV_SCREENSHOT_SCENE(crmCompany, "crm-company") {
  return qv::shots::inBothThemes(crmIn, CrmShot::company);
}

QV_SCREENSHOT_SCENE(crmNewDeal, "crm-new-deal") {
  return qv::shots::inBothThemes(crmIn, CrmShot::newDeal);
}

QV_SCREENSHOT_SCENE(crmChat, "crm-chat") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return crmChatIn(id); });
}
