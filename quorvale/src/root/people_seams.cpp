/*
 * Connects the root's people features to the messenger library by filling the seams with lambdas
 * that capture nothing. The two parsers answer at once, while redemption, preview, confirmation
 * and sync go through coroutines that await the library and convert its result for the seam. Sync
 * and forgetting share one process-wide instance, so the store is attached to it before the seams
 * that use it are filled.
 */
#include "root/people_seams.h"

#include "contacts/contact_sync.h"
#include "contacts/kiv_messenger_contacts.h"
#include "contacts/people_links.h"
#include "root/links.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"

namespace quorvale {

namespace {

using kiv::messenger::KivMessenger;

// An empty optional means the library answered without a result. An exception is not caught here
// and reaches whoever awaits the task.
QCoro::Task<std::optional<std::int64_t>> redeemThroughContacts(QString token) {
  auto redeeming = KivMessenger::contacts().redeemTrustToken(token.toStdString());
  auto result = co_await redeeming;
  if (!result) co_return std::nullopt;
  co_return result->contactMessengerUserId;
}

QCoro::Task<IdentityLinkPreview> previewThroughMessenger(QString code) {
  auto previewing = KivMessenger::previewIdentityLink(std::move(code));
  const auto preview = co_await previewing;
  co_return IdentityLinkPreview{
      .productDisplayName = QString::fromStdString(preview.productDisplayName),
      .externalDisplayName = QString::fromStdString(preview.externalDisplayName),
      .alreadyLinkedToMe = preview.alreadyLinkedToMe};
}

QCoro::Task<> confirmThroughMessenger(QString code) {
  auto confirming = KivMessenger::confirmIdentityLink(std::move(code));
  co_await confirming;
}

// Keeps the listing's order and any duplicates; with nobody known the vector is empty.
QCoro::Task<std::vector<std::int64_t>> knownContactIds() {
  auto listing = KivMessenger::rooms().listKnownContacts();
  auto known = co_await listing;
  std::vector<std::int64_t> ids;
  ids.reserve(known.size());
  for (const auto& p : known) ids.push_back(p.messengerUserId);
  co_return ids;
}

QCoro::Task<std::vector<std::int64_t>> syncAccount(QString email) {
  auto& runtime = KivMessenger::runtime();
  // Read before the await, so the whole sync works with the id that was current when it began.
  const std::int64_t own = runtime.currentMessengerUserId();
  auto syncing = kiv::messenger::ContactSync::instance().sync(
      std::move(email), runtime.contacts().contactAdder(), [] { return knownContactIds(); }, own);
  auto added = co_await syncing;
  co_return added;
}

}  // namespace

void installPeopleSeams(QuorvaleAppSeams& seams, std::shared_ptr<kiv::messenger::KeyValueStore> store) {
  kiv::messenger::ContactSync::instance().attachStore(std::move(store));
  // The web domain is looked up at each parse, not when the seams are installed.
  seams.parseInvite = [](const QUrl& uri) {
    return kiv::messenger::InviteLink::tryParse(uri, AppConfig::webDomain());
  };
  seams.parseIdentityLink = [](const QUrl& uri) { return kiv::messenger::IdentityLinkRequest::tryParse(uri); };
  // The coroutine takes the token by value, so its frame owns the text after this lambda has
  // returned.
  seams.redeemTrustToken = [](QString token) { return redeemThroughContacts(std::move(token)); };
  seams.previewIdentityLink = [](QString code) { return previewThroughMessenger(std::move(code)); };
  seams.confirmIdentityLink = [](QString code) { return confirmThroughMessenger(std::move(code)); };
  seams.syncContacts = [](QString email) { return syncAccount(std::move(email)); };
  seams.forgetContacts = [](QString email) {
    return kiv::messenger::ContactSync::instance().forgetAccount(std::move(email));
  };
}

}  // namespace quorvale
