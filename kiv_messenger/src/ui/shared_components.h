#pragma once
// Small views many screens share: the round avatar with its colour-and-initials fallback, the
// unread pill, the bot badge, the library's modal sheet, the "more below" hint of scrollable
// sheets, the per-window snack bar, and the controls every screen draws the same way: the
// capsule pill (filters, chips, tabs), the switch, and the header's back arrow with the keys
// and mouse button that leave a pushed page. The rules behind them are free functions so that
// other painters (row delegates, the host's pop-ups) compute exactly the same.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <set>

#include <QAbstractButton>
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "async/scheduler.h"
#include "protocol/enums/participant_kind.h"
#include "theme/colors.h"
#include "theme/kiv_messenger_theme.h"
#include "ui/icons.h"

class QAbstractItemView;
class QAbstractScrollArea;
class QFont;
class QLabel;
class QLineEdit;
class QPainter;
class QProgressBar;
class QPushButton;
class QRectF;
class QScrollArea;

namespace kiv::messenger {

class EasedValue;

// ---- rules

// The first user-perceived character (grapheme cluster) of the text; empty for empty text.
QString firstGrapheme(QStringView text);
// Sum of the UTF-16 units modulo 360.
int avatarHue(const QString& name);
// HSL (hue in degrees, s and l in 0-1) to an opaque colour, channels rounded to 8 bits.
Argb hslColor(double hue, double saturation, double lightness);
// The fallback's gradient: top-left and bottom-right colours.
std::pair<Argb, Argb> avatarGradient(const QString& name);
// QFont::key() for cache keys, made once while the same font is asked for again. Valid until
// the next call.
const QString& fontCacheKey(const QFont& font);
// The words of a name: the runs between white space (spaces, tabs, line breaks).
QList<QStringView> nameWords(QStringView name);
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

// The translucent chip a date sits on over the wallpaper (the feed's day separators and its
// floating date): background and text. Dark themes darken what lies behind, light ones
// lighten it, so the text keeps its contrast over every wallpaper.
std::pair<Argb, Argb> dateChipColors(const GlassInk& ink);
// The chip as a label's style sheet (radius 12, 12 px medium text).
QString dateChipStyleSheet(const GlassInk& ink);

// The font emoji are shown in: the colour emoji font first (text fonts carry outline glyphs
// for some emoji and no joins), then the base font's own family.
QFont emojiFont(QFont base, int pixelSize);

// ---- painting

// The gradient circle with white semi-bold initials at 0.35 x the diameter.
void paintAvatarFallback(QPainter& painter, const QRectF& circle, const QString& name);
// The same circle with initials chosen by the caller (a room's own initials rule).
void paintAvatarFallback(QPainter& painter, const QRectF& circle, const QString& name,
                         const QString& initials);
// One line of text drawn as QPainter::drawText(rect, flags, text) would, through a pixmap kept
// per font, colour and text: colour emoji are bitmap glyphs the font engine decodes again on
// every draw. Falls back to drawText under a scaling or rotating transform.
void drawTextCached(QPainter& painter, const QRectF& rect, int flags, const QString& text);
// Paints what `draw` paints into a box of `size` at (0, 0), with the box at `topLeft` (on whole
// pixels), from a pixmap kept per `key` and pixel ratio: a list paints the same marks, chips and
// discs over and over. The key names everything the picture depends on (its colours, sizes and
// texts), so a new theme's picture is another one. Drawn in place under a scaling or rotating
// transform or beyond 256 pixels. `draw` gets the painter's font and sets the pen, brush and
// hints it needs.
void paintKept(QPainter& painter, const QPointF& topLeft, const QSizeF& size, const QString& key,
               const std::function<void(QPainter&)>& draw);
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

// Avatar pictures for a painting delegate: the picture when the source holds it, else null
// after asking for it (again a minute after a failure); its arrival repaints the view.
class ViewAvatarPictures {
 public:
  // `clock` times failures: a picture that failed is asked for again after a minute.
  ViewAvatarPictures(QAbstractItemView* view, AvatarImageSource& source,
                     async::Scheduler& clock = async::Scheduler::real());
  QImage pictureFor(const QString& address, int pixels);

