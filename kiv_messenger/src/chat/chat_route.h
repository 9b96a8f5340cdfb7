#pragma once
// Opening a chat room or a thread as a full page on a navigator, named so that asking for the
// page already on top does nothing instead of stacking a copy. Only the topmost route counts.
#include <cstdint>
#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace kiv::messenger {

class Navigator;

// "chat/" + the room id in decimal digits.
QString chatRouteName(std::int64_t roomId);
// "thread/" + the room id + "/" + the root event id unchanged.
QString threadRouteName(std::int64_t roomId, const QString& threadRootEventId);
// The topmost route carries exactly this room's chat route name.
bool isChatRouteOnTop(const Navigator& navigator, std::int64_t roomId);

struct OpenChatOptions {
  std::optional<QString> initialTargetEventId;
  bool skipIfOnTop = true;
};

// Pushes a ChatScreen of the room (active, outside any workspace) and completes when it is
// popped; at once when the room is on top already and skipIfOnTop holds.
QCoro::Task<> openChatRoom(Navigator& navigator, std::int64_t roomId, OpenChatOptions options = {});
// The same with the page built by `build` (given the room and the target).
using ChatPageBuilder = std::function<QWidget*(std::int64_t roomId, std::optional<QString> initialTargetEventId)>;
QCoro::Task<> openChatRoomWith(Navigator& navigator, std::int64_t roomId, OpenChatOptions options,
                               ChatPageBuilder build);
// Pushes the thread page built by `build` unless that thread is on top already.
QCoro::Task<> openThreadRoute(Navigator& navigator, std::int64_t roomId, QString threadRootEventId,
                              std::function<QWidget*()> build);

}  // namespace kiv::messenger
