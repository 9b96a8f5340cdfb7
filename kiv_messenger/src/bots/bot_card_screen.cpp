/*
 * Shows one bot's card and lets the user add the bot to a room they administer or remove it from
 * the room the card was opened for. The model runs two independent requests, one for the card and
 * one for the user's admin rooms, and emits changed() as each ends; the screen answers by picking
 * a page and rebuilding the body from the model's current state. The card result decides which
 * page is visible, while the rooms result decides only whether the action buttons appear. Both
 * actions report through notice() and, on success, reload everything. Coroutines and dialogs can
 * outlive the objects that started them, so each continuation checks a QPointer before it touches
 * them.
 */
#include "bots/bot_card_screen.h"

#include <stdexcept>

#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bots/bot_views.h"
#include "chatlist/room_picker.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Labels wrap unless the caller turns that off. The name becomes the object name, by which a
// widget can be found or styled.
QLabel* botCardLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  // Names, descriptions and commands come from strangers: never rich text, never a link.
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setWordWrap(true);
  return label;
}

// Missing text and text of only white space both come back empty, so callers need a single
// isEmpty() test.
QString botTrimmedText(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text).trimmed() : QString();
}

}  // namespace

// ---- model

BotCardModel::BotCardModel(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t botUserId,
                           std::int64_t roomId, std::optional<proto::AvailableBot> record,
                           QObject* parent)
    : QObject(parent), catalog_(std::move(catalog)), botUserId_(botUserId), roomId_(roomId) {
  if (record) {
    // A handed-in record is the finished card request.
    record_ = std::move(record);
    card_ = Load::ready;
  } else {
    // The generation is raised before it is passed on, so the request carries the newest number
    // and an answer to an earlier request no longer matches.
    card_ = Load::loading;
    async::detach(runCard(this, catalog_, botUserId_, roomId_, ++cardGeneration_));
  }
  // The rooms are requested even when a record was handed in, because the record does not say
  // which rooms the user administers.
  startRooms();
}

// Depends on the rooms alone, so a bot that is already in this room can still be added to another
// one. An empty list that loaded well hides the button just as a failed load does.
bool BotCardModel::offersAdd() const { return rooms_ == Load::ready && !adminRooms_.empty(); }

// Needs three things at once: the rooms have loaded, the record says the bot is in the room, and
// that same room is among the user's admin rooms. With roomId_ 7 and admin rooms 3 and 9 the
// answer is false even if the bot is in room 7.
bool BotCardModel::offersDisconnect() const {
  if (rooms_ != Load::ready || !record_ || !record_->inRoom) return false;
  for (const auto& r : adminRooms_)
    if (r.id == roomId_) return true;
  return false;
}

void BotCardModel::reload() {
  card_ = Load::loading;
  // Dropping the record makes addTo() and disconnect() return early until the new card is in.
  record_.reset();
  async::detach(runCard(this, catalog_, botUserId_, roomId_, ++cardGeneration_));
  startRooms();
  Q_EMIT changed();
}

// Emits nothing itself: reload() signals once both states are set, and in the constructor no one
// is connected yet.
void BotCardModel::startRooms() {
  rooms_ = Load::loading;
  adminRooms_.clear();
  async::detach(runRooms(this, catalog_, ++roomsGeneration_));
}

// Takes the catalog, the ids and a guarded pointer by value, so the coroutine owns what it needs
// while suspended even if the model is destroyed meanwhile.
QCoro::Task<> BotCardModel::runCard(QPointer<BotCardModel> self,
                                    std::shared_ptr<KivMessengerBotCatalog> catalog,
                                    std::int64_t botUserId, std::int64_t roomId,
                                    std::uint64_t generation) {
  std::optional<proto::AvailableBot> record;
  bool failed = false;
  try {
    auto asking = catalog->getBotCard(botUserId, roomId);
    auto awaited = co_await std::move(asking);
    record = std::move(awaited);
  } catch (...) {
    failed = true;
  }
  // Drops an answer that comes too late. If request 1 is still pending when reload() starts
  // request 2, cardGeneration_ is 2, so answer 1 is ignored whether it arrives before or after
  // answer 2. The null test must come first, as the second test reads the model.
  if (!self || self->cardGeneration_ != generation) co_return;
  // A failure leaves the record empty as well, so the load state is what tells "could not load"
  // from "loaded, but there is no such card"; refresh() shows a different text for each.
  self->card_ = failed ? Load::failed : Load::ready;
  self->record_ = std::move(record);
  Q_EMIT self->changed();
}

