#pragma once
// The strips that say live delivery is impaired: the connection banner over the chat list,
// the "showing cache" strip of a feed, and the push-status card and banner (which stay empty
// on desktop, where nothing publishes a push status).
#include <optional>

#include <QString>
#include <QWidget>

#include "async/stream.h"
#include "events/messenger_connection_state.h"
#include "runtime/runtime_types.h"
#include "theme/kiv_messenger_theme.h"
#include "ui/icons.h"

class QLabel;

namespace kiv::messenger {

class StringTable;
class KivL10n;

// What the connection banner shows for a state; nothing when healthy.
struct ConnectionBannerLook {
  Argb background = 0;
  Argb foreground = 0;
  Icon icon = Icon::sync;
  QString text;
};
// `strings` null: the English fallbacks.
std::optional<ConnectionBannerLook> connectionBannerLook(MessengerConnectionState state,
                                                         const ColorScheme& scheme, const KivL10n* strings);

// The state the banner follows: the stream's latest value, starting from `initial`.
class ConnectionBannerModel : public QObject {
  Q_OBJECT
 public:
  // A null stream (no event stream) keeps `healthy` for ever.
  ConnectionBannerModel(async::Broadcast<MessengerConnectionState>* stream, MessengerConnectionState initial,
                        QObject* parent = nullptr);
  MessengerConnectionState state() const { return state_; }
  bool visible() const { return state_ != MessengerConnectionState::healthy; }

 Q_SIGNALS:
  void stateChanged(kiv::messenger::MessengerConnectionState state);

 private:
  MessengerConnectionState state_;
  async::Subscription subscription_;
};

class MessengerConnectionBanner : public QWidget {
  Q_OBJECT
 public:
  explicit MessengerConnectionBanner(ConnectionBannerModel* model, QWidget* parent = nullptr);
  QString text() const;
  // Heading a rounded card flush with its top edge: the band's top corners take the card's radius.
  void setTopCornerRadius(int radius);

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;

 private:
  void refresh();
  ConnectionBannerModel* model_;
  std::optional<ConnectionBannerLook> look_;
  int topRadius_ = 0;
};

class ConnectionLostBanner : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionLostBanner(QWidget* parent = nullptr);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;
};

// The reason for a push status; none for statuses that need no notice.
std::optional<QString> pushStatusReason(std::optional<PushTokenStatus> status, const KivL10n* strings);

// The card of the notification settings screen: shown only with a reason.
class PushStatusNotice : public QWidget {
  Q_OBJECT
 public:
  // Starts from `unsupported`, not the runtime's last status; a null stream never changes.
  explicit PushStatusNotice(async::Broadcast<PushTokenStatus>* stream, QWidget* parent = nullptr);
  PushTokenStatus status() const { return status_; }

 private:
  void refresh();
  PushTokenStatus status_ = PushTokenStatus::unsupported;
  QLabel* title_;
  QLabel* reason_;
  async::Subscription subscription_;
};

// The dismissible strip under the connection banner; once hidden, hidden for the process.
class PushStatusBanner : public QWidget {
  Q_OBJECT
 public:
  explicit PushStatusBanner(async::Broadcast<PushTokenStatus>* stream, QWidget* parent = nullptr);
  static bool dismissed();
  static void resetDismissedForTest();
  void dismiss();

 private:
  void refresh();
  PushTokenStatus status_ = PushTokenStatus::unsupported;
  async::Subscription subscription_;
};

}  // namespace kiv::messenger
