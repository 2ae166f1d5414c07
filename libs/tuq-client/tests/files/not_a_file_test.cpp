// A path that names a pipe, a device or a folder where a protected file, a
// key file or a backup is read is refused at once: a named pipe called
// x.tuq once held the file check for good.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "common/not_a_file.hpp"
#include "common/temp_folder.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/open/received_file.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

template <typename T>
std::string failure_of(const std::expected<T, ClientError>& result) {
  return result ? std::string("(read)") : result.error().message();
}

TEST(NotAFile, EveryReaderRefusesAPipeADeviceAndAFolderAtOnce) {
  ::tuq::testing::TempFolder folder("tuq-not-a-file");
  testing::MemoryKeychain memory;
  struct Reader {
    std::string name;
    std::string extension;
    std::function<std::string(const fs::path&)> read;
    std::function<std::string(const fs::path&)> context;  // what goes before the refusal
  };
  const std::vector<Reader> readers{
      {"protected file", ".tuq", [](const fs::path& path) { return failure_of(summarize_protected_file(path)); },
       [](const fs::path& path) { return "opening " + path.string() + ": "; }},
      {"received file opened for an open", ".tuq",
       [](const fs::path& path) { return failure_of(ReceivedFile::open(path)); },
       [](const fs::path& path) { return "opening " + path.string() + ": "; }},
      {"key file", ".key",
       [&memory](const fs::path& path) { return failure_of(load_signing_key(*memory.keychain, KeyRef::File{path})); },
       [](const fs::path& path) { return "configuration error: loading " + path.string() + ": I/O error: "; }},
      {"backup", ".tuqbackup",
       [](const fs::path& path) { return failure_of(restore_key_backup(path, "recovery words")); },
       [](const fs::path&) { return std::string(); }},
  };
  int made = 0;
  for (const Reader& reader : readers) {
    // A folder each: two readers may look for the same extension.
    const fs::path place = folder.path() / std::to_string(++made);
    fs::create_directory(place);
    const auto targets = ::tuq::testing::make_not_files(place, reader.extension);
    ASSERT_EQ(targets.size(), 3U);
    for (const auto& target : targets) {
      SCOPED_TRACE(reader.name + ", " + target.kind);
      const auto refusal = ::tuq::testing::read_without_waiting(target, reader.read);
      ASSERT_TRUE(refusal.has_value()) << "still waiting after a minute";
      EXPECT_EQ(*refusal,
                reader.context(target.path) + (target.kind == "folder" ? "Is a directory" : "not a regular file"));
    }
  }
}

}  // namespace
}  // namespace tuq::client
