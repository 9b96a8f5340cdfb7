#include "root/app_badge.h"

#include <QPointer>

#include "async/detach.h"

#ifdef QV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#endif

namespace quorvale {

AppUnreadBadge& AppUnreadBadge::instance() {
  static auto* badge = new AppUnreadBadge();
  return *badge;
}

void AppUnreadBadge::set(int count) {
  const int value = count < 0 ? 0 : count;
  if (value == count_) return;
  count_ = value;
  Q_EMIT changed(value);
}

QCoro::Task<> PluginAppBadgeSink::apply(int) {
  co_return;
}

TaskbarBadgeSink::TaskbarBadgeSink(QString desktopEntry)
    : appUri_(QStringLiteral("application://") + desktopEntry) {}

QCoro::Task<> TaskbarBadgeSink::apply(int count) {
#ifdef QV_HAVE_DBUS
  try {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/com/quorvale/badge"), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), static_cast<qint64>(count < 0 ? 0 : count));
    properties.insert(QStringLiteral("count-visible"), count > 0);
    signal << appUri_ << properties;
    bus.send(signal);
  } catch (...) {
    // A badge that cannot be written leaves the previous one.
  }
#else
  (void)count;
#endif
  co_return;
}

std::vector<std::shared_ptr<AppBadgeSink>> defaultAppBadgeSinks() {
  return {std::make_shared<PluginAppBadgeSink>(), std::make_shared<TaskbarBadgeSink>()};
}

std::optional<QString> BadgeFormat::windowsOverlayAsset(int count) {
  if (count < 1) return std::nullopt;
  const QString n = count >= 10 ? QStringLiteral("9plus") : QString::number(count);
  return QStringLiteral("assets/badge/badge_") + n + QStringLiteral(".ico");
}

QString BadgeFormat::windowsTooltip(int count, const QuorvaleL10n& strings) {
  return strings.badgeUnreadChats(count);
}

AppBadge& AppBadge::instance() {
  static auto* badge = new AppBadge(&AppUnreadBadge::instance(), defaultAppBadgeSinks());
  return *badge;
}

AppBadge::AppBadge(AppUnreadBadge* source, std::vector<std::shared_ptr<AppBadgeSink>> sinks,
                   QObject* parent)
    : QObject(parent), sinks_(std::move(sinks)), source_(source) {}

void AppBadge::attach() {
  if (attached_) return;
  attached_ = true;
  connect(source_, &AppUnreadBadge::changed, this,
          [this](int count) { kiv::async::detach(apply(count)); });
  kiv::async::detach(apply(source_->count()));
}

QCoro::Task<> AppBadge::apply(int count) {
  latest_ = count < 0 ? 0 : count;
  if (pumping_) co_return;  // the running pass picks the latest up
  auto pumping = pump(QPointer<AppBadge>(this));
  co_await pumping;
}

QCoro::Task<> AppBadge::pump(QPointer<AppBadge> self) {
  self->pumping_ = true;
  while (self && self->lastApplied_ != self->latest_) {
    const int value = self->latest_;
    self->lastApplied_ = value;
    auto writing = writeAll(self->sinks_, value);
    co_await writing;
  }
  if (self) self->pumping_ = false;
}

QCoro::Task<> AppBadge::writeAll(std::vector<std::shared_ptr<AppBadgeSink>> sinks, int count) {
  for (const auto& sink : sinks) {
    std::exception_ptr failure;
    try {
      auto applying = sink->apply(count);
      co_await applying;
    } catch (...) {
      failure = std::current_exception();  // a failing output does not stop the others
    }
    (void)failure;
  }
}

QCoro::Task<> AppBadge::refresh() {
  const int value = lastApplied_.value_or(latest_);
  auto writing = writeAll(sinks_, value);
  co_await writing;
}

}  // namespace quorvale
