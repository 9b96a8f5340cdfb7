#pragma once
// The runtime options of tests against the test server: keys in memory, no lifecycle source,
// the application always in front.
#include <memory>
#include <optional>

#include <QString>

#include "runtime/messenger_runtime.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger::testing {

inline MessengerRuntimeOptions serverRuntimeOptions(QString baseUrl,
                                                    std::optional<QString> appSupport,
                                                    async::Scheduler* scheduler = nullptr) {
  MessengerRuntimeOptions options;
  options.scheduler = scheduler;
  options.baseUrl = std::move(baseUrl);
  options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
  options.appSupportDirectory = [appSupport]() { return appSupport; };
  options.lifecycleObservers = [](auto) { return async::Subscription(); };
  options.eventBus.isAppActive = [] { return true; };
  return options;
}

}  // namespace kiv::messenger::testing
