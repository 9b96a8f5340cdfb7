/*
 * Checks that an in-memory key-value store switched to fail throws on write and read, yet keeps
 * what it held.
 */
#include <gtest/gtest.h>

#include "tests/support/run_sync.h"

#include "utils/memory_key_value_store.h"

namespace kiv::messenger {
namespace {

TEST(MemoryKeyValueStore, InjectedFailuresRaiseWithoutTouchingValues) {
  MemoryKeyValueStore store;
  qv::test::runSync(store.write(QStringLiteral("k"), QStringLiteral("v")));
  store.failWrites = true;
  EXPECT_THROW(qv::test::runSync(store.write(QStringLiteral("k"), QStringLiteral("w"))),
               KeyValueStoreError);
  store.failReads = true;
  EXPECT_THROW(qv::test::runSync(store.read(QStringLiteral("k"))), KeyValueStoreError);
  // Read from the map directly, as read() still throws here; "v", not "w", shows the failed write
  // stored nothing.
  EXPECT_EQ(store.values.value(QStringLiteral("k")), QStringLiteral("v"));
}

}  // namespace
}  // namespace kiv::messenger
