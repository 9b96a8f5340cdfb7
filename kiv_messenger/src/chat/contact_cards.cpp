/*
 * Looks a user's card up in a map and fetches it again once its age reaches kMaxAge.
 */
#include "chat/contact_cards.h"

namespace kiv::messenger {

QCoro::Task<std::optional<proto::ContactCardInfo>> KivMessengerContactCards::get(std::int64_t userId) {
  if (auto it = cache_.find(userId); it != cache_.end() && scheduler_->now() - it->second.at < kMaxAge)
    co_return it->second.card;
  auto card = co_await fetch_(userId);
  // Stamped after the fetch, so waiting does not age the entry; an empty answer is kept too.
  cache_[userId] = Entry{card, scheduler_->now()};
  co_return card;
}

}  // namespace kiv::messenger
