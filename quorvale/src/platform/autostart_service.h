#pragma once
// Start with the system: set up with the application's name and executable path, then enable,
// disable and ask. Answers are "did it"; a throw is an outright failure.
#include <memory>

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvale {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual QCoro::Task<> setup(QString appName, QString executablePath) = 0;
  virtual QCoro::Task<bool> enable() = 0;
  virtual QCoro::Task<bool> disable() = 0;
  virtual QCoro::Task<bool> isEnabled() = 0;
};

// Linux: an XDG autostart entry "<packageName>.desktop" in `directory` (by default
// $XDG_CONFIG_HOME/autostart). Enabled means the entry exists, starts the executable set up
// last and is neither Hidden nor switched off for GNOME.
class XdgAutostartService final : public AutostartService {
 public:
  explicit XdgAutostartService(QString packageName = QStringLiteral("quorvale"),
                               QString directory = QString());
  QCoro::Task<> setup(QString appName, QString executablePath) override;
  QCoro::Task<bool> enable() override;
  QCoro::Task<bool> disable() override;
  QCoro::Task<bool> isEnabled() override;

  QString entryPath() const;
  // What an entry holds for `appName` starting `executablePath`.
  static QByteArray entryText(const QString& appName, const QString& executablePath);
  // The Exec value: the path as one quoted argument (after "env" when it holds a "%"), then
  // escaped as an entry string; empty when no value would start that path.
  static QString execValue(const QString& executablePath);
  // The program an Exec value starts (its first argument), or empty when it does not parse.
  static QString programOfExec(const QString& value);

 private:
  bool isOurs() const;
  QString packageName_;
  QString directory_;
  QString appName_;
  QString executablePath_;
};

// The platform's own: the XDG entry, or on Windows the current user's Run key
// (platform/autostart_windows.cpp).
std::shared_ptr<AutostartService> createAutostartService();

}  // namespace quorvale
