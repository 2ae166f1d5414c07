/*
 * Exercises the file helpers against real folders on disk: temporary files, placing them under a
 * final name, moves that refuse to overwrite, folder flushes and descriptor ownership. The usual
 * path is create, write and flush, then place, and the tests check both the returned error and
 * what the folder holds afterwards. Counting folder entries is how they notice a leftover
 * temporary name. Each test works in its own temporary folder, so they share no state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include "common/temp_folder.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/files.hpp"

namespace tuq::format {
namespace {

namespace fs = std::filesystem;
using tuq::testing::TempFolder;

// The same bytes every time: every name it draws is the first one.
class StuckRandom final : public crypto::RandomSource {
 public:
  void fill(crypto::MutableByteView out) override {
    for (std::uint8_t& byte : out) byte = 7;
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The buffer gets its full size before the read, and binary mode keeps the bytes as they are. A
  // missing file makes file_size throw, which fails the test.
  std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

std::size_t entries(const fs::path& folder) {
  // A default-constructed directory iterator is the end, so the distance is the number of entries.
  // The count does not descend into subfolders and leaves out "." and "..".
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Files, RandomNamesAreThePrefixAndSixLettersOrDigits) {
  crypto::DeterministicRandom random(1);
  for (int i = 0; i < 100; ++i) {
    const std::string name = random_name(".tmp", random);
    // Four characters of ".tmp" and six drawn ones make 10.
    ASSERT_EQ(name.size(), 10U);
    EXPECT_TRUE(name.starts_with(".tmp"));
    // The cast matters because isalnum is undefined for a negative char value.
    for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  }
}

TEST(Files, ACreationFailsWhenEveryNameIsTakenOrTheFolderIsMissing) {
  TempFolder folder;
  StuckRandom stuck;
  // The file has to carry a real name, and `first` has to stay alive, for the name to be taken
  // when the same bytes are drawn again below.
  auto first = create_temporary_file(folder.path(), 0600, stuck, TemporaryName::always_named);
  ASSERT_TRUE(first);
  auto second = create_temporary_file(folder.path(), 0600, stuck, TemporaryName::always_named);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::file_exists);
  // A missing folder is reported with its own error, not as a name that was taken.
  auto missing = create_temporary_file(folder / "missing", 0600, stuck);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Files, ATemporaryFileGoesWhenDroppedUnlessKept) {
  TempFolder folder;
  {
    // The inner block ends the object's life, so the entry count goes from 1 inside it to 0 after
    // it.
    auto dropped = create_temporary_file(folder.path(), 0600, crypto::system_random(), TemporaryName::always_named);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->path().parent_path(), folder.path());
    EXPECT_TRUE(dropped->path().filename().native().starts_with(temporary_prefix));
    EXPECT_EQ(entries(folder.path()), 1U);
  }
  EXPECT_EQ(entries(folder.path()), 0U);
  fs::path kept_path;
  {
    auto kept = create_temporary_file(folder.path(), 0600, crypto::system_random(), TemporaryName::always_named);
    ASSERT_TRUE(kept);
    kept_path = kept->path();
    // keep() hands the descriptor to the caller and cancels the removal, so the file is still on
    // disk once both `kept` and `handle` are gone.
    const FileHandle handle = kept->keep();
    EXPECT_TRUE(handle.is_open());
  }
  EXPECT_TRUE(fs::exists(kept_path));
}

TEST(Files, WrittenBytesArriveWholeAndAWriteFailureIsReported) {
  TempFolder folder;
  auto temp = create_temporary_file(folder.path(), 0600, crypto::system_random(), TemporaryName::always_named);
  ASSERT_TRUE(temp);
  const std::string text(200'000, 'q');
  ASSERT_TRUE(write_all_and_sync(temp->fd(), crypto::as_bytes(text)));
  EXPECT_EQ(read_text(temp->path()), text);

  // A second descriptor on the same file, opened for reading only, makes the write fail with EBADF
  // without needing a full disk.
  const FileHandle read_only(::open(temp->path().c_str(), O_RDONLY | O_CLOEXEC));
  const auto refused = write_all_and_sync(read_only.fd(), crypto::as_bytes(text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::bad_file_descriptor);
}

// Where the disk allows it (every disk these tests run on: ext4, tmpfs), a
// temporary file has no name until it takes its target's, so that a kill
// leaves nothing of what it held; a replacement takes a passing name only
// for the rename.
TEST(Files, ATemporaryFileHasNoNameUntilItTakesItsTarget) {
  TempFolder folder;
  struct Case {
    const char* name;
    ReplaceExisting replace;
    bool target_exists;
  };
  // The four cases cover both replace rules with and without a file at the target. Only "no" with
  // a file already there is refused.
  const Case cases[] = {{"a new file", ReplaceExisting::no, false},
                        {"a new file where one is", ReplaceExisting::no, true},
                        {"a replacement", ReplaceExisting::yes, true},
                        {"a replacement of nothing", ReplaceExisting::yes, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own target, and files from earlier cases stay in the folder. That is why
    // the count is taken again each time: it starts at 0, 2, 3 and 3.
    const fs::path target = folder / ("target-" + std::to_string(++index));
    // The stream is a temporary that closes at the end of the statement, so "before" is on disk
    // before the entries are counted.
    if (c.target_exists) std::ofstream(target) << "before";
    const std::size_t before = entries(folder.path());
    auto temp = create_temporary_file(folder.path(), 0600, crypto::system_random());
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_TRUE(temp->path().empty());
    EXPECT_EQ(entries(folder.path()), before) << "the file has no name yet";
    ASSERT_TRUE(finish_temporary_file(*temp, crypto::as_bytes(std::string_view("after"))));
    auto placed = place_temporary_file(*temp, target, c.replace, FolderFlush::required);
    const bool refused = c.replace == ReplaceExisting::no && c.target_exists;
    ASSERT_EQ(placed.has_value(), !refused);
    if (refused) {
      EXPECT_EQ(placed.error().code, std::errc::file_exists);
    }
    EXPECT_EQ(read_text(target), refused ? "before" : "after");
    // Only a target that was not there adds an entry. The last case goes from 3 to 4, while a
    // replacement and a refusal leave the count as it was.
    EXPECT_EQ(entries(folder.path()), before + (c.target_exists ? 0 : 1)) << "no passing name is left";
  }
}

// A file saved into a folder lands in the folder it was begun in: another
// user who swaps that folder, or a folder above it, for one of their own
// before the file takes its name receives nothing.
TEST(Files, ASavedFileLandsInTheFolderItWasBegunIn) {
  TempFolder scratch;
  struct Case {
    const char* name;
    TemporaryName naming;
    ReplaceExisting replace;
    bool folder_above;
  };
  const Case cases[] = {
      {"an unnamed file, new", TemporaryName::unnamed_where_possible, ReplaceExisting::no, false},
      {"an unnamed file over the one there", TemporaryName::unnamed_where_possible, ReplaceExisting::yes, false},
      {"a named file, new, the folder above swapped", TemporaryName::always_named, ReplaceExisting::no, true},
      {"a named file over the one there", TemporaryName::always_named, ReplaceExisting::yes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same paths, so what the previous one left is cleared first. remove_all
    // does not treat a missing path as an error.
    fs::remove_all(scratch / "shared");
    fs::remove_all(scratch / "shared-aside");
    const fs::path folder = scratch / "shared" / "keys";
    fs::create_directories(folder);
    if (c.replace == ReplaceExisting::yes) std::ofstream(folder / "backup.tuqbackup") << "before";
    auto temp = create_temporary_file(folder, 0600, crypto::system_random(), c.naming);
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(finish_temporary_file(*temp, crypto::as_bytes(std::string_view("sealed keys"))));
    // The swap is done either on "keys" itself or on its parent "shared", after the file is
    // written and before it is placed.
    const fs::path moved = c.folder_above ? scratch / "shared" : folder;
    fs::rename(moved, moved.string() + "-aside");
    // An empty folder now stands at the old path, so the target path given below leads to the
    // replacement. A placement that resolved that path again would write there.
    fs::create_directories(folder);
    auto placed = place_temporary_file(*temp, folder / "backup.tuqbackup", c.replace, FolderFlush::required);
    ASSERT_TRUE(placed) << placed.error().code.message();
    // Where the original "keys" folder ended up: under "shared-aside" when the parent was moved,
    // otherwise next to the new one as "keys-aside".
    const fs::path checked = c.folder_above ? scratch / "shared-aside" / "keys" : scratch / "shared" / "keys-aside";
    EXPECT_EQ(entries(folder), 0u) << "written into the folder put in its place";
    EXPECT_EQ(read_text(checked / "backup.tuqbackup"), "sealed keys");
    EXPECT_EQ(entries(checked), 1u) << "no passing name is left";
  }
}

TEST(Files, AMoveNeverReplacesWhatIsThere) {
  TempFolder folder;
  std::ofstream(folder / "new") << "new";
  std::ofstream(folder / "taken") << "old";
  // AT_FDCWD makes the call treat the two paths as an ordinary rename would. Both files must keep
  // their contents after the refusal.
  const auto refused = rename_no_replace_at(AT_FDCWD, folder / "new", AT_FDCWD, folder / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(folder / "taken"), "old");
  EXPECT_EQ(read_text(folder / "new"), "new");

  // With a folder descriptor the names are looked up inside that folder, so bare names are enough.
  const FileHandle dir(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rename_no_replace_at(dir.fd(), "new", dir.fd(), "free"));
  EXPECT_EQ(read_text(folder / "free"), "new");
  EXPECT_FALSE(fs::exists(folder / "new"));
}

TEST(Files, AFolderIsFlushedOrItsFailureSaid) {
  TempFolder folder;
  EXPECT_TRUE(sync_folder(folder.path()));
  const auto missing = sync_folder(folder / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // An existing path that is no folder must give a different error from a missing one.
  std::ofstream(folder / "file") << "x";
  const auto not_a_folder = sync_folder(folder / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), std::errc::not_a_directory);
}

TEST(Files, AWholeFileTakesItsNameWhole) {
  TempFolder folder;
  const fs::path target = folder / "key";
  const auto write = [&target](std::string_view text, ReplaceExisting replace) {
    // The mode is 0640 with the umask ignored; a umask of 0077 would otherwise cut it down to
    // 0600.
    const WholeFile how{.mode = 0640, .umask = Umask::ignored, .replace = replace, .flush = FolderFlush::required};
    return write_whole_file(target, crypto::as_bytes(text), how, crypto::system_random());
  };
  ASSERT_TRUE(write("one", ReplaceExisting::no));
  EXPECT_EQ(read_text(target), "one");
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U) << "the umask does not narrow the mode asked for";

  const auto refused = write("two", ReplaceExisting::no);
  ASSERT_FALSE(refused);
  // The step tells how far the write got. Here the temporary file was written and only the final
  // move was refused, so the old content stands.
  EXPECT_EQ(refused.error().step, WholeFileFailure::Step::move);
  EXPECT_EQ(refused.error().code, std::errc::file_exists);
  EXPECT_EQ(read_text(target), "one");
  EXPECT_EQ(entries(folder.path()), 1U) << "the refused file's temporary file is gone";

  ASSERT_TRUE(write("two", ReplaceExisting::yes));
  EXPECT_EQ(read_text(target), "two");

  // With no parent folder the temporary file cannot be created, so the failure belongs to the
  // first step and not to the move.
  const auto nowhere =
      write_whole_file(folder / "missing" / "key", crypto::as_bytes("x"), WholeFile{}, crypto::system_random());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().step, WholeFileFailure::Step::temp_file);
}

// A folder that cannot be flushed fails the write under the required rule
// and lets it stand under the best-effort one.
TEST(Files, TheFlushRuleDecidesWhatAnUnflushedFolderMeans) {
  TempFolder folder;
  std::ofstream(folder / "file") << "x";
  // The parent of this path is a regular file, so it cannot be opened as a folder. That gives a
  // flush failure that does not depend on the disk.
  const fs::path unflushable = folder / "file" / "name";
  const auto required = settle_new_name(unflushable, ReplaceExisting::no, FolderFlush::required);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), std::errc::not_a_directory);
  EXPECT_TRUE(settle_new_name(unflushable, ReplaceExisting::no, FolderFlush::best_effort));
  EXPECT_TRUE(settle_new_name(folder / "file", ReplaceExisting::no, FolderFlush::required));
  // A bare name has no parent path, and an empty path could not be opened, so the current folder
  // stands in for it.
  EXPECT_EQ(target_folder("name"), fs::path("."));
  EXPECT_EQ(target_folder(folder / "file"), folder.path());
}

TEST(Files, AHandleClosesOnceAndSaysWhatCloseSaid) {
  FileHandle handle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handle.is_open());
  // The number is noted before the move, because the moved-from handle no longer holds it.
  const int fd = handle.fd();
  FileHandle moved(std::move(handle));
  EXPECT_FALSE(handle.is_open());
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(moved.close_checked(), std::error_code());
  EXPECT_FALSE(moved.is_open());
  // fcntl fails on a closed descriptor. Nothing may open a file between the close and this line,
  // since the system could hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(moved.close_checked(), std::error_code()) << "nothing left to close";
}

}  // namespace
}  // namespace tuq::format
