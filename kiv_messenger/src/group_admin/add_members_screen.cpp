/*
 * Lets an admin pick people by contact or search and invites them into a room one after another.
 * The model owns the state: an initial load fills the contacts and the member ids, typing starts
 * delayed searches, and toggling edits the selection. It announces changes through `changed`,
 * which the page answers by redrawing itself from the model in `sync`. The network calls are
 * coroutines that may outlast the page, so after an await they test a guarded pointer before
 * touching the model. When an invitation round adds someone, `finished` closes the page.
 */
#include "group_admin/add_members_screen.h"

#include <algorithm>
#include <iterator>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "group_admin/admin_page_parts.h"
#include "messages/error_value.h"
#include "people/user_picker.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "i18n/kiv_l10n.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

// Falls back to the Matrix id only when the display name is absent; a name that is present but
// empty is shown as it is.
QString addMembersShownName(const proto::RoomParticipant& p) {
  return p.displayName ? QString::fromStdString(*p.displayName) : QString::fromStdString(p.matrixUserId);
}

QString addMembersFailureText(std::exception_ptr error) { return ErrorValue::fromException(error).text(); }

}  // namespace

AddMembersModel::AddMembersModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId,
                                 async::Scheduler& scheduler, QObject* parent)
    : QObject(parent), rooms_(std::move(rooms)), roomId_(roomId), scheduler_(&scheduler) {
  // The task starts running at once, inside the constructor, and goes on by itself. It gets its
  // own copies of the session and room id because the model may be deleted before the answers
  // arrive.
  async::detach(runInitial(this, rooms_, roomId_));
}

QCoro::Task<> AddMembersModel::runInitial(QPointer<AddMembersModel> self, SessionBound<KivMessengerRooms> rooms,
                                          std::int64_t roomId) {
  std::vector<proto::RoomParticipant> contacts;
  proto::RoomDetails details;
  std::exception_ptr failure;
  try {
    // Both asked at once.
    auto contactsCall = rooms->listKnownContacts();
    // Either call failing fails the whole load, since contacts without the member list could not
    // be filtered.
    auto detailsCall = rooms->get(roomId);
    auto awaited = co_await std::move(contactsCall);
    contacts = std::move(awaited);
    auto awaitedDetails = co_await std::move(detailsCall);
    details = std::move(awaitedDetails);
  } catch (...) {
    failure = std::current_exception();
  }
  // The page may have been closed during the awaits. The locals belong to the coroutine, but the
  // model's fields can be touched only after this test.
  if (!self) co_return;
  // Cleared on failure as well, or the page would stay on its loading view instead of showing the
  // error.
  self->loadingContacts_ = false;
  if (failure) {
    self->error_ = addMembersFailureText(failure);
  } else {
    // Read once: people added during this visit stay offered.
    for (const auto& p : details.participants) self->memberIds_.insert(p.messengerUserId);
    // Must come after the loop above, because the filter reads `memberIds_`.
    self->contacts_ = self->withoutMembers(std::move(contacts));
    ++self->visibleGeneration_;
  }
  Q_EMIT self->changed();
}

// Each edit drops the pending timer, so typing "an" and then "ann" within 300 ms starts one
// search, for "ann". Spaces at the ends don't count: " a " has one character and shows the
// contacts.
void AddMembersModel::setQuery(const QString& text) {
  query_ = text;
  debounce_.cancel();
  if (text.trimmed().size() >= 2) {
    QPointer<AddMembersModel> self(this);
    debounce_ = scheduler_->callAfter(kDebounce, [self] {
      if (self) self->startSearch();
    });
  } else {
    // The generation moves only if there were results to lose, so single characters typed over the
    // contacts don't cause the rows to be rebuilt.
    if (!results_.empty()) ++visibleGeneration_;
    results_.clear();
    // Forgets the old answer, so the next search doesn't claim that nobody was found before its
    // own answer is in.
    searched_ = false;
    error_.reset();
  }
  Q_EMIT changed();
}

