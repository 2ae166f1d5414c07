#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/fault_shim.hpp"
#include "client/raw_zip.hpp"
#include "common/outside_tools.hpp"
#include "common/unprivileged.hpp"
#include "read_watch.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/core/manifest.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

TEST(PrepareSendInput, AFileIsUsedAsItIs) {
  ScratchFolder scratch;
  struct Case {
    std::string file;
    std::string output;
  };
  const Case cases[] = {
      {"report.pdf", "report.tuq"},
      {"archive.tar.gz", "archive.tar.tuq"},
      {"README", "README.tuq"},
      {".profile", ".profile.tuq"},
  };
  for (const Case& c : cases) {
    write_text(scratch / c.file, "content");
    auto prepared = prepare_send_input(scratch / c.file, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->source, scratch / c.file);
    EXPECT_EQ(prepared->name, c.file);
    EXPECT_EQ(prepared->default_output, scratch / c.output);
    EXPECT_FALSE(prepared->content_type);
    EXPECT_FALSE(prepared->temp_archive);
  }
  auto renamed = prepare_send_input(scratch / "README", std::string("notes.txt"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "notes.txt");
}

TEST(PrepareSendInput, PathsWithoutAUsableName) {
  ScratchFolder scratch;
  for (const std::filesystem::path& path : {std::filesystem::path("/"), scratch / "sub" / ".."}) {
    auto prepared = prepare_send_input(path, std::nullopt);
    ASSERT_FALSE(prepared) << path;
    EXPECT_EQ(prepared.error().message(), "configuration error: input has no usable file name");
  }
  const std::filesystem::path bad = scratch / "bad\xFF";
  write_text(bad, "x");
  EXPECT_FALSE(prepare_send_input(bad, std::nullopt));
  auto missing = prepare_send_input(scratch / "missing.txt", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

// A name the manifest can't hold is refused where it is chosen, before a
// folder is packed, with the character named and where it is: the names are
// made by Python, as a title copied from a web page brings them. The
// refusal quotes the name with each character that hides or reorders text
// shown as its code point: a raw right-to-left override would turn the rest
// of the sentence around.
TEST(PrepareSendInput, ANameWithACharacterThatHidesIsRefusedWhereItIsChosen) {
  if (!tuq::testing::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchFolder scratch;
  ASSERT_TRUE(tuq::testing::run_quietly("cd " + tuq::testing::shell_quoted(scratch.path()) +
                                        " && python3 -c \"import os\n"
                                        "open('Invoice\\u200b 2026.pdf', 'w').write('x')\n"
                                        "open('rtl\\u202etxt.exe.pdf', 'w').write('x')\n"
                                        "open('report.pdf\\u00a0', 'w').write('x')\n"
                                        "os.makedirs('Plans\\u202e')\n"
                                        "os.makedirs('shared')\n"
                                        "open('shared/a\\u200bb.txt', 'w').write('x')\""));
  struct Case {
    std::string chosen;
    std::string text;
  };
  const Case cases[] = {
      {"Invoice\u200b 2026.pdf",
       "configuration error: \"Invoice<U+200B> 2026.pdf\" can't be sent: its name holds an invisible character "
       "(U+200B, zero-width space) after \"Invoice\": rename the file and choose it again"},
      {"rtl\u202etxt.exe.pdf",
       "configuration error: \"rtl<U+202E>txt.exe.pdf\" can't be sent: its name holds an invisible character "
       "(U+202E, right-to-left override) after \"rtl\": rename the file and choose it again"},
      {"report.pdf\u00a0",
       "configuration error: \"report.pdf\u00a0\" can't be sent: its name ends with an invisible character "
       "(U+00A0, no-break space): rename the file and choose it again"},
      {"Plans\u202e",
       "configuration error: \"Plans<U+202E>\" can't be sent: its name holds an invisible character (U+202E, "
       "right-to-left override) after \"Plans\": rename the folder and choose it again"},
      {"shared",
       "configuration error: cannot send " + (scratch / "shared" / "a<U+200B>b.txt").string() +
           ": its name holds an invisible character (U+200B, zero-width space) after \"a\": rename it and choose "
           "the folder again"},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_send_input(scratch / c.chosen, std::nullopt);
    ASSERT_FALSE(prepared) << c.chosen;
    EXPECT_EQ(prepared.error().kind(), ClientErrorKind::Config);
    EXPECT_EQ(prepared.error().message(), c.text);
    // Where it is chosen the same words stand, for the chosen name; a
    // folder's entries are looked at when it is packed.
    const std::string chosen_text = c.text.substr(std::string_view("configuration error: ").size());
    EXPECT_EQ(chosen_input_refusal(scratch / c.chosen),
              c.chosen == "shared" ? std::nullopt : std::optional<std::string>(chosen_text))
        << c.chosen;
  }
  EXPECT_EQ(chosen_input_refusal(scratch / "shared"), std::nullopt);
  write_text(scratch / "Invoice 2026.pdf", "x");
  EXPECT_EQ(chosen_input_refusal(scratch / "Invoice 2026.pdf"), std::nullopt);
}

// A folder chosen through a link (a Documents folder kept on another disk)
// is packed as the folder it names, under the link's name and beside it;
// links inside it stay refused, and a link to a file is the file's to read.
TEST(PrepareSendInput, AFolderChosenThroughALinkIsPackedAsTheFolderItNames) {
  ScratchFolder scratch;
  write_text(scratch / "disk" / "real" / "a.txt", "first");
  write_text(scratch / "disk" / "real" / "sub" / "b.txt", "second");
  std::filesystem::create_directory_symlink(scratch / "disk" / "real", scratch / "Documents");
  auto through_link = prepare_send_input(scratch / "Documents", std::nullopt);
  ASSERT_TRUE(through_link) << through_link.error().message();
  ASSERT_TRUE(through_link->temp_archive);
  EXPECT_EQ(through_link->name, "Documents.zip");
  EXPECT_EQ(through_link->default_output, scratch / "Documents.tuq");
  EXPECT_EQ(through_link->content_type, std::string(core::folder_content_type));
  auto direct = prepare_send_input(scratch / "disk" / "real", std::nullopt);
  ASSERT_TRUE(direct);
  EXPECT_EQ(read_text(through_link->source), read_text(direct->source));

  std::filesystem::create_symlink(scratch / "disk" / "real" / "a.txt", scratch / "disk" / "real" / "inner");
  auto inner = prepare_send_input(scratch / "Documents", std::nullopt);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(inner.error().message(), "cannot send " + (scratch / "Documents" / "inner").string() +
                                         ": only regular files and folders can be sent (no links)");

  std::filesystem::create_symlink(scratch / "disk" / "real" / "a.txt", scratch / "note.txt");
  auto file_link = prepare_send_input(scratch / "note.txt", std::nullopt);
  ASSERT_TRUE(file_link);
  EXPECT_EQ(file_link->source, scratch / "note.txt");
  EXPECT_EQ(file_link->name, "note.txt");
  EXPECT_FALSE(file_link->temp_archive);
}

std::uint64_t le64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

class FolderPacking : public ::testing::Test {
 protected:
  std::string pack(const std::filesystem::path& folder) {
    auto archive = zip_folder_into(folder, temp.path());
    EXPECT_TRUE(archive) << archive.error().message();
    if (!archive) return {};
    EXPECT_TRUE(archive->path().filename().string().starts_with(".tuq-folder-"));
    EXPECT_EQ(archive->path().filename().string().size(), 18u);
    return read_text(archive->path());
  }

  // Refused with the text; no archive left behind.
  void expect_refused(const std::filesystem::path& folder, const std::string& text) {
    auto archive = zip_folder_into(folder, temp.path());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), text);
    EXPECT_TRUE(names_in(temp.path()).empty());
  }

  ScratchFolder scratch;
  ScratchFolder temp;
};

// Bytes that no compressor shrinks, the same in every run.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(FolderPacking, EntriesDepthFirstInByteOrderWithTheFixedLayout) {
  const auto project = scratch / "project";
  write_text(project / "a.txt", "lower");
  write_text(project / "B.txt", "upper");
  write_text(project / "sub" / "c.txt", std::string(100000, 'c'));
  write_text(project / "sub" / "d" / "e.txt", "");
  write_text(project / "sub" / "d" / "photo.jpg", noise(3000, 1));
  write_text(project / "\xC3\xA9t\xC3\xA9.txt", "summer");
  const std::string archive = pack(project);
  const test::ZipLayout layout = test::read_zip_layout(archive);
  ASSERT_TRUE(layout.readable);
  EXPECT_TRUE(layout.comment.empty());

  std::vector<std::string> names;
  for (const auto& entry : layout.entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "sub/", "sub/c.txt", "sub/d/", "sub/d/e.txt",
                                             "sub/d/photo.jpg", "\xC3\xA9t\xC3\xA9.txt"}));
  // Deflated where that shrinks the data, else stored: a few bytes grow when deflated.
  const std::map<std::string, std::uint16_t> method = {{"B.txt", 0},           {"a.txt", 0},
                                                       {"sub/c.txt", 8},       {"sub/d/e.txt", 0},
                                                       {"sub/d/photo.jpg", 0}, {"\xC3\xA9t\xC3\xA9.txt", 0}};
  const std::string zip64_extra("\x01\x00\x10\x00", 4);
  for (const auto& entry : layout.entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.dos_date, 0x0021);
    EXPECT_EQ(entry.dos_time, 0);
    EXPECT_EQ(entry.local_dos_date, 0x0021);
    EXPECT_EQ(entry.local_dos_time, 0);
    EXPECT_EQ(entry.made_by >> 8, 3);    // Unix: the upper half of the attributes is the mode
    EXPECT_EQ(entry.flags & 0x0001, 0);  // not encrypted
    if (entry.name.ends_with('/')) {
      EXPECT_EQ(entry.method, 0);
      EXPECT_EQ(entry.external_attributes >> 16, 040700u);
      EXPECT_EQ(entry.compressed_size, 0u);
      EXPECT_TRUE(entry.local_extra.empty());
    } else {
      EXPECT_EQ(entry.method, method.at(entry.name));
      EXPECT_EQ(entry.external_attributes >> 16, 0100600u);
      ASSERT_EQ(entry.local_extra.size(), 20u);
      EXPECT_EQ(entry.local_extra.substr(0, 4), zip64_extra);
      EXPECT_EQ(entry.local_version_needed, 45);
      // The local header's own sizes, as the directory records them.
      EXPECT_EQ(le64(entry.local_extra, 4), entry.uncompressed_size);
      EXPECT_EQ(le64(entry.local_extra, 12), entry.compressed_size);
    }
  }
  EXPECT_EQ(layout.entries[3].uncompressed_size, 100000u);
  EXPECT_LT(layout.entries[3].compressed_size, 1000u);
}

