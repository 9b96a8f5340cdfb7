#pragma once
// What the program shows when it cannot start: the error in one line, its details, a copy
// button and Quit. It depends on no theme or string table (its texts are fixed, in Russian),
// so it works whatever failed.
#include <exception>
#include <memory>

#include <QString>
#include <QWidget>

namespace quorvale {

struct FatalErrorDetails {
  std::exception_ptr error;
  QString library;  // where it was caught, may be empty
};

// "Type: first line of the text", the first line cut to 200 UTF-16 units.
QString fatalErrorSummary(const FatalErrorDetails& details);

class FatalErrorView : public QWidget {
  Q_OBJECT
 public:
  static const QString kTitle;      // "Приложение не смогло запуститься"
  static const QString kCopyLabel;  // "Скопировать подробности"
  static const QString kCopiedLabel;
  static const QString kQuitLabel;  // "Выйти"

  explicit FatalErrorView(const FatalErrorDetails& details, QWidget* parent = nullptr);

 Q_SIGNALS:
  void quitRequested();
};

// Shows and hides the fatal-error view. The default shows a FatalErrorView as its own
// window, whose Quit ends the application with exit code 1.
class FatalErrorViewHost {
 public:
  virtual ~FatalErrorViewHost() = default;
  // Start-up: from now on failures have somewhere to show, also a page that fails to build.
  virtual void install();
  virtual void show(const FatalErrorDetails& details);
  bool isInstalled() const { return installed_; }
  QWidget* view() const { return view_.get(); }

 private:
  bool installed_ = false;
  std::unique_ptr<QWidget> view_;
};

}  // namespace quorvale
