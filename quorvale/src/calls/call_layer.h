#pragma once
// The pieces both call layers are made of: the full-window dimmed layer over a frame slot and
// the round 64-pixel call button.
#include <functional>

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include "ui/icons.h"

class QVBoxLayout;

namespace kiv::messenger {
class KivL10n;
}

namespace quorvale {

inline constexpr int kCallLayerMaxWidth = 420;
inline constexpr int kCallLayerInset = 24;
inline constexpr int kCallButtonSize = 64;

// A layer stretched over its slot, above the slot's content. Hidden, it lets every input
// through to the content; shown, it dims the window (black at 87 %, or black when `opaque`)
// and centres a column at most 420 pixels wide, inset by 24.
class CallLayer : public QWidget {
  Q_OBJECT
 public:
  explicit CallLayer(QWidget* slot);
  // The centred column; its layout holds the current view.
  QWidget* column() const { return column_; }
  QVBoxLayout* columnLayout() const { return columnLayout_; }
  // Removes and deletes the current view.
  void clearColumn();
  void setOpaque(bool opaque);
  // The column takes the whole height (a view with a list), or only what it needs.
  void setFillHeight(bool fill);
  // Places the column again after its view changed.
  void relayout();
  // A widget drawn behind the column over the whole layer (the caller's card), or none.
  void setBackdrop(QWidget* backdrop);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QWidget* column_;
  QVBoxLayout* columnLayout_;
  QWidget* backdrop_ = nullptr;
  bool opaque_ = false;
  bool fillHeight_ = false;
};

// A round call control: its icon only, its text the accessible name and tooltip.
class CallRoundButton : public QPushButton {
  Q_OBJECT
 public:
  CallRoundButton(const QString& key, kiv::messenger::Icon icon, const QString& label,
                  QColor background, QWidget* parent = nullptr);
  // Shows a turning ring instead of the icon.
  void setBusy(bool busy);
  // Another icon, text and colour on the same control (a toggle's other side).
  void setLook(kiv::messenger::Icon icon, const QString& label, QColor background);
  bool isBusy() const { return busy_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  kiv::messenger::Icon icon_;
  QColor background_;
  bool busy_ = false;
};

// A caption in the layer's white ink.
QWidget* callText(const QString& key, const QString& text, int pointDelta, bool bold,
                  QWidget* parent, QColor color = QColor(255, 255, 255));

// The line under an ended call's notice that says why, for one-to-one and group calls alike;
// empty where the notice says it all.
QString callEndedReason(bool micDenied, const kiv::messenger::KivL10n& strings);

// An ended call's notice: the red call-end icon, the text ("<prefix>EndedText") and, when there
// is one, the reason under it ("<prefix>EndedReason").
void addCallEndedNotice(QVBoxLayout* column, const QString& keyPrefix, const QString& text,
                        const QString& reason, QWidget* parent);

// A 96-pixel circle of white at 12 % with an icon.
QWidget* callAvatarPlaceholder(kiv::messenger::Icon icon, QWidget* parent);

// A small turning ring.
QWidget* callProgressRing(int size, QWidget* parent);

// A row of buttons centred with even gaps.
QWidget* callButtonRow(const std::vector<QWidget*>& buttons, QWidget* parent);

// Colours that carry meaning on the call layers.
inline QColor callRed() { return QColor(0xE5, 0x39, 0x35); }
inline QColor callGreen() { return QColor(0x43, 0xA0, 0x47); }
inline QColor callOrange() { return QColor(0xFB, 0x8C, 0x00); }
inline QColor callNeutral() { return QColor(255, 255, 255, 41); }
inline QColor callBright() { return QColor(255, 255, 255, 92); }

}  // namespace quorvale
