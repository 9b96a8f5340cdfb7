#pragma once
// The signed-in runtime, its user owning a group room with Bob in it.
#include "signed_in_runtime_fixture.h"
#include "testserver/integration_model.h"

namespace kiv::messenger::testing {

class IntegrationsServerFixture : public SignedInRuntimeFixture {
 protected:
  void SetUp() override {
    SignedInRuntimeFixture::SetUp();
    bob = account("bob@example.test", "Bob");
    room = server->model().addGroupRoom(me, "Ops", {bob});
  }
  testserver::IntegrationModel& integrations() { return server->model().integrations(); }
  std::size_t integrationRequests() const { return requestsTo({"incomingWebhook", "botIntegration"}); }

  testserver::UserId bob = 0;
  std::int64_t room = 0;
};

}  // namespace kiv::messenger::testing
