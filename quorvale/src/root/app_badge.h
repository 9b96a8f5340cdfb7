#pragma once
// The unread badge: one process-wide count of chats with unread messages (written by the chat
// list, read by the tray) and the pump that carries each new count to the badge outputs, one
// pass at a time, so a burst of changes ends with the latest count shown.
//
//   AppUnreadBadge::instance().set(3);
//   AppBadge::instance().attach();          // start-up: follow the count from now on
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "l10n/quorvale_l10n.h"

namespace quorvale {

class AppUnreadBadge : public QObject {
  Q_OBJECT
 public:
  static AppUnreadBadge& instance();
  int count() const { return count_; }
  // A negative number sets 0; observers hear only of changes.
  void set(int count);
  bool hasUnread() const { return count_ > 0; }

 Q_SIGNALS:
  void changed(int count);

 private:
  int count_ = 0;
};

class AppBadgeSink {
 public:
  virtual ~AppBadgeSink() = default;
  virtual QCoro::Task<> apply(int count) = 0;
};

// Launcher badges of other platforms: nothing here.
class PluginAppBadgeSink final : public AppBadgeSink {
 public:
  QCoro::Task<> apply(int count) override;
};

// The taskbar entry's count on Linux desktops: the launcher-entry "Update" signal on the
// session bus (count and count-visible). Without a session bus it does nothing; never fails.
class TaskbarBadgeSink final : public AppBadgeSink {
 public:
  // `desktopEntry`: the application id the launcher knows ("application://<id>.desktop").
  explicit TaskbarBadgeSink(QString desktopEntry = QStringLiteral("quorvale.desktop"));
  QCoro::Task<> apply(int count) override;

 private:
  QString appUri_;
};

std::vector<std::shared_ptr<AppBadgeSink>> defaultAppBadgeSinks();

namespace BadgeFormat {
// The overlay icon's asset: none below 1, "assets/badge/badge_<n>.ico" for 1 to 9, "9plus" above.
std::optional<QString> windowsOverlayAsset(int count);
// "Unread chats: <count>" in the strings' language (the exact count, also above 9).
QString windowsTooltip(int count, const QuorvaleL10n& strings);
}  // namespace BadgeFormat

class AppBadge : public QObject {
  Q_OBJECT
 public:
  static AppBadge& instance();
  explicit AppBadge(AppUnreadBadge* source, std::vector<std::shared_ptr<AppBadgeSink>> sinks,
                    QObject* parent = nullptr);

  // The first call only: follow the source and apply its current value.
  void attach();
  bool isAttached() const { return attached_; }
  QCoro::Task<> apply(int count);
  // Writes the last applied count (or the latest) to every sink again.
  QCoro::Task<> refresh();
  bool isPumping() const { return pumping_; }
  std::optional<int> lastApplied() const { return lastApplied_; }

 private:
  static QCoro::Task<> pump(QPointer<AppBadge> self);
  static QCoro::Task<> writeAll(std::vector<std::shared_ptr<AppBadgeSink>> sinks, int count);

  std::vector<std::shared_ptr<AppBadgeSink>> sinks_;
  AppUnreadBadge* source_;
  bool attached_ = false;
  std::optional<int> lastApplied_;
  int latest_ = 0;
  bool pumping_ = false;
};

}  // namespace quorvale
