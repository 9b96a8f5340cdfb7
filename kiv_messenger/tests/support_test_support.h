/*
 * Stands in for the support backends by turning each call into a line of text in `calls` and a
 * task played from a script. Two of the fakes take their answers from queues of `Scripted`
 * entries, one entry per call in call order, while the tasks fake computes answers with functions
 * the test assigns. All of them hand the chosen answer to `playScripted`, which waits for the gate
 * if there is one and then runs the answer inside a coroutine, so a scripted exception reaches the
 * caller through the task. Queues must be filled before the call that consumes them. The small
 * builder functions supply views with fixed defaults for these scripts.
 */
#pragma once
// Fakes of the support adapters: every call is recorded and answered from a script, at once or
// once its gate opens.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "async/completion.h"
#include "support/support_rpc.h"

namespace kiv::messenger::testing {

// One scripted answer: a value, a failure, or either once `gate` completes.
template <class T>
struct Scripted {
  std::function<T()> answer;  // may throw
  // With `nullopt` the answer runs without suspending. With a gate, a test can look at the state
  // while the call is still pending.
  std::optional<async::Completion<>> gate;
};

// The script is taken by value so that it lives in the coroutine frame; the queue entry it was
// copied from is already popped while a gate is pending. The answer runs only after the gate, so
// it sees whatever its captures refer to at that later moment.
template <class T>
QCoro::Task<T> playScripted(Scripted<T> s) {
  if (s.gate) {
    const async::Completion<> gate = *s.gate;
    co_await gate;
  }
  // A coroutine returning `Task<void>` has no value to return, so that case just runs the answer
  // and falls off the end.
  if constexpr (std::is_void_v<T>) {
    s.answer();
  } else {
    T value = s.answer();
    co_return value;
  }
}

inline proto::SupportTeamMemberView teamMember(std::int64_t id, proto::SupportTeamRole role, std::int64_t tier,
                                               bool bot = false, std::optional<std::string> name = std::nullopt) {
  proto::SupportTeamMemberView m;
  m.messengerUserId = id;
  m.role = role;
  m.tier = tier;
  m.isBot = bot;
  m.displayName = std::move(name);
  return m;
}

// Team id and product key are fixed, so an answer carries "acme" whatever key the call was made
// with. Check `calls` to see the key that was passed.
inline proto::SupportTeamView teamView(std::int64_t timeout, bool owner,
                                       std::vector<proto::SupportTeamMemberView> members = {}) {
  proto::SupportTeamView t;
  t.teamId = 7;
  t.productExternalKey = "acme";
  t.viewerIsOwner = owner;
  t.escalationTimeoutMinutes = timeout;
  t.members = std::move(members);
  return t;
}

class FakeSupportTeamRpc : public SupportTeamRpc {
 public:
  using Team = proto::SupportTeamView;
  std::vector<std::string> calls;  // "getSupportTeam acme", "addMember bob@x acme", ...
  // One queue serves all of these methods, so answers must be pushed in the order the calls will
  // come, whichever method each call uses.
  std::deque<Scripted<Team>> teams;       // getSupportTeam and every change
  std::deque<Scripted<void>> leaves;

  void answer(Team t) { teams.push_back({[t] { return t; }, std::nullopt}); }
  // The error is captured with its static type and thrown as that type, so pass the concrete
  // exception, not a reference to its base.
  template <class E>
  void fail(E error) {
    teams.push_back({[error]() -> Team { throw error; }, std::nullopt});
  }

  QCoro::Task<Team> getSupportTeam(QString key) override { return next("getSupportTeam " + key.toStdString()); }
  QCoro::Task<Team> createTeam(QString key) override { return next("createTeam " + key.toStdString()); }
  QCoro::Task<Team> setTimeout(std::int64_t minutes, QString key) override {
    return next("setTimeout " + std::to_string(minutes) + " " + key.toStdString());
  }
  QCoro::Task<Team> addMember(QString email, QString key) override {
    return next("addMember " + email.toStdString() + " " + key.toStdString());
  }
  QCoro::Task<Team> addMemberById(std::int64_t id, QString key) override {
    return next("addMemberById " + std::to_string(id) + " " + key.toStdString());
  }
  // Unlike the calls that go through `next`, an empty `leaves` queue means success here, so a test
  // scripts it only for a failure or a gate.
  QCoro::Task<> leaveTeam(QString key) override {
    calls.push_back("leaveTeam " + key.toStdString());
    Scripted<void> s = leaves.empty() ? Scripted<void>{[] {}, std::nullopt} : leaves.front();
    if (!leaves.empty()) leaves.pop_front();
    return playScripted<void>(std::move(s));
  }
  QCoro::Task<Team> removeMember(QString key, std::int64_t target) override {
    return next("removeMember " + key.toStdString() + " " + std::to_string(target));
  }
  // Arguments are logged in parameter order, as in "setMemberRole acme 5 owner". Any role other
  // than `owner` is logged as "member".
  QCoro::Task<Team> setMemberRole(QString key, proto::SupportTeamRole role, std::int64_t target) override {
    return next("setMemberRole " + key.toStdString() + " " +
                std::string(role == proto::SupportTeamRole::owner ? "owner" : "member") + " " + std::to_string(target));
  }
  QCoro::Task<Team> setMemberTier(QString key, std::int64_t target, std::int64_t tier) override {
    return next("setMemberTier " + key.toStdString() + " " + std::to_string(target) + " " + std::to_string(tier));
  }

