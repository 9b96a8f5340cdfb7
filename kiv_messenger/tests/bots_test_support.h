#pragma once
// The signed-in runtime, its user being a bot administrator.
#include "signed_in_runtime_fixture.h"
#include "testserver/bot_model.h"

namespace kiv::messenger::testing {

class BotsServerFixture : public SignedInRuntimeFixture {
 protected:
  void grantRights(testserver::UserId user) override { server->model().bots().setBotAdmin(user); }

  // Requests to the three bot endpoints.
  std::size_t botRequests() const { return requestsTo({"myBots", "botAdmin", "botCatalog"}); }
};

}  // namespace kiv::messenger::testing
