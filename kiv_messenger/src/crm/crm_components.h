#pragma once
// The CRM's look: paper and ink, fully rounded pills in six tones, glass cards, flat rows,
// section headings, field frames, the select with its sheet of options, the segmented choice,
// the stage bar, the page's title block and the frame of quick-entry sheets. Every component
// only draws its parameters and hands clicks to the action it was given.
//
// Also the CRM's one way of telling the user that something failed (crmShowError, one of three
// messages in a snack bar, nothing reported) and its dialog and sheet frames, which complete
// only after their closing fade so the next step happens on a clean screen:
//
//   auto picked = co_await crmDialog(this, [](QWidget* body, CrmDialogClose close) { ... });
//   if (!self) co_return;                       // the caller may be gone by then
//
// Server texts reach Qt only as plain text.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "theme/kiv_messenger_theme.h"
#include "ui/side_scroll.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"

class QLabel;
class QShowEvent;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

// ---- colours

// The paper the CRM draws light cards on, the ink written on it, and the alert pair. Dark
// themes keep paper light and ink dark.
struct CrmPalette {
  QColor paper, ink, alertBackground, alertForeground;
};
CrmPalette crmPalette(const ColorScheme& scheme);

enum class CrmPillTone { white, alert, accent, dark, glass, outline };
// "CrmPillTone.white" and so on.
QString crmPillToneName(CrmPillTone tone);

struct CrmPillColors {
  QColor background, foreground, border;  // a transparent border draws none
};
CrmPillColors crmPillColors(const ColorScheme& scheme, CrmPillTone tone, bool onPaper);

// ---- pill

struct CrmPillContent {
  QString text;
  std::optional<Icon> icon;          // before the text
  std::optional<Icon> trailingIcon;  // after the text
};

// A rounded pill centred in a target of at least 44 x 44. Without an action it looks the same,
// takes no clicks and is a disabled button to accessibility tools.
class CrmPill : public QAbstractButton {
  Q_OBJECT
 public:
  struct Options {
    CrmPillTone tone = CrmPillTone::glass;
    double height = 36;
    double radius = 999;
    double horizontalInset = 14;
    bool onPaper = false;
    bool expand = false;
  };
  static constexpr int kTarget = 44;

  CrmPill(CrmPillContent content, std::function<void()> onTap, Options options,
          QWidget* parent = nullptr);

  const Options& options() const { return options_; }
  const CrmPillContent& content() const { return content_; }
  bool hasAction() const { return static_cast<bool>(onTap_); }
  // The drawn pill inside the widget (the rest is the tap target's margin).
  QRectF pillRect() const;
  CrmPillColors colors() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSize pillSize() const;
  CrmPillContent content_;
  std::function<void()> onTap_;
  Options options_;
};

// A round 44 x 44 icon pill with its label as tooltip and accessible name; accent when active.
class CrmCircleButton : public CrmPill {
  Q_OBJECT
 public:
  CrmCircleButton(Icon icon, const QString& tooltip, std::function<void()> onPressed,
                  bool active = false, QWidget* parent = nullptr);
};

// ---- cards, rows, headings

// Content on a rounded card: blurred wallpaper under a surface tint (opaque with the glass
// switch off), or paper.
class CrmGlassCard : public GlassBackdrop {
  Q_OBJECT
 public:
  struct Options {
    bool paperFill = false;
    bool alert = false;
    double radius = 22;
    QMargins inset{14, 14, 14, 14};
  };
  CrmGlassCard(QWidget* child, Options options, QWidget* parent = nullptr);
  const Options& options() const { return options_; }

  static QColor paper(const QWidget* context);
  static QColor ink(const QWidget* context);
  QColor fillColor() const;
  QColor borderColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  Options options_;
};
QColor crmAlertBackground(const QWidget* context);
QColor crmAlertForeground(const QWidget* context);

// What a CRM text says, and so its ink: on-surface, muted, alert (crmAlertForeground), error
// (the theme's error colour: alert headings) or primary (the theme's primary colour: amounts,
// times not yet due, totals); on paper (a paper card or a widget marked with crmMarkPaper) plain
// and muted are ink and faded ink, the same in every theme.
enum class CrmTextRole { plain, muted, alert, error, primary };
// Texts are built before they are placed, when their theme and background are not known yet:
// the role is applied now and again whenever the label is polished or shown.
void crmSetTextRole(QLabel* label, CrmTextRole role);
QColor crmTextColor(const QWidget* context, CrmTextRole role);
// Everything inside `surface` is written on paper.
void crmMarkPaper(QWidget* surface);
bool crmOnPaper(const QWidget* widget);

