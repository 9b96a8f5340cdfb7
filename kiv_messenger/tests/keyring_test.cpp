// The real protected store against a private Secret Service (run by with_keyring.sh).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUuid>
#include "tests/support/run_sync.h"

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

}  // namespace
}  // namespace kiv::messenger
