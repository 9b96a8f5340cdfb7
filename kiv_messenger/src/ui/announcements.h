#pragma once
// The user's unseen announcements, one dialog after another once the session is ready; each
// is marked seen when its dialog closes, and "Go" then opens its web address.
//
//   async::detach(showPendingAnnouncements(window));   // not awaited by the application
#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "protocol/announcement_view.h"

namespace kiv::messenger {

class MessengerRuntime;
class KivL10n;

// The address "Go" opens: only for kind "link" with a trimmed http(s) address with a host.
std::optional<QUrl> announcementLinkTarget(const proto::AnnouncementView& announcement);

// Opens addresses in the system browser; failures are ignored. Tests replace it.
class ExternalLinkOpener {
 public:
  virtual ~ExternalLinkOpener() = default;
  virtual void open(const QUrl& url);
  static ExternalLinkOpener& current();
  static void setForTesting(ExternalLinkOpener* opener);
};

// One announcement's modal dialog; a tap outside does not close it.
class AnnouncementDialog : public QDialog {
  Q_OBJECT
 public:
  AnnouncementDialog(const proto::AnnouncementView& announcement, const KivL10n& strings,
                     QWidget* parent);
  // "Go" was chosen.
  bool goChosen() const { return goChosen_; }
  bool hasGo() const { return hasGo_; }
  bool isWarning() const { return warning_; }

 private:
  bool goChosen_ = false;
  bool hasGo_ = false;
  bool warning_ = false;
};

// Shows the dialog and yields whether "Go" was chosen (tests replace it).
using ShowAnnouncement =
    std::function<QCoro::Task<bool>(QWidget* context, const proto::AnnouncementView& announcement)>;

// Fails with "KivMessenger.init() не вызывался." without a client; a list that cannot be read
// ends it silently. Stops when the context is gone.
QCoro::Task<> showPendingAnnouncements(QPointer<QWidget> context, MessengerRuntime* runtime = nullptr,
                                       ShowAnnouncement showOne = {});

}  // namespace kiv::messenger
