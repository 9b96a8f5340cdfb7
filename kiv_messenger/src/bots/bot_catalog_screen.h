#pragma once
// "Add a bot": the public bots for one room, each with what it reads, and "Connect". The room
// settings' "Add a bot" row opens it through chatPageFactories().botCatalog(roomId). A tap on a
// row opens the bot's card with the record; the list reloads when the card closes.
//
// BotCatalogModel holds the list request (one at a time) and the set of bots whose connection
// runs; only those bots' "Connect" is disabled. Nothing reaches the page after it closed.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "bots/kiv_messenger_bots.h"

class QLabel;
class QListView;

namespace kiv::messenger {

class KivPageStack;

class BotCatalogModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };

  BotCatalogModel(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t roomId,
                  QObject* parent = nullptr);

  Load load() const { return load_; }
  const std::vector<proto::AvailableBot>& bots() const { return bots_; }
  std::int64_t roomId() const { return roomId_; }
  const std::shared_ptr<KivMessengerBotCatalog>& catalog() const { return catalog_; }
  bool connecting(std::int64_t botId) const { return connecting_.count(botId) > 0; }

  // Starts a new list request (the one before is dropped) and completes when it does.
  QCoro::Task<> refresh();
  // Connects the bot to the room; on success a notice with its name and a reload.
  QCoro::Task<> connectBot(proto::AvailableBot bot);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 Q_SIGNALS:
  void changed();
  // The bot's name when connected; none when the call failed.
  void connected(const std::optional<QString>& botName);

 private:
  static QCoro::Task<> runRefresh(QPointer<BotCatalogModel> self, std::uint64_t generation);

  std::shared_ptr<KivMessengerBotCatalog> catalog_;
  std::int64_t roomId_;
  Load load_ = Load::loading;
  std::vector<proto::AvailableBot> bots_;
  std::set<std::int64_t> connecting_;
  std::uint64_t generation_ = 0;
};

class BotCatalogScreen : public QWidget {
  Q_OBJECT
 public:
  // The catalog from the running session (its state error without one).
  explicit BotCatalogScreen(std::int64_t roomId, QWidget* parent = nullptr);
  BotCatalogScreen(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t roomId,
                   QWidget* parent = nullptr);
  BotCatalogModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QString centreText() const;
  bool showsList() const;
  // Whether the row's "Connect" can be pressed (none when the row shows "Already added").
  std::optional<bool> connectEnabled(int row) const;
  // A press on the row's button, or elsewhere on the row (opens the card).
  void pressConnect(int row);
  void openCard(int row);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refreshView();
  static QCoro::Task<> runCard(QPointer<BotCatalogScreen> self, proto::AvailableBot bot);
  BotCatalogModel* model_;
  QLabel* title_;
  KivPageStack* body_;
  QLabel* centreText_;
  QLabel* note_;
  QListView* list_;
};

}  // namespace kiv::messenger
