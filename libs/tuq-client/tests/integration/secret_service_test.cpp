/*
 * Checks the Secret Service store against a real keyring, and skips every test unless the
 * environment marks the keyring as private. One test drives the store's entries directly through
 * absent, written, replaced and deleted. The other stores a signing key through one keychain and
 * loads it through a second with a store object of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/keys/keychain.hpp"

namespace tuq::client {
namespace {

// The null test comes first because a string_view must not be built from a null pointer. Only the
// exact value "1" counts, so "true" or an empty value skips the tests.
bool private_keyring_running() {
  const char* flag = std::getenv("TUQ_PRIVATE_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

// GTEST_SKIP returns from the function it stands in, so this is a macro: inside a helper it would
// leave only the helper, and the test would go on to touch the keyring.
#define REQUIRE_PRIVATE_KEYRING()                                                                     \
  if (!private_keyring_running())                                                                     \
  GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon; ctest runs this program through " \
                  "tests/integration/with_private_keyring.sh, which starts a keyring of its own"

crypto::Bytes bytes_of(crypto::ByteView view) { return crypto::Bytes(view.begin(), view.end()); }

TEST(SecretServiceStore, WritesReadsReplacesAndDeletesBinaryValues) {
  REQUIRE_PRIVATE_KEYRING();
  auto store = secret_service_store();
  const std::string account = "acme/00112233445566778899aabbccddeeff";
  // NUL and high bytes must survive: values are byte strings, not text.
  const crypto::SecretBytes first(crypto::Bytes{6, 0, 255, 0, 42});
  const crypto::SecretBytes second(crypto::Bytes{1, 2, 3});

  // The result has two layers: the outer one fails on a store error, the inner one is empty when
  // there is no such entry.
  auto absent = store->read_entry(account);
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(store->write_entry(account, first));
  auto read = store->read_entry(account);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(bytes_of((*read)->view()), bytes_of(first.view()));

  ASSERT_TRUE(store->write_entry(account, second));
  read = store->read_entry(account);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(bytes_of((*read)->view()), bytes_of(second.view()));

  ASSERT_TRUE(store->delete_entry(account));
  read = store->read_entry(account);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  // Deleting an entry that is already gone still counts as success.
  EXPECT_TRUE(store->delete_entry(account));
}

TEST(SecretServiceStore, KeysStoredByOneKeychainLoadInAnother) {
  REQUIRE_PRIVATE_KEYRING();
  crypto::DeterministicRandom random(3);
  auto key = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa65, random);
  ASSERT_TRUE(key);
  SystemKeychain writer(secret_service_store());
  auto stored = store_signing_key_in_keychain(writer, "acme", *key);
  ASSERT_TRUE(stored) << stored.error().message();

  SystemKeychain reader(secret_service_store());
  auto loaded = load_signing_key(reader, KeyRef::Keychain{"acme", stored->key_id});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->key.public_key() == key->public_key());
  ASSERT_TRUE(delete_keychain_key(reader, KeyRef::Keychain{"acme", stored->key_id}));
}

}  // namespace
}  // namespace tuq::client
