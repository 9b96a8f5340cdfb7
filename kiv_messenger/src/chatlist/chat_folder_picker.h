#pragma once
// The chat folder picker: puts one room into the user's custom folders and takes it out,
// creates a folder with the room in it, renames and deletes folders. Every change goes
// through the chat list controller; the check marks change before the server answers.
//
//   showChatFolderPicker(listView, controller, room);   // returns when the sheet closes
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "protocol/all.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kiv::messenger {

class ChatsListController;
class KivL10n;

using FolderActionReporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

// The picker's state and operations; the sheet widget only shows it.
class ChatFolderPickerModel : public QObject {
  Q_OBJECT
 public:
  // `context` is the screen under the sheet: its snack bar shows failures.
  ChatFolderPickerModel(ChatsListController& controller, proto::RoomSummary room, QWidget* context,
                        FolderActionReporter report = {}, QObject* parent = nullptr);

  const proto::RoomSummary& room() const { return room_; }
  std::vector<proto::ChatFolderView> folders() const;
  bool isMember(std::int64_t folderId) const;
  int memberCount() const;
  bool busy() const { return busy_; }
  bool creating() const { return creating_; }
  const QString& newFolderName() const { return newFolderName_; }

  void syncFromController();
  // "New folder": shows the name field unless a change is in flight.
  void startCreating();
  void setNewFolderName(QString name) { newFolderName_ = std::move(name); }
  QCoro::Task<> toggle(std::int64_t folderId, bool inFolder);
  QCoro::Task<> commitNewFolder();
  QCoro::Task<> rename(std::int64_t folderId, QString text);
  QCoro::Task<> remove(std::int64_t folderId);

 Q_SIGNALS:
  void changed();

 private:
  struct Taken;
  Taken take() const;
  static QCoro::Task<> runToggle(QPointer<ChatFolderPickerModel> self, Taken taken,
                                 std::int64_t folderId, bool inFolder);
  static QCoro::Task<> runCreate(QPointer<ChatFolderPickerModel> self, Taken taken, std::string name);
  static QCoro::Task<> runRename(QPointer<ChatFolderPickerModel> self, Taken taken,
                                 std::int64_t folderId, std::string name);
  static QCoro::Task<> runRemove(QPointer<ChatFolderPickerModel> self, Taken taken,
                                 std::int64_t folderId);

  QPointer<ChatsListController> controller_;
  proto::RoomSummary room_;
  QPointer<QWidget> context_;
  FolderActionReporter report_;
  std::map<std::int64_t, bool> membership_;
  bool busy_ = false;
  bool creating_ = false;
  QString newFolderName_;
};

// The sheet's content. Object names: "newFolder", "newFolderName", "newFolderOk",
// "folder:<id>", "emptyHint", "done".
class ChatFolderPickerSheet : public QWidget {
  Q_OBJECT
 public:
  ChatFolderPickerSheet(ChatFolderPickerModel& model, std::shared_ptr<const KivL10n> strings,
                        QWidget* parent = nullptr);
  void rebuild();

 private:
  void openFolderMenu(std::int64_t folderId, QPoint at);
  ChatFolderPickerModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  QVBoxLayout* body_;
};

// The rename dialog: the typed text (at most 64 characters), or none when cancelled.
std::optional<QString> askFolderName(QWidget* over, const KivL10n& strings, const QString& current);
bool confirmDeleteFolder(QWidget* over, const KivL10n& strings, const QString& name);

void showChatFolderPicker(QWidget* context, ChatsListController& controller, proto::RoomSummary room,
                          FolderActionReporter report = {});

}  // namespace kiv::messenger