TEST_F(FolderPacking, TwoRunsGiveTheSameBytes) {
  const auto tree = scratch / "tree";
  for (int i = 0; i < 30; ++i)
    write_text(tree / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
               std::string(static_cast<std::size_t>(i * 997), static_cast<char>('a' + i)));
  const std::string first = pack(tree);
  // Another modification time and permission bits change nothing.
  ::chmod((tree / "d1" / "f1").c_str(), 0644);
  std::filesystem::last_write_time(tree / "d2" / "f2",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string second = pack(tree);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

// Files of several pieces, compressed apart on several threads, give the
// bytes one thread gives, and every file's method is decided by its start.
TEST_F(FolderPacking, TheBytesDependOnTheFilesNotOnTheThreads) {
  const auto tree = scratch / "tree";
  std::string text;
  for (int line = 0; text.size() < 3500000; ++line) text += "line " + std::to_string(line) + " of a long log\n";
  write_text(tree / "log.txt", text);                                           // deflated, in four pieces
  write_text(tree / "video.mkv", noise(2500000, 2));                            // stored, in three pieces
  write_text(tree / "mixed.bin", noise(70000, 3) + std::string(1 << 20, 'z'));  // stored: its start does not shrink
  for (int i = 0; i < 40; ++i) write_text(tree / "notes" / (std::to_string(i) + ".txt"), text.substr(0, 3000u * i));

  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::string alone = pack(tree);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  const std::string together = pack(tree);
  ASSERT_FALSE(alone.empty());
  EXPECT_TRUE(alone == together) << "the archive changed with the number of threads";

  const test::ZipLayout layout = test::read_zip_layout(together);
  ASSERT_TRUE(layout.readable);
  std::map<std::string, test::ZipRecord> by_name;
  for (const auto& entry : layout.entries) by_name[entry.name] = entry;
  EXPECT_EQ(by_name.at("log.txt").method, 8);
  EXPECT_LT(by_name.at("log.txt").compressed_size, text.size() / 3);
  EXPECT_EQ(by_name.at("video.mkv").method, 0);
  EXPECT_EQ(by_name.at("mixed.bin").method, 0);
  EXPECT_EQ(by_name.at("notes/0.txt").method, 0);
  EXPECT_EQ(by_name.at("notes/39.txt").method, 8);
}

TEST_F(FolderPacking, AnEmptyFolderGivesAnArchiveWithoutEntries) {
  std::filesystem::create_directories(scratch / "empty");
  const test::ZipLayout layout = test::read_zip_layout(pack(scratch / "empty"));
  EXPECT_TRUE(layout.readable);
  EXPECT_TRUE(layout.entries.empty());
}

TEST_F(FolderPacking, LinksAndSpecialFilesAnywhereAreRefused) {
  const auto base = scratch / "base";
  write_text(base / "keep.txt", "x");
  write_text(scratch / "outside.txt", "secret");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string refusal;  // after "cannot send <the entry>: "
  };
  const std::string link = "only regular files and folders can be sent (no links)";
  const auto special = [](std::string_view kind) {
    return "it is " + std::string(kind) + ", and only regular files and folders can be sent";
  };
  const Case cases[] = {
      {"deep/link.txt",
       [&](const std::filesystem::path& at) { std::filesystem::create_symlink(scratch / "outside.txt", at); }, link},
      {"deep/folder",
       [&](const std::filesystem::path& at) { std::filesystem::create_directory_symlink(scratch.path(), at); }, link},
      {"deep/dangling",
       [&](const std::filesystem::path& at) { std::filesystem::create_symlink(scratch / "nowhere", at); }, link},
      {"deep/pipe", [&](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       special("a named pipe")},
      {"deep/socket",
       [&](const std::filesystem::path& at) {
         const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(listening, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.native().size(), sizeof(address.sun_path));
         std::memcpy(address.sun_path, at.c_str(), at.native().size());
         ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(listening);
       },
       special("a socket")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratch / ("case-" + std::to_string(&c - cases));
    write_text(folder / "deep" / "a.txt", "x");
    c.make(folder / c.name);
    // A file problem of the chosen folder, at the entry: nothing typed is wrong.
    auto archive = zip_folder_into(folder, temp.path());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), "cannot send " + (folder / c.name).string() + ": " + c.refusal);
    EXPECT_EQ(archive.error().kind(), ClientErrorKind::Io);
    const auto* problem = archive.error().get_if<ClientError::Io>();
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->where, folder / c.name);
    EXPECT_TRUE(names_in(temp.path()).empty());
  }
}

