#pragma once
// Meeting someone standing close by: both search over Bluetooth, each taps the other, and the
// server makes the contact only once both have confirmed; then the direct chat opens.
//
//   co_await openNearby(widget);
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chats/create_chat_screens.h"
#include "errors/error_reporter.h"
#include "l10n/quorvale_l10n.h"
#include "meet/ble_proximity.h"
#include "people/find_users.h"

class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;
class QStandardItemModel;

namespace quorvale {

class NearbyModel : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    // The radio; the model owns what this makes.
    std::function<std::unique_ptr<BleProximityDiscovery>()> makeDiscovery;
    std::function<std::optional<std::int64_t>()> ownId;
    kiv::messenger::PeopleLoader loadContacts;
    std::function<QCoro::Task<kiv::proto::NearbyConfirmResult>(std::int64_t peerId)> confirmNearby;
    std::function<QCoro::Task<std::int64_t>(std::int64_t userId)> createDirect;
    std::function<void(std::exception_ptr, const kiv::messenger::ErrorTags&)> reportError;
  };
  // BlueZ on the system bus and the running session.
  static Deps runtimeDeps();

  NearbyModel(Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QObject* parent = nullptr);
  ~NearbyModel() override;

  bool isSearching() const { return searching_; }
  bool isBusy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const std::vector<NearbyPeer>& peers() const { return peers_; }
  // The known contact's display name, else "User #<id>".
  QString shownName(std::int64_t id) const;
  std::optional<QString> avatarUrl(std::int64_t id) const;
  BleProximityDiscovery& discovery() { return *discovery_; }

  void toggleSearch();
  void tapPeer(const NearbyPeer& peer);
  // The chat of a match, opened over the screen; completes when it is closed. The screen sets it.
  std::function<QCoro::Task<>(std::int64_t roomId)> openChat;
  // Asks the user to confirm the person by the name the row shows, before anything goes to
  // the server: an advert is not proof of who stands there. True is yes; none asks nothing.
  std::function<QCoro::Task<bool>(QString name)> askConfirm;
  // The screen is closing: the stream ends and the radio stops.
  void close();

 Q_SIGNALS:
  void changed();
  void snack(const QString& text);

 private:
  static QCoro::Task<> loadContacts(QPointer<NearbyModel> self, kiv::messenger::PeopleLoader load);
  static QCoro::Task<> toggle(QPointer<NearbyModel> self);
  static QCoro::Task<> confirm(QPointer<NearbyModel> self, NearbyPeer peer);

  Deps deps_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::unique_ptr<BleProximityDiscovery> discovery_;
  bool searching_ = false;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<QString> error_;
  std::vector<NearbyPeer> peers_;
  std::map<std::int64_t, kiv::proto::RoomParticipant> contacts_;
};

// Object names: "nearbyTitle", "nearbyToggle", "nearbyError", "nearbyHint", "nearbyList".
class NearbyScreen : public OverlayCardPage {
  Q_OBJECT
 public:
  NearbyScreen(NearbyModel::Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent = nullptr);
  ~NearbyScreen() override;
  NearbyModel& model() { return *model_; }
  QListView* list() const { return list_; }

 private:
  void refresh();
  void applyLook() override;
  QLabel* explanation_;
  NearbyModel* model_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  QPushButton* toggle_;
  QLabel* error_;
  QStackedWidget* area_;
  QLabel* hintIcon_;
  QLabel* hint_;
  QListView* list_;
  QStandardItemModel* rows_;
};

QCoro::Task<> openNearby(QWidget* from);

}  // namespace quorvale
