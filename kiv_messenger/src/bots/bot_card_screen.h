#pragma once
// The bot card: one bot's owner, description, what it reads and its commands, with "Add to a
// chat…" (the user's admin rooms) and "Disconnect from this chat". BotCardModel holds the
// requests and flows; BotCardScreen shows them. Opened from the catalog with the record, or
// from a chat (a bot sender, a bot's direct chat) through chatPageFactories().botCard:
//
//   new BotCardScreen(botUserId, roomId);            // asks the server for the card
//   new BotCardScreen(botUserId, roomId, record);    // shows the record at once
//
// A call that ends after the screen closed changes nothing and shows nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "bots/kiv_messenger_bots.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;

class BotCardModel : public QObject {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };

  BotCardModel(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t botUserId,
               std::int64_t roomId, std::optional<proto::AvailableBot> record,
               QObject* parent = nullptr);

  Load card() const { return card_; }
  // The bot; none while loading, after a failure, or when the server has no card.
  const std::optional<proto::AvailableBot>& record() const { return record_; }
  Load adminRooms() const { return rooms_; }
  const std::vector<proto::RoomSummary>& rooms() const { return adminRooms_; }
  std::int64_t roomId() const { return roomId_; }
  // The actions, once the admin rooms are known.
  bool offersAdd() const;
  bool offersDisconnect() const;

  // Asks the server anew for the card and the admin rooms.
  void reload();
  // The flows after the picker or the confirmation.
  QCoro::Task<> addTo(proto::RoomSummary room);
  QCoro::Task<> disconnect();
  // For the picker: the admin rooms from the server.
  QCoro::Task<std::vector<proto::RoomSummary>> loadAdminRooms();

 Q_SIGNALS:
  void changed();
  void notice(const QString& text);

 private:
  void startRooms();
  static QCoro::Task<> runCard(QPointer<BotCardModel> self,
                               std::shared_ptr<KivMessengerBotCatalog> catalog,
                               std::int64_t botUserId, std::int64_t roomId, std::uint64_t generation);
  static QCoro::Task<> runRooms(QPointer<BotCardModel> self,
                                std::shared_ptr<KivMessengerBotCatalog> catalog,
                                std::uint64_t generation);

  std::shared_ptr<KivMessengerBotCatalog> catalog_;
  std::int64_t botUserId_;
  std::int64_t roomId_;
  Load card_ = Load::loading;
  std::optional<proto::AvailableBot> record_;
  Load rooms_ = Load::loading;
  std::vector<proto::RoomSummary> adminRooms_;
  std::uint64_t cardGeneration_ = 0;
  std::uint64_t roomsGeneration_ = 0;
};

class BotCardScreen : public QWidget {
  Q_OBJECT
 public:
  // The catalog from the running session (its state error without one).
  BotCardScreen(std::int64_t botUserId, std::int64_t roomId,
                std::optional<proto::AvailableBot> record = std::nullopt, QWidget* parent = nullptr);
  BotCardScreen(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t botUserId,
                std::int64_t roomId, std::optional<proto::AvailableBot> record,
                QWidget* parent = nullptr);
  BotCardModel* model() const { return model_; }
  QString centreText() const;
  QPushButton* addButton() const { return add_; }
  QPushButton* disconnectButton() const { return disconnect_; }

  // The flows behind the buttons (the picker and the confirmation are modal).
  void addToChat();
  void disconnectHere();

 private:
  void refresh();
  void rebuildBody();
  BotCardModel* model_;
  KivPageStack* stack_;
  QLabel* centre_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  QPushButton* add_ = nullptr;
  QPushButton* disconnect_ = nullptr;
};

}  // namespace kiv::messenger
