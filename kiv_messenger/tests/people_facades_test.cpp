// The contacts, teams and card facades on fake calls: caches on virtual time, the request
// count, accept and decline, share ids under a pinned clock, prefetch's time limit.
#include <gtest/gtest.h>

#include <deque>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "contacts/kiv_messenger_contacts.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;

// Finishes on its first run without suspending, so a facade call built on it is complete by the
// time start() has drained.
template <class T>
QCoro::Task<T> now(T value) {
  co_return value;
}
QCoro::Task<> nowVoid() { co_return; }
template <class T>
QCoro::Task<T> failing() {
  // The exception is caught by the coroutine's promise and rethrown where the task is awaited. The
  // co_return below is never reached, but it makes this a coroutine; without it the throw would
  // leave the fake at the call itself.
  throw std::runtime_error("server said no");
  co_return T{};
}
// The gate is taken by value, so the coroutine frame keeps its own copy while suspended. Copies
// share one state: completing the test's copy resumes the task that waits on this one.
template <class T>
QCoro::Task<T> gated(async::Completion<T> gate) {
  T value = co_await gate;
  co_return value;
}

// Runs the task as far as it can get without virtual time moving or a gate opening. A task still
// waiting comes back with done false; the same outcome fills in later, after the test completes
// the gate and drains again.
template <class T>
std::shared_ptr<async::testing::Outcome<T>> start(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  async::drain();
  return out;
}

// Both the record of what the facade asked and the switches for what it is told. The fakes read
// the switches at the moment of a call, so a test may flip them between two calls on one facade.
struct Calls {
  int labels = 0;
  int assignments = 0;
  int listIncoming = 0;
  bool createFails = false;
  bool listFails = false;
  // How many default-made requests a listing returns, which is what the facade's count is derived
  // from.
  std::size_t requests = 0;
  std::vector<std::string> shares;  // msgType|txn|contact|list|label
  // Taken from the front, one for each listing. While it holds anything it wins over listFails and
  // requests.
  std::deque<async::Completion<std::vector<proto::ContactRequestView>>> heldListings;  // answered by the test
};

// The lambdas keep a reference to c, so c must outlive the facade that owns the returned Rpc.
KivMessengerContacts::Rpc fakeRpc(Calls& c) {
  using namespace proto;
  KivMessengerContacts::Rpc r;
  r.listIncoming = [&c] {
    // Counted before the answer is chosen, so held and failing listings count as well.
    ++c.listIncoming;
    if (!c.heldListings.empty()) {
      // Copied before the pop, which destroys the queue's own element; the copy still shares its
      // state with the one the test kept.
      auto held = c.heldListings.front();
      c.heldListings.pop_front();
      return gated(held);
    }
    if (c.listFails) return failing<std::vector<ContactRequestView>>();
    return now(std::vector<ContactRequestView>(c.requests));
  };
  r.accept = [](std::int64_t) { return now(RoomDetails{}); };
  r.decline = [](std::int64_t) { return nowVoid(); };
  r.sendRequest = [](std::int64_t) { return nowVoid(); };
  r.addContact = [](std::int64_t) { return nowVoid(); };
  r.relation = [](std::int64_t) { return now(ContactRelation{}); };
  r.block = [](std::int64_t) { return nowVoid(); };
  r.unblock = [](std::int64_t) { return nowVoid(); };
  r.getProfile = [](std::int64_t) { return now(ContactProfileView{}); };
  r.setMeta = [](std::int64_t, std::optional<std::string>, std::optional<std::string>) {
    return now(ContactProfileView{});
  };
  r.listLabels = [&c] {
    ++c.labels;
    return now(std::vector<ContactLabel>(1));
  };
  r.listAssignments = [&c] {
    ++c.assignments;
    return now(std::vector<ContactLabelAssignment>(2));
  };
  r.createLabel = [&c](std::string) {
    // The switch is read per call, so one test can see a create fail and a later one succeed.
    return c.createFails ? failing<ContactLabel>() : now(ContactLabel{});
  };
  r.renameLabel = [](std::int64_t, std::string) { return now(ContactLabel{}); };
  r.deleteLabel = [](std::int64_t) { return nowVoid(); };
  r.setLabelAssigned = [](std::int64_t, std::int64_t, bool) { return nowVoid(); };
  r.issueTrustToken = [](TrustTokenKind) { return now(TrustTokenIssued{}); };
  r.redeemTrustToken = [](std::string) { return now(std::optional<TrustRedeemResult>()); };
  r.confirmNearby = [](std::int64_t) { return now(NearbyConfirmResult{}); };
  r.sendShare = [&c](std::int64_t room, std::string type, std::string txn, std::optional<std::int64_t> contact,
                     std::optional<std::vector<std::int64_t>> list, std::optional<std::string> label) {
    std::string ids;
    // Ids are joined in the order received, with a comma after each: {3, 1, 2} gives "3,1,2,". A
    // facade that sorted or dropped duplicates would show up here.
    for (auto id : list.value_or(std::vector<std::int64_t>{})) ids += std::to_string(id) + ",";
    // Absent optionals become "-", which keeps a missing list apart from an empty one, written as
    // "". A contact share therefore reads "7|kiv.contact_card|…|42|-|-".
    c.shares.push_back(std::to_string(room) + "|" + type + "|" + txn + "|" +
                       (contact ? std::to_string(*contact) : "-") + "|" + (list ? ids : "-") + "|" +
                       label.value_or("-"));
    return nowVoid();
  };
  return r;
}