void AddMembersModel::startSearch() {
  // Reads the query when the timer fires and passes on a trimmed copy, which `runSearch` later
  // compares with the field's text at that moment.
  const QString text = query_.trimmed();
  if (text.size() < 2) return;
  async::detach(runSearch(this, text));
}

QCoro::Task<> AddMembersModel::runSearch(QPointer<AddMembersModel> self, QString text) {
  self->busy_ = true;
  self->error_.reset();
  // Searches can overlap, since a new one doesn't cancel the one before. With two under way the
  // first answer takes the count from 2 to 1 and `busy_` stays set; the second takes it to 0 and
  // clears it.
  ++self->searchesInFlight_;
  Q_EMIT self->changed();
  // Copied into the coroutine, so that the call doesn't depend on the model's field while it is
  // suspended.
  auto rooms = self->rooms_;
  std::vector<proto::RoomParticipant> found;
  std::exception_ptr failure;
  try {
    auto searching = rooms->searchUsers(text.toStdString());
    auto awaited = co_await std::move(searching);
    found = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // An answer for an older query never shows under a newer one.
  if (self->query_.trimmed() == text) {
    if (failure) {
      self->error_ = addMembersFailureText(failure);
    } else {
      self->results_ = self->withoutMembers(std::move(found));
      self->searched_ = true;
      ++self->visibleGeneration_;
    }
  }
  if (--self->searchesInFlight_ == 0) self->busy_ = false;
  Q_EMIT self->changed();
}

// From the second character on this is the result list, even before the answer is in. Until then
// it holds the previous search's people, or nobody if the query was shorter before.
const std::vector<proto::RoomParticipant>& AddMembersModel::visible() const {
  return showingContacts() ? contacts_ : results_;
}

std::vector<proto::RoomParticipant> AddMembersModel::withoutMembers(std::vector<proto::RoomParticipant> people) const {
  std::erase_if(people, [this](const proto::RoomParticipant& p) { return memberIds_.count(p.messengerUserId) != 0; });
  return people;
}

// An empty string means that a search is still to be answered or has failed without an earlier
// answer; a failure's text is shown separately through `errorText`.
QString AddMembersModel::emptyText() const {
  if (showingContacts()) return strings()->addMembersNoContacts();
  if (searched_) return strings()->addMembersNobody();
  return QString();
}

// The selection is a vector, not a set, to keep the order of picking for the chips. It stores a
// copy of the person, so a pick survives a new query that no longer lists them. `person` may refer
// to a row the page holds, so it isn't used after `changed` is raised.
void AddMembersModel::toggle(const proto::RoomParticipant& person) {
  auto it = std::find_if(selection_.begin(), selection_.end(),
                         [&](const auto& e) { return e.first == person.messengerUserId; });
  if (it != selection_.end()) {
    selection_.erase(it);
  } else {
    selection_.emplace_back(person.messengerUserId, person);
  }
  Q_EMIT changed();
}

bool AddMembersModel::isSelected(std::int64_t id) const {
  return std::any_of(selection_.begin(), selection_.end(), [id](const auto& e) { return e.first == id; });
}

QString AddMembersModel::buttonText() const {
  if (selection_.empty()) return strings()->addMembersChoose();
  return strings()->addMembersAdd(static_cast<std::int64_t>(selection_.size()));
}

std::shared_ptr<const KivL10n> AddMembersModel::strings() const {
  return KivL10n::ofOrEnglish(qobject_cast<QWidget*>(parent()));
}

// Invites the selected people in turn, and one refusal doesn't stop the rest. With three people
// and one failure, `added` is 2 and the page closes with a note. With three failures `added` is 0,
// so the page stays open with the error and the selection kept.
QCoro::Task<> AddMembersModel::invite() {
  QPointer<AddMembersModel> self(this);
  // `busy_` also covers running searches, so an invitation can't start while one of them is
  // unanswered.
  if (selection_.empty() || busy_) co_return;
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // The loop works on copies alone and doesn't look at the model, so the remaining invitations are
  // still sent after the page is closed, and later toggles don't alter the round.
  const auto people = selection_;
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  const Reporter report = report_;
  int added = 0;
  std::optional<QString> lastFailure;
  for (const auto& [id, person] : people) {
    std::exception_ptr failure;
    try {
      auto inviting = rooms->inviteToRoom(roomId, id);
      co_await std::move(inviting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      ++added;
      continue;
    }
    // Each failure is reported on its own, while the user is shown the text of the last one only.
    const ErrorTags tags{{"room.action", "inviteToRoom"}};
    if (report) {
      report(failure, tags);
    } else {
      MessengerRuntime::instance().reportError(failure, tags);
    }
    lastFailure = addMembersFailureText(failure);
  }
  if (!self) co_return;
  self->busy_ = false;
  // Without a failure the note is a null string, which the page takes as nothing to show.
  if (!lastFailure || added > 0) {
    Q_EMIT self->changed();
    Q_EMIT self->finished(
        lastFailure ? self->strings()->addMembersPartly(added, *lastFailure) : QString());
    co_return;
  }
  self->error_ = lastFailure;
  Q_EMIT self->changed();
}

// ---- page

AddMembersScreen::AddMembersScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId,
                                   async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), model_(new AddMembersModel(std::move(rooms), roomId, scheduler, this)) {
  // The model is a child of this page and is deleted with it. It also finds its texts through that
  // parent.
  setObjectName(QStringLiteral("addMembersScreen"));
  const ColorScheme scheme = schemeOf(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(8);
  auto* header = new KivPageHeader(this);
  title_ = header->title();
  title_->setObjectName(QStringLiteral("addMembersTitle"));
  layout->addWidget(header);

  auto* searchRow = new QWidget(this);
  auto* searchBox = new QHBoxLayout(searchRow);
  searchBox->setContentsMargins(16, 0, 16, 0);
  field_ = new QLineEdit(searchRow);
  field_->setObjectName(QStringLiteral("addMembersSearch"));
  addSearchIcon(field_);
  searchBox->addWidget(field_, 1);
  ring_ = new QProgressBar(searchRow);
  ring_->setObjectName(QStringLiteral("addMembersBusy"));
  // An empty range makes the bar run without a percentage, as the length of a search isn't known.
  ring_->setRange(0, 0);
  ring_->setTextVisible(false);
  ring_->setFixedSize(40, 4);
  searchBox->addWidget(ring_);
  layout->addWidget(searchRow);
  connect(field_, &QLineEdit::textChanged, model_, &AddMembersModel::setQuery);

  chips_ = new QWidget(this);
  chips_->setObjectName(QStringLiteral("addMembersChips"));
  new QHBoxLayout(chips_);
  chips_->layout()->setContentsMargins(16, 0, 16, 0);
  layout->addWidget(chips_);
  heading_ = new QLabel(this);
  heading_->setObjectName(QStringLiteral("addMembersHeading"));
  heading_->setContentsMargins(20, 4, 20, 0);
  followTheme(heading_, [this] {
    // The name with alpha keeps a translucent secondary colour translucent in the style sheet.
    heading_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                                .arg(secondaryTextOf(heading_).name(QColor::HexArgb)));
  });
  layout->addWidget(heading_);

  stack_ = new KivPageStack(this);
  empty_ = new QLabel(stack_);
  empty_->setObjectName(QStringLiteral("addMembersEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setStyleSheet(QStringLiteral("color: gray;"));
  stack_->setMessageWidget(empty_);
  list_ = new QListWidget(stack_);
  list_->setObjectName(QStringLiteral("addMembersList"));
  // The view doesn't take ownership of its delegate, so the list is made its parent to have it
  // deleted.
  list_->setItemDelegate(new PersonRowDelegate(list_));
  list_->setMouseTracking(true);
  stack_->addContent(kivListPage(list_, stack_));
  layout->addWidget(stack_, 1);
  // Row numbers index `shown_`, which `rebuildRows` fills in the same order as the list. The
  // bounds test drops -1 and rows left in the hidden list after `shown_` was emptied.
  const auto toggleRow = [this](int row) {
    if (row >= 0 && row < static_cast<int>(shown_.size())) model_->toggle(shown_[static_cast<std::size_t>(row)]);
  };
  connect(list_, &QListWidget::itemClicked, this, [this, toggleRow](QListWidgetItem* item) { toggleRow(list_->row(item)); });
  installRowEnter(list_, [toggleRow](const QModelIndex& index) { toggleRow(index.row()); });

  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("addMembersError"));
  // Error text can come from elsewhere, so it is shown literally and not read as markup.
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setContentsMargins(16, 10, 16, 10);
  // The fallbacks are ARGB values for themes without these colours. The name drops the alpha, so
  // 0xFFF9DEDC becomes "#f9dedc".
  error_->setStyleSheet(QStringLiteral("background: %1; color: %2;")
                            .arg(QColor::fromRgba(scheme.errorContainer.value_or(0xFFF9DEDC)).name(),
                                 QColor::fromRgba(scheme.onErrorContainer.value_or(0xFF410E0B)).name()));
  layout->addWidget(error_);
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("addMembersButton"));
  add_->setFixedHeight(48);
  auto* addBox = new QHBoxLayout();
  addBox->setContentsMargins(16, 0, 16, 0);
  addBox->addWidget(add_);
  layout->addLayout(addBox);
  connect(add_, &QPushButton::clicked, this, [this] { async::detach(model_->invite()); });
  connect(model_, &AddMembersModel::finished, this, [this](const QString& note) {
    // Taken before the pop, while this page still sits in its window.
    QPointer<QWidget> host = window();
    auto* navigator = Navigator::nearest(this);
    // Pops only if this page is on top; otherwise a late result would close whichever page had
    // been opened over it.
    if (navigator && navigator->topRoute() && navigator->topRoute()->page == this) navigator->pop(QVariant(true));
    // Beneath the page that reopens: the snack bar of the window.
    if (!note.isEmpty() && host) SnackBarHost::of(host).show(note);
  });
  installBackNavigation(this);
  connect(model_, &AddMembersModel::changed, this, &AddMembersScreen::sync);
  // The texts come from the page's context, which is set once the page is built.
  UiContext::follow(this, [this] { sync(); });
  // Draws the first state, as anything the model raised before the connection above was not heard.
  sync();
}

// Redraws the whole page from the model, so it can run at any time and in any number. The chips
// are built anew on each call, the rows only as far as `rebuildRows` finds a difference.
void AddMembersScreen::sync() {
  const auto strings = KivL10n::ofOrEnglish(this);
  title_->setText(strings->addMembersTitle());
  field_->setPlaceholderText(strings->addMembersHint());
  heading_->setText(strings->addMembersHeading());
  ring_->setVisible(model_->busy());
  // Chips, in selection order; a chip's press removes its person.
  auto* chipRow = static_cast<QHBoxLayout*>(chips_->layout());
  // Taking an item out of the layout deletes neither it nor its widget, so both are freed here.
  // The trailing stretch has no widget, and deleting null does nothing.
  while (auto* item = chipRow->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& [id, person] : model_->selection()) {
    auto* chip = new KivPill(escapeMnemonics(addMembersShownName(person)), chips_);
    chip->setObjectName(QStringLiteral("chip:%1").arg(id));
    chip->setTrailingIcon(Icon::close);
    chip->setPillHeight(30);
    chip->setMaxLabelWidth(140);
    // The person is captured by value, because the loop's reference points into the selection that
    // the click changes.
    connect(chip, &QAbstractButton::clicked, model_, [model = model_, person = person] { model->toggle(person); });
    chipRow->addWidget(chip);
  }
  chipRow->addStretch(1);
  chips_->setVisible(!model_->selection().empty());
  const auto& visible = model_->visible();
  heading_->setVisible(model_->showingContacts() && !visible.empty());
  // The loading view covers the contacts only; a search typed before they arrive shows its own
  // list.
  if (model_->showingContacts() && model_->loadingContacts()) {
    stack_->setCurrentIndex(0);
  } else if (visible.empty()) {
    // The old rows stay in the hidden list. Resetting the generation to a value the counter
    // doesn't reach makes the next non-empty list a full rebuild, even for the same people.
    shown_.clear();
    shownGeneration_ = ~0ULL;
    empty_->setText(model_->emptyText());
    stack_->setCurrentWidget(empty_);
  } else {
    rebuildRows();
    stack_->showContent();
  }
  error_->setVisible(model_->errorText().has_value());
  error_->setText(model_->errorText().value_or(QString()));
  add_->setText(model_->buttonText());
  add_->setEnabled(model_->canAdd());
}

int AddMembersScreen::markOf(std::int64_t messengerUserId) const {
  return static_cast<int>(model_->isSelected(messengerUserId) ? Icon::checkCircleFilled : Icon::addCircle);
}

// Does the least work that brings the rows up to date: nothing if people and selection are
// unchanged, new marks if only the selection changed, and otherwise a full rebuild.
void AddMembersScreen::rebuildRows() {
  std::vector<std::int64_t> selection;
  for (const auto& entry : model_->selection()) selection.push_back(entry.first);
  const bool samePeople =
      shownGeneration_ == model_->visibleGeneration() && shownContacts_ == model_->showingContacts();
  if (samePeople && shownSelection_ == selection) return;
  if (samePeople) {
    // A toggle: only the marks that changed are set again, so the list keeps its place, its
    // current row and every other row as they were.
    std::vector<std::int64_t> was = shownSelection_;
    // The difference needs sorted input, while the selection is in picking order. From {5, 9} to
    // {5, 9, 7} the sorted lists differ in 7, so that row alone gets a new mark. A selected person
    // without a row here is passed over.
    std::vector<std::int64_t> now = selection;
    std::sort(was.begin(), was.end());
    std::sort(now.begin(), now.end());
    std::vector<std::int64_t> flipped;
    std::set_symmetric_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(flipped));
    shownSelection_ = std::move(selection);
    if (flipped.empty()) return;
    for (std::size_t row = 0; row < shown_.size(); ++row) {
      const std::int64_t id = shown_[row].messengerUserId;
      if (!std::binary_search(flipped.begin(), flipped.end(), id)) continue;
      if (auto* item = list_->item(static_cast<int>(row))) item->setData(PeopleListModel::ActionIconRole, markOf(id));
    }
    return;
  }
  shownGeneration_ = model_->visibleGeneration();
  shownContacts_ = model_->showingContacts();
  shownSelection_ = std::move(selection);
  // A copy, so that the row numbers keep matching the list on screen when the model replaces its
  // people.
  shown_ = model_->visible();
  {
    // New people: the keyboard stays on its row.
    const int current = list_->currentRow();
    list_->clear();
    for (const auto& p : shown_) {
      const QString name = addMembersShownName(p);
      const QString id = QString::fromStdString(p.matrixUserId);
      // Giving the list as parent also appends the item, which keeps rows in the order of
      // `shown_`.
      auto* item = new QListWidgetItem(name, list_);
      item->setData(PeopleListModel::SubtitleRole, id);
      item->setData(PeopleListModel::AvatarRole, p.avatarUrl ? QString::fromStdString(*p.avatarUrl) : QString());
      item->setData(PeopleListModel::ActionIconRole, markOf(p.messengerUserId));
      item->setData(Qt::AccessibleTextRole, name + QStringLiteral(", ") + id);
      item->setToolTip(plainToolTip(name));
    }
    if (current >= 0 && current < list_->count()) list_->setCurrentRow(current);
  }
}

}  // namespace kiv::messenger
