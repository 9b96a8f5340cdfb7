// The real protected store against a private Secret Service (run by with_keyring.sh).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::messenger
