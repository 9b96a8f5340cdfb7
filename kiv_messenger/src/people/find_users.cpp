/*
 * Turns failures and people into display text, and runs the debounced user search. Text goes in
 * through setText, which waits on the timer; fire then numbers the search and starts run, which
 * reports back through the handlers. The counter latest_ decides whether a reply still counts, and
 * latestRunning_ tells a stale reply whether a newer search will settle later.
 */
#include "people/find_users.h"

#include <QPointer>

#include "client/rpc_errors.h"
#include "protocol/protocol_exception.h"
#include "util/redact.h"

namespace kiv::messenger {

QString failureText(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const proto::ProtocolException& e) {
    return QString::fromUtf8(e.what());
  } catch (const rpc::RpcClientException& e) {
    if (e.statusCode() == -1) return QString::fromStdString(redactSecrets(e.message()));
    // "Bad request: <reply>": the reply stays out.
    const std::string& m = e.message();
    // Keeps the part before the first colon or comma: "Bad request: {...}" with status 400 becomes
    // "Bad request (400)".
    const auto cut = m.find_first_of(":,");
    return QString::fromStdString(redactSecrets(cut == std::string::npos ? m : m.substr(0, cut))) +
           QStringLiteral(" (%1)").arg(e.statusCode());
  } catch (const std::exception& e) {
    return QString::fromStdString(redactSecrets(e.what()));
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QString personTitle(const proto::RoomParticipant& person) {
  const QString name = QString::fromStdString(person.displayName.value_or(std::string()));
  // Trimming serves the blank test alone; a name that passes is returned with its spaces.
  return name.trimmed().isEmpty() ? QString::fromStdString(person.matrixUserId) : name;
}

QString personSubtitle(const proto::RoomParticipant& person) {
  if (person.username && !person.username->empty()) return u'@' + QString::fromStdString(*person.username);
  return QString::fromStdString(person.matrixUserId);
}

UserSearch::UserSearch(PeopleSearch search, async::Scheduler& scheduler, QObject* parent)
    : QObject(parent), search_(std::move(search)), scheduler_(&scheduler) {}

void UserSearch::setText(const QString& text) {
  // Cancelled on every change, so the wait starts anew with each keystroke. latest_ is left alone
  // for a long query, so an earlier search's reply still applies until fire runs.
  timer_.cancel();
  query_ = text.trimmed();
  if (isLong()) {
    timer_ = scheduler_->callAfter(kDebounce, [this] { fire(); });
    return;
  }
  ++latest_;  // a reply still under way belongs to a query that is gone
  latestRunning_ = false;
  if (onCleared) onCleared();
}

// Unlike a short query in setText, this keeps query_ and calls no handler itself. A dropped reply
// may still call onSettled if the object is alive.
void UserSearch::cancel() {
  timer_.cancel();
  ++latest_;
  latestRunning_ = false;
}

void UserSearch::fire() {
  if (!isLong()) return;
  const std::uint64_t number = ++latest_;
  latestRunning_ = true;
  if (onStarted) onStarted();
  // The coroutine is static and takes its arguments by value, so they outlive this object if it is
  // destroyed during the wait.
  run(QPointer<UserSearch>(this), number, query_, search_);
}

QCoro::Task<> UserSearch::run(QPointer<UserSearch> self, std::uint64_t number, QString query, PeopleSearch search) {
  People found;
  std::exception_ptr failure;
  try {
    // A missing search function takes the same path as a failed request and ends in onFailed.
    if (!search) throw std::logic_error("no user search");
    People answer = co_await search(query);
    found = std::move(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (number != self->latest_) {
    // Stale: only the owner's busy flag may still wait for it.
    if (!self->latestRunning_ && self->onSettled) self->onSettled();
    co_return;
  }
  // The handlers run outside the try block, so an exception from one is not reported as a failed
  // search.
  self->latestRunning_ = false;
  if (failure) {
    if (self->onFailed) self->onFailed(failure);
  } else if (self->onResults) {
    self->onResults(std::move(found));
  }
  // Tested again because a handler may have destroyed the object.
  if (self && self->onSettled) self->onSettled();
}

}  // namespace kiv::messenger
