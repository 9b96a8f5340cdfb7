/*
 * Reads and writes a session's notification settings over the client's messenger endpoint and
 * keeps the last record in memory. A get answers from that record while it is fresh, otherwise it
 * joins or starts one shared read whose result is stored. A set sends its values first and, once
 * the call has succeeded, merges them into the stored record. Both requests go through
 * withAuthRetry with the session manager current at that moment.
 */
#include "settings/kiv_messenger_settings.h"

#include "client/client.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

std::unique_ptr<KivMessengerSettings> KivMessengerSettings::attach(std::shared_ptr<rpc::Client> client,
                                                                   SessionLookup sessionManager,
                                                                   async::Scheduler& scheduler) {
  // The callbacks hold the client weakly, so these settings alone do not keep it alive.
  std::weak_ptr<rpc::Client> weak = client;
  Fetch fetch = [weak, sessionManager]() -> QCoro::Task<proto::NotificationSettings> {
    // Looked up on each request, so a manager that was replaced after attach is picked up; a
    // throwing lookup ends the request before anything is sent.
    std::shared_ptr<MessengerSessionManager> manager = sessionManager();
    return withAuthRetry<proto::NotificationSettings>(
        [weak]() -> QCoro::Task<proto::NotificationSettings> {
          auto c = weak.lock();
          if (!c) throw async::StateError("Client is closed");
          return c->messenger.getNotificationSettings();
        },
        std::move(manager));
  };
  Save save = [weak, sessionManager](bool preview,
                                     NotificationSettingsValues v) -> QCoro::Task<void> {
    std::shared_ptr<MessengerSessionManager> manager = sessionManager();
    return withAuthRetry<void>(
        [weak, preview, v]() -> QCoro::Task<void> {
          // Locked inside the retried call, not outside it, so a client that has gone by then
          // gives a StateError. The values are captured by copy and stay intact for a further
          // attempt.
          auto c = weak.lock();
          if (!c) throw async::StateError("Client is closed");
          return c->messenger.setNotificationSettings(preview, v.sendReadReceipts, v.discoverable,
                                                      v.whoCanMessageMe, v.showCardsOnCall,
                                                      v.presenceHidden);
        },
        std::move(manager));
  };
  return std::make_unique<KivMessengerSettings>(std::move(fetch), std::move(save), scheduler);
}

KivMessengerSettings::KivMessengerSettings(Fetch fetch, Save save, async::Scheduler& scheduler)
    : fetch_(std::move(fetch)), save_(std::move(save)), scheduler_(&scheduler),
      reading_("settings read") {}

void KivMessengerSettings::store(proto::NotificationSettings settings) {
  // Record and time change together, since the age test in get is only meaningful for the record
  // it was taken with.
  cached_ = std::move(settings);
  cachedAt_ = scheduler_->systemMillis();
}

QCoro::Task<proto::NotificationSettings> KivMessengerSettings::get() {
  // The limit is exclusive: a record 59,999 ms old is returned, one 60,000 ms old is read again.
  if (cached_ && cachedAt_ && scheduler_->systemMillis() - *cachedAt_ < kCacheLife.count()) {
    proto::NotificationSettings copy = *cached_;
    co_return copy;
  }
  auto alive = lifetime_.watch();
  auto reading = reading_.run([this, alive]() { return fetchAndStore(this, alive); });
  proto::NotificationSettings value = co_await reading;
  co_return value;
}

QCoro::Task<proto::NotificationSettings> KivMessengerSettings::fetchAndStore(KivMessengerSettings* self,
                                                                             async::Alive alive) {
  auto fetching = self->fetch_();
  proto::NotificationSettings value = co_await fetching;
  // The settings may be destroyed during the wait, so `self` is touched only while `alive` holds;
  // the waiting caller still gets the value.
  if (alive) self->store(value);
  co_return value;
}

QCoro::Task<void> KivMessengerSettings::set(bool showMessagePreview, NotificationSettingsValues values) {
  return saveAndMerge(this, lifetime_.watch(), showMessagePreview, std::move(values));
}

QCoro::Task<void> KivMessengerSettings::saveAndMerge(KivMessengerSettings* self, async::Alive alive,
                                                     bool showMessagePreview,
                                                     NotificationSettingsValues values) {
  auto saving = self->save_(showMessagePreview, values);
  // A failed save throws here, leaving the cached record and its time as they were.
  co_await saving;
  if (!alive) co_return;
  // The given values over the previous record, whatever its age; the rest at their defaults.
  const std::optional<proto::NotificationSettings>& old = self->cached_;
  // Built apart from the cache because `old` refers into it until the store below. Example: with
  // discoverable = false cached, a set giving only presenceHidden = true stores both; with nothing
  // cached, discoverable stays empty.
  proto::NotificationSettings merged;
  merged.showMessagePreview = showMessagePreview;
  merged.sendReadReceipts = values.sendReadReceipts ? values.sendReadReceipts
                            : old                    ? old->sendReadReceipts
                                                     : std::nullopt;
  merged.discoverable = values.discoverable ? values.discoverable
                        : old                ? old->discoverable
                                             : std::nullopt;
  merged.whoCanMessageMe = values.whoCanMessageMe ? values.whoCanMessageMe
                           : old                   ? old->whoCanMessageMe
                                                   : std::nullopt;
  merged.showCardsOnCall = values.showCardsOnCall ? values.showCardsOnCall
                           : old                   ? old->showCardsOnCall
                                                   : std::nullopt;
  merged.presenceHidden = values.presenceHidden ? values.presenceHidden
                          : old                  ? old->presenceHidden
                                                 : std::nullopt;
  // Restarts the 60 seconds for the whole record, including fields carried over from the old one.
  self->store(std::move(merged));
}

}  // namespace kiv::messenger
