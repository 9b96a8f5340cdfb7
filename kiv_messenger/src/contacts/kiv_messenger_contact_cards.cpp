/*
 * Answers contact card calls through four Rpc slots and keeps fetched cards in a map by user id.
 * The public methods that work with the cache hand a copy of state_ to a static coroutine, so a
 * call still waiting keeps the slots and cache alive after the object is gone. Reads fill the
 * cache; storing or deleting the own card removes entries once the server has agreed.
 */
#include "contacts/kiv_messenger_contact_cards.h"

#include "async/timeout.h"
#include "client/client.h"
#include "runtime/session_request.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

// Only the scheduler's address is kept, so it must outlive the calls still running as well as this
// object.
KivMessengerContactCards::KivMessengerContactCards(Rpc rpc, async::Scheduler& scheduler)
    : state_(std::make_shared<State>(State{std::move(rpc), &scheduler, {}})) {}

std::unique_ptr<KivMessengerContactCards> KivMessengerContactCards::attach(
    std::shared_ptr<rpc::Client> client, SessionManagerLookup sm, async::Scheduler& scheduler) {
  using namespace proto;
  Rpc r;
  r.get = [client, sm](std::int64_t userId) {
    return sessionRequestWith<Card>(sm, [client, userId] { return client->messenger.getContactCard(userId); });
  };
  r.getMy = [client, sm] {
    return sessionRequestWith<std::optional<ContactCard>>(
        sm, [client] { return client->messenger.getMyContactCard(); });
  };
  // The inner lambda passes its captured card on without moving from it, so running it again sends
  // the same card.
  r.setMy = [client, sm](ContactCard card) {
    return sessionRequestWith<ContactCard>(sm,
                                  [client, card] { return client->messenger.setMyContactCard(card); });
  };
  r.deleteMy = [client, sm] {
    return sessionRequestWith<void>(sm, [client] { return client->messenger.deleteMyContactCard(); });
  };
  return std::make_unique<KivMessengerContactCards>(std::move(r), scheduler);
}

QCoro::Task<KivMessengerContactCards::Card> KivMessengerContactCards::get(std::int64_t userId) {
  return fetch(state_, userId);
}

QCoro::Task<KivMessengerContactCards::Card> KivMessengerContactCards::fetch(
    std::shared_ptr<State> state, std::int64_t userId) {
  const async::Duration now = state->scheduler->now();
  // The comparison is strict: a card fetched at 0 ms is served at 299,999 ms and asked for again
  // at 300,000 ms.
  if (auto it = state->cache.find(userId);
      it != state->cache.end() && now - it->second.fetchedAt < kMaxAge) {
    co_return it->second.card;
  }
  auto asking = state->rpc.get(userId);
  Card card = co_await std::move(asking);
  // The clock is read again because the age counts from the answer, not from the request.
  state->cache[userId] = Entry{card, state->scheduler->now()};
  co_return card;
}

QCoro::Task<KivMessengerContactCards::Card> KivMessengerContactCards::prefetch(std::int64_t userId) {
  return quietly(state_, userId);
}

QCoro::Task<KivMessengerContactCards::Card> KivMessengerContactCards::quietly(
    std::shared_ptr<State> state, std::int64_t userId) {
  try {
    auto racing = async::withTimeout(*state->scheduler, kPrefetchLimit, fetch(state, userId));
    Card card = co_await std::move(racing);
    co_return card;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<proto::ContactCard>> KivMessengerContactCards::getMy() {
  return state_->rpc.getMy();
}

QCoro::Task<proto::ContactCard> KivMessengerContactCards::setMy(proto::ContactCard card) {
  return store(state_, std::move(card));
}

QCoro::Task<proto::ContactCard> KivMessengerContactCards::store(std::shared_ptr<State> state,
                                                                proto::ContactCard card) {
  auto storing = state->rpc.setMy(std::move(card));
  proto::ContactCard stored = co_await std::move(storing);
  // The key comes from the server's answer, not from the card passed in. A failed call throws
  // before this and leaves the entry.
  state->cache.erase(stored.messengerUserId);
  co_return stored;
}

QCoro::Task<> KivMessengerContactCards::deleteMy() { return remove(state_); }

QCoro::Task<> KivMessengerContactCards::remove(std::shared_ptr<State> state) {
  auto deleting = state->rpc.deleteMy();
  co_await std::move(deleting);
  // The delete call returns no user id to erase by, so the whole cache goes.
  state->cache.clear();
}

}  // namespace kiv::messenger
