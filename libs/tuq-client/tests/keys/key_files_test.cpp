/*
 * Checks key files on disk: loading a signing key by path, importing one into the keychain, and
 * writing an agent's KEM key pair into a chosen folder. Each test works in a temporary folder with
 * an in-memory keychain, whose read and write counts show whether a refusal came before the store
 * was touched. The last test goes through folders with different owners, modes and links, and
 * expects key files and backups to be accepted or refused alike.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "client/memory_credential_store.hpp"
#include "common/unprivileged.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/core/key_file.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::MemoryKeychain;

// A folder of its own for each test, removed afterwards.
struct KeyFilesFixture : ::testing::Test {
  fs::path folder;
  MemoryKeychain memory;
  // A fixed seed, so the keys drawn from it are the same on every run. Folder names must not come
  // from it, or two runs would meet in the same place.
  crypto::DeterministicRandom random{21};

  void SetUp() override {
    // Eight bytes from the system generator give 16 hex digits, which keeps test programs running
    // side by side out of each other's folders.
    folder = fs::temp_directory_path() / ("tuq-client-key-files-" + crypto::to_hex(crypto::system_random().bytes(8)));
    fs::create_directories(folder);
  }
  // Runs after a failed assertion too. remove_all deletes a symbolic link itself and does not
  // follow it, so the links made below cannot lead it out of the folder.
  void TearDown() override { fs::remove_all(folder); }

  // A signing secret key file as an administrator receives it.
  fs::path signing_key_file(const std::string& owner, const crypto::SigningSecretKey& key) {
    // The owner is used both in the file name and as the identifier written inside. It must be a
    // valid identifier, because the parsed result is dereferenced unchecked.
    const fs::path path = folder / (owner + ".signing.key");
    auto id = crypto::compute_signing_key_id(key.public_key());
    auto written =
        core::write_key_file(path, core::key_file_type_for(key.kind(), true), *format::parse_identifier(owner), id,
                             crypto::export_signing_secret(key).view());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a path cannot do.
    EXPECT_TRUE(written);
    return path;
  }
};

TEST_F(KeyFilesFixture, FileReferenceLoadsTheKeyAndItsOwner) {
  auto key = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa65, random);
  ASSERT_TRUE(key);
  const fs::path path = signing_key_file("acme", *key);
  auto ref = parse_key_ref(path.string());
  ASSERT_TRUE(ref && ref->file());
  auto loaded = load_signing_key(*memory.keychain, *ref);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->owner, "acme");
  EXPECT_TRUE(loaded->key.public_key() == key->public_key());
  // A file reference is served from the file alone, although the keychain is passed in as well.
  EXPECT_EQ(memory.credentials->read_count(), 0);

  auto missing = load_signing_key(*memory.keychain, KeyRef::File{folder / "absent.key"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Config);
  // Only the start of the message is fixed, because the words after "I/O error: " describe the
  // system's own error.
  EXPECT_TRUE(missing.error().message().starts_with("configuration error: loading " + (folder / "absent.key").string() +
                                                    ": I/O error: "))
      << missing.error().message();
}

TEST_F(KeyFilesFixture, ImportMovesTheConfiguredOrganisationsKeyIntoTheKeychain) {
  auto key = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, random);
  ASSERT_TRUE(key);
  const fs::path path = signing_key_file("acme", *key);
  const std::string key_id = crypto::compute_signing_key_id(key->public_key()).hex();

  auto imported = import_signing_key_file("acme", *memory.keychain, path);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->key_id, key_id);
  EXPECT_EQ(imported->key_ref, "keychain:acme/" + key_id);
  // Looks behind the keychain at the raw entry, which is named like the reference but without the
  // "keychain:" prefix. Its 161 bytes are one kind byte and the 160 bytes of the secret.
  auto entry = memory.credentials->value_of("acme/" + key_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), 161u);

  auto ref = parse_key_ref(imported->key_ref);
  ASSERT_TRUE(ref);
  EXPECT_EQ(keychain_signing_key_id(*memory.keychain, *ref), key_id);
}

TEST_F(KeyFilesFixture, ImportRefusesAnotherOwnerEvenByLetterCase) {
  auto key = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519, random);
  ASSERT_TRUE(key);
  const fs::path path = signing_key_file("acme", *key);
  // The file belongs to "acme". "Acme" shows that the owner is compared exactly, "globex" is a
  // different organisation altogether.
  for (const char* configured : {"Acme", "globex"}) {
    auto imported = import_signing_key_file(configured, *memory.keychain, path);
    ASSERT_FALSE(imported) << configured;
    EXPECT_EQ(imported.error().message(),
              "configuration error: " + path.string() + " belongs to acme, not " + configured);
  }
  // Nothing was written in either round, so the owner is checked before the key reaches the store.
  EXPECT_EQ(memory.credentials->writes, 0);
}

TEST_F(KeyFilesFixture, ImportRefusesAPublicKeyFile) {
  auto key = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519, random);
  ASSERT_TRUE(key);
  // The owner matches the one asked for and the file is well formed, so the only ground left for
  // refusing it is that it holds a public key.
  const fs::path public_file = folder / "globex.pub";
  ASSERT_TRUE(core::write_key_file(public_file, core::KeyFileType::Ed25519Public, *format::parse_identifier("globex"),
                                   crypto::compute_signing_key_id(key->public_key()), key->public_key().encoded()));
  auto refused = import_signing_key_file("globex", *memory.keychain, public_file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("configuration error: loading " + public_file.string() +
                                                    ": invalid key file: expected one of"))
      << refused.error().message();
  EXPECT_EQ(memory.credentials->writes, 0);
}

TEST_F(KeyFilesFixture, AgentKeyFilesAreNamedAfterTheOrganisationAndTheNewKey) {
  auto first = write_agent_kem_key_files("acme", folder);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->key_id.size(), 32u);
  // The file names carry the first 8 of the 32 hex digits of the key ID, as in
  // "acme-00112233.kem.key" for an ID starting with 00112233.
  const std::string base = "acme-" + first->key_id.substr(0, 8);
  EXPECT_EQ(first->secret_file, folder / (base + ".kem.key"));
  EXPECT_EQ(first->public_file, folder / (base + ".kem.pub"));
  EXPECT_TRUE(fs::exists(first->secret_file));
  auto public_key = core::load_kem_public_file(first->public_file);
  ASSERT_TRUE(public_key) << public_key.error().message();
  EXPECT_EQ(public_key->owner.text(), "acme");
  EXPECT_EQ(public_key->key.kind(), crypto::KeyKind::MlKem1024P384);
  // The ID is computed again from the public key read back from disk, so the file, its name and
  // the reported ID must all speak of the same key.
  EXPECT_EQ(crypto::compute_kem_key_id(public_key->key).hex(), first->key_id);

  auto second = write_agent_kem_key_files("acme", folder);
  ASSERT_TRUE(second);
  EXPECT_NE(second->secret_file, first->secret_file);
}

TEST_F(KeyFilesFixture, AgentKeyFilesNeverReplaceExistingOnes) {
  // Two generators with the same seed yield the same key, hence the same ID and the same file
  // names. That is how the second call is made to collide with the first.
  crypto::DeterministicRandom same_seed_once(99), same_seed_again(99);
  auto first = write_agent_kem_key_files("acme", folder, same_seed_once);
  ASSERT_TRUE(first);
  const auto secret_before = fs::last_write_time(first->secret_file);
  auto again = write_agent_kem_key_files("acme", folder, same_seed_again);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ClientErrorKind::Io);
  // The message names the file that could not be written, and why.
  EXPECT_EQ(again.error().message(), "writing the key files: " + first->secret_file.string() + ": File exists");
  // An unchanged write time shows that the existing secret was not even rewritten with equal
  // bytes.
  EXPECT_EQ(fs::last_write_time(first->secret_file), secret_before);
}

TEST_F(KeyFilesFixture, AgentKeyFilesNeedAValidOrganisationId) {
  // An empty ID, a capital letter, and a path that would lead out of the folder. The organisation
  // becomes part of the file name, so it has to be checked before any file is made.
  for (const char* org : {"", "Acme", "../acme"}) {
    auto written = write_agent_kem_key_files(org, folder);
    ASSERT_FALSE(written) << org;
    EXPECT_EQ(written.error().message(), "configuration error: invalid org_id");
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// The key agent's key files and a key backup are saved only where nobody but
// the person can change what is saved: a folder another user owns, or one
// another user can write to (as that user shows, writing there first), is
// refused with the folder's words before anything is made; a folder others
// may only read, and the person's own link to a private folder, take them.
TEST_F(KeyFilesFixture, KeyFilesAndBackupsAreRefusedWhereAnotherUserCanChangeThem) {
  const fs::path real = folder / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask: asked for 0777 under a umask of 022 it would make 0755.
  // The chmod afterwards sets the exact mode, sticky bit included.
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& at) { return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), mode) == 0; };
  };
  // What another user writes there, as that user: proof the folder is open to them.
  const auto planted_by_another_user = [](const fs::path& at) {
    // A stream that fails to open does not throw, so the file's existence is what decides. Any
    // answer other than "planted" makes the case count as one that cannot be made here.
    return ::tuq::testing::run_unprivileged([at] {
             std::ofstream(at / "planted.kem.pub") << "another user's file\n";
             return std::string(fs::exists(at / "planted.kem.pub") ? "planted" : "refused");
           }) == "planted";
  };
  struct Case {
    const char* name;
    std::function<bool(const fs::path& at)> make;  // false: cannot be made here
    std::optional<std::string> refusal;            // after "<folder> "; none: saved
  };
  // The sticky bit only keeps others from deleting or renaming what is not theirs. They can still
  // add files, so 01777 is refused just as 0777 is.
  const Case cases[] = {
      {"private", folder_with_mode(0700), std::nullopt},
      {"readable by others", folder_with_mode(0755), std::nullopt},
      {"the person's own link to a private folder",
       [&real](const fs::path& at) { return ::symlink(real.c_str(), at.c_str()) == 0; }, std::nullopt},
      {"writable by all, written by another user",
       [&](const fs::path& at) { return folder_with_mode(0777)(at) && planted_by_another_user(at); },
       "can be written by other users"},
      {"writable by all, sticky", folder_with_mode(01777), "can be written by other users"},
      {"writable by a group with another member",
       [](const fs::path& at) {
         // nobody's own group has nobody in it; only root can give a folder to it.
         return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), 0770) == 0 &&
                ::chown(at.c_str(), static_cast<uid_t>(-1), 65534) == 0;
       },
       "can be written by other users"},
      {"another user's, written by them",
       [&](const fs::path& at) {
         // Only a test run as root can give a folder away.
         return ::mkdir(at.c_str(), 0755) == 0 && ::chown(at.c_str(), 65534, 65534) == 0 && planted_by_another_user(at);
       },
       "belongs to another user"},
      {"a link another user made",
       [&real](const fs::path& at) {
         // lchown changes the link itself, where chown would follow it and give away the real
         // folder. The target stays private and the person's own, so the refusal rests on who owns
         // the link.
         return ::symlink(real.c_str(), at.c_str()) == 0 && ::lchown(at.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // the other user reaches the folders below
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number goes up for skipped cases too, so a folder left half made is not met again by a
    // later case.
    const fs::path at = folder / ("chosen-" + std::to_string(++index));
    if (!c.make(at)) {
      std::cout << "skipped, cannot be made here: " << c.name << "\n";
      continue;
    }
    // Directory order is unspecified, so the names are sorted to make two listings comparable.
    const auto before = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(at)) names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    // Taken after the case is set up, because a folder need not start empty. It may hold the
    // planted file, and the last link leads to the real folder, where the third case has already
    // saved its files.
    const std::vector<std::string> there = before();
    auto key_files = write_agent_kem_key_files("acme", at);
    auto backup = write_new_file(at / "keys.tuqbackup", crypto::as_bytes(std::string("sealed backup")));
    if (!c.refusal) {
      ASSERT_TRUE(key_files) << key_files.error().message();
      ASSERT_TRUE(backup) << backup.error().message();
      EXPECT_TRUE(core::load_kem_public_file(key_files->public_file));
      // The secret file must be 0600 whatever the folder allows, which matters most in the 0755
      // folder that others may read.
      struct stat secret{};
      ASSERT_EQ(::stat(key_files->secret_file.c_str(), &secret), 0);
      EXPECT_EQ(secret.st_mode & 0777, 0600U);
      continue;
    }
    ASSERT_FALSE(key_files);
    ASSERT_FALSE(backup);
    // Both writers must refuse with the same kind, words and code, for example "<folder>/chosen-5
    // can be written by other users" for the sticky folder. In the last case a "keys.tuqbackup"
    // may already lie behind the link, yet the folder's refusal is expected and not "File exists".
    for (const ClientError& refused : {key_files.error(), backup.error()}) {
      EXPECT_EQ(refused.kind(), ClientErrorKind::Io);
      EXPECT_EQ(refused.message(), at.string() + " " + *c.refusal);
      // get_if gives null when the error holds another alternative, so the pointer is checked
      // before the code is read through it.
      const auto* io = refused.get_if<ClientError::Io>();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->code, shared_folder_refusal());
    }
    EXPECT_EQ(before(), there) << "nothing is made there";
  }
}

}  // namespace
}  // namespace tuq::client
