#pragma once
// The people features the root hands links and account changes to: the invite and
// account-link parsers, trust-token redemption and cross-account contact sync.
#include <memory>

#include "root/app_root_state.h"

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

// Fills the seams' parseInvite, parseIdentityLink, redeemTrustToken, syncContacts and
// forgetContacts over the process-wide runtime; sync keeps its maps in `store`.
void installPeopleSeams(QuorvaleAppSeams& seams, std::shared_ptr<kiv::messenger::KeyValueStore> store);

}  // namespace quorvale
