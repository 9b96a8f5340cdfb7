#pragma once
// The notification and privacy settings of one messenger session, with the last record kept
// for 60 seconds.
//
//   auto settings = KivMessengerSettings::attach(client, sessionLookup, scheduler);  // init
//   proto::NotificationSettings s = co_await settings->get();    // cached under 60 s
//   co_await settings->set(true, {.presenceHidden = true});      // merged into the cache
//
// Reads that find the cache stale while a read is already on its way share that read, so a
// burst of messages asking for the preview flag sends one request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/lifetime.h"
#include "async/scheduler.h"
#include "protocol/notification_settings.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerSessionManager;

// The optional values of a write; absent ones travel as null.
struct NotificationSettingsValues {
  std::optional<bool> sendReadReceipts;
  std::optional<bool> discoverable;
  std::optional<std::string> whoCanMessageMe;
  std::optional<bool> showCardsOnCall;
  std::optional<bool> presenceHidden;
};

class KivMessengerSettings {
 public:
  using Fetch = std::function<QCoro::Task<proto::NotificationSettings>()>;
  using Save = std::function<QCoro::Task<void>(bool showMessagePreview, NotificationSettingsValues)>;
  using SessionLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

  static constexpr std::chrono::milliseconds kCacheLife{60'000};

  // Over the client's messenger endpoint; the session manager is looked up at each call
  // (the lookup throws the runtime's state error when there is none).
  static std::unique_ptr<KivMessengerSettings> attach(std::shared_ptr<rpc::Client> client,
                                                      SessionLookup sessionManager,
                                                      async::Scheduler& scheduler);

  KivMessengerSettings(Fetch fetch, Save save, async::Scheduler& scheduler);
  KivMessengerSettings(const KivMessengerSettings&) = delete;
  KivMessengerSettings& operator=(const KivMessengerSettings&) = delete;

  QCoro::Task<proto::NotificationSettings> get();
  QCoro::Task<void> set(bool showMessagePreview, NotificationSettingsValues values = {});

  const std::optional<proto::NotificationSettings>& cached() const { return cached_; }
  // Wall-clock milliseconds of the last store.
  std::optional<std::int64_t> cachedAt() const { return cachedAt_; }

 private:
  static QCoro::Task<proto::NotificationSettings> fetchAndStore(KivMessengerSettings* self,
                                                                async::Alive alive);
  static QCoro::Task<void> saveAndMerge(KivMessengerSettings* self, async::Alive alive,
                                        bool showMessagePreview, NotificationSettingsValues values);
  void store(proto::NotificationSettings settings);

  Fetch fetch_;
  Save save_;
  async::Scheduler* scheduler_;
  std::optional<proto::NotificationSettings> cached_;
  std::optional<std::int64_t> cachedAt_;
  async::SingleFlight<proto::NotificationSettings> reading_;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
