#include "desktop/platform_popup_host.h"

#include <map>

#include <QApplication>
#include <QObject>
#include <QString>
#include <QVariantMap>

#ifdef QV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#endif

#ifdef QV_HAVE_MULTIMEDIA
#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QUrl>
#endif

#include "desktop/popup_channel.h"
#include "popup_core.h"

namespace quorvale {

void NotificationSound::play() { QApplication::beep(); }

namespace {

#ifdef QV_HAVE_MULTIMEDIA
constexpr char kThemeSound[] = "/usr/share/sounds/freedesktop/stereo/message-new-instant.oga";

class MediaSound final : public NotificationSound {
 public:
  MediaSound() {
    player_.setAudioOutput(&output_);
    player_.setSource(QUrl::fromLocalFile(QString::fromLatin1(kThemeSound)));
  }
  void play() override {
    if (player_.error() != QMediaPlayer::NoError) {
      NotificationSound::play();
      return;
    }
    player_.setPosition(0);
    player_.play();
  }

 private:
  QAudioOutput output_;
  QMediaPlayer player_;
};
#endif

// Accepts everything, shows nothing: a platform without a notification service.
class SilentOperations final : public hostcore::PopupOperations {
 public:
  explicit SilentOperations(std::shared_ptr<NotificationSound> sound) : sound_(std::move(sound)) {}
  void showPopup(std::int32_t, const std::string&, const std::string&, std::int32_t) override {}
  void closeAll() override {}
  void closeByRoom(std::int32_t) override {}
  void playNotificationSound() override {
    if (sound_) sound_->play();
  }

 private:
  std::shared_ptr<NotificationSound> sound_;
};

#ifdef QV_HAVE_DBUS
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr int kLifetimeMs = 6000;

class DbusOperations final : public QObject, public hostcore::PopupOperations {
  Q_OBJECT
 public:
  DbusOperations(std::shared_ptr<InProcessPopupChannel> channel,
                 std::shared_ptr<NotificationSound> sound)
      : channel_(std::move(channel)), sound_(std::move(sound)),
        bus_(QDBusConnection::sessionBus()) {
    bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                 QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                 QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  }

  void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                 std::int32_t roomId) override {
    auto call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                               QLatin1String(kInterface), QStringLiteral("Notify"));
    // Servers may read the body as markup: other people's text goes in escaped.
    call << QStringLiteral("quorvale") << uint(0) << QStringLiteral("quorvale")
         << QString::fromStdString(title)
         << QString::fromStdString(body).toHtmlEscaped()
         << QStringList{QStringLiteral("default"), QString()}
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("quorvale")}}
         << kLifetimeMs;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, id, roomId](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<uint> reply = *w;
                       w->deleteLater();
                       // A refused pop-up is not reported.
                       if (reply.isError()) return;
                       open_[reply.value()] = Popup{id, roomId};
                     });
  }

  void closeAll() override {
    auto all = std::exchange(open_, {});
    for (const auto& [serverId, p] : all) close(serverId);
  }

  void closeByRoom(std::int32_t roomId) override {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.roomId == roomId) {
        close(it->first);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void playNotificationSound() override {
    if (sound_) sound_->play();
  }

  // The click: the notification is gone, the application hears of it.
 public Q_SLOTS:
  void onActionInvoked(uint serverId, const QString& action) {
    auto it = open_.find(serverId);
    if (it == open_.end()) return;
    const std::int32_t id = it->second.id;
    open_.erase(it);
    if (action == QStringLiteral("default")) channel_->sendToApplication(hostcore::popupTappedCall(id));
  }
  void onClosed(uint serverId, uint) { open_.erase(serverId); }

 private:
  struct Popup {
    std::int32_t id;
    std::int32_t roomId;
  };
  void close(uint serverId) {
    auto call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                               QLatin1String(kInterface),
                                               QStringLiteral("CloseNotification"));
    call << serverId;
    bus_.asyncCall(call);
  }

  std::shared_ptr<InProcessPopupChannel> channel_;
  std::shared_ptr<NotificationSound> sound_;
  QDBusConnection bus_;
  std::map<uint, Popup> open_;
};
#endif

class Host final : public PlatformPopupHost {
 public:
  Host(std::shared_ptr<InProcessPopupChannel> channel,
       std::unique_ptr<hostcore::PopupOperations> ops)
      : channel_(std::move(channel)), ops_(std::move(ops)) {
    hostcore::PopupOperations* target = ops_.get();
    channel_->setHostHandler([target](const hostcore::Bytes& call) {
      return hostcore::handlePopupCallBytes(call, *target);
    });
  }
  ~Host() override { channel_->setHostHandler({}); }
  void closeAll() override { ops_->closeAll(); }

 private:
  std::shared_ptr<InProcessPopupChannel> channel_;
  std::unique_ptr<hostcore::PopupOperations> ops_;
};

}  // namespace

std::shared_ptr<NotificationSound> createNotificationSound() {
#ifdef QV_HAVE_MULTIMEDIA
  if (QFile::exists(QString::fromLatin1(kThemeSound))) return std::make_shared<MediaSound>();
#endif
  return std::make_shared<NotificationSound>();
}

std::unique_ptr<PlatformPopupHost> createPlatformPopupHost(
    std::shared_ptr<InProcessPopupChannel> channel, std::shared_ptr<NotificationSound> sound) {
  std::unique_ptr<hostcore::PopupOperations> ops;
#ifdef QV_HAVE_DBUS
  if (QDBusConnection::sessionBus().isConnected())
    ops = std::make_unique<DbusOperations>(channel, sound);
#endif
  if (!ops) ops = std::make_unique<SilentOperations>(std::move(sound));
  return std::make_unique<Host>(std::move(channel), std::move(ops));
}

}  // namespace quorvale

#ifdef QV_HAVE_DBUS
#include "platform_popup_host.moc"
#endif
