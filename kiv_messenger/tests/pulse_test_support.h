#pragma once
// The signed-in runtime with monitoring access and tenant admin rights for its user.
#include "signed_in_runtime_fixture.h"
#include "testserver/pulse_model.h"

namespace kiv::messenger::testing {

class PulseServerFixture : public SignedInRuntimeFixture {
 protected:
  void grantRights(testserver::UserId user) override {
    server->model().pulse().grantAccess(user);
    server->model().pulse().setTenantAdmin(user);
  }

  using SignedInRuntimeFixture::sent;
  int sent(const char* method) const { return sent("pulse", method); }
  std::size_t pulseRequests() const { return requestsTo({"pulse"}); }
};

}  // namespace kiv::messenger::testing
