// The ZIP reader beside other ZIP readers. Archives that zip, 7z, bsdtar,
// Python's zipfile and our own writer make at test time are read by our
// reader, from the file and from memory, by unzip, by bsdtar and by Python's
// zipfile: all read the same entries with the same bytes, or all refuse. Archives built record by record with one flaw each
// (data/unsound_zips.py) are refused for that flaw, while the sound archive the
// same builder makes is read by every reader alike.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/outside_tools.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/client/view/view_package.hpp"
#include "zip_entries.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::tree_of;
using testing::write_text;

using testing::ArchiveEntries;
using testing::entries_by_python;
using testing::entries_from_file;
using testing::entries_from_memory;
using tuq::testing::have_tool;
using tuq::testing::run_quietly;
using tuq::testing::shell_quoted;

// A folder's files and their bytes, the folders as names with a final "/".
struct FolderContents {
  std::vector<std::string> tree;
  std::vector<std::string> bytes;  // of each file in `tree`, in its order; "" for a folder
  bool operator==(const FolderContents&) const = default;
};

// A failure names the entries and their sizes, not every byte.
void PrintTo(const FolderContents& contents, std::ostream* out) {
  for (std::size_t i = 0; i < contents.tree.size(); ++i)
    *out << "\n  " << contents.tree[i] << " (" << contents.bytes[i].size() << " bytes)";
}

FolderContents folder_contents(const fs::path& folder) {
  FolderContents contents{tree_of(folder), {}};
  for (const std::string& name : contents.tree)
    contents.bytes.push_back(name.ends_with('/') ? "" : read_text(folder / name));
  return contents;
}

// What one reader makes of an archive: its contents, or nothing when it refuses.
using ReadResult = std::optional<FolderContents>;

class ZipReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string tool : {"unzip", "bsdtar"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  ReadResult ours(const fs::path& archive) {
    const fs::path into = fresh("ours") / "folder";
    FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    last_refusal.reset();
    auto output_folder = HeldFolder::open(into.parent_path());
    EXPECT_TRUE(output_folder) << output_folder.error().message();
    if (!output_folder) return std::nullopt;
    auto result =
        extract_folder_zip(std::move(file), fs::file_size(archive), *output_folder, into, {}, ArchiveAfter::kept);
    if (!result) {
      last_refusal = result.error().message();
      EXPECT_TRUE(names_in(into.parent_path()).empty()) << "a refused archive left something behind";
      return std::nullopt;
    }
    return folder_contents(into);
  }

  ReadResult unzip(const fs::path& archive) {
    const fs::path into = fresh("unzip");
    if (!run_quietly("unzip -qq -o " + shell_quoted(archive) + " -d " + shell_quoted(into))) return std::nullopt;
    return folder_contents(into);
  }

