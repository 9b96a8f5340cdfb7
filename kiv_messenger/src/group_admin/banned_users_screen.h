#pragma once
// The members banned from one room: lift a ban and, from the snack bar, invite them back.
//
//   new BannedUsersScreen(rooms, roomId);
//
// BannedUsersModel keeps the screen's own list: an unban removes the member's rows at once and
// puts back only those rows when the server refuses. Results after the screen closed change
// nothing and show nothing.
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "group_admin/participant_sheet.h"
#include "protocol/all.h"
#include "runtime/session_bound.h"

class QLabel;
class QListView;

namespace kiv::messenger {

class KivPageStack;
class KivMessengerRooms;
class SnackBarHost;

class BannedUsersModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum class Load { pending, failed, ready };

  BannedUsersModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  Load load() const { return load_; }
  QString errorText() const { return error_; }
  // The shown list; none until the first load succeeded.
  const std::optional<std::vector<proto::RoomParticipant>>& shown() const { return shown_; }

  // Failures go here (the runtime's reporter when empty).
  void setReporter(AdminReporter report) { report_ = std::move(report); }
  // Messages appear in `host` (taken before each call) in the language of `context`.
  QCoro::Task<> unban(QPointer<QWidget> context, std::int64_t messengerUserId);
  QCoro::Task<> reinvite(QPointer<QWidget> context, std::int64_t messengerUserId);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runLoad(QPointer<BannedUsersModel> self, SessionBound<KivMessengerRooms> rooms,
                               std::int64_t roomId);
  void report(std::exception_ptr error, const char* tag) const;
  void setShown(std::vector<proto::RoomParticipant> rows);

  SessionBound<KivMessengerRooms> rooms_;
  std::int64_t roomId_;
  Load load_ = Load::pending;
  QString error_;
  std::optional<std::vector<proto::RoomParticipant>> shown_;
  AdminReporter report_;
};

class BannedUsersScreen : public QWidget {
  Q_OBJECT
 public:
  BannedUsersScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QWidget* parent = nullptr);
  BannedUsersModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QString centreText() const;

 private:
  void sync();
  BannedUsersModel* model_;
  KivPageStack* stack_;
  QLabel* centre_;
  QListView* list_;
};

}  // namespace kiv::messenger
