#pragma once
// The pinned banner over the feed and the read receipts sheet of one's own message in a group.
// Each is a small model (the banner's shown index, the receipts' sections) and a thin widget.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chat_actions/chat_action_services.h"
#include "messages/chat_message.h"
#include "protocol/room_details.h"

class QLabel;
class QToolButton;

namespace kiv::messenger {

// "Pinned message", with " · i/n" from two pins on.
QString pinnedBannerTitle(const KivL10n& strings, int shownIndex, int count);
// The message as one plain line (its sticker, or its body without markdown); else "📎 " and the file name; else "…".
QString pinnedPreview(const ChatMessage& message, const KivL10n& s);
// Who may unpin: direct rooms, owners and admins; nobody before the details load.
bool canPinMessages(const std::optional<proto::RoomDetails>& details);

class PinnedBannerModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The controller's list; shown reversed. An index past the new end starts again at 0.
  void setPinned(QList<ChatMessage> pinned);
  int count() const { return static_cast<int>(display_.size()); }
  int index() const;
  std::optional<ChatMessage> shown() const;
  QString title(const KivL10n& strings) const;
  // The tap: the shown message goes to `scrollTo`, then the banner moves on.
  std::optional<ChatMessage> tap();

 Q_SIGNALS:
  void changed();

 private:
  QList<ChatMessage> display_;
  int index_ = 0;
};

// The unpin from the banner: "Message unpinned" on success; failures reported with
// {"message.action": "unpinBanner"} and told while shown.
QCoro::Task<> unpinFromBanner(ChatActionServices services, std::function<QCoro::Task<>()> unpin,
                              std::function<bool()> shown);

// The bar: stripe, pin, title and preview as one click target, and the unpin button when allowed.
// Object names: "pinnedBannerTitle", "pinnedBannerPreview", "pinnedBannerUnpin".
class PinnedBanner : public QWidget {
  Q_OBJECT
 public:
  PinnedBanner(PinnedBannerModel& model, bool mayUnpin, QWidget* parent = nullptr);
  void setMayUnpin(bool mayUnpin);
  std::function<void(ChatMessage)> onTap;
  std::function<void(ChatMessage)> onUnpin;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  PinnedBannerModel* model_;
  QLabel* title_;
  QLabel* preview_;
  QToolButton* unpin_;
};

inline constexpr int kDetailedReceiptsLimit = 25;

struct ReadReceipts {
  QList<proto::RoomParticipant> read;
  QList<proto::RoomParticipant> notRead;
  std::int64_t total = 0;    // totalParticipants − 1
  bool countsOnly = false;   // above 25 participants
  int readCount() const { return static_cast<int>(read.size()); }
};
// Taken once from the details, the readers' set and one's own Matrix id.
ReadReceipts readReceiptsOf(const proto::RoomDetails& details, const QSet<QString>& readers, const QString& me);
QString readReceiptsCountsText(const KivL10n& strings, const ReadReceipts& receipts);

// The sheet's content. Object names: "receiptsTitle", "receiptsCount", "receiptsCountsOnly",
// "receiptsNobody", "receiptsReadCaption", "receiptsNotReadCaption".
class ReadReceiptsSheet : public QWidget {
  Q_OBJECT
 public:
  ReadReceiptsSheet(ReadReceipts receipts, std::shared_ptr<const KivL10n> strings, QWidget* parent = nullptr);
};
// Does nothing while the details are not loaded.
void showReadReceiptsSheet(QWidget* context, const std::optional<proto::RoomDetails>& details,
                           const QSet<QString>& readers, const QString& me);

}  // namespace kiv::messenger
