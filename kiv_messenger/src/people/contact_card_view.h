#pragma once
// The one renderer of a contact card: a landscape tile (profile, a chat's greeting) or the
// full portrait card (the editor's preview), and the darkened full-bleed backdrop behind an
// incoming call. Passive views: whoever embeds one decides what a click does. The colour and
// type rules are free functions so that the editor's swatches compute exactly the same.
//
//   auto* tile = new ContactCardView(card, ContactCardSize::tile, parent);
//   auto* backdrop = new ContactCardBackdrop(card, overlay);   // fills what it is given
#include <optional>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QString>
#include <QWidget>

#include "protocol/all.h"

class QPainter;

namespace kiv::messenger {

enum class ContactCardSize { tile, full };

struct ContactCardMeasures {
  double aspect;  // width : height
  double radius;
  double margin;
  double nameSize;
  double monogramSize;
  bool showsJobLine;
};
ContactCardMeasures contactCardMeasures(ContactCardSize size);

// "#" and six hex digits (the number parser takes a sign, so "#-00001" reads as 0xFFFFFF) as
// an opaque colour; otherwise the fallback.
QColor parseCardHex(const QString& text, QColor fallback);
// The name colour for a background: dark over light backgrounds (luminance above 0.45), else
// the warm white at alpha 0xF5.
QColor contrastOn(QColor background);
// The name colour the card draws with when no photo covers it: a set colour parsed with the
// fallback white, else contrastOn of the colour 60 % of the way along the gradient.
QColor cardNameColor(const proto::ContactCardInfo& card);
// The two ends of the card's gradient, with the default warm pair as fallbacks.
std::pair<QColor, QColor> cardGradient(const proto::ContactCardInfo& card);
// The monogram: first grapheme of each of the first two words, upper-cased; "?" when none.
QString cardInitials(const std::optional<std::string>& displayName);

struct CardNameStyle {
  int weight;  // CSS-like 100..900
  std::optional<double> letterSpacing;  // absolute units; none keeps the font's own
  double pixelSize;
  QStringList families;  // empty: the default family
  QColor color;
  QFont font() const;
};
// The name's type by font style ("bold", "airy", "mono"; anything else is classic).
CardNameStyle cardNameStyle(const std::optional<std::string>& fontStyle, QColor color, double baseSize);

// Paints the background layer (gradient, or the photo when one is given) into `rect`.
void paintCardBackground(QPainter& painter, const QRectF& rect, const proto::ContactCardInfo& card,
                         const QImage& photo);

// The card's photo, when its template asks for one and a messenger client runs: a 900×1200
// thumbnail. The last decoded frame stays until a new one is ready; none leaves the gradient.
class ContactCardPhoto : public QObject {
  Q_OBJECT
 public:
  explicit ContactCardPhoto(QObject* parent = nullptr) : QObject(parent) {}
  void setCard(const proto::ContactCardInfo& card);
  const QImage& frame() const { return frame_; }

 Q_SIGNALS:
  void changed();

 private:
  QString url_;
  QImage frame_;
};

class ContactCardView : public QWidget {
  Q_OBJECT
 public:
  ContactCardView(proto::ContactCardInfo card, ContactCardSize size, QWidget* parent = nullptr);
  void setCard(proto::ContactCardInfo card);
  const proto::ContactCardInfo& card() const { return card_; }
  ContactCardSize cardSize() const { return size_; }

  // The card's own rectangle inside the widget: the size's aspect, centred, as wide as fits.
  QRectF cardRect() const;
  // What the card shows as text, for tests and accessibility: the name line and the job line.
  QString nameText() const;
  QString jobText() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  proto::ContactCardInfo card_;
  ContactCardSize size_;
  ContactCardPhoto* photo_;
};

// The card's background under a top-to-bottom darkening (alpha 0.35 to 0.62), filling the
// whole widget. The call overlay lays it under its controls.
class ContactCardBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit ContactCardBackdrop(proto::ContactCardInfo card, QWidget* parent = nullptr);
  void setCard(proto::ContactCardInfo card);
  const proto::ContactCardInfo& card() const { return card_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  proto::ContactCardInfo card_;
  ContactCardPhoto* photo_;
};

}  // namespace kiv::messenger
