/*
 * Shows one room's settings as a column of rows and carries out the changes made there. The model
 * loads the room's details, sends the writes and reloads after a successful one, except after a
 * dissolve, which ends the page instead. It emits changed() on the way, and the page answers by
 * rebuilding its rows from the model's current state. The page asks the questions, in dialogs and
 * sheets, and hands the answers to the model. Page and model can be destroyed while a request or a
 * dialog is open, so the code holds them through QPointer and checks again afterwards.
 */
#include "group_admin/group_settings_screen.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chat_actions/exception_kind.h"
#include "group_admin/admin_page_parts.h"
#include "group_admin/add_members_screen.h"
#include "group_admin/participants_screen.h"
#include "i18n/kiv_l10n.h"
#include "messages/error_value.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"
#include "workspace/chat_workspace_controller.h"

namespace kiv::messenger {
namespace {

// In seconds, the unit of autoCleanupTtlSeconds; the offered choices and the label both count in
// it.
constexpr std::int64_t kDay = 86400;
constexpr int kRowTitlePx = 15;
constexpr int kRowSubtitlePx = 13;
constexpr int kRowValuePx = 14;

// A clickable settings row: title, optional subtitle, optional value on the right.
class SettingsRow : public QWidget {
 public:
  SettingsRow(const QString& name, const QString& title, const QString& subtitle, QWidget* parent)
      : QWidget(parent) {
    setObjectName(name);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    // The body size every list page's rows have; the text size scales it.
    QFont tf = title_->font();
    tf.setPixelSize(kRowTitlePx);
    title_->setFont(tf);
    texts->addWidget(title_);
    if (!subtitle.isEmpty()) {
      auto* sub = new QLabel(subtitle, this);
      sub->setTextFormat(Qt::PlainText);
      sub->setWordWrap(true);
      QFont f = sub->font();
      f.setPixelSize(kRowSubtitlePx);
      sub->setFont(f);
      // rebuild() finds the subtitles by this name to give them the muted colour, so a renamed
      // label would keep the default one.
      sub->setObjectName(QStringLiteral("rowSubtitle"));
      texts->addWidget(sub);
      subtitle_ = sub;
    }
    row->addLayout(texts, 1);
    // Kept so that addValue() and callers of trailing() can append after the texts. The texts have
    // stretch 1 and take the spare width, which pushes whatever is appended to the right edge.
    trailing_ = row;
  }
  QLabel* title() const { return title_; }
  QLabel* subtitle() const { return subtitle_; }
  QHBoxLayout* trailing() const { return trailing_; }
  // A value at the row's end, in a size of its own beside the title: the text size scales it.
  QLabel* addValue(const QString& text, const QString& name) {
    auto* value = new QLabel(text, this);
    value->setObjectName(name);
    value->setTextFormat(Qt::PlainText);
    QFont f = value->font();
    f.setPixelSize(kRowValuePx);
    value->setFont(f);
    trailing_->addWidget(value);
    return value;
  }
  std::function<void()> onClick;

 protected:
  // Acts on release, and only inside the row, so a press can be taken back by dragging off before
  // letting go. A row without onClick, such as the one with the switch, ignores clicks.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
  }

 private:
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
  QHBoxLayout* trailing_;
};

// Gives #rrggbb for style sheets; name() leaves the alpha out, so 0xFFE89A55 becomes #e89a55.
QString settingsColourCss(std::optional<Argb> colour, Argb fallback) {
  return QColor::fromRgba(colour.value_or(fallback)).name();
}

// A left click on the watched widget (released over it) runs the action.
class GroupNameClick final : public QObject {
 public:
  // The watched widget is also the parent, so the filter is deleted together with it and needs no
  // other owner.
  GroupNameClick(QWidget* watched, std::function<void()> action) : QObject(watched), action_(std::move(action)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The type check comes first because the cast to QMouseEvent below is valid only for mouse
    // events. Returning false lets the widget handle the event as usual; a click that ran the
    // action is consumed.
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* widget = static_cast<QWidget*>(watched);
    if (mouse->button() != Qt::LeftButton || !widget->rect().contains(mouse->position().toPoint())) return false;
    action_();
    return true;
  }

 private:
  std::function<void()> action_;
};

}  // namespace

// Absent, zero and negative periods all read as never. Others are cut down to whole days but not
// below one: 604800 / 86400 gives 7, while 3600 / 86400 gives 0 and is shown as 1 day.
QString autoCleanupLabel(const KivL10n& s, std::optional<std::int64_t> seconds) {
  if (!seconds || *seconds <= 0) return s.autoDeleteNever();
  return s.autoCleanupAfterDays(static_cast<int>(std::max<std::int64_t>(1, *seconds / kDay)));
}

