#pragma once
// Finding other users by e-mail or username, shared by the user picker and the find-user and
// create-chat screens: the 300 ms debounce after the last keystroke (on the scheduler seam),
// the two-character minimum after trimming, and numbered searches so that only the latest
// reply is applied. A reply that arrives after the query fell below two characters, after a
// newer search started, or after the owner is gone, is dropped.
//
//   UserSearch search(rooms.searchUsers, scheduler);
//   search.onStarted = [&] { busy = true; };
//   search.onResults = [&](auto people) { results = people; };
//   search.setText(field->text());
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "protocol/all.h"

namespace kiv::messenger {

using People = std::vector<proto::RoomParticipant>;
using PeopleSearch = std::function<QCoro::Task<People>(QString query)>;
using PeopleLoader = std::function<QCoro::Task<People>()>;

// The text a screen shows for a failure: a protocol error's redacted text form; a server
// reply's status without its body; other failures' redacted text.
QString failureText(std::exception_ptr error);

// A row's title: the display name when not blank, else the Matrix user id.
QString personTitle(const proto::RoomParticipant& person);
// A row's subtitle: "@" + the username when it is not empty, else the Matrix user id.
QString personSubtitle(const proto::RoomParticipant& person);

class UserSearch : public QObject {
  Q_OBJECT
 public:
  static constexpr async::Duration kDebounce{300};
  static constexpr int kMinLength = 2;

  UserSearch(PeopleSearch search, async::Scheduler& scheduler, QObject* parent = nullptr);

  // Every change of the field: cancels the pending timer; a long query starts a new one, a
  // short one forgets the latest search at once (onCleared).
  void setText(const QString& text);
  // The trimmed text of the field.
  const QString& query() const { return query_; }
  bool isLong() const { return query_.size() >= kMinLength; }
  bool isPending() const { return timer_.isPending(); }
  // Stops the timer and drops every reply still under way (the owner is closing).
  void cancel();

  std::function<void()> onCleared;      // the query fell below two characters
  std::function<void()> onStarted;      // a search was sent
  std::function<void(People)> onResults;
  std::function<void(std::exception_ptr)> onFailed;
  // After the latest search settled (applied, failed or dropped) with no newer one under way.
  std::function<void()> onSettled;

 private:
  static QCoro::Task<> run(QPointer<UserSearch> self, std::uint64_t number, QString query, PeopleSearch search);
  void fire();

  PeopleSearch search_;
  async::Scheduler* scheduler_;
  async::TimerHandle timer_;
  QString query_;
  std::uint64_t latest_ = 0;
  bool latestRunning_ = false;
};

}  // namespace kiv::messenger
