/*
 * Talks to the pop-up host over a method channel. show files the tap callback under a new id and
 * sends that id along; when the host reports popupTapped with it, onHostCall finds the callback
 * and runs it once. The other requests share send. A failed host call is logged, not thrown to the
 * caller.
 */
#include "desktop/desktop_popup.h"

#include <cmath>
#include <exception>

#include <QDebug>

#include "channel_codec.h"
#include "desktop/popup_channel.h"
#include "frame/phase_screens.h"

namespace quorvale {

DesktopPopup::DesktopPopup(std::shared_ptr<PopupChannel> channel, LogSink log)
    : channel_(std::move(channel)), log_(std::move(log)) {
  if (!log_) log_ = [](const QString& line) { qDebug().noquote() << line; };
}

DesktopPopup::~DesktopPopup() {
  // The handler captures this, so it must not stay in the channel, which others may keep alive.
  if (handlerInstalled_) channel_->setMethodCallHandler({});
}

void DesktopPopup::ensureHandler() {
  if (handlerInstalled_) return;
  handlerInstalled_ = true;
  channel_->setMethodCallHandler([this](const hostcore::MethodCall& call) { onHostCall(call); });
}

void DesktopPopup::onHostCall(const hostcore::MethodCall& call) {
  if (call.method != "popupTapped" || !call.arguments.isMap()) return;
  const hostcore::Value* idValue = call.arguments.find("id");
  if (!idValue) return;
  std::int64_t id = 0;
  if (auto i = idValue->asInteger()) {
    // A whole number is taken as it is; a double such as 7.9 is cut to 7. Infinity and NaN are
    // refused, because casting them to an integer is undefined.
    id = *i;
  } else if (const double* d = idValue->asDouble(); d && std::isfinite(*d)) {
    id = static_cast<std::int64_t>(std::trunc(*d));
  } else {
    return;  // not a number: nothing runs
  }
  for (auto it = taps_.begin(); it != taps_.end(); ++it) {
    if (it->first != id) continue;
    // Taken out of the list before it runs: the callback may open another pop-up and change taps_,
    // and a second tap with this id finds nothing.
    auto fn = std::move(it->second);
    taps_.erase(it);
    if (fn) fn();
    return;
  }
}

QCoro::Task<> DesktopPopup::show(QString title, QString body, std::optional<std::int64_t> roomId,
                                 std::function<void()> onTap) {
  ensureHandler();
  const std::int64_t id = nextId_++;
  // Filed before the host is called, so a tap that arrives ahead of the answer finds its callback.
  taps_.emplace_back(id, std::move(onTap));
  // The 33rd callback pushes out the oldest; a tap on that pop-up then does nothing.
  if (taps_.size() > kMaxTapCallbacks) taps_.pop_front();
  auto alive = lifetime_.watch();
  std::shared_ptr<PopupChannel> channel = channel_;
  // A pop-up without a room is sent with roomId -1.
  hostcore::ValueMap args{{hostcore::Value("id"), hostcore::Value(id)},
                          {hostcore::Value("title"), hostcore::Value(title.toStdString())},
                          {hostcore::Value("body"), hostcore::Value(body.toStdString())},
                          {hostcore::Value("roomId"), hostcore::Value(roomId.value_or(-1))}};
  std::exception_ptr failure;
  try {
    auto calling = channel->invokeMethod("show", hostcore::Value(std::move(args)));
    co_await calling;
  } catch (...) {
    failure = std::current_exception();
  }
  // On success the callback stays filed for the tap. After a failure it is removed, provided the
  // object still exists.
  if (!failure || !alive) co_return;
  log_(QStringLiteral("[DesktopPopup] show failed: ") + errorText(failure));
  taps_.remove_if([id](const auto& entry) { return entry.first == id; });
}

// what is read again after the co_await, so it must point to text that outlives the call, as the
// literals below do.
QCoro::Task<> DesktopPopup::send(const char* what, std::string method, bool withRoom,
                                 std::int64_t roomId) {
  auto alive = lifetime_.watch();
  std::shared_ptr<PopupChannel> channel = channel_;
  hostcore::Value args;
  if (withRoom) args = hostcore::Value(hostcore::ValueMap{{hostcore::Value("roomId"), hostcore::Value(roomId)}});
  std::exception_ptr failure;
  try {
    auto calling = channel->invokeMethod(std::move(method), std::move(args));
    co_await calling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !alive) co_return;
  log_(QStringLiteral("[DesktopPopup] %1 failed: ").arg(QLatin1String(what)) + errorText(failure));
}

QCoro::Task<> DesktopPopup::closeByRoom(std::int64_t roomId) {
  return send("closeByRoom", "closeByRoom", true, roomId);
}

QCoro::Task<> DesktopPopup::playSound() {
  return send("playSound", "playSound", false, 0);
}

QCoro::Task<> DesktopPopup::closeAll() {
  return send("closeAll", "closeAll", false, 0);
}

}  // namespace quorvale
