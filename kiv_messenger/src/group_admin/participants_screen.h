#pragma once
// The participants of one room, and where owners and admins act on them.
//
//   new ParticipantsScreen(roomId);                          // over the running session
//   new ParticipantsScreen(rooms, selfId, roomId);           // any facade (tests)
//
// ParticipantsModel holds the details request and the rows; the screen shows them as a list.
// A click on another member opens their bot card or profile through chatPageFactories(); a
// right click or the context-menu key on any row opens the participant sheet for owners and
// admins. F5 and the header's button refresh (not after a failed load).
#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "runtime/session_bound.h"

class QLabel;
class QListView;

namespace kiv::messenger {

class KivPageStack;
class KivIconButton;
class KivMessengerRooms;

class ParticipantsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum class Load { pending, failed, ready };
  enum Roles { ParticipantRole = Qt::UserRole + 1, SelfRole };

  ParticipantsModel(SessionBound<KivMessengerRooms> rooms, std::int64_t selfMessengerUserId,
                    std::int64_t roomId, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  Load load() const { return load_; }
  QString errorText() const { return error_; }
  const std::optional<proto::RoomDetails>& details() const { return details_; }
  const proto::RoomParticipant& participant(int row) const { return details_->participants[static_cast<std::size_t>(row)]; }
  std::int64_t selfMessengerUserId() const { return self_; }
  std::int64_t roomId() const { return roomId_; }
  // Owner or admin, once the details are here.
  bool viewerModerates() const;
  SessionBound<KivMessengerRooms> rooms() const { return rooms_; }

  // Drops the room's cached details and asks again; the body passes through pending.
  QCoro::Task<> refresh();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runGet(QPointer<ParticipantsModel> self, SessionBound<KivMessengerRooms> rooms,
                              std::int64_t roomId, std::uint64_t generation);
  SessionBound<KivMessengerRooms> rooms_;
  std::int64_t self_;
  std::int64_t roomId_;
  Load load_ = Load::pending;
  QString error_;
  std::optional<proto::RoomDetails> details_;
  std::uint64_t generation_ = 0;
};

class ParticipantsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ParticipantsScreen(std::int64_t roomId, QWidget* parent = nullptr);
  ParticipantsScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t selfMessengerUserId,
                     std::int64_t roomId, QWidget* parent = nullptr);

  ParticipantsModel* model() const { return model_; }
  QListView* list() const { return list_; }
  // The header's menu ("Banned users") and refresh buttons; hidden when not offered.
  KivIconButton* menuButton() const { return menu_; }
  KivIconButton* refreshButton() const { return refresh_; }

  // A plain click on a row, a long press on a row, and the menu entry.
  void openRow(int row);
  void openSheet(int row);
  void openBanned();

 private:
  void sync();
  ParticipantsModel* model_;
  KivPageStack* stack_;
  QLabel* error_;
  QListView* list_;
  KivIconButton* menu_;
  KivIconButton* refresh_;
};

}  // namespace kiv::messenger