QCoro::Task<> BotCardModel::runRooms(QPointer<BotCardModel> self,
                                     std::shared_ptr<KivMessengerBotCatalog> catalog,
                                     std::uint64_t generation) {
  // Stays empty if the request throws, which keeps a failure apart from a successful answer with
  // no rooms. The failure costs only the buttons; the card stays readable.
  std::optional<std::vector<proto::RoomSummary>> rooms;
  try {
    auto asking = catalog->listMyAdminRooms();
    auto awaited = co_await std::move(asking);
    rooms = std::move(awaited);
  } catch (...) {
  }
  if (!self || self->roomsGeneration_ != generation) co_return;
  self->rooms_ = rooms ? Load::ready : Load::failed;
  self->adminRooms_ = rooms ? std::move(*rooms) : std::vector<proto::RoomSummary>{};
  Q_EMIT self->changed();
}

// Asks the catalog afresh instead of returning adminRooms_, so the picker does not depend on the
// list behind the buttons. The local catalog pointer keeps the catalog alive across the wait, no
// member is read afterwards, and an exception passes on to the awaiting caller.
QCoro::Task<std::vector<proto::RoomSummary>> BotCardModel::loadAdminRooms() {
  auto catalog = catalog_;
  auto rooms = co_await catalog->listMyAdminRooms();
  co_return rooms;
}

QCoro::Task<> BotCardModel::addTo(proto::RoomSummary room) {
  QPointer<BotCardModel> self(this);
  auto catalog = catalog_;
  if (!record_) co_return;
  // Copied before the wait, since a reload in the meantime resets record_. Adding and removing use
  // the record's botId, whereas the card is looked up by botUserId_.
  const std::int64_t botId = record_->botId;
  bool failed = false;
  try {
    auto adding = catalog->addBotToMyRoom(botId, room.id);
    co_await std::move(adding);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice(QStringLiteral("failed"));
    co_return;
  }
  // A room without a name is shown by its number: id 42 gives "#42", so the notice reads
  // "added:#42" and the screen cuts off the six characters of "added:" to get the name back.
  const QString name = room.name && !room.name->empty() ? QString::fromStdString(*room.name)
                                                        : u'#' + QString::number(room.id);
  Q_EMIT self->notice(QStringLiteral("added:") + name);
  self->reload();
}

