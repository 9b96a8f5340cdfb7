#pragma once
// Contact cards: other users' cards kept for 300 s (a "no card" answer too), and the user's
// own card. One per session, built by the runtime; the chat page's greeting card, the people
// screens and the incoming-call overlay (prefetch) read through here.
//
//   auto card = co_await runtime.contactCards().get(userId);
//   auto quick = co_await runtime.contactCards().prefetch(userId);  // none after 1 s
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerSessionManager;

class KivMessengerContactCards {
 public:
  static constexpr async::Duration kMaxAge{300'000};
  static constexpr async::Duration kPrefetchLimit{1'000};

  using Card = std::optional<proto::ContactCardInfo>;
  struct Rpc {
    std::function<QCoro::Task<Card>(std::int64_t userId)> get;
    std::function<QCoro::Task<std::optional<proto::ContactCard>>()> getMy;
    std::function<QCoro::Task<proto::ContactCard>(proto::ContactCard)> setMy;
    std::function<QCoro::Task<>()> deleteMy;
  };

  // Missing slots fail when used. The scheduler gives the cache's clock and the prefetch limit.
  KivMessengerContactCards(Rpc rpc, async::Scheduler& scheduler);
  // Over the client's messenger endpoint: session check, then withAuthRetry.
  static std::unique_ptr<KivMessengerContactCards> attach(
      std::shared_ptr<rpc::Client> client,
      std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager,
      async::Scheduler& scheduler);

  // The cached answer when younger than 300 s, else the server's (then cached); failures reach
  // the caller and leave the cache.
  QCoro::Task<Card> get(std::int64_t userId);
  // get, waiting at most 1 s; none on the limit or any failure. The fetch goes on and fills
  // the cache when it answers late.
  QCoro::Task<Card> prefetch(std::int64_t userId);
  QCoro::Task<std::optional<proto::ContactCard>> getMy();
  // Drops the cache entry of the stored card's owner.
  QCoro::Task<proto::ContactCard> setMy(proto::ContactCard card);
  // Empties the cache after the server deleted the card.
  QCoro::Task<> deleteMy();
  void invalidateAll() { state_->cache.clear(); }

  bool isCached(std::int64_t userId) const { return state_->cache.count(userId) != 0; }

 private:
  struct Entry {
    Card card;
    async::Duration fetchedAt;
  };
  struct State {
    Rpc rpc;
    async::Scheduler* scheduler;
    std::map<std::int64_t, Entry> cache;
  };
  static QCoro::Task<Card> fetch(std::shared_ptr<State> state, std::int64_t userId);
  static QCoro::Task<Card> quietly(std::shared_ptr<State> state, std::int64_t userId);
  static QCoro::Task<proto::ContactCard> store(std::shared_ptr<State> state, proto::ContactCard card);
  static QCoro::Task<> remove(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace kiv::messenger
