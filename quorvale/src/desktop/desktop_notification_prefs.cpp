/*
 * Keeps the sound switch and the snooze end in memory and mirrors both to a key-value store.
 * hydrate fills memory from the store; the setters change memory first, then emit changed, then
 * write. A snooze is a single instant in UTC milliseconds: the three ways to start one meet in
 * applySnooze, which arms the timer that leads to expire. Failures of the store are swallowed, so
 * what memory holds decides for the current run.
 */
#include "desktop/desktop_notification_prefs.h"

#include <QPointer>
#include <QTimeZone>

#include "async/detach.h"
#include "l10n/quorvale_l10n.h"
#include "utils/key_value_store.h"

namespace quorvale {

namespace {

QString key(const char16_t* k) { return QString::fromUtf16(k); }

// A store that refuses keeps the value in memory only, for this run.
QCoro::Task<> writeIgnoringFailure(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                   QString k, QString value) {
  try {
    auto writing = store->write(std::move(k), std::move(value));
    co_await writing;
  } catch (...) {
  }
}

QCoro::Task<> removeIgnoringFailure(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                    QString k) {
  try {
    auto removing = store->remove(std::move(k));
    co_await removing;
  } catch (...) {
  }
}

// A failed read and a missing key give the same empty answer, so callers need one fallback only.
// The store comes by value: the coroutine's own share keeps it alive while the read is suspended.
QCoro::Task<std::optional<QString>> readOrNothing(
    std::shared_ptr<kiv::messenger::KeyValueStore> store, QString k) {
  try {
    auto reading = store->read(std::move(k));
    std::optional<QString> value = co_await reading;
    co_return value;
  } catch (...) {
  }
  co_return std::nullopt;
}

// An end in the year 9999 or later counts as endless. The year has to be read in UTC:
// kIndefiniteMillis is the first instant of 9999 there, and in a zone west of UTC it would still
// fall in 9998.
bool isIndefinite(std::int64_t utcMillis) {
  return QDateTime::fromMSecsSinceEpoch(utcMillis, QTimeZone::utc()).date().year() >= 9999;
}

std::optional<std::int64_t> parseInstant(const QString& text) {
  // The trailing Z that isoText writes makes Qt read the text as UTC; without a zone it would be
  // taken as local time.
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toMSecsSinceEpoch();
}

}  // namespace

DesktopNotificationPrefs::DesktopNotificationPrefs(
    std::shared_ptr<kiv::messenger::KeyValueStore> store, kiv::async::Scheduler& scheduler,
    QObject* parent)
    : QObject(parent), store_(std::move(store)), scheduler_(scheduler) {}

DesktopNotificationPrefs::~DesktopNotificationPrefs() = default;

QString DesktopNotificationPrefs::isoText(std::int64_t utcMillis) {
  // Always the "Z" form with milliseconds, whatever Qt would write for a UTC zone.
  return QDateTime::fromMSecsSinceEpoch(utcMillis, QTimeZone::utc())
             .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         QLatin1Char('Z');
}

QCoro::Task<> DesktopNotificationPrefs::hydrate() {
  // The object may be destroyed while a read is suspended, so self is tested after each co_await
  // before a member is touched.
  QPointer<DesktopNotificationPrefs> self(this);
  std::shared_ptr<kiv::messenger::KeyValueStore> store = store_;
  auto readingSound = readOrNothing(store, key(kDesktopNotifSoundKey));
  std::optional<QString> sound = co_await readingSound;
  if (!self) co_return;
  // Only the exact text "false" turns the sound off; a missing key, a failed read or other text
  // leaves it on.
  soundEnabled_ = sound != QStringLiteral("false");
  auto readingSnooze = readOrNothing(store, key(kDesktopNotifSnoozeKey));
  std::optional<QString> snooze = co_await readingSnooze;
  if (!self) co_return;
  std::optional<std::int64_t> end = snooze ? parseInstant(*snooze) : std::nullopt;
  if (!end) co_return;
  if (isIndefinite(*end) || *end > scheduler_.systemMillis()) {
    snoozedUntil_ = end;
    scheduleExpiry();
  } else {
    // Ended while the program was not running.
    deleteSnoozeKeyDetached();
  }
}

// Asks the clock instead of waiting for the timer: from the end instant on the answer is no, even
// if expire has not run yet.
bool DesktopNotificationPrefs::isSnoozed() const {
  if (!snoozedUntil_) return false;
  return isIndefinite(*snoozedUntil_) || scheduler_.systemMillis() < *snoozedUntil_;
}

bool DesktopNotificationPrefs::isSnoozedIndefinitely() const {
  return snoozedUntil_ && isIndefinite(*snoozedUntil_);
}

std::optional<QDateTime> DesktopNotificationPrefs::snoozedUntilLocal() const {
  if (!snoozedUntil_ || isIndefinite(*snoozedUntil_)) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*snoozedUntil_).toLocalTime();
}

