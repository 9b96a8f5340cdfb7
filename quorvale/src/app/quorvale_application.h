#pragma once
// The program's QApplication: an exception that escapes an event handler ends up here
// instead of tearing the process down, and goes to the process's error hooks (printed
// before they are installed, reported through the throttle after).
#include <QApplication>

namespace quorvale {

class QuorvaleApplication : public QApplication {
  Q_OBJECT
 public:
  QuorvaleApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quorvale
