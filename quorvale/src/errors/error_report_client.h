#pragma once
// Our client of the Sentry protocol: it turns errors into events, runs every event through
// the before-send filter (transport noise is dropped, the release is stamped) and hands the
// envelopes to the fire-and-forget transport. The DSN is a setting of the build; an empty
// one sends nothing.
//
// No personal data leaves the process: no user, IP address, host name or log lines, and
// every text loses its credentials first (the RPC client's redaction).
//
// It also owns the last-chance paths: its guarded run reports failures that escape the
// start-up body and detached work as unhandled fatal errors, and a std::terminate leaves the
// pending events in the state directory, sent at the next start.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "errors/sentry_event.h"
#include "errors/sentry_transport.h"

namespace quorvale {

// The build's DSN (empty unless the build sets one).
QString buildErrorReportingDsn();
// $XDG_STATE_HOME/quorvale, else ~/.local/state/quorvale.
QString defaultStateDirectory();

struct ErrorReportOptions {
  QString dsn = buildErrorReportingDsn();
  QString environment = QStringLiteral("production");
  // Retry-After waits and event times; Scheduler::real() when null.
  kiv::async::Scheduler* scheduler = nullptr;
  std::size_t queueLimit = SentryTransport::kDefaultQueueLimit;
  // Where a dying process leaves its pending events; defaultStateDirectory() when empty.
  QString stateDirectory;
};

// What a report carries besides its error.
struct CaptureScope {
  SentryJson tags = SentryJson::object();      // text values, in order
  SentryJson contexts = SentryJson::object();  // named objects
  SentryLevel level = SentryLevel::error;
  bool handled = true;
  std::string mechanism = "generic";

  CaptureScope& tag(const std::string& key, const std::string& value) {
    tags[key] = value;
    return *this;
  }
};

// How a guarded run ended: its failure, null when the body finished.
struct GuardedOutcome {
  std::exception_ptr failure;
};

class ErrorReportClient : public QObject {
  Q_OBJECT
 public:
  explicit ErrorReportClient(ErrorReportOptions options = {}, QObject* parent = nullptr);
  ~ErrorReportClient() override;

  // The process's client while one exists (the newest).
  static ErrorReportClient* current();

  bool isEnabled() const { return transport_ != nullptr; }
  // Null when the DSN is empty.
  SentryTransport* transport() const { return transport_.get(); }

  // Safe from any thread; the event is sent from the client's thread.
  void captureException(std::exception_ptr error, CaptureScope scope = {});
  void captureMessage(const std::string& message, CaptureScope scope = {});
  // An error nothing in the program caught: fatal, unthrottled.
  void captureUnhandled(std::exception_ptr error);

  // The before-send filter: none for transport noise, else the event with the release.
  static std::optional<SentryEvent> beforeSend(SentryEvent event);

  // Sees every event that passed the filter, on the capturing thread (tests, diagnostics).
  void setEventObserver(std::function<void(const SentryEvent&)> observer) {
    observer_ = std::move(observer);
  }

  // Events that passed the filter and were handed on (also with an empty DSN).
  std::size_t acceptedCount() const { return accepted_; }
  std::size_t filteredCount() const { return filtered_; }

  // Runs `body` and answers its failure (null when it finished). A failure that escapes the
  // body is reported as unhandled; so is one escaping detached work while this client lives.
  static QCoro::Task<GuardedOutcome> runGuarded(QPointer<ErrorReportClient> self,
                                                    std::function<QCoro::Task<>()> body);

  // From now on std::terminate writes the pending events (the fatal one first) to the state
  // directory before the process ends.
  void installTerminateHandler();
  // Writes the pending events as std::terminate would, for the given failure (may be null).
  void writePendingForTermination(std::exception_ptr error) noexcept;
  // Sends what a previous run left in the state directory and removes it. Answers how many.
  int sendPendingFromLastRun();
  QString pendingDirectory() const;

 private:
  std::optional<SentryEvent> buildEvent(std::exception_ptr error,
                                        const std::optional<std::string>& message,
                                        CaptureScope scope) const;
  void submit(SentryEvent event);
  void enqueue(QByteArray envelope);

  ErrorReportOptions options_;
  kiv::async::Scheduler* scheduler_;
  std::unique_ptr<SentryTransport> transport_;
  std::function<void(const SentryEvent&)> observer_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> filtered_{0};
};

}  // namespace quorvale
