#pragma once
// What the program shows when it cannot start: the error in one line, its details, a copy
// button and Quit, in the language start-up got to (the system's before that). It depends on no
// theme or window around it, so it works whatever failed.
#include <exception>
#include <memory>

#include <QString>
#include <QWidget>

namespace kiv::messenger {
class KivL10n;
}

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
  FatalErrorView(const FatalErrorDetails& details, const kiv::messenger::KivL10n& strings,
                 QWidget* parent = nullptr);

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
  // In the language of `strings`; null: the system's.
  virtual void show(const FatalErrorDetails& details, std::shared_ptr<const kiv::messenger::KivL10n> strings = nullptr);
  bool isInstalled() const { return installed_; }
  QWidget* view() const { return view_.get(); }

 private:
  bool installed_ = false;
  std::unique_ptr<QWidget> view_;
};

}  // namespace quorvale