QString roomTypeLabel(const KivL10n& s, proto::RoomType type) {
  switch (type) {
    case proto::RoomType::direct: return s.roomTypeDirect();
    case proto::RoomType::group: return s.roomTypeGroup();
    case proto::RoomType::productRoom: return s.roomTypeProduct();
    case proto::RoomType::support: return s.roomTypeSupport();
    case proto::RoomType::team: return s.roomTypeTeam();
    case proto::RoomType::family: return s.roomTypeFamily();
    case proto::RoomType::saved: return s.roomTypeSaved();
    default: break;
  }
  // A type without a text of its own shows its name from the enum table, indexed by the enum's
  // numeric value. The length is passed along, so the name need not end in a null character.
  const auto index = static_cast<std::size_t>(type);
  const auto name = proto::EnumInfo<proto::RoomType>::names[index];
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// Absent stands for never and comes first; the others are 86400, 604800 and 2592000 seconds. The
// list is built once and lives as long as the program, so the returned reference stays valid.
const std::vector<std::optional<std::int64_t>>& autoCleanupChoices() {
  static const std::vector<std::optional<std::int64_t>> choices = {std::nullopt, kDay, 7 * kDay, 30 * kDay};
  return choices;
}

// The order here is the order on the page, and rebuild() matches these exact strings, so a new
// entry needs a branch there as well. A plain member of a group gets avatar, name, kind,
// participants and customName; its owner also gets hideMembers, addMembers and deleteGroup, plus
// integrations and addBot when those are filled.
std::vector<QString> groupSettingsEntries(const proto::RoomDetails& d, bool integrationsFilled,
                                          bool botCatalogFilled) {
  // Any role other than member counts as admin here, the owner included.
  const bool admin = d.viewerRole != proto::RoomMemberRole::member;
  const bool owner = d.viewerRole == proto::RoomMemberRole::owner;
  const bool group = d.roomType == proto::RoomType::group;
  const bool saved = d.roomType == proto::RoomType::saved;
  std::vector<QString> out = {QStringLiteral("avatar"), QStringLiteral("name"), QStringLiteral("kind")};
  if (saved) out.push_back(QStringLiteral("autoDelete"));
  if (admin && group) out.push_back(QStringLiteral("hideMembers"));
  if (!saved) out.push_back(QStringLiteral("participants"));
  if (admin && group) out.push_back(QStringLiteral("addMembers"));
  out.push_back(QStringLiteral("customName"));
  // Until a feature fills its registry entry, its entry stays out.
  if (admin && integrationsFilled) out.push_back(QStringLiteral("integrations"));
  if (admin && botCatalogFilled) out.push_back(QStringLiteral("addBot"));
  if (owner && group) out.push_back(QStringLiteral("deleteGroup"));
  return out;
}

// ---- model

GroupSettingsModel::GroupSettingsModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QObject* parent)
    : QObject(parent), rooms_(std::move(rooms)), roomId_(roomId) {
  // A QCoro task runs at once up to its first suspension, so the model is already loading when the
  // constructor returns. This load has the next generation number, like those started by reload().
  async::detach(runGet(this, rooms_, roomId_, ++generation_));
}

std::shared_ptr<const KivL10n> GroupSettingsModel::strings() const {
  // The application scope's language: the page's own table when it has one.
  return KivL10n::ofOrEnglish(qobject_cast<QWidget*>(parent()));
}

// A reporter set on the model takes precedence over the runtime's. The tag names the action that
// failed.
void GroupSettingsModel::report(std::exception_ptr error, const char* tag) const {
  const ErrorTags tags{{"room.action", tag}};
  if (report_) {
    report_(error, tags);
  } else {
    MessengerRuntime::instance().reportError(error, tags);
  }
}

