// The real protected store against a private Secret Service (run by with_keyring.sh).
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QUuid>
#include "tests/support/run_sync.h"

#include "session/auth_token_store.h"
#include "utils/secure_key_value_store.h"

namespace kiv::messenger {
namespace {

TEST(SecureKeyValueStore, WritesReadsOverwritesAndDeletes) {
  SecureKeyValueStore store(QStringLiteral("quorvale-test"));
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);

  EXPECT_EQ(qv::test::runSync(store.read(key)), std::nullopt);
  qv::test::runSync(store.write(key, QStringLiteral("first")));
  EXPECT_EQ(qv::test::runSync(store.read(key)), QStringLiteral("first"));
  qv::test::runSync(store.write(key, QStringLiteral("second \u00e9")));
  EXPECT_EQ(qv::test::runSync(store.read(key)), QStringLiteral("second \u00e9"));
  qv::test::runSync(store.remove(key));
  EXPECT_EQ(qv::test::runSync(store.read(key)), std::nullopt);
  qv::test::runSync(store.remove(key));  // removing again is fine
}

TEST(SecureKeyValueStore, KeepsTheMessengerSessionAcrossStoreInstances) {
  auto backend = std::make_shared<SecureKeyValueStore>(QStringLiteral("quorvale-test"));
  proto::MessengerSession session;
  session.sessionToken = "keyring-token";
  session.messengerUserId = 7;
  session.matrixUserId = "@u7:kiv";
  session.tenantId = 1;
  session.expiresAt = proto::Timestamp::fromMillisUtc(1'700'003'600'000);
  StoredMessengerSession stored{std::string(64, 'f'), session,
                                proto::Timestamp::fromMillisUtc(1'700'000'000'000)};

  qv::test::runSync(SecureAuthTokenStore(backend).write(stored));
  stored.session.sessionToken = "keyring-token-2";
  qv::test::runSync(SecureAuthTokenStore(backend).write(stored));
  auto restored = qv::test::runSync(SecureAuthTokenStore(backend).read());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->session.sessionToken, "keyring-token-2");
  qv::test::runSync(SecureAuthTokenStore(backend).clear());
  EXPECT_FALSE(qv::test::runSync(SecureAuthTokenStore(backend).read()));
}

// How with_keyring.sh left the Secret Service: "unlocked" (default), "locked" (no keyring
// unlocked and nobody to answer a prompt), "hung" (the daemon stopped: calls are never
// answered), "absent" (no session bus at all) or "unowned" (a bus on which nothing owns or can
// start the Secret Service).
QByteArray keyringMode() {
  const QByteArray mode = qgetenv("QV_KEYRING_MODE");
  return mode.isEmpty() ? QByteArrayLiteral("unlocked") : mode;
}

TEST(SecureKeyValueStoreUnreachable, EveryOperationEndsInTheStoresOwnFailure) {
  const QByteArray mode = keyringMode();
  if (mode == "unlocked") GTEST_SKIP() << "the keyring answers here";
  SecureKeyValueStore store(QStringLiteral("quorvale-test"), nullptr, std::chrono::seconds(2));
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"write", [&] { qv::test::runSync(store.write(key, QStringLiteral("v"))); }},
      {"read", [&] { qv::test::runSync(store.read(key)); }},
      {"remove", [&] { qv::test::runSync(store.remove(key)); }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    if (mode == "locked" && std::string(name) != "write") continue;  // nothing to unlock for
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const KeyValueStoreError& e) {
      if (mode == "hung") {
        EXPECT_EQ(e.kind, KeyValueStoreError::Kind::unavailable);
        EXPECT_EQ(std::string(e.what()), std::string("Protected storage did not answer (") + name + ")");
        EXPECT_TRUE(e.lasting);
      } else if (mode == "absent" || mode == "unowned") {
        // Told at once, without waiting out the time limit.
        EXPECT_EQ(e.kind, KeyValueStoreError::Kind::unavailable);
        EXPECT_EQ(std::string(e.what()),
                  std::string("Protected storage is not available: no Secret Service (") + name + ")");
        EXPECT_TRUE(e.lasting);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the store's failure: " << e.what();
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
