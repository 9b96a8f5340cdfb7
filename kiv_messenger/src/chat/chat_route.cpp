/*
 * Names a page after its room or thread and uses that name to avoid stacking the same page twice.
 * Each opener pushes onto the navigator and then waits, so its task ends only when the page is
 * popped, or at once when nothing was pushed.
 */
#include "chat/chat_route.h"

#include <QPointer>

#include "widgets/navigator.h"

namespace kiv::messenger {

QString chatRouteName(std::int64_t roomId) {
  return QStringLiteral("chat/") + QString::number(roomId);
}

QString threadRouteName(std::int64_t roomId, const QString& threadRootEventId) {
  return QStringLiteral("thread/") + QString::number(roomId) + u'/' + threadRootEventId;
}

bool isChatRouteOnTop(const Navigator& navigator, std::int64_t roomId) {
  const NavRoute* top = navigator.topRoute();
  // Whole names are compared, so chat/1 does not match chat/12, and a route without a name is
  // never a chat.
  return top && !top->name.isEmpty() && top->name == chatRouteName(roomId);
}

QCoro::Task<> openChatRoomWith(Navigator& navigator, std::int64_t roomId, OpenChatOptions options,
                               ChatPageBuilder build) {
  if (options.skipIfOnTop && isChatRouteOnTop(navigator, roomId)) co_return;
  auto popped = navigator.push([build, roomId, target = options.initialTargetEventId] { return build(roomId, target); },
                               chatRouteName(roomId));
  co_await popped;
}

QCoro::Task<> openThreadRoute(Navigator& navigator, std::int64_t roomId, QString threadRootEventId,
                              std::function<QWidget*()> build) {
  const QString name = threadRouteName(roomId, threadRootEventId);
  if (navigator.topRouteName() == name) co_return;
  auto popped = navigator.push(build, name);
  co_await popped;
}

}  // namespace kiv::messenger