// CRM text sizes are written in points at 100 %. As the pixels a widget's own font is given
// (the kit shows those at the user's text size), and as the pixels painted text takes now.
int crmPixels(double points);
int crmPaintedPixels(double points);

// A plain-text label in the plain role: server text never goes through rich-text detection.
QLabel* crmText(const QString& text, double pointSize = 0, int weight = 0, QWidget* parent = nullptr);
// A small muted line (times, bylines, hints).
QLabel* crmMutedText(const QString& text, double pointSize = 11.5, QWidget* parent = nullptr);

// Where the reader was in a view that is built anew: the offsets of its scroll areas, by object
// name and order, given back to the new view's areas of the same name and order. An offset the
// new range cannot hold yet is applied as the range grows (lists lay out later), until the
// reader scrolls.
class CrmScrollPlaces {
 public:
  static CrmScrollPlaces of(const QWidget* root);
  void restore(QWidget* root) const;
  // No scroll area was found (a progress or error page in between): nothing to go by.
  bool empty() const { return places_.empty(); }

 private:
  struct Place {
    QString name;
    int occurrence = 0;
    int vertical = 0;
    int horizontal = 0;
  };
  std::vector<Place> places_;
};

class CrmSectionHeader : public QWidget {
  Q_OBJECT
 public:
  CrmSectionHeader(const QString& title, QWidget* trailing = nullptr, bool alert = false,
                   bool caps = false, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }

 private:
  QLabel* title_;
};

// leading · title over subtitle · trailing; the whole row clicks when it has an action.
class CrmFlatRow : public QWidget {
  Q_OBJECT
 public:
  CrmFlatRow(QWidget* title, QWidget* subtitle = nullptr, QWidget* leading = nullptr,
             QWidget* trailing = nullptr, std::function<void()> onTap = {}, QWidget* parent = nullptr);
  bool hasAction() const { return static_cast<bool>(onTap_); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::function<void()> onTap_;
  bool hovered_ = false;
};

// A caps heading over a control. A text field under it writes in the form's size, which the
// text size scales; a one-line field's box stands as high as a pill under a label does.
class CrmField : public QWidget {
  Q_OBJECT
 public:
  // The least height of a field's box: a pill under a label, a one-line text field.
  static constexpr int kBoxHeight = 44;
  CrmField(const QString& label, QWidget* child, QWidget* parent = nullptr);
  // A field's box height at the current text size, as the pill in `w`'s font measures it.
  static int boxHeight(const QWidget* w);
};

// ---- choices

struct CrmOption {
  QVariant value;
  QString text;
};

// The current option's text (or "—") in a glass pill; a sheet of the options on paper when it
// has an action. The action also runs for the current value; what shows changes only when the
// owner builds the select again. Under its label it is a form field; without one, a chooser pill
// of a toolbar at its neighbours' height.
class CrmSelect : public QWidget {
  Q_OBJECT
 public:
  CrmSelect(QVariant value, std::vector<CrmOption> items, std::function<void(QVariant)> onChanged,
            const QString& label = {}, QWidget* parent = nullptr);
  QString shownText() const;
  CrmPill* pill() const { return pill_; }
  // Opens the sheet and returns the picked value, or none when dismissed or when the select went
  // while it was open (for the pill's action).
  std::optional<QVariant> pick();

