#pragma once
// The signed-in runtime, its user being a platform administrator.
#include "signed_in_runtime_fixture.h"
#include "testserver/platform_admin_model.h"

namespace kiv::messenger::testing {

class PlatformAdminServerFixture : public SignedInRuntimeFixture {
 protected:
  void grantRights(testserver::UserId user) override { server->model().platformAdmin().setPlatformAdmin(user); }

  std::size_t adminRequests() const { return requestsTo({"connectTenantAdmin"}); }
};

}  // namespace kiv::messenger::testing