// Static, with its own copies of the bound rooms and the id, because the model can be gone when
// the answer arrives. Errors of the request end up in the model's state and are not thrown on, so
// a caller awaiting reload() does not see them as its own failure.
QCoro::Task<> GroupSettingsModel::runGet(QPointer<GroupSettingsModel> self, SessionBound<KivMessengerRooms> rooms,
                                         std::int64_t roomId, std::uint64_t generation) {
  // Set before the first suspension, while the caller's model still exists. The listeners switch
  // to the loading state right away.
  self->load_ = Load::pending;
  Q_EMIT self->changed();
  std::optional<proto::RoomDetails> details;
  std::exception_ptr failure;
  try {
    // The call is inside the try too, so an error thrown before anything is awaited is shown like
    // a failed answer.
    auto asking = rooms->get(roomId);
    auto awaited = co_await std::move(asking);
    details = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the newest load may write its result. If load 2 starts while load 1 is waiting,
  // generation_ is 2 and the late answer of 1 is dropped, so an older state cannot replace a newer
  // one.
  if (!self || self->generation_ != generation) co_return;
  if (failure) {
    // details_ keeps the last good answer after a failure. The page tests load() first, so it
    // shows the error and not the old rows.
    self->load_ = Load::failed;
    self->error_ = ErrorValue::fromException(failure).text();
  } else {
    self->load_ = Load::ready;
    self->details_ = std::move(details);
  }
  Q_EMIT self->changed();
}

// Invalidates the room before asking again, when the session still yields a rooms object. Without
// one, the load runs all the same and its outcome decides what is shown. Raising generation_ makes
// any load still under way stale.
QCoro::Task<> GroupSettingsModel::reload() {
  if (auto* rooms = rooms_.getOrNull()) rooms->invalidate(roomId_);
  return runGet(this, rooms_, roomId_, ++generation_);
}

void GroupSettingsModel::avatarPickFailed(std::exception_ptr error) {
  report(error, "pickAvatar");
  Q_EMIT notice(strings()->groupAvatarPickFailed(ErrorValue::fromException(error).text()),
                SnackBarHost::kDefaultDuration, false);
}

QCoro::Task<> GroupSettingsModel::uploadAvatar(PickedAvatar picked) {
  QPointer<GroupSettingsModel> self(this);
  // Only one upload at a time: the flag is set before the first suspension, so a second call made
  // while the first waits returns without sending anything.
  if (uploading_) co_return;
  uploading_ = true;
  Q_EMIT changed();
  // The picker's own type wins; the file name is used only when the picker gave none.
  const QString mime = picked.mimeType.value_or(guessAvatarMime(picked.fileName));
  // Copied into the coroutine, so the request does not depend on members of a model that may be
  // destroyed while it waits.
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::exception_ptr failure;
  try {
    proto::Bytes bytes(picked.bytes.begin(), picked.bytes.end());
    auto sending = rooms->setRoomAvatar(roomId, std::move(bytes), mime.toStdString());
    co_await std::move(sending);
    // The upload goes on even if the page has closed, but only a living model has anything to
    // reload. A reload whose request fails shows the load error on the page and still counts as a
    // successful upload here.
    if (self) {
      auto reloading = self->reload();
      co_await std::move(reloading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    self->report(failure, "setRoomAvatar");
    Q_EMIT self->notice(self->strings()->groupAvatarUploadFailed(ErrorValue::fromException(failure).text()),
                        SnackBarHost::kDefaultDuration, false);
  } else {
    Q_EMIT self->notice(self->strings()->groupAvatarUpdated(), SnackBarHost::kDefaultDuration, false);
  }
  // Cleared after success and failure alike, and followed by changed(), so the progress bar goes
  // and the camera button comes back.
  self->uploading_ = false;
  Q_EMIT self->changed();
}

// One save at a time, guarded by saving_, which also disables the switch. The page never changes
// details_ itself: after a refusal the old value is still there, and the last changed() builds the
// switch anew from it, so it jumps back.
QCoro::Task<> GroupSettingsModel::setParticipantsHidden(bool hidden) {
  QPointer<GroupSettingsModel> self(this);
  if (saving_) co_return;
  saving_ = true;
  Q_EMIT changed();
  const auto s = strings();
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  bool failed = false;
  try {
    auto saving = rooms->setParticipantsHidden(roomId, hidden);
    co_await std::move(saving);
    if (self) {
      auto reloading = self->reload();
      co_await std::move(reloading);
    }
  } catch (...) {
    // A failure here shows a message but is not passed to report(), unlike in the other writes.
    failed = true;
  }
  if (!self) co_return;
  if (failed) Q_EMIT self->notice(s->roomActionFailed(), SnackBarHost::kDefaultDuration, false);
  self->saving_ = false;
  Q_EMIT self->changed();
}

// The failure message's language table is taken before the wait, so it does not depend on the page
// later. A successful call ends silently, since the reload already shows the new name.
QCoro::Task<> GroupSettingsModel::setCustomName(QString text) {
  QPointer<GroupSettingsModel> self(this);
  const auto s = strings();
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::exception_ptr failure;
  try {
    // Untrimmed, and sent even when unchanged; the empty text clears it.
    auto naming = rooms->setRoomCustomName(roomId, text.toStdString());
    co_await std::move(naming);
    if (self) {
      auto reloading = self->reload();
      co_await std::move(reloading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Reported also after the page closed; the message only while it is open.
  const char* tag = text.isEmpty() ? "resetRoomCustomName" : "setRoomCustomName";
  // The model's own reporter is reachable only while the model lives; afterwards the runtime's is
  // used, so the failure is not lost.
  if (self) {
    self->report(failure, tag);
    Q_EMIT self->notice(s->adminActionFailed(), SnackBarHost::kDefaultDuration, false);
  } else {
    MessengerRuntime::instance().reportError(failure, {{"room.action", tag}});
  }
}

// Does nothing before the first successful load, as there is no current value to compare with.
// Choosing the value that is already set sends no request.
QCoro::Task<> GroupSettingsModel::setAutoCleanup(std::optional<std::int64_t> seconds) {
  QPointer<GroupSettingsModel> self(this);
  if (!details_) co_return;
  if (details_->autoCleanupTtlSeconds == seconds) co_return;  // never against absent included
  const auto s = strings();
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::optional<std::chrono::microseconds> period;
  // The period stays absent for never. Otherwise the seconds convert to microseconds without loss:
  // 86400 becomes 86400000000.
  if (seconds) period = std::chrono::seconds(*seconds);
  std::exception_ptr failure;
  try {
    auto setting = rooms->setRoomAutoCleanupTtl(roomId, period);
    co_await std::move(setting);
    if (self) {
      auto reloading = self->reload();
      co_await std::move(reloading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (self) {
    self->report(failure, "setRoomAutoCleanupTtl");
    Q_EMIT self->notice(s->adminActionFailed(), SnackBarHost::kDefaultDuration, false);
  } else {
    MessengerRuntime::instance().reportError(failure, {{"room.action", "setRoomAutoCleanupTtl"}});
  }
}

// Unlike the other writes it does not reload on success, because the room is gone: it emits
// dissolved() and the page leaves. After a failure, partial or complete, the page stays open.
QCoro::Task<> GroupSettingsModel::dissolve() {
  QPointer<GroupSettingsModel> self(this);
  const auto s = strings();
  // The message may stay for 30 seconds while the server works. The outcome messages below also
  // pass true for replace, so they take its place without waiting for it to run out.
  Q_EMIT notice(s->groupDeleting(), std::chrono::seconds(30), true);
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::exception_ptr failure;
  try {
    auto dissolving = rooms->dissolveRoom(roomId);
    co_await std::move(dissolving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    // The message goes first because the page looks up its snack bar host from itself, and
    // dissolved() makes the page leave. Nothing of the model is used after that signal.
    Q_EMIT self->notice(s->groupDeleted(), SnackBarHost::kDefaultDuration, true);
    Q_EMIT self->dissolved();
    co_return;
  }
  // Rethrown only to sort the failure by its type. A partial dissolve tells how many members were
  // removed, for example 3 of 10, and is not reported; any other error falls out of the empty
  // handler to the report below.
  try {
    std::rethrow_exception(failure);
  } catch (const proto::RoomDissolvePartialException& partial) {
    Q_EMIT self->notice(s->groupDeletePartial(QString::number(partial.kicked), QString::number(partial.total)),
                        std::chrono::seconds(5), true);
    co_return;
  } catch (...) {
  }
  self->report(failure, "dissolveRoom");
  Q_EMIT self->notice(ErrorValue::fromException(failure).text(), std::chrono::seconds(5), true);
}

// ---- page

GroupSettingsScreen::GroupSettingsScreen(std::int64_t roomId, RenameOperation rename, QWidget* parent)
    : GroupSettingsScreen(MessengerRuntime::instance().boundRooms(),
                          MessengerRuntime::instance().currentMessengerUserId(), roomId, std::move(rename), parent) {}

// Takes the session's rooms and the user's own id from outside, where the shorter constructor
// reads them from the runtime. The model is a child of the page, which gives it both its lifetime
// and its language.
GroupSettingsScreen::GroupSettingsScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t self, std::int64_t roomId,
                                         RenameOperation rename, QWidget* parent)
    : QWidget(parent),
      model_(new GroupSettingsModel(rooms, roomId, this)),
      rooms_(std::move(rooms)),
      self_(self),
      rename_(std::move(rename)) {
  setObjectName(QStringLiteral("groupSettingsScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this);
  title_ = header->title();
  title_->setObjectName(QStringLiteral("groupSettingsTitle"));
  header->addRefresh([this] { async::detach(model_->reload()); }, QString());
  layout->addWidget(header);
  stack_ = new KivPageStack(this);
  centre_ = adminCentreLabel(QStringLiteral("groupSettingsCentre"), stack_);
  stack_->setMessageWidget(centre_);
  scroll_ = new QScrollArea(stack_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The rows lie on the list panel, as every list page's do.
  listPage_ = kivListPage(scroll_, stack_);
  stack_->addContent(listPage_);
  layout->addWidget(stack_, 1);
  installBackNavigation(this);
  connect(model_, &GroupSettingsModel::changed, this, &GroupSettingsScreen::rebuild);
  connect(model_, &GroupSettingsModel::notice, this,
          [this](const QString& text, std::chrono::milliseconds duration, bool replace) {
            auto& host = SnackBarHost::of(this);
            // Clears the message on display first, so that a long-lasting one such as
            // groupDeleting does not outlast its outcome.
            if (replace) host.dismiss();
            host.show(text, duration);
          });
  connect(model_, &GroupSettingsModel::dissolved, this, &GroupSettingsScreen::leaveAfterDissolve);
  // The texts come from the page's context, which is set once the page is built.
  UiContext::follow(this, [this] { rebuild(); });
  // The model began loading in its constructor, before the connections above existed, so its first
  // changed() reached nobody here. This call shows the state it has by now.
  rebuild();
}

// Empty unless the message is the page on show: the label keeps its old text after a later load
// succeeds.
QString GroupSettingsScreen::centreText() const {
  return stack_->currentWidget() == centre_ ? centre_->text() : QString();
}

// Builds the whole content anew instead of updating rows, so no row has to track changes. The
// title is set before the early returns and therefore follows the language while loading and after
// an error. entries_ is emptied whenever no rows are shown.
void GroupSettingsScreen::rebuild() {
  title_->setText(KivL10n::ofOrEnglish(this)->groupSettingsTitle());
  if (model_->load() == GroupSettingsModel::Load::failed) {
    centre_->setText(model_->errorText());
    stack_->setCurrentWidget(centre_);
    entries_.clear();
    return;
  }
  if (model_->load() == GroupSettingsModel::Load::pending || !model_->details()) {
    stack_->setCurrentIndex(0);
    entries_.clear();
    return;
  }
  const auto& d = *model_->details();
  const auto s = KivL10n::ofOrEnglish(this);
  const ColorScheme scheme = schemeOf(this);
  const auto& f = chatPageFactories();
  // An entry of the registry counts as filled when its function is set.
  entries_ = groupSettingsEntries(d, static_cast<bool>(f.integrations), static_cast<bool>(f.botCatalog));
  const bool admin = d.viewerRole != proto::RoomMemberRole::member;
  const bool group = d.roomType == proto::RoomType::group;
  const QString name = d.name ? QString::fromStdString(*d.name) : QString();
  const QString accent = settingsColourCss(scheme.primary, 0xFFE89A55);
  const QString error = errorColourOf(this).name();  // reads on the list panel too
  const QString muted = adminMutedCss(this);

  auto* content = new QWidget(scroll_);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 16, 0, 24);
  column->setSpacing(0);
  for (const QString& entry : entries_) {
    if (entry == u"avatar") {
      auto* holder = new QWidget(content);
      // Wider than the 96 pixel avatar so that the camera button can hang over its right edge
      // uncut: 70 + 32 ends at 102, within 104, and 64 + 32 ends exactly at 96.
      holder->setFixedSize(104, 96);
      auto* avatar = new KivAvatarImage(d.avatarUrl ? QString::fromStdString(*d.avatarUrl) : QString(),
                                        name.isEmpty() ? QStringLiteral("?") : name, 96, holder);
      avatar->setObjectName(QStringLiteral("groupAvatar"));
      avatar->setGeometry(0, 0, 96, 96);
      // Takes the place of the camera button, so the page offers no second pick during an upload.
      if (model_->uploading()) {
        auto* ring = new QProgressBar(holder);
        ring->setObjectName(QStringLiteral("groupAvatarProgress"));
        // An equal minimum and maximum turn the bar into a busy indicator, as no progress figure
        // is available.
        ring->setRange(0, 0);
        ring->setTextVisible(false);
        ring->setGeometry(18, 44, 60, 6);
      } else if (admin && group) {
        auto* camera = new KivIconButton(Icon::image, 32, KivIconButton::Look::accent, holder);
        camera->setObjectName(QStringLiteral("groupAvatarChange"));
        camera->setIconSize(16);
        camera->setGeometry(70, 64, 32, 32);
        connect(camera, &QAbstractButton::clicked, this, &GroupSettingsScreen::changeAvatar);
      }
      column->addWidget(holder, 0, Qt::AlignHCenter);
    } else if (entry == u"name") {
      auto* line = new QWidget(content);
      auto* box = new QHBoxLayout(line);
      box->setContentsMargins(20, 12, 20, 0);
      box->addStretch(1);
      auto* label = new QLabel(line);
      label->setObjectName(QStringLiteral("groupName"));
      // A room name is typed by people, so markup characters in it are shown as they are.
      label->setTextFormat(Qt::PlainText);
      QFont nf = label->font();
      nf.setBold(true);
      nf.setPixelSize(20);
      label->setFont(nf);
      // Wrapped beforehand with the very font the label uses, to at most two lines of 320 pixels.
      // A different font would make the measured breaks wrong.
      const QStringList lines = wrapWithEllipsis(name.isEmpty() ? QStringLiteral("—") : name, nf, 320, 2);
      label->setText(lines.join(u'\n'));
      label->setAlignment(Qt::AlignCenter);
      box->addWidget(label);
      if (admin && group) {
        auto* pencil = new KivIconButton(Icon::edit, 28, KivIconButton::Look::plain, line);
        pencil->setObjectName(QStringLiteral("groupRename"));
        pencil->setIconSize(16);
        connect(pencil, &QAbstractButton::clicked, this, &GroupSettingsScreen::rename);
        box->addWidget(pencil);
        // The name itself renames too, as its hand cursor promises.
        label->setCursor(Qt::PointingHandCursor);
        new GroupNameClick(label, [this] { rename(); });
      }
      box->addStretch(1);
      column->addWidget(line);
    } else if (entry == u"kind") {
      auto* kind = new QLabel(roomTypeLabel(*s, d.roomType), content);
      kind->setObjectName(QStringLiteral("groupKind"));
      kind->setAlignment(Qt::AlignCenter);
      kind->setStyleSheet(QStringLiteral("color: %1;").arg(muted));
      kind->setContentsMargins(0, 4, 0, 16);
      column->addWidget(kind);
    } else if (entry == u"autoDelete") {
      auto* r = new SettingsRow(entry, s->autoDeleteTitle(), s->autoDeleteSubtitle(), content);
      auto* value = r->addValue(autoCleanupLabel(*s, d.autoCleanupTtlSeconds),
                                QStringLiteral("autoDeleteValue"));
      value->setStyleSheet(QStringLiteral("color: %1;").arg(accent));
      r->onClick = [this] { editAutoCleanup(); };
      column->addWidget(r);
    } else if (entry == u"hideMembers") {
      auto* r = new SettingsRow(entry, s->hideMemberListTitle(), s->hideMemberListSubtitle(), content);
      auto* toggle = new KivSwitch(r);
      toggle->setObjectName(QStringLiteral("participantsHiddenSwitch"));
      toggle->setCheckable(true);
      toggle->setChecked(d.participantsHidden);
      toggle->setEnabled(!model_->saving());
      // clicked comes from the user's action and not from setChecked(), so rebuilding the switch
      // with the server's value can never send a save.
      connect(toggle, &QAbstractButton::clicked, this,
              [this](bool on) { async::detach(model_->setParticipantsHidden(on)); });
      r->trailing()->addWidget(toggle);
      column->addWidget(r);
    } else if (entry == u"participants") {
      auto* r = new SettingsRow(entry, s->participantsTitle(), QString(), content);
      r->addValue(QString::number(d.totalParticipants), QStringLiteral("participantsCount"));
      r->onClick = [this] { openParticipants(); };
      column->addWidget(r);
    } else if (entry == u"addMembers") {
      auto* r = new SettingsRow(entry, s->addMembersTitle(), QString(), content);
      r->title()->setStyleSheet(QStringLiteral("color: %1;").arg(accent));
      r->onClick = [this] { openAddMembers(); };
      column->addWidget(r);
    } else if (entry == u"customName") {
      auto* r = new SettingsRow(entry, s->customChatNameTitle(), s->customChatNameHint(), content);
      r->onClick = [this] { editCustomName(); };
      column->addWidget(r);
    } else if (entry == u"integrations") {
      auto* r = new SettingsRow(entry, s->groupIntegrations(), QString(), content);
      r->onClick = [this] { openIntegrations(); };
      column->addWidget(r);
    } else if (entry == u"addBot") {
      auto* r = new SettingsRow(entry, s->groupAddBot(), QString(), content);
      r->onClick = [this] { openBotCatalog(); };
      column->addWidget(r);
    } else if (entry == u"deleteGroup") {
      column->addSpacing(16);
      column->addWidget(kivDivider(content));
      auto* r = new SettingsRow(entry, s->groupDelete(), QString(), content);
      r->title()->setStyleSheet(QStringLiteral("color: %1;").arg(error));
      r->onClick = [this] { deleteGroup(); };
      column->addWidget(r);
    }
  }
  // Done once for the finished content, so a new row with a subtitle gets the muted colour without
  // code of its own.
  for (auto* sub : content->findChildren<QLabel*>(QStringLiteral("rowSubtitle")))
    sub->setStyleSheet(QStringLiteral("color: %1;").arg(muted));
  column->addStretch(1);
  placeScrollPage(scroll_, content);  // deletes the previous content
  content_ = content;
  stack_->setCurrentWidget(listPage_);
}

void GroupSettingsScreen::changeAvatar() {
  if (model_->uploading()) return;
  async::detach(runAvatar(this));
}

// The page may close while the picker is open, hence the check before the result is used. An error
// gives a message; no picture and no error simply ends it. The model's flag is set only when the
// upload starts, so if two picks overlap, the second one's upload is dropped while the first is
// running.
QCoro::Task<> GroupSettingsScreen::runAvatar(QPointer<GroupSettingsScreen> self) {
  std::optional<PickedAvatar> picked;
  std::exception_ptr failure;
  try {
    auto picking = pickAvatarImage(self);
    auto awaited = co_await std::move(picking);
    picked = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    self->model_->avatarPickFailed(failure);
    co_return;
  }
  if (!picked) co_return;
  auto uploading = self->model_->uploadAvatar(std::move(*picked));
  co_await std::move(uploading);
}

void GroupSettingsScreen::rename() { async::detach(runRename(this)); }

// The rename itself is the operation handed to the constructor; without one, or before the details
// are loaded, nothing happens. The reload runs only when that operation answers true.
QCoro::Task<> GroupSettingsScreen::runRename(QPointer<GroupSettingsScreen> self) {
  if (!self || !self->rename_ || !self->model_->details()) co_return;
  // Refers into the model's details, which a reload replaces, so it is read only before the wait.
  const auto& d = *self->model_->details();
  auto renaming = self->rename_(self, d.name ? QString::fromStdString(*d.name) : QString());
  const bool renamed = co_await std::move(renaming);
  if (!self || !renamed) co_return;
  auto reloading = self->model_->reload();
  co_await std::move(reloading);
}

// The two optionals mean different things. An empty outer one says the sheet was closed without a
// choice, an outer one holding an empty value says never, and one holding 604800 says 7 days.
// Merging them would turn a dismissal into switching the cleanup off.
std::optional<std::optional<std::int64_t>> GroupSettingsScreen::chooseAutoCleanup(QWidget* over,
                                                                                   std::optional<std::int64_t> current) {
  const auto s = KivL10n::ofOrEnglish(over);
  const QString accent = settingsColourCss(schemeOf(over).primary, 0xFFE89A55);
  auto* sheet = new QWidget(over);
  sheet->setObjectName(QStringLiteral("autoDeleteSheet"));
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(0);
  auto* title = new QLabel(s->autoDeleteTitle(), sheet);
  QFont tf = title->font();
  tf.setBold(true);
  title->setFont(tf);
  title->setContentsMargins(20, 4, 20, 2);
  layout->addWidget(title);
  auto* sub = new QLabel(s->autoDeleteSubtitle(), sheet);
  sub->setContentsMargins(20, 0, 20, 8);
  layout->addWidget(sub);
  std::optional<std::optional<std::int64_t>> choice;
  for (const auto& option : autoCleanupChoices()) {
    const QString name = option ? QStringLiteral("autoDelete:%1").arg(*option) : QStringLiteral("autoDelete:never");
    const bool marked = option == current;  // a value outside the four marks nothing
    auto* button = new QPushButton((option ? autoCleanupLabel(*s, option) : s->autoDeleteNever()) +
                                       (marked ? QStringLiteral("  ✓") : QString()),
                                   sheet);
    button->setObjectName(name);
    button->setProperty("marked", marked);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; %2 border: none;"
                                         " background: transparent; %1 }"
                                         " QPushButton:hover { background: rgba(127,127,127,0.16); }")
                              .arg(marked ? QStringLiteral("color: %1;").arg(accent) : QString(),
                                   kivButtonGeometry(44, 20, 0)));
    // The option is copied for each button, while choice is the local above, taken by reference.
    // That works because the sheet is expected to be closed when showKivModalSheet returns, and
    // choice is read right after it.
    QObject::connect(button, &QPushButton::clicked, sheet, [&choice, sheet, option] {
      choice = option;
      if (auto* dialog = qobject_cast<QDialog*>(sheet->window())) dialog->accept();
    });
    layout->addWidget(button);
  }
  showKivModalSheet(over, sheet);
  return choice;
}

// The sheet runs while this function waits, and the page can be destroyed in that time, so the
// model is used only after the check. The dereferenced choice may itself be empty, which means
// never.
void GroupSettingsScreen::editAutoCleanup() {
  if (!model_->details()) return;
  QPointer<GroupSettingsScreen> self(this);
  auto choice = chooseAutoCleanup(this, model_->details()->autoCleanupTtlSeconds);
  if (!choice || !self) return;
  async::detach(model_->setAutoCleanup(*choice));
}

void GroupSettingsScreen::openParticipants() {
  auto* navigator = Navigator::nearest(this);
  if (!navigator) return;
  // The builder takes copies and not the page itself, so it stays usable without it.
  navigator->push([rooms = rooms_, self = self_, roomId = model_->roomId()] {
    return new ParticipantsScreen(rooms, self, roomId);
  });
}

void GroupSettingsScreen::openAddMembers() { async::detach(runAddMembers(this)); }

QCoro::Task<> GroupSettingsScreen::runAddMembers(QPointer<GroupSettingsScreen> self) {
  auto* navigator = self ? Navigator::nearest(self) : nullptr;
  if (!navigator) co_return;
  auto pushed = navigator->push([rooms = self->rooms_, roomId = self->model_->roomId()] {
    return new AddMembersScreen(rooms, roomId);
  });
  const RouteResult result = co_await pushed;
  // Only a result of true reloads. Going back without a result, or with false, leaves the shown
  // details as they are.
  if (!self || !result || !result->toBool()) co_return;
  auto reloading = self->model_->reload();
  co_await std::move(reloading);
}

// Three outcomes: nothing when cancelled or closed, an empty text for reset, otherwise the field's
// text as typed. Saving an emptied field is the same as a reset, since setCustomName() clears the
// name on an empty text.
std::optional<QString> GroupSettingsScreen::askCustomName(QWidget* over, const QString& prefill) {
  const auto s = KivL10n::ofOrEnglish(over);
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QStringLiteral("customNameDialog"));
  dialog.setWindowTitle(s->customChatNameTitle());
  auto* layout = new QVBoxLayout(&dialog);
  auto* title = new QLabel(s->customChatNameTitle(), &dialog);
  QFont tf = title->font();
  tf.setBold(true);
  title->setFont(tf);
  layout->addWidget(title);
  auto* field = new QLineEdit(prefill, &dialog);
  field->setObjectName(QStringLiteral("customNameField"));
  // Counted in UTF-16 units, as is the counter below, so both agree: 12 plain letters show 12/64,
  // and an emoji outside the basic plane uses up two. A longer prefill is cut to 64.
  field->setMaxLength(64);
  layout->addWidget(field);
  auto* counter = new QLabel(&dialog);
  counter->setObjectName(QStringLiteral("customNameCounter"));
  counter->setAlignment(Qt::AlignRight);
  auto count = [counter, field] { counter->setText(QStringLiteral("%1/64").arg(field->text().size())); };
  // The prefill was set before the connection below, so the counter needs this first call to show
  // anything.
  count();
  QObject::connect(field, &QLineEdit::textChanged, counter, count);
  layout->addWidget(counter);
  auto* hint = new QLabel(s->customChatNameHint(), &dialog);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  std::optional<QString> result;
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s->dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("customNameCancel"));
  auto* reset = new QPushButton(s->customChatNameReset(), &dialog);
  reset->setObjectName(QStringLiteral("customNameReset"));
  auto* save = new QPushButton(s->dialogSave(), &dialog);
  save->setObjectName(QStringLiteral("customNameSave"));
  for (auto* b : {cancel, reset, save}) {
    // Otherwise the dialog would press one of these buttons on Enter. Enter in the field is meant
    // to save, through returnPressed below.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  // These handlers hold the locals by reference, which lasts because the dialog is run before the
  // function returns. The result is set before accept() ends it.
  QObject::connect(reset, &QPushButton::clicked, &dialog, [&] {
    result = QString();
    dialog.accept();
  });
  auto saveText = [&] {
    result = field->text();
    dialog.accept();
  };
  QObject::connect(save, &QPushButton::clicked, &dialog, saveText);
  QObject::connect(field, &QLineEdit::returnPressed, &dialog, saveText);
  layout->addLayout(buttons);
  field->setFocus();
  if (execKivDialog(&dialog, over) != QDialog::Accepted) return std::nullopt;
  return result;
}

// The details are read before the dialog opens and not after, because a load finishing meanwhile
// can replace what d refers to.
void GroupSettingsScreen::editCustomName() {
  if (!model_->details()) return;
  QPointer<GroupSettingsScreen> self(this);
  const auto& d = *model_->details();
  auto text = askCustomName(this, d.name ? QString::fromStdString(*d.name) : QString());
  if (!text || !self) return;
  async::detach(model_->setCustomName(*text));
}

void GroupSettingsScreen::openIntegrations() {
  auto* navigator = Navigator::nearest(this);
  // A copy of the function, so the pushed page's builder does not depend on the registry
  // afterwards. The row is listed only when the function is set; it is checked again here because
  // the registry is read anew at the click.
  const auto make = chatPageFactories().integrations;
  if (!navigator || !make) return;
  navigator->push([make, roomId = model_->roomId()] { return make(roomId); });
}

void GroupSettingsScreen::openBotCatalog() {
  auto* navigator = Navigator::nearest(this);
  const auto make = chatPageFactories().botCatalog;
  if (!navigator || !make) return;
  navigator->push([make, roomId = model_->roomId()] { return make(roomId); });
}

bool GroupSettingsScreen::confirmDelete(QWidget* over, const QString& name) {
  const auto s = KivL10n::ofOrEnglish(over);
  // Only a plain yes counts; any other outcome of the question is taken as a no.
  return askKivConfirm(over, {.name = QStringLiteral("deleteGroup"),
                              .yesName = QStringLiteral("deleteGroupConfirm"),
                              .title = s->groupDeleteTitle(name.isEmpty() ? QStringLiteral("?") : name),
                              .text = s->groupDeleteBody(),
                              .no = s->dialogCancel(),
                              .yes = s->groupDelete(),
                              .colour = errorColourOf(over)}) == true;
}

void GroupSettingsScreen::deleteGroup() {
  if (!model_->details()) return;
  QPointer<GroupSettingsScreen> self(this);
  const auto& d = *model_->details();
  // The order matters: the question is asked first, and only then is the page checked, since it
  // may have been destroyed while the dialog was open.
  if (!confirmDelete(this, d.name ? QString::fromStdString(*d.name) : QString()) || !self) return;
  async::detach(model_->dissolve());
}

// Works in two steps: it first gathers the room id, the workspace and the navigators while the
// page is still in place, then pops and closes. Popping can delete this page, so from then on only
// the local values are used.
void GroupSettingsScreen::leaveAfterDissolve() {
  const std::int64_t roomId = model_->roomId();
  // The workspace that shows the room as a tab, if any: its tab closes.
  QPointer<ChatWorkspaceController> workspace;
  // Climbs from the parent and looks only at the direct children of each ancestor, so the nearest
  // workspace around the page is found and not one deeper in a neighbouring branch.
  for (QWidget* w = parentWidget(); w && !workspace; w = w->parentWidget()) {
    workspace = w->findChild<ChatWorkspaceController*>(QString(), Qt::FindDirectChildrenOnly);
  }
  // Every navigator holding this page, innermost first, goes back to its first page.
  std::vector<QPointer<Navigator>> navigators;
  for (QWidget* w = this; w; w = w->parentWidget()) {
    auto* nav = Navigator::nearest(w);
    if (!nav) break;
    // Neighbouring steps of the climb can meet the same navigator, which is then stored once. The
    // climb continues from the navigator's stack, outside the pages it holds.
    if (navigators.empty() || navigators.back() != nav) navigators.emplace_back(nav);
    w = nav->stack();
    if (!w) break;
  }
  // The first page of each navigator stays: a depth of 3 takes two pops. The pointer is tested
  // before each one because popping can destroy a navigator, and it then reads as null.
  for (auto& nav : navigators) {
    while (nav && nav->depth() > 1) nav->pop();
  }
  // Last, after the navigators are back at their first pages, and only if the room is still open
  // as a tab.
  if (workspace && workspace->isOpen(roomId)) workspace->close(roomId);
}

}  // namespace kiv::messenger