 private:
  QVariant value_;
  std::vector<CrmOption> items_;
  std::function<void(QVariant)> onChanged_;
  CrmPill* pill_;
};

// One text pill per label: the selected one white, the rest outline.
class CrmSegmented : public CrmGlassCard {
  Q_OBJECT
 public:
  CrmSegmented(const QStringList& labels, int selectedIndex, std::function<void(int)> onChanged,
               QWidget* parent = nullptr);
  QList<CrmPill*> pills() const;
};

// `count` equal bars; those up to `current` in the primary colour.
class CrmStageBar : public QWidget {
  Q_OBJECT
 public:
  CrmStageBar(int count, int current, QWidget* parent = nullptr);
  QColor segmentColor(int index) const;
  QSize sizeHint() const override { return {120, 6}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int count_;
  int current_;
};

// ---- page frames

// "CRM · title" (the part after "CRM" primary, italic, serif), the subtitle, the shell's menu
// control and the actions at the right.
class CrmScreenHeader : public QWidget {
  Q_OBJECT
 public:
  CrmScreenHeader(const QString& title, const QString& subtitle, QWidget* navigation,
                  const QList<QWidget*>& actions, QWidget* parent = nullptr);
  QString titleText() const;
  QString subtitleText() const;

 private:
  QWidget* titleLine_;
  QLabel* subtitle_;
};

// The scroll of a form in a CRM overlay: it asks for its whole page's height, so the overlay
// grows to fit the form where the window has room and scrolls only where it has not, and asks
// again whenever the page's layout changes (fonts and style sheets reach the fields once shown,
// holders fill later). The page fades into `fill` where more lies below, and with a `fill`
// named also under the view's top once scrolled.
class CrmFormScroll : public KivFittedScroll {
  Q_OBJECT
 public:
  CrmFormScroll(QWidget* page, std::optional<QColor> fill = std::nullopt, QWidget* parent = nullptr);
};

// Scrolls `area` so its page's widgets `first` down to `last` lie whole in the clear part of
// the view: below its top and the fades. Where they do not fit, `first` starts the view.
// Of the places that do, the nearest where the view's top edge cuts no control, else the one
// where it leaves least of one showing.
void crmRevealInScroll(QScrollArea* area, QWidget* first, QWidget* last);

// A quick-entry sheet: the body scrolls and gives up height first, the actions stay visible.
// Its height follows the content up to the window height − the top inset − 12.
class CrmQuickSheetLayout : public QWidget {
  Q_OBJECT
 public:
  CrmQuickSheetLayout(QWidget* body, QWidget* actions, QWidget* parent = nullptr);
  // The tallest the sheet may be in a window of that height (no on-screen keyboard here).
  static int maxHeight(int windowHeight, int topInset = 0);
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* actionArea() const { return actions_; }
  QSize sizeHint() const override;

 private:
  QScrollArea* scroll_;
  QWidget* actions_;
};

// ---- messages and frames

// One of three messages for a failed CRM action, in the view's language.
QString crmErrorText(const KivL10n& strings, const std::exception_ptr& error);
// Shows it in the window's snack bar; reports nothing.
void crmShowError(QWidget* context, const std::exception_ptr& error);

// How long dialogs and sheets fade out; tests set 0.
std::chrono::milliseconds crmCloseDuration();
void setCrmCloseDurationForTesting(std::chrono::milliseconds duration);

// Closes the dialog with a value; none means dismissed.
using CrmDialogClose = std::function<void(std::optional<QVariant>)>;
// Builds the content into the dialog's body.
using CrmDialogBuilder = std::function<void(QWidget* body, CrmDialogClose close)>;

// The open CRM overlay (dialog or sheet) of the context's window, for tests and scenes.
QWidget* crmOpenOverlay(const QWidget* context);
// Dismisses the open overlay as a click outside it would.
void crmDismissOverlay(const QWidget* context);

// A modal dialog over the nearest navigator, in its theme; a click outside gives none. Returns
// after the close fade.
QCoro::Task<std::optional<QVariant>> crmDialog(QWidget* context, CrmDialogBuilder build);
// A sheet at the bottom in the caller's theme, rounded at 28 on top, as tall as its content up
// to the window. Completes after the close fade.
QCoro::Task<> crmBottomSheet(QWidget* context, CrmDialogBuilder build, QColor background);
// A dialog's row of Cancel ("crm-dialog-cancel") and the filled confirm pill
// ("crm-dialog-confirm"); confirm runs `onConfirm`.
QWidget* crmDialogButtons(const KivL10n& strings, const QString& confirm, CrmDialogClose close,
                          std::function<void()> onConfirm, CrmPill** confirmPill = nullptr);
// The dialogs' background: the bubble tokens' first colour when set, else surface-container.
QColor crmDialogSurface(const QWidget* context);
QColor crmDialogSurface(const AppTheme& theme);

}  // namespace kiv::messenger
