#pragma once
// What the four sign-in screens share: the draft e-mail, the look taken from the theme, the
// card frame (wordmark, title, the screen's controls, message box, submit with its spinner,
// secondary button, build label), the text field and the submit button.
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "async/scheduler.h"
#include "l10n/quorvale_l10n.h"

class QLabel;
class QVBoxLayout;

namespace quorvale {

// One process-wide e-mail typed on any sign-in screen, offered by the next one.
class DraftEmail {
 public:
  static std::optional<QString> get();
  // A non-blank text becomes the draft (trimmed); a blank one leaves it.
  static void offer(const QString& text);
  static void reset();  // tests
  // The handed-in e-mail when not empty, else the draft, else empty.
  static QString initial(const std::optional<QString>& handedIn);
};

// The colours of the sign-in screens, from the nearest UiContext's theme (the default glass
// theme when there is none).
struct AuthLook {
  QColor primary;
  QColor onPrimary;
  QColor error;
  QColor text;
  QColor muted;
  QColor cardFill;
  QColor fieldFill;
  QColor fieldEdge;
  QColor cardEdge;
  QColor warning{0xFF, 0xB4, 0xA2};
  static AuthLook of(const QWidget* widget);
  bool operator==(const AuthLook&) const = default;
};

// Runs `apply` with the look around the widget now, whenever the widget shows in another look
// and whenever the theme around it changes. The sign-in screens are built before the frame
// places them, and the frame may change theme while they show: colours set once at build
// would keep the wrong theme.
void followLook(QWidget* widget, std::function<void(const AuthLook&)> apply);

// The strings of a screen: the given table, else the nearest context's, else English.
std::shared_ptr<const QuorvaleL10n> authStrings(std::shared_ptr<const QuorvaleL10n> given,
                                                const QWidget* near);

enum class AuthIcon { none, at, mail, lock, person, pin };

// One-line field; the hint doubles as the label; Enter runs the submit callback.
class GlassTextField : public QLineEdit {
  Q_OBJECT
 public:
  GlassTextField(const QString& hint, AuthIcon icon, bool obscured, QWidget* parent = nullptr);
  void setSubmit(std::function<void()> submit) { submit_ = std::move(submit); }
  // Replaces the text without a textEdited signal, the cursor at the end.
  void replaceText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> submit_;
};

// Full width, 46 high, corners of 14; a spinning ring instead of the label while busy.
class SubmitButton : public QPushButton {
  Q_OBJECT
 public:
  explicit SubmitButton(kiv::async::Scheduler* scheduler, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  kiv::async::Timer spin_;
  int angle_ = 0;
  bool busy_ = false;
};

// The frame (_AuthScaffold): a card at most 380 wide, centred and scrollable on a transparent
// page. The card paints a translucent panel of its own unless a backdrop factory is installed
// (the glass backdrop of the application frame), which then supplies the widget behind it.
class AuthFrame : public QWidget {
  Q_OBJECT
 public:
  using BackdropFactory = std::function<QWidget*(QWidget* card)>;
  static void setBackdropFactory(BackdropFactory factory);
  // The program's card: the glass backdrop over the frame's wallpaper, corners of 28.
  static void useGlassBackdrop();

  AuthFrame(std::shared_ptr<const QuorvaleL10n> strings, kiv::async::Scheduler* scheduler,
            QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setSubmitLabel(const QString& label);
  void setSecondaryLabel(const QString& label);
  void setBusy(bool busy);
  // Errors and notes share the box; empty hides it.
  void setMessage(const QString& message);

  QVBoxLayout* controls() const { return controls_; }
  SubmitButton* submitButton() const { return submit_; }
  QPushButton* secondaryButton() const { return secondary_; }
  QWidget* card() const { return card_; }

 Q_SIGNALS:
  void submitRequested();
  void secondaryRequested();

 private:
  QWidget* card_;
  QLabel* title_;
  QVBoxLayout* controls_;
  QLabel* message_;
  QWidget* messageBox_;
  SubmitButton* submit_;
  QPushButton* secondary_;
};

// A small text button (forgot link, sign-out link).
QPushButton* makeTextButton(const QString& label, QWidget* parent);

}  // namespace quorvale