 private:
  QPointer<QAbstractItemView> view_;
  AvatarImageSource* source_;
  async::Scheduler* clock_;
  // Pictures asked for: none while loading or loaded, the time of the failure otherwise. Shared
  // with the load callbacks, which may outlive this object.
  std::shared_ptr<std::map<QString, std::optional<std::int64_t>>> requested_ =
      std::make_shared<std::map<QString, std::optional<std::int64_t>>>();
};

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
// (QDialog::Rejected when dismissed, also when `context`, the asking widget, goes while it is
// open). The content may call done() on its QDialog.
int showKivModalSheet(QWidget* context, QWidget* content, std::optional<Argb> background = std::nullopt);

// A capsule: an optional leading icon, the label, an optional count badge and an optional
// trailing icon. Filter pills, chips and tabs are this one control. Unchecked it is a faint
// glass capsule edged in ink; checked it is filled with the ink colour, or with the primary
// colour when it is an accent pill. Colours come from the theme around it.
class KivPill : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KivPill(QWidget* parent = nullptr);
  KivPill(const QString& label, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  QString label() const { return text(); }
  // Shown as a badge when above 0, in full (no cap).
  void setCount(std::optional<std::int64_t> count);
  std::optional<std::int64_t> count() const { return count_; }
  QString badgeText() const;
  void setLeadingIcon(std::optional<Icon> icon);
  // A small filled circle before the label (a label's colour), after any leading icon.
  void setLeadingDot(std::optional<QColor> color);
  std::optional<QColor> leadingDot() const { return dot_; }
  void setTrailingIcon(std::optional<Icon> icon);
  void setAccent(bool accent);
  // The capsule's height (36 for filter rows, smaller for tabs) and the label's widest run
  // before it is cut with an ellipsis (0: never cut).
  void setPillHeight(int height);
  void setMaxLabelWidth(int width);
  // Where the trailing icon sits, for callers that give it its own action.
  QRect trailingIconRect() const;
  // The checked fill eases in and out over `duration` on the scheduler's clock instead of
  // changing at once. Visual only: isChecked() follows at once.
  void animateFill(async::Scheduler& scheduler, std::chrono::milliseconds duration);
  // How much of the checked look is painted now: 0 unchecked, 1 checked.
  double fillShare() const;

  // The colours a pill is painted in: fill, edge (transparent for none), label, badge fill and
  // badge figures.
  struct Colors {
    Argb fill, edge, label, badgeFill, badgeText;
  };
  static Colors colorsFor(const ColorScheme& scheme, const GlassInk& ink, bool checked, bool accent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QFont labelFont() const;
  QFont badgeFont() const;
  std::optional<std::int64_t> count_;
  std::optional<Icon> leading_;
  std::optional<Icon> trailing_;
  std::optional<QColor> dot_;
  bool accent_ = false;
  bool hovered_ = false;
  int height_ = 36;
  int maxLabelWidth_ = 0;
  std::shared_ptr<EasedValue> fill_;
};

// An on/off switch: a track with a round thumb that slides to the end it stands for. On, the
// track takes the primary colour; off, it keeps a visible outline and thumb in ink.
class KivSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KivSwitch(QWidget* parent = nullptr);
  struct Colors {
    Argb track, edge, thumb;
  };
  static Colors colorsFor(const ColorScheme& scheme, const GlassInk& ink, bool on);
  QSize sizeHint() const override { return {44, 26}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A round icon button from the drawn icon set, tinted by the theme: plain (a faint circle on
// hover), glass (a capsule of ink tint edged in ink, as the chat list's header buttons) or
// accent (filled with the primary colour, icon in on-primary). It may carry a count badge.
class KivIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Look { plain, glass, accent };
  KivIconButton(Icon icon, int diameter, Look look = Look::plain, QWidget* parent = nullptr);
  void setIcon(Icon icon);
  Icon icon() const { return icon_; }
  // The icon's side; 20 by default (a 36 px button), at least 12.
  void setIconSize(int size);
  // A badge with the count in decimal while above 0.
  void setBadge(std::int64_t count);
  std::int64_t badge() const { return badge_; }
  // Any colour in place of the ink (a destructive or accent icon).
  void setIconColor(std::optional<QColor> color);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Icon icon_;
  int diameter_;
  int iconSize_;
  Look look_;
  std::int64_t badge_ = 0;
  std::optional<QColor> iconColor_;
  bool hovered_ = false;
};

// The back arrow of a page header: a round button with the arrow in the ink colour, the one
// size of every page's arrow. Alone it does nothing on a click: for a page that leaves its own
// way (a chat going back to the chat before it).
class KivBackArrow : public KivIconButton {
  Q_OBJECT
 public:
  explicit KivBackArrow(QWidget* parent = nullptr);
};

// The back arrow that pops the nearest navigator on a click when the page holding it is on top
// (a page may also connect clicked() itself).
class KivBackButton : public KivBackArrow {
  Q_OBJECT
 public:
  explicit KivBackButton(QWidget* parent = nullptr);

 protected:
  void enterEvent(QEnterEvent* event) override;
};

// Pops the page from the nearest navigator when it is the top route; false otherwise.
bool popPushedPage(QWidget* page);
// Makes a pushed page leave on Escape and on the mouse's back button, as its back arrow does.
// Escape is left to a focused child that takes it first (an open completer, a text selection
// menu).
void installBackNavigation(QWidget* page);

// The desktop form of pull to refresh: F5 anywhere in the page and a round refresh button for
// its header run one action. Returns the button (the caller places it).
// By default it is a bar button like the back arrow (40, plain); a header of glass circles
// gives their diameter and look.
KivIconButton* installRefreshAction(QWidget* page, std::function<void()> refresh, const QString& tooltip,
                                    int diameter = 40, KivIconButton::Look look = KivIconButton::Look::plain);

// The desktop form of a list row's long press: a right click on a row, or the context-menu key
// (Menu, Shift+F10) on the current row, runs `action` with that row. Nothing on empty space.
void installRowLongPress(QAbstractItemView* view, std::function<void(const QModelIndex&)> action);
// The desktop form of a row's tap by keyboard: Enter or Return in the list runs `action` with
// the current row. Nothing without one.
void installRowEnter(QAbstractItemView* view, std::function<void(const QModelIndex&)> action);
// Shows where the keyboard is in a list: while the list has the focus and the keyboard is in use
// there (Tab brought it, or a key went to it since the last click), its current row carries a
// soft tint and a ring in the primary colour, drawn over the rows (painted rows and row widgets
// alike), so every list marks it the same way whatever its delegate. A list that takes the
// keyboard without a current row starts at its first row. installRowEnter gives it to every list
// it serves; calling it again changes nothing.
void showKivCurrentRow(QAbstractItemView* view);
// The rectangle showKivCurrentRow marks, in the view's coordinates; empty while it marks none.
QRect kivCurrentRowMark(const QAbstractItemView* view);

// A search field's leading magnifier in the theme's muted ink.
void addSearchIcon(QLineEdit* field);
// A search field over its results, by keys alone: Down in the field moves the keyboard to the
// first result, Enter there opens the current result (the first when none is current); in the
// list Up and Down step between results (rows `isResult` refuses, such as a section's heading,
// are passed over) and Up from the first goes back to the field. Only while the list shows.
void installSearchKeys(QLineEdit* field, QAbstractItemView* list, std::function<void(const QModelIndex&)> open,
                       std::function<bool(const QModelIndex&)> isResult = {});

// The gap between a button's icon and its label.
inline constexpr int kIconTextGap = 8;
// Puts the drawn `icon` (`size` pixels, in `color`) on a button that also shows text, with
// kIconTextGap before the label on the text's side: the style's own gap is a pixel or two, so
// the icon would touch its label.
void setKivIconBesideText(QAbstractButton* button, Icon icon, int size, const QColor& color);
// The side of an icon that stands beside text, `size` pixels at 100 %: it grows with the user's
// text size as the text beside it does.
int kivTextIconSize(int size);
// The drawn `icon` on a label of its own beside a line of text (a row's leading icon, its
// chevron), at kivTextIconSize(`size`) and drawn anew when the text size changes.
QLabel* kivTextIcon(Icon icon, int size, const QColor& color, QWidget* parent);

// The round mark of a row that can be chosen among others: the primary colour with a check
// while chosen, an empty ring of the ink otherwise (never the platform style's square box).
void paintKivCheckCircle(QPainter& painter, const QRectF& circle, bool checked, const ColorScheme& scheme,
                         const GlassInk& ink);

// A soft one-pixel divider between a sheet's or page's parts: the theme's faint outline, never
// the style's full-contrast line.
QWidget* kivDivider(QWidget* parent);

// The thin bar (2 pixels, no text, running without an end) that shows more is loading above a
// list: a short stroke of the primary colour gliding over a faint track, drawn by the kit (the
// platform style's bar is dashed and grey). It moves only while shown; hidden until shown.
class KivBusyBar : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kSweep{1200};
  explicit KivBusyBar(QWidget* parent = nullptr, async::Scheduler& clock = async::Scheduler::real());
  bool isRunning() const { return frames_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  async::Scheduler* clock_;
  async::Timer frames_;
};
KivBusyBar* thinBusyBar(QWidget* parent);

// A borderless push button's own size as style sheet declarations: its least height, side
// padding and a radius of at most half that height. Kept in the button's own style sheet they
// beat the frame's rules for every button (a small least height, its own padding), which would
// otherwise shrink it, also in a sheet that takes the frame's rules over.
QString kivButtonGeometry(int height, int sidePadding, int radius);
// A filled button in its own geometry: the primary colour (or `fill`) under the ink that reads
// on it (inkOnFill), faded while disabled, with an optional drawn icon in that ink. Follows the
// theme where the button is placed.
void setKivFilledLook(QPushButton* button, int height, int sidePadding, std::optional<QColor> fill = std::nullopt,
                      std::optional<Icon> icon = std::nullopt);
// A row of an action sheet: a plain line of text (or two) on the sheet, left-aligned, at least
// `height` high however the frame styles buttons, led by its drawn `icon` in the row's ink. The
// row keeps the icon as the property kKivSheetRowIcon (the Icon as an int).
inline constexpr char kKivSheetRowIcon[] = "kivSheetRowIcon";
inline constexpr char kKivSheetRowColour[] = "kivSheetRowColour";
// Its icon's side at 100 % text (kivTextIconSize).
inline constexpr int kKivSheetRowIconSize = 20;
QPushButton* kivSheetRowButton(const QString& name, const QString& text, QWidget* parent, int height = 44,
                               std::optional<Icon> icon = std::nullopt);

// Text laid straight on the wallpaper (a caption above a card, a help line, a footer, a typing
// note, a sticker's time) sits on a chip of the reading surface in a dark glass theme, so it reads
// over the wallpaper's bright blobs too; the light theme's plain paper needs none. The chip is
// the widget's contents box with a little room round it (its margins grow to hold that room): lay
// the widget out at its own width. A word-wrapped label (a block of text, often as wide as its
// column) gets more room, kKivReadingBlockSide and kKivReadingBlockEnd, so it reads as a panel.
inline constexpr int kKivReadingBlockSide = 12;
inline constexpr int kKivReadingBlockEnd = 6;
void setKivReadingChip(QWidget* widget);

// The heading of a section of a page (a form's group, a list of labels): plain bold text a step
// above the body, straight on the page, with no chip.
QLabel* kivSectionHeading(const QString& text, QWidget* parent);

// Places a page's floating action button (a child of the page) at the page's bottom-right
// corner, 24 px in: inside the list panel and clear of its rounded corner, above the page's
// other children. Pages call it when they resize.
void placeKivFloatingButton(QWidget* button);

// Places `page` in `area` with a transparent body, so the wallpaper or sheet behind the area
// shows through: no frame, the viewport unfilled, and the page's auto-fill turned off after
// setWidget (which turns it back on). Every scroll area of the product places its page here.
void placeScrollPage(QScrollArea* area, QWidget* page);

// Lays a strip with a down arrow over the bottom of a scroll area while more lies below. The
// strip fades from clear to the area's fill and is opaque from this fraction of its height down.
inline constexpr double kScrollMoreSolidFrom = 0.55;
// Only its arrow takes the mouse: a row seen through the strip is clicked, hovered and scrolled
// as if the strip were not there.
class ScrollMoreHint : public QWidget {
  Q_OBJECT
 public:
  ScrollMoreHint(QAbstractScrollArea* area, double stepFraction);
  ~ScrollMoreHint() override;
  bool wanted() const { return wanted_; }
  // The arrow's target over the strip's middle; shown while the hint is wanted.
  QWidget* arrow() const { return arrow_; }
  // What a press on the arrow does: scrolls on by the step fraction of the view.
  void showMore();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void recompute();
  QPointer<QAbstractScrollArea> area_;
  QPointer<QWidget> arrow_;
  double stepFraction_;
  bool wanted_ = false;
};

// The room a scroll page keeps under its last control, so that scrolled to its end the control
// rests clear of the area's edge.
inline constexpr int kScrollEndPadding = 16;
// A scroll area whose page may run past its bottom: a page laid out by a layout keeps
// kScrollEndPadding under its last control, and while more lies below a ScrollMoreHint fades the
// cut into `fill`, the surface the area lies on (the sheet's when none is named). Call once the
// page is placed.
ScrollMoreHint* fadeScrollEnd(QAbstractScrollArea* area, std::optional<QColor> fill = std::nullopt);

// The size hint of a list row that spans its view: the height alone. A list view hands its
// delegate the whole view's rect, scroll bar included, and rows as wide as that scroll sideways
// and hide their ends under the scroll bar once the list outgrows its height; a list view
// stretches each row to its viewport anyway.
inline QSize fullWidthRowHint(int height) { return {0, height}; }

// One line of plain text cut with an ellipsis at the width it gets (which it ignores as a
// hint unless the caller sets another size policy).
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(QString text, QWidget* parent);
  const QString& fullText() const { return full_; }
  void setFullText(QString text);
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QString full_;
};

// One per window: shows short messages at the bottom, one at a time, each for its duration.
class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};

  // The host of the widget's window, made on first use.
  static SnackBarHost& of(QWidget* widget);
  void show(const QString& text, std::chrono::milliseconds duration = kDefaultDuration);
  // With an action button at the end (object name "snackBarAction"); pressing it hides the bar
  // and runs the action.
  void show(const QString& text, std::chrono::milliseconds duration, const QString& actionLabel,
            std::function<void()> action);
  // Hides the current message at once.
  void dismiss();
  QString currentText() const;
  QString currentActionText() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBarHost(QWidget* window);
  void place();
  QWidget* frame_;
  QLabel* label_;
  QAbstractButton* action_;
  std::function<void()> onAction_;
  std::uint64_t serial_ = 0;
  async::TimerHandle timer_;
};

}  // namespace kiv::messenger