 private:
  // Not a coroutine itself: the call is logged and its answer taken off the queue before the task
  // is returned. Two gated calls therefore keep their answers by call order, even if the second
  // gate opens first. With nothing queued the task fails with "unscripted".
  QCoro::Task<Team> next(std::string call) {
    calls.push_back(std::move(call));
    if (teams.empty()) return playScripted<Team>({[]() -> Team { throw std::runtime_error("unscripted"); }, {}});
    Scripted<Team> s = teams.front();
    teams.pop_front();
    return playScripted<Team>(std::move(s));
  }
};

class FakeObjectRoomsRpc : public ObjectRoomsCatalogRpc {
 public:
  std::vector<std::string> calls;
  std::deque<Scripted<std::vector<proto::ProductObjectRoom>>> lists;
  std::deque<Scripted<proto::RoomDetails>> joins;
  std::deque<Scripted<void>> leaves;

  QCoro::Task<std::vector<proto::ProductObjectRoom>> listProductObjectRooms(QString key) override {
    calls.push_back("list " + key.toStdString());
    return pop(lists);
  }
  QCoro::Task<proto::RoomDetails> joinProductRoom(std::int64_t roomId) override {
    calls.push_back("join " + std::to_string(roomId));
    return pop(joins);
  }
  QCoro::Task<> leaveProductRoom(std::int64_t roomId) override {
    calls.push_back("leave " + std::to_string(roomId));
    return pop(leaves);
  }

 private:
  // Same contract as `next` in the team fake, for any answer type. An empty queue fails the call,
  // and that includes `leaveProductRoom`.
  template <class T>
  static QCoro::Task<T> pop(std::deque<Scripted<T>>& q) {
    if (q.empty()) return playScripted<T>({[]() -> T { throw std::runtime_error("unscripted"); }, {}});
    Scripted<T> s = q.front();
    q.pop_front();
    return playScripted<T>(std::move(s));
  }
};

// The Matrix id is derived from the numeric one, so id 5 gives "!r5:kiv" and different ids never
// clash.
inline proto::ProductObjectRoom objectRoom(std::int64_t id, bool member, std::optional<std::string> name = {}) {
  proto::ProductObjectRoom r;
  r.roomId = id;
  r.matrixRoomId = "!r" + std::to_string(id) + ":kiv";
  r.name = std::move(name);
  r.viewerIsMember = member;
  r.totalParticipants = 3;
  return r;
}

class FakeTasksRpc : public MyTasksRpc, public MyTicketsRpc {
 public:
  std::vector<std::string> calls;
  // These functions must be set before the matching call; an empty `std::function` throws
  // `std::bad_function_call`, which comes out of the returned task. They are reused for every call
  // rather than consumed.
  std::function<std::vector<proto::TicketView>(const QString&)> tasks;
  std::function<std::vector<proto::RoomTaskView>(std::int64_t)> roomTasks;
  std::function<std::vector<proto::TicketView>()> tickets;

  QCoro::Task<std::vector<proto::TicketView>> listMyTasks(QString filter) override {
    calls.push_back("listMyTasks " + filter.toStdString());
    auto f = tasks;
    return playScripted<std::vector<proto::TicketView>>({[f, filter] { return f(filter); }, {}});
  }
  QCoro::Task<std::vector<proto::RoomTaskView>> listRoomTasks(std::int64_t roomId) override {
    calls.push_back("listRoomTasks " + std::to_string(roomId));
    auto f = roomTasks;
    return playScripted<std::vector<proto::RoomTaskView>>({[f, roomId] { return f(roomId); }, {}});
  }
  QCoro::Task<std::vector<proto::TicketView>> listMyTickets() override {
    calls.push_back("listMyTickets");
    auto f = tickets;
    return playScripted<std::vector<proto::TicketView>>({[f] { return f(); }, {}});
  }
};

}  // namespace kiv::messenger::testing
