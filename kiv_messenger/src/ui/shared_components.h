#pragma once
// Small views many screens share: the round avatar with its colour-and-initials fallback, the
// unread pill, the bot badge, the library's modal sheet, the "more below" hint of scrollable
// sheets and the per-window snack bar. The rules behind them are free functions so that
// other painters (row delegates, the host's pop-ups) compute exactly the same.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "async/scheduler.h"
#include "protocol/enums/participant_kind.h"
#include "theme/colors.h"

class QAbstractScrollArea;
class QFont;
class QLabel;
class QPainter;
class QRectF;

namespace kiv::messenger {

// ---- rules

// The first user-perceived character (grapheme cluster) of the text; empty for empty text.
QString firstGrapheme(QStringView text);
// Sum of the UTF-16 units modulo 360.
int avatarHue(const QString& name);
// HSL (hue in degrees, s and l in 0-1) to an opaque colour, channels rounded to 8 bits.
Argb hslColor(double hue, double saturation, double lightness);
// The fallback's gradient: top-left and bottom-right colours.
std::pair<Argb, Argb> avatarGradient(const QString& name);
// The first character of each of the first two words, upper-cased; "?" when none.
QString avatarInitials(const QString& name);
// A tooltip for text that others wrote (names, message bodies): Qt reads tooltips as rich text
// when they look like markup, so the text is escaped into a paragraph; empty stays empty.
QString plainToolTip(const QString& text);
// The text wrapped at the width into at most `maxLines` lines (line breaks in the text break
// lines); when more text follows, the last line ends with an ellipsis. One layout pass over at
// most a few hundred units: a long body is cut before it is laid out, so the cost does not
// grow with the text.
QStringList wrapWithEllipsis(const QString& text, const QFont& font, int width, int maxLines);

// A name someone wrote, for a button or menu entry: "&" stays an ampersand instead of
// marking the next letter as a keyboard shortcut.
QString escapeMnemonics(const QString& text);
// The pill's text: empty below 1 (no pill), the count up to 99, "99+" from 100.
QString unreadPillText(std::int64_t count);
// Bots, integrations and AI agents carry the bot mark.
bool isBotKind(std::optional<proto::ParticipantKind> kind);
// The tallest a library sheet may grow: the larger of (screen height − top inset − 24) and
// half the screen height.
int kivSheetMaxHeight(int screenHeight, int topInset);
// The "more below" hint is wanted with exactly one attached scroll position whose maximum
// extent lies more than 8 beyond its offset.
bool scrollMoreHintWanted(int attachedPositions, double maxExtent, double offset);

// ---- painting

// The gradient circle with white semi-bold initials at 0.35 x the diameter.
void paintAvatarFallback(QPainter& painter, const QRectF& circle, const QString& name);
// The image scaled to cover the circle and clipped to it.
void paintAvatarImage(QPainter& painter, const QRectF& circle, const QImage& image);
// Paints the pill with its right edge at `right`, vertically centred on `centreY`; returns
// its rectangle (empty when there is no pill).
QRectF paintUnreadPill(QPainter& painter, double right, double centreY, std::int64_t count,
                       Argb fill, Argb text, double minSize, double fontPixelSize);

// ---- views

// Where avatar pictures come from: http(s) through the image cache; mxc:// through the
// messenger's attachment provider once one is installed. Without one, the fallback shows.
class AvatarImageSource {
 public:
  virtual ~AvatarImageSource() = default;
  // Calls `done` with the image (null on failure) unless `receiver` is gone.
  virtual void load(const QString& address, QSize pixelSize, QObject* receiver,
                    std::function<void(const QImage&)> done) = 0;
  virtual QImage cached(const QString& address, QSize pixelSize) = 0;
};
// The source in use: the image cache for http(s) and the installed mxc provider, if any.
AvatarImageSource& avatarImageSource();
// Installs the loader of mxc:// pictures (the messenger's attachment images); null removes it.
void setMxcAvatarSource(std::shared_ptr<AvatarImageSource> source);

class KivAvatarImage : public QWidget {
  Q_OBJECT
 public:
  KivAvatarImage(QString avatarUrl, QString displayName, double size, QWidget* parent = nullptr);

  void setAvatar(QString avatarUrl, QString displayName);
  bool showsPicture() const { return !picture_.isNull(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void request();
  QString url_;
  QString name_;
  double size_;
  QImage picture_;  // kept while a new one loads
};

class UnreadPill : public QWidget {
  Q_OBJECT
 public:
  explicit UnreadPill(std::int64_t count, QWidget* parent = nullptr);
  void setCount(std::int64_t count);
  std::int64_t count() const { return count_; }
  QString text() const { return unreadPillText(count_); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t count_;
};

class KivBotBadge : public QWidget {
  Q_OBJECT
 public:
  KivBotBadge(std::optional<proto::ParticipantKind> kind, bool compact, QWidget* parent = nullptr);
  bool shown() const { return isBotKind(kind_); }
  QString label() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<proto::ParticipantKind> kind_;
  bool compact_;
};

// Opens `content` in a modal sheet at the bottom of the window, no taller than
// kivSheetMaxHeight, closed by a click outside or Escape. Returns the dialog's result
// (QDialog::Rejected when dismissed). The content may call done() on its QDialog.
int showKivModalSheet(QWidget* context, QWidget* content, std::optional<Argb> background = std::nullopt);

// Lays a strip with a down arrow over the bottom of a scroll area while more lies below.
class ScrollMoreHint : public QWidget {
  Q_OBJECT
 public:
  ScrollMoreHint(QAbstractScrollArea* area, double stepFraction);
  bool wanted() const { return wanted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void recompute();
  QPointer<QAbstractScrollArea> area_;
  double stepFraction_;
  bool wanted_ = false;
};

// One per window: shows short messages at the bottom, one at a time, each for its duration.
class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};

  // The host of the widget's window, made on first use.
  static SnackBarHost& of(QWidget* widget);
  void show(const QString& text, std::chrono::milliseconds duration = kDefaultDuration);
  QString currentText() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBarHost(QWidget* window);
  void place();
  QLabel* label_;
  std::uint64_t serial_ = 0;
  async::TimerHandle timer_;
};

}  // namespace kiv::messenger
