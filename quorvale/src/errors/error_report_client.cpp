/*
 * Turns exceptions and messages into Sentry envelopes and hands them to the transport on the
 * client's own thread. Every capture goes through buildEvent(), which ends in the beforeSend()
 * filter; submit() then serialises on the calling thread and enqueue() runs on the client's. The
 * constructor registers the newest client for the terminate handler and for failures of detached
 * work, and the destructor withdraws it. Envelopes written to disk by a dying process return
 * through sendPendingFromLastRun(), which goes straight to enqueue().
 */
#include "errors/error_report_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QThread>

#include "async/detach.h"
#include "errors/app_release.h"
#include "errors/error_text.h"
#include "util/redact.h"

namespace quorvale {

namespace {

std::atomic<ErrorReportClient*> currentClient{nullptr};
std::terminate_handler previousTerminate = nullptr;

// A terminate handler takes no arguments, so the client is found through the atomic pointer, from
// whichever thread is failing. The exception is null when std::terminate was called without one.
// The final abort() covers a previous handler that returns.
void onTerminate() {
  if (ErrorReportClient* client = currentClient.load()) {
    client->writePendingForTermination(std::current_exception());
  }
  if (previousTerminate) previousTerminate();
  std::abort();
}

const char kPendingSuffix[] = ".envelope";

}  // namespace

QString buildErrorReportingDsn() {
  return QStringLiteral(QV_ERROR_REPORTING_DSN);
}

QString defaultStateDirectory() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  // A relative path counts as unset, so the folder does not depend on the working directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base))
    base = QDir::homePath() + QStringLiteral("/.local/state");
  return base + QStringLiteral("/quorvale");
}

// scheduler_ is initialised from options_, not from the moved-from parameter, so options_ must
// stay declared before it.
ErrorReportClient::ErrorReportClient(ErrorReportOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(options_.scheduler ? options_.scheduler : &kiv::async::Scheduler::real()) {
  // Without a readable DSN there is no transport, and the client still filters and counts. Only a
  // DSN that is not blank earns the warning, which does not print its text.
  if (auto dsn = SentryDsn::parse(options_.dsn)) {
    transport_ = std::make_unique<SentryTransport>(*dsn, *scheduler_, options_.queueLimit);
  } else if (!options_.dsn.trimmed().isEmpty()) {
    qWarning("Error reporting is off: the DSN is not readable");
  }
  if (options_.stateDirectory.isEmpty()) options_.stateDirectory = defaultStateDirectory();
  currentClient.store(this);
  kiv::async::unhandledErrorHandler() = [self = QPointer<ErrorReportClient>(this)](
                                            std::exception_ptr error) {
    if (self) self->captureUnhandled(std::move(error));
  };
}

ErrorReportClient::~ErrorReportClient() {
  ErrorReportClient* expected = this;
  // Only the client still registered withdraws the handlers. If B was created after A, destroying
  // A leaves B's registration in place.
  if (currentClient.compare_exchange_strong(expected, nullptr)) {
    kiv::async::unhandledErrorHandler() = nullptr;
  }
}

ErrorReportClient* ErrorReportClient::current() {
  return currentClient.load();
}

std::optional<SentryEvent> ErrorReportClient::beforeSend(SentryEvent event) {
  if (event.error && isKnownTransportNoise(event.error)) return std::nullopt;
  const AppRelease& release = appRelease();
  // Values already on the event win. The release is read per event, so one captured before
  // resolveAppRelease() goes out without it.
  if (!event.release) event.release = release.name;
  if (!event.distribution) event.distribution = release.distribution;
  return event;
}

std::optional<SentryEvent> ErrorReportClient::buildEvent(std::exception_ptr error,
                                                         const std::optional<std::string>& message,
                                                         CaptureScope scope) const {
  SentryEvent event = SentryEvent::create(scheduler_->systemMillis());
  event.environment = options_.environment.toStdString();
  event.level = scope.level;
  event.handled = scope.handled;
  event.mechanism = scope.mechanism;
  if (error) {
    event.error = error;
    event.exception = describeErrorForReport(error);
  }
  if (message) event.message = kiv::redactSecrets(*message);
  for (const auto& [key, value] : scope.tags.items()) {
    // dump() would put quotes around a string, so text is taken as it is; a number such as 3
    // becomes "3".
    event.setTag(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  event.contexts = std::move(scope.contexts);
  return beforeSend(std::move(event));
}

void ErrorReportClient::captureException(std::exception_ptr error, CaptureScope scope) {
  auto event = buildEvent(std::move(error), std::nullopt, std::move(scope));
  if (!event) {
    ++filtered_;
    return;
  }
  submit(std::move(*event));
}

void ErrorReportClient::captureMessage(const std::string& message, CaptureScope scope) {
  auto event = buildEvent(nullptr, message, std::move(scope));
  if (!event) {
    ++filtered_;
    return;
  }
  submit(std::move(*event));
}

// Being fatal does not exempt an error from the filter: transport noise is dropped here as well.
void ErrorReportClient::captureUnhandled(std::exception_ptr error) {
  CaptureScope scope;
  scope.level = SentryLevel::fatal;
  scope.handled = false;
  scope.mechanism = "guarded_run";
  captureException(std::move(error), std::move(scope));
}

void ErrorReportClient::submit(SentryEvent event) {
  if (observer_) observer_(event);
  // Serialised before any change of thread, so only bytes cross over and the envelope's time is
  // that of the capture. The observer has already run, also on the calling thread.
  QByteArray envelope = sentryEnvelope(event, scheduler_->systemMillis());
  if (QThread::currentThread() != thread()) {
    // The queued call may run late, so it holds a guarded pointer that is null once the client is
    // gone.
    QPointer<ErrorReportClient> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, envelope = std::move(envelope)]() mutable {
          if (self) self->enqueue(std::move(envelope));
        },
        Qt::QueuedConnection);
    return;
  }
  enqueue(std::move(envelope));
}

void ErrorReportClient::enqueue(QByteArray envelope) {
  // Counted before the transport is looked at, so events also count when there is none.
  ++accepted_;
  if (transport_) transport_->send(std::move(envelope));
}

// Static, with both parameters held by value in the coroutine frame: the client may be destroyed
// while the body runs, and the captures of `body` live until it has finished.
QCoro::Task<GuardedOutcome> ErrorReportClient::runGuarded(
    QPointer<ErrorReportClient> self, std::function<QCoro::Task<>()> body) {
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) self->captureUnhandled(failure);
  GuardedOutcome outcome{failure};
  co_return outcome;
}