// This name hides QObject::disconnect for calls through a BotCardModel: model_->disconnect()
// removes the bot from the room and leaves signal connections alone.
QCoro::Task<> BotCardModel::disconnect() {
  QPointer<BotCardModel> self(this);
  auto catalog = catalog_;
  if (!record_) co_return;
  const std::int64_t botId = record_->botId;
  bool failed = false;
  try {
    auto removing = catalog->removeBotFromMyRoom(botId, roomId_);
    co_await std::move(removing);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  Q_EMIT self->notice(failed ? QStringLiteral("failed") : QStringLiteral("disconnected"));
  // After a failure the card and its buttons stay as they were, so the user can try again; only a
  // success makes the loaded state stale.
  if (!failed) self->reload();
}

// ---- screen

BotCardScreen::BotCardScreen(std::int64_t botUserId, std::int64_t roomId,
                             std::optional<proto::AvailableBot> record, QWidget* parent)
    : BotCardScreen(KivMessenger::runtime().botCatalog(), botUserId, roomId, std::move(record),
                    parent) {}

BotCardScreen::BotCardScreen(std::shared_ptr<KivMessengerBotCatalog> catalog,
                             std::int64_t botUserId, std::int64_t roomId,
                             std::optional<proto::AvailableBot> record, QWidget* parent)
    : QWidget(parent),
      model_(new BotCardModel(std::move(catalog), botUserId, roomId, std::move(record), this)) {
  setObjectName(QStringLiteral("botCardScreen"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this, s->botCardTitle());
  header->title()->setObjectName(QStringLiteral("botCardTitle"));
  layout->addWidget(header);

  stack_ = new KivPageStack(this);
  // One label serves both the failure text and the unavailable text; refresh() sets the words
  // before it shows the page.
  centre_ = botCardLabel(QStringLiteral("botCardCentre"), QString(), stack_);
  centre_->setAlignment(Qt::AlignCenter);
  stack_->setMessageWidget(centre_);
  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  content_ = new QWidget(scroll);
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(20, 12, 20, 20);
  contentLayout_->setSpacing(12);
  placeScrollPage(scroll, content_);
  // refresh() selects this page by the number 2 and the loading page by 0, so a change to how the
  // stack is filled has to be matched there.
  stack_->addContent(scroll);
  layout->addWidget(stack_, 1);
  installBackNavigation(this);

  connect(model_, &BotCardModel::changed, this, &BotCardScreen::refresh);
  connect(model_, &BotCardModel::notice, this, [this](const QString& code) {
    const auto strings = KivL10n::ofOrEnglish(this);
    QString text;
    if (code == u"failed")
      text = strings->botActionFailed();
    else if (code == u"disconnected")
      text = strings->botDisconnected();
    else if (code.startsWith(u"added:"))
      text = strings->botAddedTo(code.mid(6));
    if (window()) SnackBarHost::of(this).show(text);
  });
  // Picks up the state the model already has. With a handed-in record the card is ready without
  // any changed() for it, so without this call the body would wait for the rooms request to end.
  refresh();
}

// Empty while another page is in front, even though the label still holds its last text.
QString BotCardScreen::centreText() const {
  return stack_->currentWidget() == centre_ ? centre_->text() : QString();
}

void BotCardScreen::refresh() {
  const auto s = KivL10n::ofOrEnglish(this);
  switch (model_->card()) {
    case BotCardModel::Load::loading:
      stack_->setCurrentIndex(0);
      return;
    case BotCardModel::Load::failed:
      centre_->setText(s->botCatalogLoadFailed());
      stack_->setCurrentWidget(centre_);
      return;
    case BotCardModel::Load::ready:
      break;
  }
  if (!model_->record()) {
    centre_->setText(s->botCardUnavailable());
    stack_->setCurrentWidget(centre_);
    return;
  }
  // Runs on each changed() while a record is present. If the card arrives before the rooms, the
  // body is first built without buttons and built again once the rooms are in.
  rebuildBody();
  stack_->setCurrentIndex(2);
}

void BotCardScreen::rebuildBody() {
  const auto s = KivL10n::ofOrEnglish(this);
  const proto::AvailableBot& bot = *model_->record();
  // Taking an item out of the layout does not remove its widget from content_, so both have to be
  // disposed of. deleteLater() waits for the event loop, which keeps a button alive if this
  // rebuild happens inside its own clicked signal. The stretch at the end has no widget, hence the
  // test.
  while (QLayoutItem* item = contentLayout_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // The old buttons are about to be deleted and may not be created again below, so the pointers
  // must not keep their addresses.
  add_ = nullptr;
  disconnect_ = nullptr;
  const QString name = QString::fromStdString(bot.name);

  auto* header = new QWidget(content_);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(12);
  headerRow->addWidget(new KivAvatarImage(QString::fromStdString(bot.avatarUrl.value_or("")), name, 56, header),
                       0, Qt::AlignTop);
  auto* headerText = new QVBoxLayout();
  auto* nameRow = new QHBoxLayout();
  auto* nameLabel = botCardLabel(QStringLiteral("botCardName"), name, header);
  QFont nf = nameLabel->font();
  nf.setPixelSize(20);
  nf.setWeight(QFont::DemiBold);
  nameLabel->setFont(nf);
  // Limits a long name to about two lines: with a line spacing of 24 the label is at most 50
  // pixels high.
  nameLabel->setMaximumHeight(QFontMetrics(nf).lineSpacing() * 2 + 2);
  nameRow->addWidget(nameLabel, 1);
  nameRow->addWidget(new KivBotBadge(proto::ParticipantKind::bot, false, header), 0, Qt::AlignTop);
  headerText->addLayout(nameRow);
  // An absent or empty display name falls back to the owner's email.
  const QString owner = bot.ownerDisplayName && !bot.ownerDisplayName->empty()
                            ? QString::fromStdString(*bot.ownerDisplayName)
                            : QString::fromStdString(bot.ownerEmail);
  headerText->addWidget(botCardLabel(QStringLiteral("botCardOwner"), s->botOwnerPrefix() + owner, header));
  headerRow->addLayout(headerText, 1);
  contentLayout_->addWidget(header);

  const QString description = botTrimmedText(bot.description);
  auto* about = botCardLabel(QStringLiteral("botCardDescription"),
                          description.isEmpty() ? s->botNoDescription() : description, content_);
  // Italics set the placeholder apart from a description the bot really has; one made only of
  // spaces counts as none.
  if (description.isEmpty()) {
    QFont f = about->font();
    f.setItalic(true);
    about->setFont(f);
  }
  contentLayout_->addWidget(about);
  contentLayout_->addWidget(
      new BotReadModeLine(KivMessengerBotCatalog::readsAllMessages(bot), true, content_));

  if (bot.commands.empty()) {
    contentLayout_->addWidget(botCardLabel(QStringLiteral("botCardNoCommands"), s->botNoCommands(), content_));
  } else {
    auto* heading = botCardLabel(QStringLiteral("botCardCommandsHeading"), s->botCommandsHeading(), content_);
    QFont hf = heading->font();
    hf.setWeight(QFont::DemiBold);
    heading->setFont(hf);
    contentLayout_->addWidget(heading);
    for (const auto& c : bot.commands) {
      auto* row = new QWidget(content_);
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      auto* command = botCardLabel(QStringLiteral("botCardCommand"), u'/' + QString::fromStdString(c.command), row);
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setWeight(QFont::DemiBold);
      command->setFont(mono);
      // The command keeps its natural width on one line, and the description beside it takes the
      // remaining width and wraps.
      command->setWordWrap(false);
      rowLayout->addWidget(command);
      rowLayout->addWidget(botCardLabel(QStringLiteral("botCardCommandText"),
                                     QString::fromStdString(c.description), row), 1);
      contentLayout_->addWidget(row);
    }
  }

  if (model_->offersAdd()) {
    add_ = new QPushButton(s->botAddToChat(), content_);
    add_->setObjectName(QStringLiteral("botCardAdd"));
    setKivIconBesideText(add_, Icon::add, 18, QColor::fromRgba(schemeOf(this).primary.value_or(0xFF6750A4)));
    connect(add_, &QPushButton::clicked, this, &BotCardScreen::addToChat);
    contentLayout_->addWidget(add_);
  }
  if (model_->offersDisconnect()) {
    disconnect_ = new QPushButton(s->botDisconnectHere(), content_);
    disconnect_->setObjectName(QStringLiteral("botCardDisconnect"));
    disconnect_->setFlat(true);
    connect(disconnect_, &QPushButton::clicked, this, &BotCardScreen::disconnectHere);
    contentLayout_->addWidget(disconnect_);
  }
  // Takes up the spare height, so a short card stays at the top instead of spreading its rows over
  // the page.
  contentLayout_->addStretch(1);
}

void BotCardScreen::addToChat() {
  const auto s = KivL10n::ofOrEnglish(this);
  QPointer<BotCardScreen> self(this);
  QPointer<BotCardModel> model(model_);
  auto room = showRoomPicker(
      this, s->botPickerEmpty(), s->botCatalogLoadFailed(),
      [model]() -> QCoro::Task<std::vector<proto::RoomSummary>> {
        if (!model) throw std::runtime_error("the card is closed");
        return model->loadAdminRooms();
      },
      s->botPickerSearch(), s->botPickerTitle());
  // The picker returns only once the user has finished with it, and the screen may have been
  // destroyed by then; model_ may be read only after self is checked.
  if (!room || !self) return;
  async::detach(model_->addTo(*room));
}

void BotCardScreen::disconnectHere() {
  const auto s = KivL10n::ofOrEnglish(this);
  // The dialog text needs the bot's name, and a reload may have cleared the record since the
  // button was drawn.
  if (!model_->record()) return;
  QPointer<BotCardScreen> self(this);
  auto& dialog = *new QDialog(window());
  dialog.setObjectName(QStringLiteral("botDisconnectDialog"));
  dialog.setWindowTitle(s->botDisconnectTitle());
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  auto* title = botCardLabel(QStringLiteral("botDisconnectDialogTitle"), s->botDisconnectTitle(), &dialog);
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  layout->addWidget(title);
  layout->addWidget(botCardLabel(QStringLiteral("botDisconnectDialogBody"),
                              s->botDisconnectBody(QString::fromStdString(model_->record()->name)),
                              &dialog));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s->dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("botDisconnectDialogCancel"));
  cancel->setFlat(true);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  auto* yes = new QPushButton(s->botDisconnect(), &dialog);
  yes->setObjectName(QStringLiteral("botDisconnectDialogAccept"));
  connect(yes, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(yes);
  layout->addLayout(buttons);
  // The dialog runs before self is tested, because the screen can be destroyed while it is open.
  if (execKivDialog(&dialog, this) != QDialog::Accepted || !self) return;
  // If a reload cleared the record while the dialog was open, the model finds none and returns
  // without a request or a notice.
  async::detach(model_->disconnect());
}

}  // namespace kiv::messenger
