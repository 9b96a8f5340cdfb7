#pragma once
// Argument type of copyWith for fields that may be absent: left out keeps the field,
// `cleared` (or std::nullopt) clears it, a value sets it.
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::proto {

struct Cleared {};
inline constexpr Cleared cleared{};

template <class T>
class Patch {
 public:
  Patch() = default;
  Patch(Cleared) : state_(State::clear) {}
  Patch(std::nullopt_t) : state_(State::clear) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Cleared> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::decay_t<U>, Patch>)
  Patch(U&& v) : state_(State::set), value_(std::forward<U>(v)) {}

  bool given() const { return state_ != State::keep; }
  void applyTo(std::optional<T>& field) const {
    if (state_ == State::clear) field.reset();
    if (state_ == State::set) field = *value_;
  }

 private:
  enum class State { keep, clear, set };
  State state_ = State::keep;
  std::optional<T> value_;
};

}  // namespace kiv::proto
