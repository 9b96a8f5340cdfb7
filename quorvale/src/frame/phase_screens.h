#pragma once
// The small views of the root's phases: the splash, the error screen with Retry, the cover
// shown while accounts switch and the frame of the add-account flow. Backgrounds stay
// transparent so the wallpaper shows, except for the switching cover.
#include <optional>
#include <exception>
#include <functional>

#include <QString>
#include <QWidget>

#include "l10n/quorvale_l10n.h"

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace quorvale {

// A timeout, a socket failure, or a text naming a socket, a failed host lookup, a refused or
// timed-out connection or an unreachable network.
bool looksLikeNoConnection(std::exception_ptr error);
bool looksLikeNoConnectionText(const QString& text);
// The error's own text (its message; the type name for unknown kinds).
QString errorText(std::exception_ptr error);
// The protected store could not be read or written (the keyring is missing, locked or hung).
bool isStorageFailure(std::exception_ptr error);
// What the error screen says for the boot error.
QString bootErrorMessage(std::exception_ptr error, const QuorvaleL10n& strings);

// A progress ring: it spins while the share done is unknown, else it fills to it.
class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  ProgressRing(int diameter, double stroke, QWidget* parent = nullptr);
  ~ProgressRing() override;
  // A share from 0 to 1 (clamped), or none to spin.
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double stroke_;
  QVariantAnimation* spin_;
  std::optional<double> value_;
};

class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SplashScreen(const QuorvaleL10n& strings, QWidget* parent = nullptr);
  QString text() const;

 private:
  QLabel* label_;
};

class ErrorRetryScreen : public QWidget {
  Q_OBJECT
 public:
  ErrorRetryScreen(std::exception_ptr error, std::function<void()> retry, const QuorvaleL10n& strings,
                   QWidget* parent = nullptr);
  QString message() const;
  QPushButton* retryButton() const { return retry_; }

 private:
  QLabel* message_;
  QPushButton* retry_;
};

class SwitchingOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit SwitchingOverlay(const QuorvaleL10n& strings, QWidget* parent = nullptr);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
};

class AddAccountChrome : public QWidget {
  Q_OBJECT
 public:
  AddAccountChrome(QWidget* wrapped, std::function<void()> cancel, const QuorvaleL10n& strings,
                   QWidget* parent = nullptr);
  QPushButton* backButton() const { return back_; }

 private:
  QPushButton* back_;
};

}  // namespace quorvale
