// Group administration with 2,000 participants: the participants page built, loaded and
// scrolled from top to bottom next to a plain list view of as many names scrolled the same
// way; and a person ticked on the add-members page among 1,800 contacts next to the least work
// that shows the same tick.
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStringListModel>
#include <QVBoxLayout>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "bench/ratio_main.h"
#include "events/messenger_event_bus.h"
#include "group_admin/add_members_screen.h"
#include "group_admin/participants_screen.h"
#include "people/user_picker.h"
#include "rooms/kiv_messenger_rooms.h"
#include "ui/icons.h"
#include "ui/shared_components.h"

namespace {

using namespace kiv;
using namespace kiv::messenger;

constexpr std::int64_t kMe = 1;
constexpr std::int64_t kRoom = 50;

template <class T>
QCoro::Task<T> ready(T value) {
  co_return value;
}

proto::RoomParticipant person(std::int64_t id) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":kiv";
  p.displayName = "Member " + std::to_string(id);
  p.role = id == kMe ? proto::RoomMemberRole::owner
                     : (id % 50 == 0 ? proto::RoomMemberRole::admin : proto::RoomMemberRole::member);
  return p;
}

// The rooms facade over slots that answer at once: a room of `members` people, and `contacts`
// known people of whom the first tenth are members already.
struct Facade {
  Facade(int members, int contacts) {
    details.id = kRoom;
    details.name = "Crew";
    details.roomType = proto::RoomType::group;
    details.viewerRole = proto::RoomMemberRole::owner;
    for (int i = 1; i <= members; ++i) details.participants.push_back(person(i));
    details.totalParticipants = members;
    for (int i = 1; i <= contacts; ++i) known.push_back(person(i * 10 <= contacts ? i : i + members));
    bus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; }, [](std::exception_ptr) {},
        [](std::exception_ptr) {}, states,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); }, EventBusOptions{});
    KivMessengerRoomsRpcs r;
    r.getRoom = [this](std::int64_t) { return ready(details); };
    r.listKnownContacts = [this] { return ready(known); };
    KivMessengerRoomsEnvironment env;
    env.reportError = [](std::exception_ptr, const ErrorTags&) {};
    rooms = KivMessengerRooms::attachWithRpcs(r, *bus, env);
  }
  ~Facade();
  SessionBound<KivMessengerRooms> bound() { return SessionBound<KivMessengerRooms>::unbound(*rooms); }

  proto::RoomDetails details;
  std::vector<proto::RoomParticipant> known;
  async::Broadcast<MessengerSessionState> states;
  std::deque<async::StreamController<proto::MessengerEvent>> upstreams;
  std::unique_ptr<MessengerEventBus> bus;
  std::unique_ptr<KivMessengerRooms> rooms;
  bool disposed = false;
};

QCoro::Task<> disposeAll(Facade* f) {
  co_await f->rooms->dispose();
  co_await f->bus->dispose();
  f->disposed = true;
}

Facade::~Facade() {
  auto disposing = disposeAll(this);
  while (!disposed) QCoreApplication::processEvents();
}

// Page by page from the top to the bottom, each step painted.
void scrollThrough(QListView* list) {
  QScrollBar* bar = list->verticalScrollBar();
  for (int at = bar->minimum(); at <= bar->maximum(); at += std::max(1, bar->pageStep())) {
    bar->setValue(at);
    list->viewport()->repaint();
  }
}

