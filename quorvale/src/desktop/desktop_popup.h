#pragma once
// The application's client of the pop-up host: hands out pop-up ids, keeps the tap callbacks
// and runs the right one when the host reports a click.
//
//   DesktopPopup popup(channel);
//   co_await popup.show(title, body, roomId, [] { ... });   // never fails
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <QString>
#include <qcoro/qcorotask.h>

#include "async/lifetime.h"

namespace hostcore {
struct MethodCall;
}

namespace quorvale {

class PopupChannel;

class DesktopPopup {
 public:
  static constexpr std::size_t kMaxTapCallbacks = 32;
  using LogSink = std::function<void(const QString&)>;

  // `log` takes the diagnostic lines (the debug log by default).
  explicit DesktopPopup(std::shared_ptr<PopupChannel> channel, LogSink log = {});
  ~DesktopPopup();
  DesktopPopup(const DesktopPopup&) = delete;
  DesktopPopup& operator=(const DesktopPopup&) = delete;

  // Completes when the host has answered.
  QCoro::Task<> show(QString title, QString body, std::optional<std::int64_t> roomId,
                     std::function<void()> onTap);
  QCoro::Task<> closeByRoom(std::int64_t roomId);
  QCoro::Task<> playSound();
  QCoro::Task<> closeAll();

  std::int64_t nextId() const { return nextId_; }
  std::size_t tapCallbackCount() const { return taps_.size(); }

 private:
  void ensureHandler();
  void onHostCall(const hostcore::MethodCall& call);
  QCoro::Task<> send(const char* what, std::string method, bool withRoom, std::int64_t roomId);

  std::shared_ptr<PopupChannel> channel_;
  LogSink log_;
  std::int64_t nextId_ = 1;
  // Oldest first; few enough that a list walk is the cheapest lookup.
  std::list<std::pair<std::int64_t, std::function<void()>>> taps_;
  bool handlerInstalled_ = false;
  kiv::async::Lifetime lifetime_;
};

}  // namespace quorvale
