#pragma once
// Start with the system, for the settings screen: registered again with the running
// executable at every start and before every change, so a moved program reads as off.
#include <functional>
#include <memory>

#include <QObject>

#include <qcoro/qcorotask.h>

namespace quorvale {

class AutostartService;

class LaunchAtStartupController : public QObject {
  Q_OBJECT
 public:
  // `setup` registers the program with the service; by default the application's name and
  // the running executable's path.
  using Setup = std::function<QCoro::Task<>(AutostartService&)>;
  explicit LaunchAtStartupController(std::shared_ptr<AutostartService> service, Setup setup = {},
                                     QObject* parent = nullptr);

  bool enabled() const { return enabled_; }
  bool busy() const { return busy_; }
  // Set-up, then the service's answer; false on any failure. Tells the listeners; never fails.
  QCoro::Task<> hydrate();
  // Whether the service did the change: false while another change runs, when the service
  // refuses (enabled then re-read) or when it fails outright (enabled kept).
  QCoro::Task<bool> setEnabled(bool enabled);

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<AutostartService> service_;
  Setup setup_;
  bool enabled_ = false;
  bool busy_ = false;
};

}  // namespace quorvale