void BM_ParticipantsBuildAndScroll(benchmark::State& state) {
  Facade f(qv::bench::scaled(static_cast<int>(state.range(0))), 0);
  for (auto _ : state) {
    f.rooms->invalidate(kRoom);
    ParticipantsScreen screen(f.bound(), kMe, kRoom);
    screen.resize(480, 720);
    screen.show();
    while (screen.model()->load() == ParticipantsModel::Load::pending) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    scrollThrough(screen.list());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Floor: the same names in a list view that, like the page, declares equal rows, built, shown
// and scrolled; only the rows on screen are measured and drawn, the least the same list can do.
void BM_PlainListBuildAndScroll(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    QStringList names;
    for (int i = 1; i <= n; ++i) names << QString::fromStdString(*person(i).displayName);
    QStringListModel model(names);
    QListView list;
    list.setUniformItemSizes(true);
    list.setModel(&model);
    list.resize(480, 720);
    list.show();
    QCoreApplication::processEvents();
    scrollThrough(&list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A left click in the middle of a row, as the user ticks a person.
void clickRow(QListWidget* list, int row) {
  const QPoint at = list->visualItemRect(list->item(row)).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &release);
}

// A person ticked and unticked by a click on their row among 1,800 listed contacts: the mark,
// the chip and the button's count change, and the page is drawn again.
void BM_AddMembersToggle(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  Facade f(n / 10, n);
  AddMembersScreen screen(f.bound(), kRoom);
  screen.resize(480, 720);
  screen.show();
  while (screen.model()->loadingContacts()) QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  if (screen.list()->count() == 0) state.SkipWithError("the page listed no contact");
  clickRow(screen.list(), 3);
  QCoreApplication::processEvents();
  if (screen.model()->selection().size() != 1) state.SkipWithError("a click ticked nobody");
  for (auto _ : state) {
    clickRow(screen.list(), 3);
    QCoreApplication::processEvents();
    screen.repaint();
  }
  state.counters["rows"] = screen.list()->count();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The floor of a tick: the same result on screen with the least work. The same rows, drawn by
// the page's own row painter in a list of the page's size beside the same title, field and
// heading; the click sets the mark of its row only, adds or removes one chip and sets the
// button's text, and the whole is drawn again.
void BM_ToggleFloor(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  Facade f(n / 10, n);
  std::set<std::int64_t> members;
  for (const auto& p : f.details.participants) members.insert(p.messengerUserId);
  QWidget page;
  auto* column = new QVBoxLayout(&page);
  column->addWidget(new QLabel(QStringLiteral("Add members"), &page));
  column->addWidget(new QLineEdit(&page));
  auto* chips = new QWidget(&page);
  auto* chipRow = new QHBoxLayout(chips);
  column->addWidget(chips);
  column->addWidget(new QLabel(QStringLiteral("CONTACTS"), &page));
  auto* list = new QListWidget(&page);
  list->setItemDelegate(new PersonRowDelegate(list));
  for (const auto& c : f.known) {
    if (members.count(c.messengerUserId)) continue;
    auto* item = new QListWidgetItem(QString::fromStdString(*c.displayName), list);
    item->setData(PeopleListModel::SubtitleRole, QString::fromStdString(c.matrixUserId));
    item->setData(PeopleListModel::ActionIconRole, static_cast<int>(Icon::addCircle));
  }
  column->addWidget(list, 1);
  auto* button = new QPushButton(QStringLiteral("Select members"), &page);
  column->addWidget(button);
  KivPill* chip = nullptr;
  QObject::connect(list, &QListWidget::itemClicked, list, [&](QListWidgetItem* item) {
    const bool on = chip == nullptr;
    item->setData(PeopleListModel::ActionIconRole, static_cast<int>(on ? Icon::checkCircleFilled : Icon::addCircle));
    if (on) {
      chip = new KivPill(item->text(), chips);
      chipRow->addWidget(chip);
    } else {
      delete chip;
      chip = nullptr;
    }
    chips->setVisible(on);
    button->setText(on ? QStringLiteral("Add (1)") : QStringLiteral("Select members"));
  });
  page.resize(480, 720);
  page.show();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    clickRow(list, 3);
    QCoreApplication::processEvents();
    page.repaint();
  }
  state.counters["rows"] = list->count();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ParticipantsBuildAndScroll)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainListBuildAndScroll)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMembersToggle)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleFloor)->Arg(2000)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_ParticipantsBuildAndScroll/2000", "BM_PlainListBuildAndScroll/2000",
               "as many names in a QListView with equal rows over a QStringListModel, built, shown "
               "and scrolled");
QV_BENCH_RATIO("BM_AddMembersToggle/2000", "BM_ToggleFloor/2000",
               "the same rows in a list widget drawn by the page's row painter; a click sets its "
               "row's mark, one chip and the button's text, and the page is drawn again");

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
