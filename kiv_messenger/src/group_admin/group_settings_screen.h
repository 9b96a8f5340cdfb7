#pragma once
// A room's settings page, opened by a click on a chat's title: avatar, name and kind, and the
// settings the viewer's role allows. Every change goes through the rooms facade and reloads
// the room's details; the page keeps no copy of the settings of its own.
//
//   new GroupSettingsScreen(roomId, rename);   // chatPageFactories().groupSettings
//
// GroupSettingsModel runs the loads and changes and tells the page what to show; the page
// holds the dialogs and the pushes (participants, add members, the registry's pages).
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chat_actions/chat_actions_wiring.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "runtime/session_bound.h"
#include "ui/avatar_picker.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kiv::messenger {

class KivPageStack;
class KivL10n;
class KivMessengerRooms;
class KivSwitch;

// "Never" for none or not above 0, else the days label of the whole days (at least 1).
QString autoCleanupLabel(const KivL10n& strings, std::optional<std::int64_t> seconds);
// The kind of a room as the settings page names it.
QString roomTypeLabel(const KivL10n& strings, proto::RoomType type);
// The auto-delete choices in order: never, 1, 7 and 30 days, in seconds (none for never).
const std::vector<std::optional<std::int64_t>>& autoCleanupChoices();

// The entries of the page, top to bottom: "avatar", "name", "kind", "autoDelete",
// "hideMembers", "participants", "addMembers", "customName", "integrations", "addBot",
// "deleteGroup". Integrations and Add a bot need their registry entry.
std::vector<QString> groupSettingsEntries(const proto::RoomDetails& details, bool integrationsFilled,
                                          bool botCatalogFilled);

class GroupSettingsModel : public QObject {
  Q_OBJECT
 public:
  enum class Load { pending, failed, ready };
  using Reporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

  GroupSettingsModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QObject* parent = nullptr);

  Load load() const { return load_; }
  QString errorText() const { return error_; }
  const std::optional<proto::RoomDetails>& details() const { return details_; }
  std::int64_t roomId() const { return roomId_; }
  bool uploading() const { return uploading_; }
  bool saving() const { return saving_; }
  // Failures go here (the runtime's reporter when empty).
  void setReporter(Reporter report) { report_ = std::move(report); }

  QCoro::Task<> reload();
  // The picked picture, or the picker's failure.
  QCoro::Task<> uploadAvatar(PickedAvatar picked);
  void avatarPickFailed(std::exception_ptr error);
  QCoro::Task<> setParticipantsHidden(bool hidden);
  QCoro::Task<> setCustomName(QString text);
  // The chosen option (none: never); nothing is sent when it equals the current value.
  QCoro::Task<> setAutoCleanup(std::optional<std::int64_t> seconds);
  QCoro::Task<> dissolve();

 Q_SIGNALS:
  void changed();
  // A message for the snack bar; `replace` hides the current one first.
  void notice(const QString& text, std::chrono::milliseconds duration, bool replace);
  // The group is gone: the page leaves.
  void dissolved();

 private:
  void report(std::exception_ptr error, const char* tag) const;
  std::shared_ptr<const KivL10n> strings() const;
  static QCoro::Task<> runGet(QPointer<GroupSettingsModel> self, SessionBound<KivMessengerRooms> rooms,
                              std::int64_t roomId, std::uint64_t generation);

  SessionBound<KivMessengerRooms> rooms_;
  std::int64_t roomId_;
  Load load_ = Load::pending;
  QString error_;
  std::optional<proto::RoomDetails> details_;
  bool uploading_ = false;
  bool saving_ = false;
  std::uint64_t generation_ = 0;
  Reporter report_;
};

class GroupSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  GroupSettingsScreen(std::int64_t roomId, RenameOperation rename, QWidget* parent = nullptr);
  GroupSettingsScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t selfMessengerUserId,
                      std::int64_t roomId, RenameOperation rename, QWidget* parent = nullptr);

  GroupSettingsModel* model() const { return model_; }
  // The shown entries, in order (see groupSettingsEntries).
  const std::vector<QString>& entries() const { return entries_; }
  QString centreText() const;

  // The entries' actions.
  void changeAvatar();
  void rename();
  void editAutoCleanup();
  void openParticipants();
  void openAddMembers();
  void editCustomName();
  void openIntegrations();
  void openBotCatalog();
  void deleteGroup();

  // The auto-delete chooser: the chosen option (its inner none: never), none when dismissed.
  static std::optional<std::optional<std::int64_t>> chooseAutoCleanup(QWidget* over,
                                                                      std::optional<std::int64_t> current);
  // The custom-name dialog: the text, the empty text for Reset, none for Cancel.
  static std::optional<QString> askCustomName(QWidget* over, const QString& prefill);
  static bool confirmDelete(QWidget* over, const QString& name);

 private:
  void rebuild();
  void leaveAfterDissolve();
  static QCoro::Task<> runAvatar(QPointer<GroupSettingsScreen> self);
  static QCoro::Task<> runRename(QPointer<GroupSettingsScreen> self);
  static QCoro::Task<> runAddMembers(QPointer<GroupSettingsScreen> self);

  GroupSettingsModel* model_;
  SessionBound<KivMessengerRooms> rooms_;
  std::int64_t self_;
  RenameOperation rename_;
  KivPageStack* stack_;
  QLabel* title_;
  QLabel* centre_;
  QScrollArea* scroll_;
  QWidget* listPage_;
  QWidget* content_ = nullptr;
  std::vector<QString> entries_;
};

}  // namespace kiv::messenger