QString DesktopNotificationPrefs::statusLabel(const QuorvaleL10n& strings) const {
  if (!isSnoozed()) return strings.desktopNotifOn();
  if (isSnoozedIndefinitely()) return strings.desktopNotifOff();
  // The optional has a value here, since the two returns above took the cases without an end to
  // show.
  const QDateTime end = *snoozedUntilLocal();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(scheduler_.systemMillis()).toLocalTime();
  const QString time = end.toString(QStringLiteral("HH:mm"));
  // A snooze of 15 minutes begun at 23:50 ends at 00:05 on the next day, so its label carries the
  // date as well.
  if (end.date() == now.date()) return strings.desktopNotifMutedUntil(time);
  return strings.desktopNotifMutedUntil(end.toString(QStringLiteral("dd.MM")) + QLatin1Char(' ') +
                                        time);
}

QCoro::Task<> DesktopNotificationPrefs::setSoundEnabled(bool on) {
  if (on == soundEnabled_) co_return;
  soundEnabled_ = on;
  notify();
  auto writing = writeIgnoringFailure(store_, key(kDesktopNotifSoundKey),
                                      on ? QStringLiteral("true") : QStringLiteral("false"));
  co_await writing;
}

QCoro::Task<> DesktopNotificationPrefs::snoozeFor(std::chrono::milliseconds duration) {
  return applySnooze(scheduler_.systemMillis() + duration.count());
}

QCoro::Task<> DesktopNotificationPrefs::snoozeUntilMorning() {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(scheduler_.systemMillis()).toLocalTime();
  // At 07:30 this is 08:00 today. At 09:00, or at exactly 08:00, it is not later than now and
  // moves on a day.
  QDateTime candidate(now.date(), QTime(8, 0), now.timeZone());
  // 24 hours, not a calendar day: across a clock change the end moves with it.
  if (candidate <= now) candidate = candidate.addSecs(86400);
  return applySnooze(candidate.toMSecsSinceEpoch());
}

QCoro::Task<> DesktopNotificationPrefs::snoozeIndefinitely() {
  return applySnooze(kIndefiniteMillis);
}

// Memory and timer are set before notify, so a listener that reads the state back sees the new
// snooze. The write comes last and nothing waits for it but the returned task.
QCoro::Task<> DesktopNotificationPrefs::applySnooze(std::int64_t endMillis) {
  snoozedUntil_ = endMillis;
  scheduleExpiry();
  notify();
  auto writing = writeIgnoringFailure(store_, key(kDesktopNotifSnoozeKey), isoText(endMillis));
  co_await writing;
}

QCoro::Task<> DesktopNotificationPrefs::resume() {
  expiry_.cancel();
  if (!snoozedUntil_) co_return;
  snoozedUntil_.reset();
  notify();
  auto removing = removeIgnoringFailure(store_, key(kDesktopNotifSnoozeKey));
  co_await removing;
}

// Stops the timer and silences changed for good. Setters called afterwards still change memory and
// write to the store.
void DesktopNotificationPrefs::dispose() {
  expiry_.cancel();
  disposed_ = true;
}

void DesktopNotificationPrefs::scheduleExpiry() {
  expiry_.cancel();
  if (disposed_ || !snoozedUntil_ || isIndefinite(*snoozedUntil_)) return;
  // With 60 hours left this waits 24, then 24, then 12 hours and expires. Each step measures what
  // is left anew.
  const std::int64_t left = *snoozedUntil_ - scheduler_.systemMillis();
  // expire runs inside this call, so the caller may find snoozedUntil_ empty on return.
  if (left <= 0) {
    expire();
    return;
  }
  // A real timer cannot wait past about 24.8 days; long waits re-arm in steps.
  if (left > kLongestTimerStep.count()) {
    expiry_ = scheduler_.callAfter(kLongestTimerStep, [this] { scheduleExpiry(); });
    return;
  }
  expiry_ = scheduler_.callAfter(std::chrono::milliseconds(left), [this] { expire(); });
}

void DesktopNotificationPrefs::expire() {
  expiry_.cancel();
  if (!snoozedUntil_) return;
  // Cleared before notify, so listeners rebuild their view from the state without a snooze.
  snoozedUntil_.reset();
  notify();
  deleteSnoozeKeyDetached();
}

void DesktopNotificationPrefs::notify() {
  if (!disposed_) Q_EMIT changed();
}

void DesktopNotificationPrefs::deleteSnoozeKeyDetached() {
  // The coroutine holds its own share of the store, so the removal can finish after this object is
  // gone.
  kiv::async::detach(removeIgnoringFailure(store_, key(kDesktopNotifSnoozeKey)));
}

}  // namespace quorvale