  ReadResult python(const fs::path& archive) {
    const fs::path into = fresh("python");
    if (!run_quietly("python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                     shell_quoted(archive) + " " + shell_quoted(into)))
      return std::nullopt;
    return folder_contents(into);
  }

  ReadResult bsdtar(const fs::path& archive) {
    const fs::path into = fresh("bsdtar");
    if (!run_quietly("bsdtar -xf " + shell_quoted(archive) + " -C " + shell_quoted(into))) return std::nullopt;
    return folder_contents(into);
  }

  // An empty folder under this name, whatever an earlier reading left there.
  fs::path fresh(const std::string& name) {
    const fs::path folder = scratch / "read" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }

  ScratchFolder scratch;
  std::optional<std::string> last_refusal;
};

// Names with the joiners real spelling needs, a file that doesn't shrink, one
// that shrinks a lot, an empty file, an empty folder and a hidden file.
void make_compared_folder(const fs::path& source) {
  write_text(source / "Makefile", "upper");
  write_text(source / "makefile", "lower");
  write_text(source / ".hidden", "dot");
  write_text(source / "empty", "");
  write_text(source / "sub" / "deep" / "text.txt", std::string(200000, 't') + "end");
  std::mt19937 random(45);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write_text(source / "sub" / "noise.bin", noise);
  write_text(source / "names" / "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf", "Persian");
  write_text(source / "names" / "\u0930\u200d\u094d\u092f.txt", "Hindi");
  write_text(source / "names" / "\u0d28\u0d4d\u200d.txt", "Malayalam");
  write_text(source / "names" / "\U0001F469\u200d\U0001F4BB", "emoji");
  fs::create_directories(source / "hollow" / "inner");
}

TEST_F(ZipReaders, ArchivesOfOtherWritersReadAlike) {
  const fs::path source = scratch / "src";
  make_compared_folder(source);
  const FolderContents sent = folder_contents(source);
  const std::string python_zip =
      "import os, sys, zipfile\n"
      "method, zip64, comment = sys.argv[1], sys.argv[2] == 'zip64', sys.argv[3].encode()\n"
      "target = sys.stdout.buffer if sys.argv[4:] == ['-'] else '../made.zip'\n"
      "with zipfile.ZipFile(target, 'w', getattr(zipfile, method)) as z:\n"
      "    z.comment = comment\n"
      "    for root, dirs, files in os.walk('.'):\n"
      "        for d in dirs: z.write(os.path.join(root, d)[2:] + '/')\n"
      "        for f in files:\n"
      "            p = os.path.join(root, f)[2:]\n"
      "            with open(p, 'rb') as src, z.open(p, 'w', force_zip64=zip64) as out: out.write(src.read())\n";
  write_text(scratch / "python_zip.py", python_zip);
  struct Writer {
    std::string label;
    std::string tool;
    std::string command;  // run_quietly in the source folder; writes ../made.zip
  };
  const std::vector<Writer> writers = {
      {"zip", "zip", "zip -q -r ../made.zip ."},
      {"zip, stored", "zip", "zip -q -r -0 ../made.zip ."},
      {"zip, Zip64 forced", "zip", "zip -q -r -fz ../made.zip ."},
      {"zip from a pipe (data descriptors)", "zip", "zip -q -r - . > ../made.zip"},
      {"zip with a comment", "zip", "echo 'the comment' | zip -q -r -z ../made.zip ."},
      {"7z", "7z", "7z a -tzip -bd ../made.zip ."},
      {"7z, stored", "7z", "7z a -tzip -mx=0 -bd ../made.zip ."},
      {"7z, best compression", "7z", "7z a -tzip -mx=9 -bd ../made.zip ."},
      {"bsdtar", "bsdtar", "bsdtar --format zip -cf ../made.zip $(ls -A)"},
      {"bsdtar, stored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf ../made.zip $(ls -A)"},
      {"bsdtar to a pipe (zero padding to 10 KiB)", "bsdtar", "bsdtar --format zip -cf - $(ls -A) > ../made.zip"},
      {"bsdtar to a pipe in 64 KiB blocks", "bsdtar", "bsdtar --format zip -b 128 -cf - $(ls -A) > ../made.zip"},
      {"Python, deflated", "python3", "python3 ../python_zip.py ZIP_DEFLATED no ''"},
      {"Python, stored", "python3", "python3 ../python_zip.py ZIP_STORED no ''"},
      {"Python, Zip64 forced, with a comment", "python3", "python3 ../python_zip.py ZIP_DEFLATED zip64 'a comment'"},
      {"Python to a pipe (data descriptors)", "python3",
       "python3 ../python_zip.py ZIP_DEFLATED no '' - | cat > ../made.zip"},
  };
  std::string missing;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.label);
    if (!have_tool(writer.tool)) {
      missing += " " + writer.tool;
      continue;
    }
    fs::remove(scratch / "made.zip");
    ASSERT_TRUE(run_quietly("(cd " + shell_quoted(source) + " && " + writer.command + ")"));
    const fs::path made = scratch / "made.zip";
    const ReadResult by_us = ours(made);
    ASSERT_TRUE(by_us) << *last_refusal;
    EXPECT_EQ(*by_us, sent);
    EXPECT_EQ(unzip(made), by_us);
    EXPECT_EQ(bsdtar(made), by_us);
    // Entry by entry, from the file and from memory alike.
    const ArchiveEntries from_file = entries_from_file(made);
    EXPECT_EQ(from_file.refusal, "");
    EXPECT_EQ(entries_from_memory(made), from_file);
    if (have_tool("python3")) {
      EXPECT_EQ(entries_by_python(made, scratch.path()), from_file);
    }
  }

  // What we write, read by the others, with files larger than the pieces
  // our writer compresses apart: a log deflated in several, a recording
  // stored in several.
  std::string log;
  for (int line = 0; log.size() < 2500000; ++line) log += "entry " + std::to_string(line) + ": all well\n";
  write_text(source / "big" / "server.log", log);
  std::mt19937 random(46);
  std::string recording(2200000, '\0');
  for (char& c : recording) c = static_cast<char>(random());
  write_text(source / "big" / "recording.mkv", recording);
  const FolderContents sent_large = folder_contents(source);
  auto packed = zip_folder_into(source, scratch.path());
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(ours(packed->path()), sent_large);
  EXPECT_EQ(unzip(packed->path()), sent_large);
  EXPECT_EQ(bsdtar(packed->path()), sent_large);
  if (have_tool("python3")) {
    EXPECT_EQ(python(packed->path()), sent_large);
  } else {
    missing += " python3";
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed, so not tried:" << missing;
}

// A view package as we write it, read by Python's zipfile and by our reader
// from the file as from memory; deflated pieces well past the reader's input
// buffer, and a copy of the sender's file that does not shrink.
TEST_F(ZipReaders, ViewPackagesReadAlikeByOthers) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string pdf = "%PDF-1.7\n";
  for (int line = 0; pdf.size() < 3000000; ++line) pdf += "BT /F1 12 Tf (line " + std::to_string(line) + ") Tj ET\n";
  std::mt19937 random(47);
  std::string original(1500000, '\0');
  for (char& c : original) c = static_cast<char>(random());
  ViewPackage package{"display.pdf", crypto::WipingBytes(pdf.begin(), pdf.end()),
                      ViewOriginal{"Budget.xlsx", crypto::WipingBytes(original.begin(), original.end())}};
  auto written = write_view_package(package);
  ASSERT_TRUE(written) << written.error().message();
  const fs::path archive = scratch / "package.zip";
  write_text(archive, std::string(written->begin(), written->end()));
  const ArchiveEntries expected{{{"display.pdf", pdf}, {"original/Budget.xlsx", original}}, ""};
  EXPECT_EQ(entries_from_memory(archive), expected);
  EXPECT_EQ(entries_from_file(archive), expected);
  EXPECT_EQ(entries_by_python(archive, scratch.path()), expected);
  EXPECT_EQ(unzip(archive)->tree, (std::vector<std::string>{"display.pdf", "original/", "original/Budget.xlsx"}));
}

