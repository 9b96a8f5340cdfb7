#pragma once
// Latest read wins: for reads started in answer to change notices, where a later read may end
// first (a store answers a read that is ready at once without a turn of the loop, while an
// earlier read still waits for its turn). Only the latest read started may publish; an older
// one ending last would put back what a newer read already removed.
//
//   class Owner { kiv::async::LatestRead queueReads_; ... };
//   static QCoro::Task<> refresh(QPointer<Owner> self) {
//     const auto ticket = self->queueReads_.take();   // before the first co_await
//     auto rows = co_await read();
//     if (!ticket.current()) co_return;                 // a later read started, or the owner died
//     ...publish rows...
//   }
#include <cstdint>
#include <memory>

namespace kiv::async {

class LatestRead {
 public:
  class Ticket {
   public:
    // False once a later ticket was taken, the reads were superseded, or the owner is gone.
    bool current() const {
      const auto latest = latest_.lock();
      return latest && *latest == number_;
    }

   private:
    friend class LatestRead;
    Ticket(std::weak_ptr<std::uint64_t> latest, std::uint64_t number)
        : latest_(std::move(latest)), number_(number) {}
    std::weak_ptr<std::uint64_t> latest_;
    std::uint64_t number_;
  };

  LatestRead() = default;
  LatestRead(const LatestRead&) = delete;
  LatestRead& operator=(const LatestRead&) = delete;

  // A new read starts: every ticket taken before is no longer current.
  Ticket take() { return Ticket(latest_, ++*latest_); }
  // What the reads running now will bring is out of date (a write changed it): none may publish.
  void supersede() { ++*latest_; }

 private:
  std::shared_ptr<std::uint64_t> latest_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace kiv::async
