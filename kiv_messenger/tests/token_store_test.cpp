// The stored session's JSON form, the identity fingerprint, and the token store over the
// protected key-value store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_test_support.h"
#include "tests/support/run_sync.h"

namespace kiv::messenger::testing {
namespace {

using qv::test::runSync;

// Changes one field at a time on the same context, so each expectation builds on the changes
// before it.
TEST(AuthContextFingerprint, HashesTenantProductProviderAndUserOnly) {
  // Reference digests of "kiv|quorvale|kiv|42" and "kiv||kiv|42".
  proto::MessengerAuthContext c = authContext("42");
  EXPECT_EQ(authContextFingerprint(c),
            "1107531b9e1b8a699f4e8d980998d6e3c3f9044f33c7b46d05f3a2e256e9ac1c");
  // A new access token or a missing device id must leave the digest as it was, or a stored session
  // would stop matching its user after a token change.
  c.accessToken = "another-access-token";
  c.deviceId = std::nullopt;
  EXPECT_EQ(authContextFingerprint(c),
            "1107531b9e1b8a699f4e8d980998d6e3c3f9044f33c7b46d05f3a2e256e9ac1c");
  // A missing product is hashed as an empty segment with its separators kept, which gives the
  // second reference string.
  c.productExternalKey = std::nullopt;
  EXPECT_EQ(authContextFingerprint(c),
            "c3cd1422675dc01453ec408525cd0d48182031d60a45ea7c084059d74f96bdcb");
  c.identityProvider = proto::IdentityProvider::guest;
  EXPECT_NE(authContextFingerprint(c),
            "c3cd1422675dc01453ec408525cd0d48182031d60a45ea7c084059d74f96bdcb");
}

// Expires at 1'700'003'600'000 ms, one hour after the whole second in which the JSON test below
// stores it.
proto::MessengerSession sampleSession() {
  proto::MessengerSession s;
  s.sessionToken = "tok";
  s.messengerUserId = 7;
  s.matrixUserId = "@u7:kiv";
  s.tenantId = 1;
  s.displayName = "Ann";
  s.expiresAt = proto::Timestamp::fromMillisUtc(1'700'003'600'000);
  return s;
}

TEST(StoredMessengerSession, JsonFormRoundTrips) {
  // The 123 ms in the stored time show that the text form keeps milliseconds.
  StoredMessengerSession stored{std::string(64, 'a'), sampleSession(),
                                proto::Timestamp::fromMillisUtc(1'700'000'000'123)};
  const proto::Json json = stored.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : json.items()) keys.push_back(kv.key());
  // The order is checked as well as the names. It is not alphabetical, so the JSON type has to
  // keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "storedAt", "session"}));
  EXPECT_EQ(json["storedAt"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(json["session"]["__className__"], "MessengerSession");

  const StoredMessengerSession back = StoredMessengerSession::fromJson(json);
  EXPECT_EQ(back.fingerprint, stored.fingerprint);
  EXPECT_EQ(back.storedAt, stored.storedAt);
  EXPECT_EQ(back.session.sessionToken, "tok");
  EXPECT_EQ(back.session.displayName, "Ann");
  EXPECT_EQ(back.session.expiresAt, stored.session.expiresAt);

  // Another ISO-8601 spelling of the time is read too.
  proto::Json offset = json;
  // 00:13:20 on the 15th at +02:00 is 22:13:20 UTC on the 14th, the same instant as before.
  offset["storedAt"] = "2023-11-15T00:13:20.123+02:00";
  EXPECT_EQ(StoredMessengerSession::fromJson(offset).storedAt, stored.storedAt);

  // In turn: an array instead of an object, an object without a fingerprint, and a time that is no
  // date. Any exception type will do.
  for (const char* broken : {R"([])", R"({"storedAt":"2023-11-14T22:13:20Z","session":{}})",
                             R"({"fingerprint":"f","storedAt":"yesterday","session":{}})"}) {
    SCOPED_TRACE(broken);
    EXPECT_ANY_THROW(StoredMessengerSession::fromJson(proto::Json::parse(broken)));
  }
}

// A key-value store whose every operation is journalled; writes (not removals) can be made to
// fail, as when the process dies before a write lands.
class JournalStore : public MemoryKeyValueStore {
 public:
  QCoro::Task<void> write(QString key, QString value) override {
    journal.push_back("write");
    // The attempt is journalled before it fails, and the base class is not reached, so the earlier
    // value stays in place.
    if (writesLost) return lost();
    return MemoryKeyValueStore::write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(QString key) override {
    journal.push_back("remove");
    return MemoryKeyValueStore::remove(std::move(key));
  }
  std::vector<std::string> journal;
  bool writesLost = false;

 private:
  // The `co_return` after the throw is never reached, but it makes this a coroutine. The error is
  // then held in the task and appears when it is awaited, not at the call.
  static QCoro::Task<void> lost() {
    throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "write lost");
    co_return;
  }
};

TEST(SecureAuthTokenStore, OverwritesInPlaceSoAFailedWriteKeepsTheOldSession) {
  auto kv = std::make_shared<JournalStore>();
  SecureAuthTokenStore tokens(kv);
  proto::MessengerSession first = sampleSession();
  runSync(tokens.write({"fp", first, proto::Timestamp::fromMillisUtc(1)}));

  proto::MessengerSession second = first;
  second.sessionToken = "tok2";
  kv->writesLost = true;
  runSync(tokens.write({"fp", second, proto::Timestamp::fromMillisUtc(2)}));  // swallowed
  // Two writes and no "remove" between them prove that the old value is overwritten, not deleted
  // first. With a removal, the lost write would have left nothing to restore.
  EXPECT_EQ(kv->journal, (std::vector<std::string>{"write", "write"}));

  // Never a moment without a stored session: a restart finds the previous one intact.
  SecureAuthTokenStore afterRestart(kv);
  // This second token store shares only the key-value store, so "tok" can only come from there and
  // not from a copy in memory.
  auto restored = runSync(afterRestart.read());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->session.sessionToken, "tok");
}

TEST(SecureAuthTokenStore, ReadFallsBackOnTheCopyOfThisProcess) {
  auto kv = std::make_shared<MemoryKeyValueStore>();
  SecureAuthTokenStore tokens(kv);
  EXPECT_FALSE(runSync(tokens.read()));
  runSync(tokens.write({"fp", sampleSession(), proto::Timestamp::fromMillisUtc(1)}));

  // First the read itself fails, then it succeeds but yields text that is not JSON. Both times the
  // session written above must come back from memory.
  kv->failReads = true;
  EXPECT_EQ(runSync(tokens.read())->fingerprint, "fp");
  kv->failReads = false;
  kv->values.insert(QString::fromLatin1(SecureAuthTokenStore::kKey), QStringLiteral("{garbage"));
  EXPECT_EQ(runSync(tokens.read())->fingerprint, "fp");

  // Clearing forgets the copy too, even when the store refuses the removal.
  kv->failWrites = true;
  runSync(tokens.clear());
  kv->failWrites = false;
  // Emptying the store by hand leaves the in-memory copy as the only possible source, so an empty
  // read shows that `clear` dropped it.
  kv->values.clear();
  EXPECT_FALSE(runSync(tokens.read()));
}

}  // namespace
}  // namespace kiv::messenger::testing