// The facades made here point at sched and calls. Tests hold a facade in a local variable, so it
// is destroyed before these members are.
class ContactsFake : public ::testing::Test {
 protected:
  std::unique_ptr<KivMessengerContacts> make(std::function<KivMessengerRooms*()> rooms = {}) {
    KivMessengerContacts::Environment env;
    env.scheduler = &sched;
    // Microseconds, and a constant: the digits 1700000000123456 reappear at the end of the share
    // ids, which lets a test compare them literally.
    env.wallMicros = [] { return std::int64_t{1'700'000'000'123'456}; };
    env.rooms = std::move(rooms);
    return KivMessengerContacts::withRpc(fakeRpc(calls), std::move(env));
  }
  async::VirtualScheduler sched;
  Calls calls;
};

TEST_F(ContactsFake, LabelCachesAgeStrictlyUnderThirtySeconds) {
  auto contacts = make();
  start(contacts->listLabels());
  start(contacts->listLabelAssignments());
  sched.advance(29'999ms);
  // Served from the cache at 29,999 ms. The read must not renew the entry's age, or the reads one
  // millisecond later would be hits too and the counters would stay at 1.
  EXPECT_EQ(start(contacts->listLabels())->value->size(), 1u);
  start(contacts->listLabelAssignments());
  EXPECT_EQ(calls.labels, 1);
  EXPECT_EQ(calls.assignments, 1);
  sched.advance(1ms);  // 30 s: asked again
  start(contacts->listLabels());
  start(contacts->listLabelAssignments());
  EXPECT_EQ(calls.labels, 2);
  EXPECT_EQ(calls.assignments, 2);
}

// The caches are filled first, so a later request can only mean that something dropped them.
// Virtual time never moves in this test, which rules out expiry as the cause.
TEST_F(ContactsFake, LabelChangesInvalidateOnlyAfterSuccess) {
  auto contacts = make();
  start(contacts->listLabels());
  start(contacts->listLabelAssignments());
  calls.createFails = true;
  EXPECT_TRUE(start(contacts->createLabel("x"))->error);
  start(contacts->setLabelAssigned(true, 5, 1));
  start(contacts->listLabels());
  start(contacts->listLabelAssignments());
  EXPECT_EQ(calls.labels, 1);  // the failure and the assignment left both caches
  EXPECT_EQ(calls.assignments, 1);

  calls.createFails = false;
  using Change = std::function<QCoro::Task<>(KivMessengerContacts&)>;
  // The table needs one signature. Create and rename yield a label, so they are wrapped in a
  // coroutine that discards it; invalidateLabels() is synchronous and is paired with a task that
  // is already finished.
  const std::pair<const char*, Change> changes[] = {
      {"create", [](KivMessengerContacts& c) -> QCoro::Task<> { co_await c.createLabel("n"); }},
      {"rename", [](KivMessengerContacts& c) -> QCoro::Task<> { co_await c.renameLabel(1, "n"); }},
      {"delete", [](KivMessengerContacts& c) { return c.deleteLabel(1); }},
      {"invalidate", [](KivMessengerContacts& c) {
         c.invalidateLabels();
         return nowVoid();
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Taken afresh on each pass, because the two listings at the end of a pass refill both caches
    // and raise the counters for the next one.
    const int labels = calls.labels;
    const int assignments = calls.assignments;
    ASSERT_FALSE(start(change(*contacts))->error);
    start(contacts->listLabels());
    start(contacts->listLabelAssignments());
    // Exactly one more: the change dropped the cache, and the listing above asked again. Both
    // caches go together, although the changes concern labels and not assignments.
    EXPECT_EQ(calls.labels, labels + 1);
    EXPECT_EQ(calls.assignments, assignments + 1);
  }
}

// The four listings return 0, 2, 2 and 0 requests. Starting from 0, only the second and the fourth
// move the count, so the listener hears 2 and then 0.
TEST_F(ContactsFake, RequestCountNotifiesOnlyOnChange) {
  auto contacts = make();
  std::vector<int> heard;
  auto sub = contacts->incomingRequestCount().changes().listen([&heard](int n) { heard.push_back(n); });
  start(contacts->listIncomingRequests());  // 0 → 0
  calls.requests = 2;
  start(contacts->listIncomingRequests());
  // Goes through the same listing call and the same count, so it adds to listIncoming but, with 2
  // again, notifies nobody.
  start(contacts->refreshIncomingRequests());
  calls.requests = 0;
  start(contacts->listIncomingRequests());
  async::drain();
  EXPECT_EQ(heard, (std::vector<int>{2, 0}));
  EXPECT_EQ(calls.listIncoming, 4);  // never cached

  // A failing refresh after a decline: the decline succeeds, the count stays.
  calls.requests = 3;
  start(contacts->refreshIncomingRequests());
  // Set after the count has reached 3, so the listing that follows the decline is the one that
  // fails.
  calls.listFails = true;
  auto declined = start(contacts->declineContactRequest(9));
  EXPECT_TRUE(declined->done);
  EXPECT_FALSE(declined->error);
  EXPECT_EQ(contacts->incomingRequestCount().value(), 3);
  // Asked for directly, the same failure reaches the caller; only the refresh that trails a
  // decline is swallowed.
  EXPECT_TRUE(start(contacts->listIncomingRequests())->error);
}

TEST_F(ContactsFake, AnOlderListingAnsweredLastLeavesTheCount) {
  auto contacts = make();
  // A request arrived (two pending), then one was declined: the second listing answers first.
  auto beforeDecline = calls.heldListings.emplace_back();
  auto afterDecline = calls.heldListings.emplace_back();
  // Still suspended when start() returns, which leaves two listings in flight at once.
  auto first = start(contacts->listIncomingRequests());
  start(contacts->declineContactRequest(9));
  afterDecline.complete(std::vector<proto::ContactRequestView>(1));
  async::drain();
  ASSERT_EQ(contacts->incomingRequestCount().value(), 1);
  // The earlier question is answered last, with 2. Taking answers in order of arrival would put
  // the count back to the state before the decline, so the order of asking has to decide.
  beforeDecline.complete(std::vector<proto::ContactRequestView>(2));
  async::drain();
  EXPECT_EQ(contacts->incomingRequestCount().value(), 1);
  ASSERT_TRUE(first->value);
  EXPECT_EQ(first->value->size(), 2u) << "the caller still gets its own answer";
}

TEST_F(ContactsFake, AcceptNeedsTheRoomsFacadeAfterTheServerAccepted) {
  // A provider is present but yields null, unlike the default of make(), which passes an empty
  // function.
  auto contacts = make([] { return static_cast<KivMessengerRooms*>(nullptr); });
  calls.requests = 1;
  auto accepted = start(contacts->acceptContactRequest(4));
  // The fake accept succeeds, so the error can only come from the step after it.
  ASSERT_TRUE(accepted->error);
  try {
    std::rethrow_exception(accepted->error);
  } catch (const async::StateError& e) {
    EXPECT_STREQ(e.what(),
                 "KivMessengerRooms отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  }
  EXPECT_EQ(calls.listIncoming, 1);  // refreshed before the rooms were needed
  // The refresh has already been applied when the rooms lookup fails, and the error does not roll
  // it back.
  EXPECT_EQ(contacts->incomingRequestCount().value(), 1);
}

TEST_F(ContactsFake, SharesCarryTheirIdsAndThePinnedClock) {
  auto contacts = make();
  start(contacts->shareContact(42, 7));
  start(contacts->shareContactList({3, 1, 2}, std::string("Team"), 7));
  start(contacts->shareContactList({5}, std::nullopt, 8));
  // A card's id is made of contact, room and clock, a list's of room and clock alone. The clock is
  // thus the one part that separates two lists shared to the same room.
  EXPECT_EQ(calls.shares, (std::vector<std::string>{
                              "7|kiv.contact_card|share-42-7-1700000000123456|42|-|-",
                              "7|kiv.contact_list|share-list-7-1700000000123456|-|3,1,2,|Team",
                              "8|kiv.contact_list|share-list-8-1700000000123456|-|5,|-",
                          }));
}

TEST_F(ContactsFake, CallsAfterTheFacadeIsGoneTouchNothingFreed) {
  auto contacts = make();
  async::Completion<std::vector<proto::ContactLabel>> gate;
  KivMessengerContacts::Rpc rpc = fakeRpc(calls);
  // Captures a copy of the gate, so the test can still answer after the facade and its Rpc are
  // gone.
  rpc.listLabels = [gate] { return gated(gate); };
  KivMessengerContacts::Environment env;
  env.scheduler = &sched;
  auto facade = KivMessengerContacts::withRpc(std::move(rpc), std::move(env));
  auto listing = start(facade->listLabels());
  std::vector<int> heard;
  auto sub = facade->incomingRequestCount().changes().listen([&heard](int n) { heard.push_back(n); });
  // Finishes inside start(): the fake lists no requests, the count stays at 0 and no change is
  // announced.
  auto refreshing = start(facade->refreshIncomingRequests());
  // Destroys the facade while the label listing is suspended inside it. When the gate opens, the
  // continuation has to hand the three labels to its caller without writing to the cache that died
  // with the facade.
  facade.reset();
  gate.complete(std::vector<proto::ContactLabel>(3));
  async::drain();
  ASSERT_TRUE(listing->done);
  EXPECT_EQ(listing->value->size(), 3u);
  EXPECT_TRUE(heard.empty());
}

// ---- contact cards

struct CardCalls {
  // Requests by user id. An id never asked for reads as 0, since operator[] creates the entry.
  std::map<std::int64_t, int> gets;
  // Empty means the answer is there at once; otherwise it arrives after this much virtual time.
  std::optional<std::chrono::milliseconds> delay;
  bool fail = false;
};

class CardsFake : public ::testing::Test {
 protected:
  CardsFake() : cards(rpc(), sched) {}
  KivMessengerContactCards::Rpc rpc() {
    KivMessengerContactCards::Rpc r;
    // An ordinary function, not a coroutine: it counts the request and picks an answer
    // immediately, then returns whichever task stands for that answer.
    r.get = [this](std::int64_t id) -> QCoro::Task<KivMessengerContactCards::Card> {
      ++calls.gets[id];
      if (calls.fail) return failing<KivMessengerContactCards::Card>();
      KivMessengerContactCards::Card card;
      // 404 is the id of a user without a card. The call succeeds with an empty optional, which is
      // an answer the facade may cache and not an error.
      if (id != 404) {
        card = proto::ContactCardInfo{};
        card->ownerMessengerUserId = id;
      }
      if (!calls.delay) return now(card);
      async::Completion<KivMessengerContactCards::Card> gate;
      // The timer has to outlive this lambda, so the handle is released instead of being dropped
      // here. The callback and the waiting task hold copies of the same gate.
      sched.callAfter(*calls.delay, [gate, card]() mutable { gate.complete(card); }).release();
      return gated(gate);
    };
    r.setMy = [](proto::ContactCard c) { return now(c); };
    r.deleteMy = [] { return nowVoid(); };
    r.getMy = [] { return now(std::optional<proto::ContactCard>()); };
    return r;
  }
  // Order matters: members are built from top to bottom, so sched and calls exist before cards
  // receives them, and cards is destroyed first.
  async::VirtualScheduler sched;
  CardCalls calls;
  KivMessengerContactCards cards;
};

TEST_F(CardsFake, NoCardIsCachedForFiveMinutes) {
  EXPECT_FALSE(start(cards.get(404))->value->has_value());
  // Five minutes are 300,000 ms. One millisecond short of that the empty answer is still a hit; at
  // exactly 300,000 it is asked for again.
  sched.advance(299'999ms);
  EXPECT_FALSE(start(cards.get(404))->value->has_value());
  EXPECT_EQ(calls.gets[404], 1);
  sched.advance(1ms);
  start(cards.get(404));
  EXPECT_EQ(calls.gets[404], 2);
  // A failed refetch keeps nothing new and propagates.
  calls.fail = true;
  sched.advance(300s);
  EXPECT_TRUE(start(cards.get(404))->error);
  // The entry is past its age, yet it is still present: isCached() reports presence and not
  // freshness, and the failed request did not remove it.
  EXPECT_TRUE(cards.isCached(404));
}

TEST_F(CardsFake, PrefetchGivesUpAfterOneSecondButTheAnswerStillFillsTheCache) {
  // The answer is due at 3 s. Prefetch stops waiting at 1 s with an empty result, and the 2 s
  // advanced afterwards let the request, which was not cancelled, arrive and be cached.
  calls.delay = 3s;
  auto quick = start(cards.prefetch(5));
  sched.advance(999ms);
  EXPECT_FALSE(quick->done);
  sched.advance(1ms);
  async::drain();
  ASSERT_TRUE(quick->done);
  EXPECT_FALSE(quick->error);
  EXPECT_FALSE(quick->value->has_value());
  sched.advance(2s);
  async::drain();
  EXPECT_TRUE(cards.isCached(5));
  EXPECT_EQ(start(cards.get(5))->value.value()->ownerMessengerUserId, 5);
  // The get() above was answered from the cache the late reply had filled, so one request served
  // both calls.
  EXPECT_EQ(calls.gets[5], 1);
  calls.fail = true;
  calls.delay.reset();
  auto failed = start(cards.prefetch(6));
  EXPECT_FALSE(failed->error);  // failures are none, never raised
  EXPECT_FALSE(failed->value->has_value());
}

TEST_F(CardsFake, SetMyDropsOnlyTheOwnEntryAndDeleteMyEverything) {
  start(cards.get(1));
  start(cards.get(2));
  proto::ContactCard mine;
  // Names the entry cached by get(1); setMy finds the entry to drop by this id.
  mine.messengerUserId = 1;
  start(cards.setMy(mine));
  EXPECT_FALSE(cards.isCached(1));
  EXPECT_TRUE(cards.isCached(2));
  // The delete call carries no user id that could single out the own entry, and the whole cache
  // goes.
  start(cards.deleteMy());
  EXPECT_FALSE(cards.isCached(2));
  // Refills the cache that deleteMy has emptied, so that invalidateAll() has something to remove.
  start(cards.get(3));
  cards.invalidateAll();
  EXPECT_FALSE(cards.isCached(3));
}

}  // namespace
}  // namespace kiv::messenger
