#pragma once
// Ready-made answers a paired watch can send into a chat, and the strip on the chat list that
// tells about a reply the watch could not send. No watch pairs with this desktop program: the
// templates are computed, the native side does nothing and nothing is ever pending, so the
// strip stays hidden. It still works over any pending source (tests give it one).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace quorvale {

class QuorvaleL10n;

struct PendingQuickReply {
  std::int64_t roomId = 0;  // 0 or less: the room is unknown
  QString text;
  QString reason;
};

class QuickReplyController : public QObject {
  Q_OBJECT
 public:
  static QuickReplyController& instance();

  const QStringList& templates() const { return templates_; }
  static QStringList defaultTemplates(const QuorvaleL10n& strings);

  // The templates of the language active now; reads nothing, tells nobody.
  QCoro::Task<> hydrate(const QuorvaleL10n& strings);
  // Nothing to hand over on this platform.
  QCoro::Task<> applyToNative();
  // Always empty on this platform.
  QCoro::Task<std::vector<PendingQuickReply>> pending();
  QCoro::Task<> consumePending(std::optional<std::int64_t> roomId = std::nullopt);

 private:
  QuickReplyController() = default;
  QStringList templates_;
};

// Reports an unsent reply straight to the error-report client; replaceable.
using QuickReplyUnsentReport = std::function<void(const QString& reason, bool hasRoom)>;
QuickReplyUnsentReport& reportQuickReplyUnsent();

// The strip's logic: loads once, shows the first pending reply, reports every one.
class QuickReplyBannerModel : public QObject {
  Q_OBJECT
 public:
  struct Seams {
    std::function<QCoro::Task<std::vector<PendingQuickReply>>()> pending;
    std::function<QCoro::Task<>(std::optional<std::int64_t>)> consume;
    QuickReplyUnsentReport report;
    // Opens the room's chat with the text in its composer.
    std::function<void(std::int64_t roomId, const QString& text)> openChat;
  };
  // Empty seams take the controller, the process-wide report and no chat opening.
  explicit QuickReplyBannerModel(Seams seams = {}, QObject* parent = nullptr);

  void start();
  const std::optional<PendingQuickReply>& shown() const { return shown_; }
  bool canOpenChat() const { return shown_ && shown_->roomId >= 1; }
  void hide();
  static QCoro::Task<> openChat(QPointer<QuickReplyBannerModel> self);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> load(QPointer<QuickReplyBannerModel> self);
  Seams seams_;
  std::optional<PendingQuickReply> shown_;
  bool started_ = false;
};

class QuickReplyUnsentBanner : public QWidget {
  Q_OBJECT
 public:
  QuickReplyUnsentBanner(QuickReplyBannerModel* model, const QuorvaleL10n& strings,
                         QWidget* parent = nullptr);
  QuickReplyBannerModel* model() const { return model_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void applyColours();
  QuickReplyBannerModel* model_;
  QLabel* icon_;
  QLabel* line_;
  QLabel* text_;
  QPushButton* open_;
  QWidget* close_;
};

}  // namespace quorvale
