// The messenger's openers of the support pages.
#include "runtime/kiv_messenger.h"
#include "support/support_views.h"

namespace kiv::messenger {

// True only when the screen closes with a result that converts to true; closing without a result
// gives false.
QCoro::Task<bool> KivMessenger::openSupportTeam(QWidget* context, QString productKey) {
  auto opening = openScreen(context, [productKey] { return new SupportTeamScreen(productKey); });
  const std::optional<QVariant> result = co_await opening;
  co_return result && result->toBool();
}

QCoro::Task<> KivMessenger::openMyTickets(QWidget* context) {
  auto opening = openScreen(context, [] { return new MyTicketsScreen(); });
  co_await opening;
}

QCoro::Task<> KivMessenger::openTasks(QWidget* context) {
  auto opening = openScreen(context, [] { return new TasksScreen(); });
  co_await opening;
}

// The builder captures its own copies of the key and title, so it does not depend on this
// coroutine's parameters. The task ends when openScreen's does, and any result is dropped.
QCoro::Task<> KivMessenger::openObjectRoomsCatalog(QWidget* context, QString productKey, QString title) {
  auto opening = openScreen(context, [productKey, title] { return new ObjectRoomsCatalogScreen(productKey, title); });
  co_await opening;
}

}  // namespace kiv::messenger