// Past 65,534 entries the count lives in the Zip64 end record alone; the
// other readers list and check every entry of what we write.
TEST_F(ZipReaders, MoreEntriesThanTheClassicEndRecordCounts) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path source = scratch / "many";
  constexpr int folders = 66;
  constexpr int files_per_folder = 1000;
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path in = source / std::to_string(folder);
    fs::create_directories(in);
    for (int file = 0; file < files_per_folder; ++file) {
      const int fd = ::open((in / std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  write_text(source / "last.txt", "the last entry");
  auto packed = zip_folder_into(source, scratch.path());
  ASSERT_TRUE(packed) << packed.error().message();
  const std::string archive = shell_quoted(packed->path());
  const std::string count = std::to_string(folders * (files_per_folder + 1) + 1);
  EXPECT_TRUE(run_quietly("test \"$(unzip -Z1 " + archive + " | wc -l)\" = " + count));
  EXPECT_TRUE(run_quietly("unzip -tq " + archive));
  EXPECT_TRUE(run_quietly("test \"$(bsdtar -tf " + archive + " | wc -l)\" = " + count));
  EXPECT_TRUE(
      run_quietly("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                  "assert len(z.infolist()) == int(sys.argv[2]); assert z.testzip() is None; "
                  "assert z.read(\"last.txt\") == b\"the last entry\"' " +
                  archive + " " + count));
}

TEST_F(ZipReaders, ArchivesWithOneFlawAreRefusedForIt) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path made = scratch / "unsound";
  fs::create_directories(made);
  ASSERT_TRUE(run_quietly("python3 " + shell_quoted(fs::path(TUQ_TEST_DATA_DIR) / "unsound_zips.py") + " " +
                          shell_quoted(made)));

  // The builder's own archives are sound: every reader reads them alike.
  for (const std::string sound : {"sound", "zero_padded", "reversed_layout"}) {
    SCOPED_TRACE(sound);
    const fs::path archive = made / (sound + ".zip");
    const ReadResult by_us = ours(archive);
    ASSERT_TRUE(by_us) << *last_refusal;
    EXPECT_EQ(by_us->tree, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(unzip(archive), by_us);
    EXPECT_EQ(bsdtar(archive), by_us);
  }

  const std::string unsafe = "artifact rejected: folder cannot be extracted safely: ";
  const std::string written = (scratch / "read" / "ours" / "folder" / "a.txt").string();
  const std::string damaged = "artifact rejected: the sender's folder archive is damaged: " + written + ": ";
  struct Case {
    std::string name;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"overlapping", unsafe + "invalid Zip archive: \"b.txt\" overlaps another entry"},
      {"overlapping_reversed", unsafe + "invalid Zip archive: \"a.txt\" overlaps another entry"},
      {"overlapping_out_of_order", unsafe + "invalid Zip archive: \"b.txt\" overlaps another entry"},
      {"longer_stream", damaged + "invalid Zip archive: data beyond its recorded size"},
      {"compressed_longer", damaged + "invalid Zip archive: compressed data shorter than its recorded size"},
      {"stored_longer", damaged + "invalid Zip archive: data beyond its recorded size"},
      {"this_disk", unsafe + "unsupported Zip archive: it spans several disks"},
      {"directory_disk", unsafe + "unsupported Zip archive: it spans several disks"},
      {"count_on_disk", unsafe + "unsupported Zip archive: it spans several disks"},
      {"central_disk", unsafe + "unsupported Zip archive: it spans several disks"},
      {"two_end_records", unsafe + "invalid Zip archive: more than one end of central directory record"},
      {"end_record_in_comment", unsafe + "invalid Zip archive: more than one end of central directory record"},
      {"count_below_directory", unsafe + "invalid Zip archive: entries beyond the recorded count"},
      {"non_zero_tail", unsafe + "invalid Zip archive: no end of central directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ours(made / (c.name + ".zip")), std::nullopt);
    EXPECT_EQ(last_refusal, c.refusal);
  }
}

}  // namespace
}  // namespace tuq::client