QString ErrorReportClient::pendingDirectory() const {
  return options_.stateDirectory + QStringLiteral("/pending-error-reports");
}

void ErrorReportClient::installTerminateHandler() {
  // Made now: a dying process should not have to create directories. Reports hold what the
  // program was doing: the folder and its files are the user's alone.
  const QByteArray dir = QFile::encodeName(pendingDirectory());
  QDir().mkpath(pendingDirectory());
  ::chmod(dir.constData(), 0700);
  std::terminate_handler previous = std::set_terminate(onTerminate);
  // On a second call the previous handler is onTerminate itself; keeping that would make it call
  // itself without end.
  if (previous != onTerminate) previousTerminate = previous;
}

void ErrorReportClient::writePendingForTermination(std::exception_ptr error) noexcept {
  try {
    std::deque<QByteArray> envelopes;
    CaptureScope scope;
    scope.level = SentryLevel::fatal;
    scope.handled = false;
    scope.mechanism = "terminate";
    // Transport noise yields no event even here, and then only the transport's pending envelopes
    // are written.
    std::optional<SentryEvent> event =
        error ? buildEvent(error, std::nullopt, std::move(scope))
              : buildEvent(nullptr, std::string("std::terminate called"), std::move(scope));
    if (event) envelopes.push_back(sentryEnvelope(*event, scheduler_->systemMillis()));
    if (transport_) {
      for (QByteArray& e : transport_->pending()) envelopes.push_back(std::move(e));
    }
    const std::string dir = pendingDirectory().toStdString();
    int index = 0;
    for (const QByteArray& envelope : envelopes) {
      char name[64];
      // The index separates files made in the same millisecond and keeps their order: "-000" is
      // the fatal event when there is one, "-001" the first pending envelope after it.
      std::snprintf(name, sizeof name, "/%lld-%03d%s",
                    static_cast<long long>(scheduler_->systemMillis()), index++, kPendingSuffix);
      // Created for the owner only (O_EXCL: a name planted there is not followed).
      const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      // A name that exists or a folder that is missing costs only this envelope; the loop goes on
      // with the next.
      if (fd < 0) continue;
      std::FILE* f = ::fdopen(fd, "wb");
      if (!f) {
        ::close(fd);
        continue;
      }
      std::fwrite(envelope.constData(), 1, static_cast<std::size_t>(envelope.size()), f);
      // Also closes fd, which the stream took over when fdopen() succeeded.
      std::fclose(f);
    }
  } catch (...) {
  }
}

int ErrorReportClient::sendPendingFromLastRun() {
  QDir dir(pendingDirectory());
  if (!dir.exists()) return 0;
  const QStringList names =
      dir.entryList({QStringLiteral("*") + QLatin1String(kPendingSuffix)}, QDir::Files, QDir::Name);
  int sent = 0;
  for (const QString& name : names) {
    QFile file(dir.filePath(name));
    QByteArray envelope;
    if (file.open(QIODevice::ReadOnly)) envelope = file.read(1 << 20);
    file.close();
    // Removed before it is queued, so a crash later in this run cannot send the same report twice.
    // Empty or unreadable files are removed as well, but not counted.
    file.remove();
    if (envelope.isEmpty()) continue;
    // The envelope was filtered and built by the earlier run, so it skips buildEvent() and the
    // observer. enqueue() uses the transport directly, so this method must be called on the
    // client's thread.
    enqueue(std::move(envelope));
    ++sent;
  }
  return sent;
}

}  // namespace quorvale
