#pragma once
// One desktop pop-up as the host paints it: a frameless top-level window that never takes the
// focus or a taskbar entry, with the title's avatar, the title on one line and the body below,
// both cut with an ellipsis. Sizes are logical pixels (the 96-DPI units of the layout).
#include <cstdint>
#include <functional>

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace quorvale {

class NotificationPopupWidget final : public QWidget {
 public:
  // Insets, avatar and text boxes.
  static constexpr int kInset = 14;
  static constexpr int kAvatar = 44;
  static constexpr int kAvatarGap = 12;
  static constexpr int kTitleLine = 20;
  static constexpr int kTitleGap = 3;

  NotificationPopupWidget(QString title, QString body);

  const QString& title() const { return title_; }
  const QString& body() const { return body_; }
  // What the avatar shows: one or two upper-cased initials, "?" without any.
  QString initials() const { return initials_; }
  // The body as painted: word-wrapped lines that fit the box, the last visible one cut with
  // an ellipsis when more text follows.
  QStringList bodyLines() const;

  // Left and right releases; the receiver may destroy the window (later, never inside).
  std::function<void()> onLeftClick;
  std::function<void()> onRightClick;

  static QFont titleFont();
  static QFont bodyFont();
  static QFont initialsFont();
  static QStringList wrapWithEllipsis(const QString& text, const QFont& font, int width, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRect avatarRect() const;
  QRect titleRect() const;
  QRect bodyRect() const;

  QString title_;
  QString body_;
  QString initials_;
  std::uint32_t avatarStart_ = 0;
  std::uint32_t avatarEnd_ = 0;
};

}  // namespace quorvale
