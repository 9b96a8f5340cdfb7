#pragma once
// Sessions of the loopback test server with a calls feature: each signs one account in on a
// runtime of its own, whose calls feature makes its WebRTC adapter with the given factory.
#include <memory>

#include <QTemporaryDir>

#include "calls/kiv_messenger_calls.h"
#include "kiv_messenger/tests/runtime_test_support.h"
#include "kiv_messenger/tests/server_test_support.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {

struct CallsSession {
  std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
  std::unique_ptr<MessengerRuntime> runtime;
  std::shared_ptr<MessengerCallsFeature> feature;
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
};

inline void startCallsSession(testserver::TestServer& server, CallsSession& s, const char* email,
                              const char* password, WebRtcAdapterFactory adapters) {
  s.runtime = std::make_unique<MessengerRuntime>(
      serverRuntimeOptions(server.baseUrl(), s.dir->path()));
  s.runtime->configureErrorReporter(s.reporter);
  s.feature = KivMessengerCalls::feature(std::move(adapters));
  auto auth = std::make_shared<FakeAuthProvider>();
  auth->context =
      server.model().signIn(email, password, proto::DevicePlatform::desktop, "box", "1.0");
  finish(s.runtime->init(auth, s.feature, KivMessengerLocale(), {}));
}

// Event streams the server holds open (one per started session once it listens).
inline int openEventStreams(testserver::TestServer& server) {
  int n = 0;
  for (const auto& s : server.http().ws().streams()) n += s->isOpen() ? 1 : 0;
  return n;
}

}  // namespace kiv::messenger::testing
