/*
 * Exercises a keychain that remembers what its credential store told it, with the store's read
 * counter telling an answer from memory apart from a real read. The fixture's tests place values
 * or scripted failures in the store behind the keychain's back, then call get, set or remove and
 * check the result and the count. Store, keychain and clock are shared within one test, so the
 * order of calls matters: a failure remembered by one get shapes the next until the clock moves
 * far enough or a write succeeds. The last tests leave the fixture and check account names, the
 * real secret service without a bus, and the process-wide instance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "client/fake_clock.hpp"
#include "client/memory_credential_store.hpp"
#include "tuq/client/keys/keychain.hpp"

namespace tuq::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::MemoryKeychain;

// The signing key's form of account name, organisation then key id. The tests that need a second,
// unrelated entry use the "kem-" form instead.
constexpr std::string_view account = "acme/00112233445566778899aabbccddeeff";

// Lets a test write its secret as a brace list, such as secret_of({5, 9}).
crypto::SecretBytes secret_of(crypto::Bytes bytes) { return crypto::SecretBytes(bytes); }

// The clock is declared first because the keychain is built on a reference to it, and the two
// references below point into that keychain's parts; members are initialised in this order.
// GoogleTest builds a new fixture for each test, so nothing remembered carries over.
struct KeychainFixture : ::testing::Test {
  FakeClock clock;
  MemoryKeychain memory{clock};
  testing::MemoryCredentials& store = *memory.credentials;
  KeyStore& keychain = *memory.keychain;
};

TEST_F(KeychainFixture, ValuesAndAbsenceAreReadFromTheStoreOnce) {
  // Goes straight into the store, so the keychain can learn of the value only by reading it.
  store.put(account, crypto::Bytes{6, 1, 2});
  for (int i = 0; i < 3; ++i) {
    auto value = keychain.get(account);
    // The result has two layers: the outer one says whether the keychain could answer, the inner
    // one whether an entry exists. Both must hold before the value is dereferenced.
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(crypto::Bytes((*value)->view().begin(), (*value)->view().end()), (crypto::Bytes{6, 1, 2}));
  }
  // Absence is a successful answer with nothing inside, and it is remembered just as a value is.
  for (int i = 0; i < 3; ++i) {
    auto absent = keychain.get("acme/kem-00112233445566778899aabbccddeeff");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
  }
  // Six gets, two reads: one for the value and one for the missing entry.
  EXPECT_EQ(store.read_count(), 2);
}

TEST_F(KeychainFixture, WrittenAndDeletedEntriesAreAnsweredFromMemory) {
  ASSERT_TRUE(keychain.set(account, secret_of({5, 9})));
  EXPECT_EQ(store.value_of(account), (crypto::Bytes{5, 9}));
  // The write was read back from the store once; from now on memory answers.
  const int reads_after_write = store.read_count();
  EXPECT_EQ(reads_after_write, 1);
  auto written = keychain.get(account);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((**written)[1], 9);

  ASSERT_TRUE(keychain.remove(account));
  EXPECT_FALSE(store.value_of(account).has_value());
  auto deleted = keychain.get(account);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->has_value());
  // The count has not moved since the write, so both the written value and its deletion were
  // answered from memory.
  EXPECT_EQ(store.read_count(), reads_after_write);

  // Deleting what is not there succeeds.
  EXPECT_TRUE(keychain.remove("acme/kem-ffffffffffffffffffffffffffffffff"));
}

TEST_F(KeychainFixture, StoreFailuresAreToldByWhatThePersonCanDo) {
  // A store out of reach, and a write that fails, mean the keyring is locked
  // or missing; a read or a delete that fails names its step.
  struct Case {
    const char* name;
    bool unavailable;
    ClientErrorKind get_kind;
    std::string get_text;
    std::string set_text;
    std::string remove_text;
  };
  const std::string keyring(keychain_failed_text);
  const Case cases[] = {
      {"store unreachable", true, ClientErrorKind::Keychain, keyring, keyring, keyring},
      {"operation failed", false, ClientErrorKind::Other, "reading the keychain: no Secret Service", keyring,
       "deleting from the keychain: no Secret Service"},
  };
  // Each case needs a keychain of its own: the clock stands still here, so a shared one would
  // replay the first case's remembered read failure in the second.
  for (const Case& c : cases) {
    MemoryKeychain fresh(clock);
    const CredentialStoreFailure failure{c.unavailable, "no Secret Service"};
    fresh.credentials->read_failure = failure;
    fresh.credentials->write_failure = failure;
    fresh.credentials->delete_failure = failure;
    auto got = fresh.keychain->get(account);
    auto set = fresh.keychain->set(account, secret_of({1}));
    auto removed = fresh.keychain->remove(account);
    // Fails if even one of the three operations succeeded, before error() is called on any of
    // them.
    ASSERT_FALSE(got || set || removed) << c.name;
    EXPECT_EQ(got.error().kind(), c.get_kind) << c.name;
    EXPECT_EQ(set.error().kind(), ClientErrorKind::Keychain) << c.name;
    EXPECT_EQ(got.error().message(), c.get_text) << c.name;
    EXPECT_EQ(set.error().message(), c.set_text) << c.name;
    EXPECT_EQ(removed.error().message(), c.remove_text) << c.name;
    // The store's own words stay with the error, for whoever reads the log.
    const auto* keychain_failure = set.error().get_if<ClientError::Keychain>();
    ASSERT_NE(keychain_failure, nullptr) << c.name;
    EXPECT_NE(keychain_failure->detail.find("no Secret Service"), std::string::npos) << c.name;
  }
}

TEST_F(KeychainFixture, AWriteTheStoreDidNotKeepFails) {
  store.forgets_writes = true;
  auto set = keychain.set(account, secret_of({4, 2}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), ClientErrorKind::Keychain);
  EXPECT_EQ(set.error().message(), keychain_failed_text);
  // Nothing is remembered as written: the next read asks the store.
  store.forgets_writes = false;
  // Had the failed write been remembered, this would answer {4, 2}. The store kept nothing, so the
  // right answer is an absent entry, not an error.
  auto read = keychain.get(account);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

TEST_F(KeychainFixture, FailedReadIsRememberedForSixtySeconds) {
  store.read_failure = CredentialStoreFailure{false, "timed out"};
  ASSERT_FALSE(keychain.get(account));
  // 30 s is inside the 60 s window, so the next get replays the failure with its text and leaves
  // the count at 1.
  clock.advance(30s);
  auto replayed = keychain.get(account);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message(), "reading the keychain: timed out");
  EXPECT_EQ(store.read_count(), 1);

  // 30 s + 31 s = 61 s, past the window, so the next get reads the store again and finds the value
  // put there meanwhile.
  clock.advance(31s);
  store.read_failure.reset();
  store.put(account, crypto::Bytes{1});
  auto recovered = keychain.get(account);
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(store.read_count(), 2);
}

TEST_F(KeychainFixture, AFailureExactlySixtySecondsOldIsAskedAgain) {
  store.read_failure = CredentialStoreFailure{false, "timed out"};
  ASSERT_FALSE(keychain.get(account));
  // The window excludes its end: at exactly 60 s the failure is no longer replayed. The store
  // still fails, so only the count of 2 tells a new read from a replay.
  clock.advance(60s);
  ASSERT_FALSE(keychain.get(account));
  EXPECT_EQ(store.read_count(), 2);
}

TEST_F(KeychainFixture, ReplayedUnavailableStoreIsTheFirstFailure) {
  store.read_failure = CredentialStoreFailure{true, "Cannot autolaunch D-Bus without X11 $DISPLAY"};
  auto first = keychain.get(account);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ClientErrorKind::Keychain);
  // The replay must keep the kind as well as the text; a failure with the flag false would come
  // out as Other, as the table of cases above shows.
  auto replayed = keychain.get(account);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().kind(), ClientErrorKind::Keychain);
  EXPECT_EQ(replayed.error().message(), keychain_failed_text);
  EXPECT_EQ(store.read_count(), 1);
}

TEST_F(KeychainFixture, FailuresOfOneAccountDoNotTouchAnother) {
  store.read_failure = CredentialStoreFailure{false, "timed out"};
  ASSERT_FALSE(keychain.get(account));
  store.read_failure.reset();
  // Failures are remembered per account: with the clock unmoved, this get still reaches the store,
  // making the second read.
  auto other = keychain.get("acme/kem-00112233445566778899aabbccddeeff");
  ASSERT_TRUE(other);
  EXPECT_EQ(store.read_count(), 2);
}

TEST_F(KeychainFixture, SuccessfulWriteClearsARememberedFailure) {
  store.read_failure = CredentialStoreFailure{false, "locked"};
  ASSERT_FALSE(keychain.get(account));
  // Unlocked meanwhile: the write (and its reading back) reaches the store,
  // while the failure is still remembered for reads.
  store.read_failure.reset();
  ASSERT_TRUE(keychain.set(account, secret_of({7})));
  // No time has passed since the failed get, so without the write clearing it this would still
  // replay "locked".
  auto value = keychain.get(account);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)[0], 7);
}

TEST_F(KeychainFixture, FailedWriteOrDeleteLeavesMemoryAsItWas) {
  ASSERT_TRUE(keychain.set(account, secret_of({1})));
  store.write_failure = CredentialStoreFailure{false, "denied"};
  store.delete_failure = CredentialStoreFailure{false, "denied"};
  ASSERT_FALSE(keychain.set(account, secret_of({2})));
  ASSERT_FALSE(keychain.remove(account));
  // The answer must still be 1: not 2, which the store refused, and not absent, since the delete
  // failed too.
  auto value = keychain.get(account);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)[0], 1);
}

TEST(KeychainAccounts, NamesOfTheTwoEntryKinds) {
  EXPECT_EQ(signing_key_account("acme", "00ff"), "acme/00ff");
  // The "kem-" prefix keeps the two entries of one organisation and key id from sharing an account
  // name.
  EXPECT_EQ(kem_key_account("acme", "00ff"), "acme/kem-00ff");
}

TEST(SecretServiceStore, WithoutASessionBusTheKeychainIsUnavailable) {
  // Pointed at no bus at all, so this never reaches the keyring of whoever runs the tests.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tuq-test-session-bus", 1);
  // The real store is used here, so the missing bus must surface as the same error kind and text
  // that the fake store's unavailable case gives.
  SystemKeychain keychain(secret_service_store());
  auto read = keychain.get("acme/00112233445566778899aabbccddeeff");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ClientErrorKind::Keychain);
  EXPECT_EQ(read.error().message(), keychain_failed_text);
  auto written = keychain.set("acme/00112233445566778899aabbccddeeff", secret_of({1}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ClientErrorKind::Keychain);
}

// Comparing the addresses behind two calls shows that the second did not build another keychain
// with a memory of its own.
TEST(SharedKeychain, IsOneInstanceForTheProcess) { EXPECT_EQ(shared_keychain().get(), shared_keychain().get()); }

}  // namespace
}  // namespace tuq::client
