#pragma once
// What scenes that talk to the in-process test server share: a fixed bearer and a wait for a
// task's answer on the real event loop.
#include <optional>
#include <string>
#include <utility>

#include "async/testing.h"
#include "client/client.h"
#include "screenshot_scene.h"

namespace qv::shots {

class Bearer : public kiv::rpc::AuthKeyProvider {
 public:
  explicit Bearer(std::string v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::string value;
};

// The task's value, or nothing when it failed or took longer than 15 s.
template <class T>
std::optional<T> wait(QCoro::Task<T> task, std::source_location where = std::source_location::current()) {
  auto out = kiv::async::testing::capture(std::move(task));
  waitUntil([&] { return out->done; }, 15000, where);
  if (!out->done || out->error) return std::nullopt;
  return std::move(*out->value);
}

}  // namespace qv::shots