TEST_F(FolderPacking, NamesTheOtherPlatformsRefuse) {
  write_text(scratch / "dev" / "con.txt", "x");
  expect_refused(scratch / "dev", "configuration error: cannot send " + (scratch / "dev" / "con.txt").string() +
                                      ": reserved device name");
  write_text(scratch / "colon" / "a:b", "x");
  expect_refused(scratch / "colon", "configuration error: cannot send " + (scratch / "colon" / "a:b").string() +
                                        ": its name holds the character \":\" (U+003A) after \"a\": rename it and "
                                        "choose the folder again");
  write_text(scratch / "latin" / "caf\xE9", "x");
  expect_refused(scratch / "latin", "configuration error: " + (scratch / "latin").string() +
                                        "/caf\xEF\xBF\xBD has a name that is not UTF-8");
}

// What a recipient's open would refuse on every computer is refused before
// anything is sealed, naming the entry.
TEST_F(FolderPacking, NamesEveryOpenRefusesAreRefusedWhenPacking) {
  struct Case {
    std::string name;
    std::string reason;
    std::string shown = {};  // the name as the refusal quotes it, when not the name itself
  };
  const std::vector<Case> cases = {
      {"invoice\u202Efdp.exe",
       "its name holds an invisible character (U+202E, right-to-left override) after \"invoice\": rename it and "
       "choose the folder again",
       "invoice<U+202E>fdp.exe"},
      {"a\u200Bb",
       "its name holds an invisible character (U+200B, zero-width space) after \"a\": rename it and choose the folder "
       "again",
       "a<U+200B>b"},
      {"\uFEFFbom",
       "its name holds an invisible character (U+FEFF, zero-width no-break space) at its start: rename it and choose "
       "the folder again",
       "<U+FEFF>bom"},
      {"deep/trailing\u00A0",
       "its name ends with an invisible character (U+00A0, no-break space): rename it and choose the folder again"},
      {"ideographic\u3000",
       "its name ends with an invisible character (U+3000, ideographic space): rename it and choose the folder again"},
      {"deep/dot.", "name ends with a dot or space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratch / ("case-" + std::to_string(&c - cases.data()));
    write_text(folder / c.name, "x");
    expect_refused(folder, "configuration error: cannot send " +
                               (folder / (c.shown.empty() ? c.name : c.shown)).string() + ": " + c.reason);
  }
}

TEST_F(FolderPacking, MoreThanAnOpenAllowsIsRefusedWhenPacking) {
  // One entry past the count an open accepts.
  const auto many = scratch / "many";
  std::filesystem::create_directories(many);
  for (int i = 0; i < 100001; ++i) {
    const int fd = ::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto archive = zip_folder_into(many, temp.path());
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().message().find(": folder has 100001 entries (limit 100000)"), std::string::npos)
      << archive.error().message();
  EXPECT_TRUE(names_in(temp.path()).empty());

  // Bytes beyond the budget the packed archive's size gives: zeros deflate a thousandfold.
  const auto bomb = scratch / "bomb";
  std::filesystem::create_directories(bomb);
  const int fd = ::open((bomb / "zeros.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 200 << 20), 0);
  ::close(fd);
  archive = zip_folder_into(bomb, temp.path());
  ASSERT_FALSE(archive);
  // Said with the sizes, and with the way that works: the file alone.
  const std::string said = archive.error().message();
  EXPECT_TRUE(said.starts_with("cannot send " + bomb.string() + ": its files hold 200.0 MB but pack into ")) << said;
  EXPECT_EQ(archive.error().kind(), ClientErrorKind::Io);
  EXPECT_NE(said.find(" KB, and a recipient's program unpacks at most "), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with(" MB from so small an archive; send the largest file, " + (bomb / "zeros.bin").string() +
                             " (200.0 MB), on its own"))
      << said;
  EXPECT_TRUE(names_in(temp.path()).empty());
}

// Files that hold more than any archive may unpack to are refused as soon as
// their sizes say so, before their bytes are packed.
TEST_F(FolderPacking, FilesBeyondWhatAnyOpenUnpacksAreRefusedBeforeTheyArePacked) {
  const auto huge = scratch / "huge";
  write_text(huge / "a-notes.txt", "notes");
  const int fd = ::open((huge / "b-disk.img").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{65} << 30), 0);  // sparse: no data blocks
  ::close(fd);
  write_text(huge / "c-more.txt", "more");
  // Packed in name order: the file after the large one is never opened.
  const testing::ReadWatch watch(huge / "c-more.txt");
  auto archive = zip_folder_into(huge, temp.path());
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(),
            "cannot send " + huge.string() +
                ": its files hold 65.0 GB, and a recipient's program unpacks at most 64.0 GB from one folder; send "
                "the largest file, " +
                (huge / "b-disk.img").string() + " (65.0 GB), on its own");
  EXPECT_FALSE(watch.touched());
  EXPECT_TRUE(names_in(temp.path()).empty());
}

// A full disk under the archive fails the packing as the storage's failure,
// wherever in the archive it comes, and leaves no archive.
TEST_F(FolderPacking, AFullDiskLeavesNoArchive) {
  write_text(scratch / "tree" / "a.txt", "small");
  write_text(scratch / "tree" / "video.mkv", noise(1500000, 4));
  struct Case {
    std::string label;
    unsigned skip;  // writes into the archive that pass first
  };
  const std::vector<Case> cases = {
      {"the first write", 0},
      {"the data of a large file", 1},
      {"the large file's sizes, written into its header last", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<UnfinishedFile, ClientError> archive;
    {
      const test::FaultShim full(test::FaultCall::write, temp.path(), ENOSPC, c.skip);
      archive = zip_folder_into(scratch / "tree", temp.path());
      EXPECT_EQ(full.failed(), 1u);
    }
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind(), ClientErrorKind::Io);
    // The temporary folder's disk, not the output's, by name.
    EXPECT_EQ(archive.error().message(), "the system's temporary folder " + temp.path().string() +
                                             " is full: No space left on device (a folder is packed there before "
                                             "it is sent; free some space there and try again)");
    EXPECT_TRUE(names_in(temp.path()).empty());
  }
}

// The program notes the archive in its state before it makes it: when the
// disk holding those notes is full, that disk is named, not the temporary
// folder's, which has room; a full temporary folder stays its own.
TEST_F(FolderPacking, AFullDiskIsNamedWhereItIs) {
  write_text(scratch / "tree" / "a.txt", "small");
  const auto state = scratch / "state";
  std::filesystem::create_directories(state);
  keep_work_notes(std::make_shared<const WorkNotes>(state / "unfinished-work"));
  const std::unique_ptr<void, void (*)(void*)> forget_notes(&temp, [](void*) { keep_work_notes(nullptr); });
  struct Case {
    std::string label;
    std::filesystem::path full;  // the folder whose writes fail
    int error;
    std::string said;
    std::filesystem::path place;
  };
  const std::string notes_full = "Quillora can't keep its notes in " + state.string() + ": ";
  const std::vector<Case> cases = {
      {"the notes' disk full", state, ENOSPC,
       notes_full + "No space left on device. Free some space on that disk and try again.", state},
      {"the notes' quota spent", state, EDQUOT,
       notes_full + "Disk quota exceeded. Free some space on that disk and try again.", state},
      {"the temporary folder full", temp.path(), ENOSPC,
       "the system's temporary folder " + temp.path().string() +
           " is full: No space left on device (a folder is packed there before it is sent; free some space there "
           "and try again)",
       temp.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<UnfinishedFile, ClientError> archive;
    {
      const test::FaultShim full(test::FaultCall::write, c.full, c.error);
      archive = zip_folder_into(scratch / "tree", temp.path());
      EXPECT_GE(full.failed(), 1u);
    }
    ASSERT_FALSE(archive);
    const auto* failed = archive.error().get_if<ClientError::Io>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(archive.error().message(), c.said);
    EXPECT_EQ(failed->where, c.place);
    EXPECT_TRUE(names_in(temp.path()).empty());
  }
}

// A file still being downloaded, or a log rotated, while the folder is
// packed: each file is looked at when it is opened and again after its read,
// and one that grew, shrank or was written meanwhile is refused in the
// person's words, never sent cut under its own name. Nothing is left.
TEST_F(FolderPacking, AFileThatChangesWhileItIsPackedIsRefused) {
  struct Case {
    std::string label;
    std::string name;
    std::size_t size;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a download that grows", "download.bin", 2'500'000,
       [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::app) << noise(1'000'000, 7);
       }},
      {"a log cut short", "app.log", 3'000'000,
       [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 1024); }},
      {"a small file that grows", "notes.txt", 10,
       [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "and more"; }},
      {"a file written in place, its size kept", "table.csv", 200'000,
       [](const std::filesystem::path& file) {
         std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
         bytes.seekp(100);
         bytes << "changed";
       }},
      // Only the change time, which no program can set, shows this one.
      {"a file written in place, its times put back", "sheet.csv", 200'000,
       [](const std::filesystem::path& file) {
         {
           std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
           bytes.seekp(100);
           bytes << "changed";
         }
         const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                       {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto folder = scratch / c.name;
    const auto file = folder / "inner" / c.name;
    write_text(folder / "a first.txt", "unchanged");
    write_text(file, noise(c.size, 3));
    // Long ago, so that a write in the same tick of the clock still shows.
    const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    const test::FirstRead changed_meanwhile(file, [&] { c.change(file); });
    expect_refused(folder, file.string() +
                               " changed while it was being packed (is it still being copied or written?). Wait "
                               "until it is finished, then send again.");
    EXPECT_TRUE(changed_meanwhile.ran());
  }
}

TEST_F(FolderPacking, NotAFolder) {
  write_text(scratch / "plain.txt", "x");
  expect_refused(scratch / "plain.txt",
                 "configuration error: " + (scratch / "plain.txt").string() + " is not a folder");
}

// Packed by an ordinary user (root reads every file, so a test run as root
// packs in a child that has become nobody).
TEST_F(FolderPacking, AnUnreadableFileLeavesNoArchive) {
  write_text(scratch / "locked" / "a.txt", "x");
  ASSERT_EQ(::chmod((scratch / "locked" / "a.txt").c_str(), 0), 0);
  if (::geteuid() == 0) {
    const uid_t user = ::tuq::testing::unprivileged_user();
    const std::filesystem::path reached[] = {scratch.path(), scratch / "locked", scratch / "locked" / "a.txt",
                                             temp.path()};
    for (const std::filesystem::path& path : reached) ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  }
  const auto refusal = ::tuq::testing::run_unprivileged([&] {
    auto archive = zip_folder_into(scratch / "locked", temp.path());
    if (archive) return std::string("packed");
    return (archive.error().kind() == ClientErrorKind::Io ? "io: " : "other: ") + archive.error().message();
  });
  ASSERT_TRUE(refusal) << "the unprivileged packing did not run";
  EXPECT_TRUE(refusal->starts_with("io: ")) << *refusal;
  EXPECT_TRUE(names_in(temp.path()).empty());
}

TEST(PrepareSendInputFolder, AFolderBecomesItsArchive) {
  ScratchFolder scratch;
  write_text(scratch / "my.docs" / "a.txt", "x");
  std::filesystem::path archive_path;
  {
    auto prepared = prepare_send_input(scratch / "my.docs/", std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->name, "my.docs.zip");
    EXPECT_EQ(prepared->default_output, scratch / "my.docs.tuq");
    EXPECT_EQ(prepared->content_type, std::string(core::folder_content_type));
    ASSERT_TRUE(prepared->temp_archive);
    archive_path = prepared->source;
    EXPECT_EQ(archive_path, prepared->temp_archive->path());
    EXPECT_EQ(archive_path.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(std::filesystem::exists(archive_path));
  }
  EXPECT_FALSE(std::filesystem::exists(archive_path));
}

}  // namespace
}  // namespace tuq::client
