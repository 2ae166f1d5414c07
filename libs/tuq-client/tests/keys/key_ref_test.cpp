/*
 * Checks key references and the keychain entries they lead to. References are parsed and formatted
 * back. Keys are stored, read back through a second keychain over the same credentials, and
 * deleted. The tests also reach past the keychain into the raw store, to check the layout of an
 * entry (one kind byte, then the secret), to plant damaged values and to make the store fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/memory_credential_store.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/key_ref.hpp"

namespace tuq::client {
namespace {

using testing::MemoryKeychain;

// Copies the bytes out of the view, so the contents are compared as values.
crypto::Bytes owned_bytes(crypto::ByteView view) { return crypto::Bytes(view.begin(), view.end()); }

TEST(ParseKeyRef, KeychainReferencesAndFilePaths) {
  const std::string id = "00112233445566778899aabbccddeeff";
  struct Case {
    // Each case sets exactly one of keychain, file and refused, and the loop below relies on that
    // when it picks what to check.
    std::string text;
    // Set for a keychain reference: organisation and the key id as kept.
    std::optional<std::pair<std::string, std::string>> keychain;
    std::optional<std::string> file;
    bool refused = false;
  };
  // Only the exact lower-case "keychain:" makes a keychain reference. Once it is there, a bad
  // organisation or ID is an error and never falls back to a path, while "Keychain:" or a missing
  // colon makes the whole text a file path. An organisation may hold further colons, as in
  // "acme.eu:unit_2", and a key ID in capitals is kept in lower case.
  const Case cases[] = {
      {"keychain:acme/" + id, std::pair{"acme", id}, {}},
      {"keychain:acme.eu:unit_2/00112233445566778899AABBCCDDEEFF", std::pair{"acme.eu:unit_2", id}, {}},
      {"keychain:acme", {}, {}, true},
      {"keychain:", {}, {}, true},
      {"keychain:/" + id, {}, {}, true},
      {"keychain:Acme/" + id, {}, {}, true},
      {"keychain:-acme/" + id, {}, {}, true},
      {"keychain:acme/" + id.substr(1), {}, {}, true},
      {"keychain:acme/" + id + "0", {}, {}, true},
      {"keychain:acme/" + id.substr(1) + "g", {}, {}, true},
      {"keychain:acme/" + id + "/", {}, {}, true},
      {"Keychain:acme/" + id, {}, "Keychain:acme/" + id},
      {"KEYCHAIN:acme/" + id, {}, "KEYCHAIN:acme/" + id},
      {"keychain-acme/" + id, {}, "keychain-acme/" + id},
      {"keychain", {}, "keychain"},
      {"/home/ann/keys/acme.signing.key", {}, "/home/ann/keys/acme.signing.key"},
      {"relative dir/key.json", {}, "relative dir/key.json"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_key_ref(c.text);
    if (c.refused) {
      ASSERT_FALSE(parsed) << c.text;
      // The message quotes the reference as it was given, not a normalised form.
      EXPECT_EQ(parsed.error().message(), "configuration error: invalid key reference " + c.text);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    if (c.keychain) {
      ASSERT_NE(parsed->keychain(), nullptr) << c.text;
      EXPECT_EQ(parsed->keychain()->organisation, c.keychain->first) << c.text;
      EXPECT_EQ(parsed->keychain()->key_id, c.keychain->second) << c.text;
      // Formatting gives the normalised text, so a reference typed with capitals in its ID comes
      // back in lower case.
      EXPECT_EQ(fmt_key_ref(*parsed), "keychain:" + c.keychain->first + "/" + c.keychain->second);
    } else {
      ASSERT_NE(parsed->file(), nullptr) << c.text;
      EXPECT_EQ(fmt_key_ref(*parsed), *c.file);
    }
  }
}

struct KeychainKeysFixture : ::testing::Test {
  // Must be declared before the two references below, which are bound to what it holds, since
  // members are initialised in the order of their declaration.
  MemoryKeychain memory;
  testing::MemoryCredentials& store = *memory.credentials;
  KeyStore& keychain = *memory.keychain;
  // Shared by both helpers, so the keys a test gets depend on the order in which it asks for them.
  crypto::DeterministicRandom random{7};

  crypto::SigningSecretKey signing_key(crypto::KeyKind kind) {
    return std::move(*crypto::generate_signing_secret_key(kind, random));
  }
  crypto::KemSecretKey kem_key(crypto::KeyKind kind) {
    return std::move(*crypto::generate_kem_secret_key(kind, random));
  }
};

TEST_F(KeychainKeysFixture, SigningKeysOfEveryKindGoInAndComeBackOut) {
  struct Case {
    crypto::KeyKind kind;
    // One kind byte and the secret: 1 + 32, 1 + 64 and 1 + 160 bytes.
    std::size_t entry_size;
  };
  const Case cases[] = {
      {crypto::KeyKind::Ed25519, 33},
      {crypto::KeyKind::Ed25519MlDsa65, 65},
      {crypto::KeyKind::Ed25519MlDsa87SlhDsa, 161},
  };
  for (const Case& c : cases) {
    const crypto::SigningSecretKey key = signing_key(c.kind);
    auto stored = store_signing_key_in_keychain(keychain, "acme", key);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->organisation, "acme");
    EXPECT_EQ(stored->key_id, crypto::compute_signing_key_id(key.public_key()).hex());
    EXPECT_TRUE(stored->public_key == key.public_key());

    // Read from the store directly, so that a mistake made alike in storing and loading would
    // still show up here.
    auto entry = store.value_of("acme/" + stored->key_id);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->size(), c.entry_size);
    EXPECT_EQ((*entry)[0], crypto::key_kind_byte(c.kind));

    auto ref = parse_key_ref(keychain_key_ref_text("acme", stored->key_id));
    ASSERT_TRUE(ref);
    // A fresh keychain over the same store must read the entry back from it.
    SystemKeychain reread(std::make_unique<testing::MemoryCredentialStore>(memory.credentials));
    auto loaded = load_signing_key(reread, *ref);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->owner, "acme");
    // The secrets are compared and not just the public keys, so the whole private part must
    // survive the trip.
    EXPECT_EQ(owned_bytes(crypto::export_signing_secret(loaded->key).view()),
              owned_bytes(crypto::export_signing_secret(key).view()));
    EXPECT_EQ(keychain_signing_key_id(reread, *ref), stored->key_id);
  }
}

TEST_F(KeychainKeysFixture, EncryptionKeysOfEveryKindGoInAndComeBackOut) {
  // Unlike signing secrets, the stored form has one size for all three kinds: a kind byte and a
  // 32-byte seed. The length alone therefore cannot tell them apart, only the first byte can.
  for (crypto::KeyKind kind : {crypto::KeyKind::X25519, crypto::KeyKind::XWing, crypto::KeyKind::MlKem1024P384}) {
    const crypto::KemSecretKey key = kem_key(kind);
    auto key_id = store_kem_key_in_keychain(keychain, "ann.example", key);
    ASSERT_TRUE(key_id) << key_id.error().message();
    EXPECT_EQ(*key_id, crypto::compute_kem_key_id(key.public_key()).hex());
    // The "kem-" before the ID keeps encryption entries apart from signing entries of the same
    // organisation.
    auto entry = store.value_of("ann.example/kem-" + *key_id);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->size(), 33u);
    EXPECT_EQ((*entry)[0], crypto::key_kind_byte(kind));

    SystemKeychain reread(std::make_unique<testing::MemoryCredentialStore>(memory.credentials));
    auto loaded = load_encryption_key(reread, "ann.example", *key_id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->kind(), kind);
    EXPECT_EQ(owned_bytes(loaded->seed()), owned_bytes(key.seed()));
  }
}

TEST_F(KeychainKeysFixture, DamagedEntriesAreRefused) {
  const crypto::SigningSecretKey signing = signing_key(crypto::KeyKind::Ed25519);
  const std::string signing_id = crypto::compute_signing_key_id(signing.public_key()).hex();
  const crypto::KemSecretKey kem = kem_key(crypto::KeyKind::X25519);
  const std::string kem_id = crypto::compute_kem_key_id(kem.public_key()).hex();
  // An ID that belongs to neither key, for planting a well-formed value under the wrong name.
  const std::string other_id = "ffeeddccbbaa99887766554433221100";

  // Built by hand in the layout of a stored entry: the kind byte, then the 32 bytes of the secret,
  // 33 in all. Unaltered, it serves the cases where only the entry's name is wrong.
  crypto::Bytes signing_value{1};
  const crypto::SecretBytes signing_secret = crypto::export_signing_secret(signing);
  signing_value.insert(signing_value.end(), signing_secret.view().begin(), signing_secret.view().end());
  crypto::Bytes kem_value{2};
  kem_value.insert(kem_value.end(), kem.seed().begin(), kem.seed().end());
  // Starts at 161 bytes, the full size of the largest signing entry, and loses one at the end. The
  // kind byte is set before that, so the value is refused for being a byte short.
  crypto::Bytes truncated_max(161, 0);
  truncated_max[0] = 6;
  truncated_max.pop_back();
  // One byte more than the 33 of a complete entry: the valid start must not be accepted with
  // something left over.
  crypto::Bytes long_kem = kem_value;
  long_kem.push_back(0);

  const std::string bad_signing = "the keychain entry is not a valid TUQ signing key";
  const std::string bad_kem = "the keychain entry is not a valid TUQ encryption key";
  struct Case {
    const char* name;
    // Chooses the loader, and with it the entry name and the expected message.
    bool signing;
    std::string key_id;
    crypto::Bytes value;
    std::string text;
  };
  // The values with kind byte 0 or 7 have the proper 33 bytes, so their length does not give them
  // away. The two "another ID" cases hold intact keys: a loader has to compute the ID from the key
  // it read and compare it with the one asked for.
  const Case cases[] = {
      {"max kind byte, 160 bytes in all", true, signing_id, truncated_max, bad_signing},
      {"empty", true, signing_id, {}, bad_signing},
      {"kind byte 0", true, signing_id, crypto::Bytes(33, 0), bad_signing},
      {"kind byte 7", true, signing_id, crypto::Bytes(33, 7), bad_signing},
      {"encryption key under a signing name", true, signing_id, kem_value, bad_signing},
      {"someone else's key under this id", true, other_id, signing_value, bad_signing},
      {"34 bytes", false, kem_id, long_kem, bad_kem},
      {"signing key under an encryption name", false, kem_id, signing_value, bad_kem},
      {"encryption key under another id", false, other_id, kem_value, bad_kem},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that no entry planted earlier can be found in place of the one
    // under test.
    MemoryKeychain fresh;
    if (c.signing) {
      // Goes straight into the store, since storing through the keychain would write a well-formed
      // entry under its own ID.
      fresh.credentials->put("acme/" + c.key_id, c.value);
      auto loaded = load_signing_key(*fresh.keychain, KeyRef::Keychain{"acme", c.key_id});
      ASSERT_FALSE(loaded) << c.name;
      // Damage is reported as Other, which sets it apart from a missing key, a configuration
      // error. The text is the same whatever is wrong with the entry.
      EXPECT_EQ(loaded.error().kind(), ClientErrorKind::Other) << c.name;
      EXPECT_EQ(loaded.error().message(), c.text) << c.name;
    } else {
      fresh.credentials->put("acme/kem-" + c.key_id, c.value);
      auto loaded = load_encryption_key(*fresh.keychain, "acme", c.key_id);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().kind(), ClientErrorKind::Other) << c.name;
      EXPECT_EQ(loaded.error().message(), c.text) << c.name;
    }
  }
}

TEST_F(KeychainKeysFixture, MissingKeysInvalidOrganisationsAndStoreFailures) {
  const std::string id = "00112233445566778899aabbccddeeff";
  // The store is still empty here, so reading works but finds nothing. The message names the ID
  // and whether a signing or an encryption key was wanted.
  auto missing_signing = load_signing_key(keychain, KeyRef::Keychain{"acme", id});
  ASSERT_FALSE(missing_signing);
  EXPECT_EQ(missing_signing.error().message(),
            "configuration error: signing key " + id + " is not in this computer's keychain");
  auto missing_kem = load_encryption_key(keychain, "acme", id);
  ASSERT_FALSE(missing_kem);
  EXPECT_EQ(missing_kem.error().message(),
            "configuration error: encryption key " + id + " is not in this computer's keychain");

  const crypto::SigningSecretKey key = signing_key(crypto::KeyKind::Ed25519);
  const std::string key_id = crypto::compute_signing_key_id(key.public_key()).hex();
  // Puts an entry under the very name a lookup for "Acme" would use. The complaint about the
  // organisation then shows that its name is checked, and not merely that nothing was found.
  store.put("Acme/" + key_id, crypto::Bytes(33, 1));
  auto bad_org = load_signing_key(keychain, KeyRef::Keychain{"Acme", key_id});
  ASSERT_FALSE(bad_org);
  EXPECT_EQ(bad_org.error().message(), "configuration error: invalid organization Acme");

  auto bad_kem_org = store_kem_key_in_keychain(keychain, "Acme", kem_key(crypto::KeyKind::X25519));
  ASSERT_FALSE(bad_kem_org);
  EXPECT_EQ(bad_kem_org.error().message(), "configuration error: invalid organization Acme");
  // A slash separates organisation and ID in an entry's name, so an organisation containing one
  // would make that name ambiguous.
  auto bad_signing_org = store_signing_key_in_keychain(keychain, "acme/x", key);
  ASSERT_FALSE(bad_signing_org);
  EXPECT_EQ(bad_signing_org.error().message(), "configuration error: invalid organization acme/x");
  auto bad_created = create_keychain_signing_key(keychain, "");
  ASSERT_FALSE(bad_created);
  // The message ends in a space because the refused name after it is empty.
  EXPECT_EQ(bad_created.error().message(), "configuration error: invalid organization ");

  // A keychain of its own, so the failures set on it do not reach the fixture's store.
  MemoryKeychain failing;
  failing.credentials->read_failure = CredentialStoreFailure{false, "locked"};
  failing.credentials->write_failure = CredentialStoreFailure{false, "locked"};
  auto read = load_signing_key(*failing.keychain, KeyRef::Keychain{"acme", id});
  ASSERT_FALSE(read);
  // A failed read passes on the store's own reason, "locked". A failed write, checked below, gives
  // the fixed text instead.
  EXPECT_EQ(read.error().message(), "reading the keychain: locked");
  auto written = store_signing_key_in_keychain(*failing.keychain, "acme", key);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ClientErrorKind::Keychain);
  EXPECT_EQ(written.error().message(), keychain_failed_text);
}

TEST_F(KeychainKeysFixture, CreatedSigningKeyIsOfTheStrongestKindAndLoads) {
  auto created = create_keychain_signing_key(keychain, "acme");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->public_key.kind(), crypto::KeyKind::Ed25519MlDsa87SlhDsa);
  // 2688 bytes are 32 for Ed25519, 2592 for ML-DSA-87 and 64 for SLH-DSA.
  EXPECT_EQ(created->public_key.encoded().size(), 2688u);
  // The ID returned on creation is all that is needed to find the key again.
  auto loaded = load_signing_key(keychain, KeyRef::Keychain{"acme", created->key_id});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->key.public_key() == created->public_key);
}

TEST_F(KeychainKeysFixture, DeletingRemovesKeychainEntriesAndLeavesFilesAlone) {
  const crypto::SigningSecretKey key = signing_key(crypto::KeyKind::Ed25519);
  auto stored = store_signing_key_in_keychain(keychain, "acme", key);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(delete_keychain_key(keychain, KeyRef::Keychain{"acme", stored->key_id}));
  // Looks in the store itself, so the key is really gone and not just hidden by the keychain.
  EXPECT_FALSE(store.value_of("acme/" + stored->key_id));
  auto gone = load_signing_key(keychain, KeyRef::Keychain{"acme", stored->key_id});
  ASSERT_FALSE(gone);
  // A deleted key is reported like one that was never there, as a configuration error and not a
  // keychain failure.
  EXPECT_EQ(gone.error().kind(), ClientErrorKind::Config);

  // Deleting by file reference succeeds without asking the store for anything: the count stays at
  // 1, from the keychain key deleted above.
  ASSERT_TRUE(delete_keychain_key(keychain, KeyRef::File{"/tmp/acme.key"}));
  EXPECT_EQ(store.deletes, 1);
}

}  // namespace
}  // namespace tuq::client
