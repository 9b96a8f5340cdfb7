#pragma once
// A room list whose rooms are shared and never changed: a list made from another shares every
// room it keeps, so a change to one room of a list of thousands makes that one room anew and
// copies pointers for the rest. Reads as a vector of rooms.
//
//   RoomRows rows(std::move(summaries));       // each room moved into a row of its own
//   for (const proto::RoomSummary& r : rows) ...
//   std::shared_ptr<const proto::RoomSummary> kept = rows.row(0);   // outlives the list
#include <cstddef>
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/room_summary.h"

namespace kiv::messenger {

class RoomRows {
 public:
  using Row = std::shared_ptr<const proto::RoomSummary>;
  using value_type = proto::RoomSummary;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = proto::RoomSummary;
    using difference_type = std::ptrdiff_t;
    using pointer = const proto::RoomSummary*;
    using reference = const proto::RoomSummary&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Row>::const_iterator at) : at_(at) {}

    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    // The room as a shared pointer.
    const Row& row() const { return *at_; }

    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) = default;
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) = default;

   private:
    std::vector<Row>::const_iterator at_;
  };
  using iterator = const_iterator;

  RoomRows() = default;
  // Each room moved into a row of its own. Not explicit: a list of the caller's own reads as
  // rows wherever rows are asked for.
  RoomRows(std::vector<proto::RoomSummary> rooms) {  // NOLINT(google-explicit-constructor)
    rows_.reserve(rooms.size());
    for (auto& r : rooms) rows_.push_back(std::make_shared<const proto::RoomSummary>(std::move(r)));
  }
  // Rows shared with other lists.
  static RoomRows ofRows(std::vector<Row> rows) {
    RoomRows out;
    out.rows_ = std::move(rows);
    return out;
  }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const proto::RoomSummary& operator[](std::size_t i) const { return *rows_[i]; }
  const proto::RoomSummary& front() const { return *rows_.front(); }
  const proto::RoomSummary& back() const { return *rows_.back(); }
  const_iterator begin() const { return const_iterator(rows_.begin()); }
  const_iterator end() const { return const_iterator(rows_.end()); }

  const Row& row(std::size_t i) const { return rows_[i]; }
  const std::vector<Row>& rows() const { return rows_; }
  // The rooms as values of the caller's own.
  std::vector<proto::RoomSummary> copied() const {
    return std::vector<proto::RoomSummary>(begin(), end());
  }

 private:
  friend class RoomRowsRecycler;
  std::vector<Row> rows_;
};

// Where one room of `was` changed and perhaps moved (a message brings its room to the head):
// its place in `was` and in `now`, every other row shared and in the same order. Nothing when
// the lists differ otherwise, or not at all. Compares pointers only: no room is read but the
// changed one.
struct OneRoomChange {
  std::size_t was = 0;
  std::size_t now = 0;
};

inline std::optional<OneRoomChange> oneRoomChanged(const RoomRows& was, const RoomRows& now) {
  const auto& a = was.rows();
  const auto& b = now.rows();
  const std::size_t n = a.size();
  if (n != b.size()) return std::nullopt;
  std::size_t first = 0;
  while (first < n && a[first] == b[first]) ++first;
  if (first == n) return std::nullopt;
  std::size_t last = n - 1;
  while (last > first && a[last] == b[last]) --last;
  const auto same = [&](std::size_t fromA, std::size_t fromB, std::size_t count) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(fromA),
                      a.begin() + static_cast<std::ptrdiff_t>(fromA + count),
                      b.begin() + static_cast<std::ptrdiff_t>(fromB));
  };
  std::optional<OneRoomChange> found;
  if (first == last) {
    found = OneRoomChange{first, first};
  } else if (same(first, first + 1, last - first)) {
    found = OneRoomChange{last, first};  // moved up
  } else if (same(first + 1, first, last - first)) {
    found = OneRoomChange{first, last};  // moved down
  }
  if (!found || a[found->was]->id != b[found->now]->id) return std::nullopt;
  return found;
}

// Lends the memory of lists that are gone to the lists made next. A list of thousands made
// again per change (a message) then fills a block already in use, not a fresh one faulted in
// page by page after the heap was trimmed of the last. A list made here gives its block back
// when its last holder lets it go (on any thread); its rooms are let go at once. Keeps one
// block, the largest given back.
class RoomRowsRecycler {
 public:
  // An empty vector with the room of a list gone since, if any.
  std::vector<RoomRows::Row> take() {
    std::vector<RoomRows::Row> out;
    const std::lock_guard<std::mutex> held(spare_->lock);
    out.swap(spare_->rows);
    return out;
  }

  // The rows as a shared list that gives its block back here when it goes.
  std::shared_ptr<const RoomRows> share(std::vector<RoomRows::Row> rows) const {
    auto* list = new RoomRows(RoomRows::ofRows(std::move(rows)));
    return std::shared_ptr<const RoomRows>(list, GiveBack{spare_});
  }

 private:
  struct Spare {
    std::mutex lock;
    std::vector<RoomRows::Row> rows;
  };
  struct GiveBack {
    std::weak_ptr<Spare> spare;
    void operator()(RoomRows* list) const {
      std::vector<RoomRows::Row> rows = std::move(list->rows_);
      delete list;
      rows.clear();
      if (auto kept = spare.lock()) {
        const std::lock_guard<std::mutex> held(kept->lock);
        if (rows.capacity() > kept->rows.capacity()) kept->rows.swap(rows);
      }
    }
  };
  std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
};

}  // namespace kiv::messenger
