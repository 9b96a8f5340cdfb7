#pragma once
// The screen shown in place of a page that failed to build: a short summary and a button that
// copies the details, in the language of the window around it (the system's where nothing
// around gives one). It needs nothing around it (no theme, strings or navigation): fixed
// colours, left-to-right, a plain clickable box for the button.
//
//   installKivErrorWidget();   // first thing at start-up
//
// The builder gives each of the first three failures of the process a full screen and every
// later one, or one raised while a screen makes its content, the plain error box.
#include <exception>
#include <memory>
#include <optional>

#include <QString>
#include <QWidget>

class QLabel;

namespace kiv::messenger {

struct FatalErrorDetails {
  std::exception_ptr exception;
  std::optional<QString> stack;  // none when none was captured
  QString library;               // where the failure was caught; may be empty
};

class KivL10n;

struct KivFatalErrorStrings {
  QString title;
  QString copyLabel;
  QString copiedLabel;
  static KivFatalErrorStrings of(const KivL10n& strings);
};

// The table of a failure screen with no strings around it: the system's language, English when
// that is neither English nor Russian.
std::shared_ptr<const KivL10n> fatalErrorFallbackStrings();

// The exception's class name without namespaces ("InvalidTokenException").
QString fatalErrorTypeName(const std::exception_ptr& error);
// The text's first line; over 200 UTF-16 units it becomes the first 199 and "…".
QString fatalErrorFirstLine(const QString& text);
// "Type: first line", or the first line alone when it already begins with the type name.
QString fatalErrorSummary(const FatalErrorDetails& details);
// The summary, "где: library" when one is named, and up to 20 stack lines after "---".
QString fatalErrorClipboardText(const FatalErrorDetails& details);

class KivFatalErrorScreen : public QWidget {
  Q_OBJECT
 public:
  KivFatalErrorScreen(FatalErrorDetails details, KivFatalErrorStrings strings, QWidget* parent = nullptr);
  bool copied() const { return copied_; }
  // The button's tap.
  void copy();

 private:
  void build();
  void setStrings(KivFatalErrorStrings strings);
  FatalErrorDetails details_;
  KivFatalErrorStrings strings_;
  QLabel* title_ = nullptr;
  QLabel* button_ = nullptr;
  bool copied_ = false;
};

// The builder: a KivFatalErrorScreen, or the plain error box as described above.
QWidget* buildKivErrorWidget(const FatalErrorDetails& details);
// Installs the builder as the navigator's error page.
void installKivErrorWidget();
// Full screens made so far in this process (never lowered).
int kivFatalErrorScreenCount();

}  // namespace kiv::messenger
