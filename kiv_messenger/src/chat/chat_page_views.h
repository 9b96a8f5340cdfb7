#pragma once
// Small pieces of the chat page: the title of a CRM agent room, the participants line that
// opens a card of the members the room details carry, the intro card of an empty direct
// room, the deal banner's slot and the picture gallery's opener.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QList>
#include <QPointer>
#include <QWidget>

#include "messages/attachments/attachment_transport.h"
#include "messages/chat_message.h"
#include "protocol/attachment_ref.h"
#include "protocol/contact_card_info.h"
#include "protocol/room_details.h"
#include "protocol/room_participant.h"

class QLabel;

namespace kiv::messenger {

class CrmRoomController;

// A participant's name in the card: the trimmed display name, else the Matrix user id.
QString participantCardName(const proto::RoomParticipant& participant);

// A round avatar with the title's first character, the title and the subtitle; no click.
class CrmAgentHeader : public QWidget {
  Q_OBJECT
 public:
  CrmAgentHeader(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  void setTexts(const QString& title, const QString& subtitle);
  QString avatarText() const { return initial_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString initial_;
  QLabel* title_;
  QLabel* subtitle_;
};

// The participants-count label; with participants to list, a click opens a card of them
// below it, closed by a click anywhere outside it. The card lives over the window and goes
// with the anchor.
class ParticipantsCardAnchor : public QWidget {
  Q_OBJECT
 public:
  // Takes `anchor` as its child.
  ParticipantsCardAnchor(QLabel* anchor, std::vector<proto::RoomParticipant> participants, std::int64_t total,
                         QWidget* parent = nullptr);
  ~ParticipantsCardAnchor() override;
  void setParticipants(std::vector<proto::RoomParticipant> participants, std::int64_t total);
  bool opensCard() const { return !participants_.empty(); }
  void openCard();
  void closeCard();
  // The shown card ("participantsCard"), null while closed.
  QWidget* card() const { return card_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* anchor_;
  std::vector<proto::RoomParticipant> participants_;
  std::int64_t total_ = 0;
  QPointer<QWidget> barrier_;
  QPointer<QWidget> card_;
};

// The peer's card as a tile and the greeting, centred ("chatIntroCard").
class ContactCardView;

class IntroCardView : public QWidget {
  Q_OBJECT
 public:
  explicit IntroCardView(QWidget* parent = nullptr);
  void setCard(const proto::ContactCardInfo& card);
  ContactCardView* tile() const { return tile_; }

 private:
  ContactCardView* tile_;
  QLabel* greeting_;
};

// The deal a room belongs to: product entity type "crm_deal" with an integer id.
std::optional<std::int64_t> roomDealId(const proto::RoomDetails& details);

// The banner over the feed of a deal's room. The page makes one for its whole life and hands
// it the deal id again only when the room's deal changes: the banner keeps its CRM adapter,
// so a refresh of the page never reads the deal again.
class ChatDealBanner : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void setDeal(std::int64_t dealId) = 0;
};
// Makes the banner for a room's CRM data; none in the program until a CRM client exists.
using ChatDealBannerFactory = std::function<ChatDealBanner*(CrmRoomController& room, QWidget* parent)>;

// The pictures the gallery pages through: every loaded attachment shown as a picture (an
// image with a thumbnail), album members one by one, oldest first.
std::vector<proto::AttachmentRef> collectChatImages(const QList<ChatMessage>& messages);
// Opens the gallery over the context at the first loaded picture with the tapped address; false
// (nothing opened) when no loaded picture has it.
bool openChatImageGallery(QWidget* context, const QList<ChatMessage>& messages, const proto::AttachmentRef& tapped,
                          ThumbnailDownloader thumbnails, FullDownloader fullSizes);

}  // namespace kiv::messenger
