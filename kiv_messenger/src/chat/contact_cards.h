#pragma once
// Contact cards of other users, kept for 300 s: the chat page's greeting card of a direct
// peer and the people screens read them through here.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "protocol/contact_card_info.h"

namespace kiv::messenger {

class KivMessengerContactCards {
 public:
  static constexpr async::Duration kMaxAge{300'000};
  using Fetch = std::function<QCoro::Task<std::optional<proto::ContactCardInfo>>(std::int64_t userId)>;

  KivMessengerContactCards(Fetch fetch, async::Scheduler& scheduler) : fetch_(std::move(fetch)), scheduler_(&scheduler) {}

  // The cached card when younger than 300 s, else the server's (then cached); failures reach
  // the caller and cache nothing.
  QCoro::Task<std::optional<proto::ContactCardInfo>> get(std::int64_t userId);
  void invalidate() { cache_.clear(); }

 private:
  struct Entry {
    std::optional<proto::ContactCardInfo> card;
    async::Duration at;
  };
  Fetch fetch_;
  async::Scheduler* scheduler_;
  std::map<std::int64_t, Entry> cache_;
};

}  // namespace kiv::messenger
