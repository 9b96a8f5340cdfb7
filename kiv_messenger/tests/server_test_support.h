#pragma once
// Driving the client against the in-process test server: cheap password hashing and waiting
// for a task on real time.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

#include "async/testing.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {

// The hash is the same, only cheaper to check.
inline testserver::TestServerOptions quickPasswords() {
  testserver::TestServerOptions o;
  o.model.passwordIterations = 1000;
  return o;
}

// The task's value; its failure is rethrown. Fails the test when it does not end in 20 s.
template <class T>
T finish(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  EXPECT_TRUE(async::testing::runUntil([&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return *std::move(out->value);
}

// The task's failure as E, if it failed with one.
template <class E, class T>
std::optional<E> failureOf(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  EXPECT_TRUE(async::testing::runUntil([&] { return out->done; }));
  return out->template errorAs<E>();
}

}  // namespace kiv::messenger::testing
