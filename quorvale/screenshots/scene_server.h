#pragma once
// What scenes that talk to the in-process test server share: a fixed bearer, a wait for a
// task's answer on the real event loop, and a client signed in on the server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/testing.h"
#include "client/client.h"
#include "screenshot_scene.h"
#include "testserver/test_server.h"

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
  waitUntil("the server's answer", [&] { return out->done; }, where);
  if (!out->done || out->error) return std::nullopt;
  return std::move(*out->value);
}

// A new client of the server whose calls carry the person's session; false when the session did
// not come.
inline bool signInClient(kiv::testserver::TestServer& server, const kiv::testserver::DemoSeed::Person& person,
                         std::shared_ptr<kiv::rpc::Client>& client) {
  client = std::make_shared<kiv::rpc::Client>(
      kiv::rpc::ClientOptions{.connectionTimeout = std::chrono::seconds(8), .baseUrl = server.baseUrl()});
  const auto ctx =
      server.model().signIn(person.email, person.password, kiv::proto::DevicePlatform::desktop, "shots", "1.0");
  auto session = wait(client->messenger.session(ctx));
  if (!session) return false;
  client->setAuthKeyProvider(std::make_shared<Bearer>("Bearer " + session->sessionToken));
  return true;
}

}  // namespace qv::shots
