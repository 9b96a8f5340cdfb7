#pragma once
// What a bubble shows instead of a text body: a status card (level, fields, link), one shared
// contact or a list of them, and a sticker. Each can be bound again to the next message of its
// shape, so the feed reuses its widgets while scrolling.
#include <optional>
#include <utility>
#include <vector>

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "bubbles/bubble_services.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/content_records.h"
#include "protocol/attachment_ref.h"
#include "theme/kiv_messenger_theme.h"

class QLabel;
class QPushButton;

namespace kiv::messenger {

class MxcPicture;

QColor statusCardLevelColor(StatusCardLevel level, const ColorScheme& scheme);

class StatusCardView : public QWidget {
  Q_OBJECT
 public:
  // `background` is the bubble's own colour: the level's hue and the fields' names are drawn
  // towards the foreground until they read on it.
  StatusCardView(const StatusCardData& data, QColor foreground, QColor background, const ColorScheme& scheme,
                 QWidget* parent = nullptr);
  // Which widgets the card for `data` needs (title, text, fields, link); none for a card with
  // too many fields to be worth reusing.
  static std::optional<std::size_t> shapeOf(const StatusCardData& data);
  // Shows another card of the same shape (a bubble bound again); its widgets stay.
  void rebind(const StatusCardData& data);
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fill(const StatusCardData& data);
  QColor foreground_;
  QColor background_;
  ColorScheme scheme_;
  QColor level_;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  std::vector<std::pair<QLabel*, QLabel*>> fields_;  // name, value
  QLabel* link_ = nullptr;
  QString url_;
};

class SharedContactCard : public QWidget {
  Q_OBJECT
 public:
  SharedContactCard(SharedContactData contact, QColor foreground, QColor background, ContactAdder adder,
                    QWidget* parent = nullptr);
  bool busy() const { return busy_; }
  bool added() const { return added_; }
  // Does nothing while busy or once added.
  void add();
  // Shows another contact as a fresh card would (a bubble bound again); its widgets stay. An
  // add still under way for the old contact ends without touching the new one.
  void rebind(SharedContactData contact, ContactAdder adder);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static QCoro::Task<> run(QPointer<SharedContactCard> self, ContactAdder adder, std::int64_t id, int generation);
  void refresh();
  SharedContactData contact_;
  QColor background_;
  ContactAdder adder_;
  bool busy_ = false;
  bool added_ = false;
  int generation_ = 0;  // which contact an add under way belongs to
  QLabel* name_;
  QPushButton* addButton_;
  QLabel* addedLabel_;
};

class SharedContactListCard : public QWidget {
  Q_OBJECT
 public:
  SharedContactListCard(SharedContactListData list, QColor foreground, QColor background, ContactAdder adder,
                        QWidget* parent = nullptr);
  // One shape per list length: a list of as many contacts reuses the same widgets; none for a
  // list too long to be worth reusing.
  static std::optional<std::size_t> shapeOf(const SharedContactListData& list);
  void addAll();
  // Shows another list of as many contacts (a bubble bound again); its widgets stay.
  void rebind(SharedContactListData list, ContactAdder adder);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static QCoro::Task<> runAll(QPointer<SharedContactListCard> self, ContactAdder adder, QList<std::int64_t> ids);
  QString headerText() const;
  SharedContactListData list_;
  QColor background_;
  ContactAdder adder_;
  QLabel* header_;
  std::vector<SharedContactCard*> cards_;
};

class StickerBubble : public QWidget {
  Q_OBJECT
 public:
  StickerBubble(const StickerData& sticker, const proto::AttachmentRef& attachment, ThumbnailDownloader thumb,
                FullDownloader full, QColor foreground, QWidget* parent = nullptr);
  bool showsAlias() const;
  // Shows another sticker (a bubble bound again); its widgets stay.
  void rebind(const StickerData& sticker, const proto::AttachmentRef& attachment, ThumbnailDownloader thumb,
              FullDownloader full);

 private:
  void followPicture();
  MxcPicture* picture_;
  QLabel* alias_;
};

}  // namespace kiv::messenger
