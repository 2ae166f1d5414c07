#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/fault_shim.hpp"
#include "client/raw_zip.hpp"
#include "refusing_mount.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/client/send/send_input.hpp"
#include "common/outside_tools.hpp"

namespace tuq::client {
namespace {

using test::raw_deflated;
using test::raw_stored;
using test::RawZipEntry;
using test::with_unix_mode;
using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::tree_of;
using testing::write_text;

constexpr std::string_view unsafe_folder = "artifact rejected: folder cannot be extracted safely: ";

class Extraction : public ::testing::Test {
 protected:
  // The archive unpacked into `destination`, its output folder held from the
  // start as an open holds it.
  static std::expected<ExtractedFolder, ClientError> unpack(FileHandle archive, std::uint64_t archive_size,
                                                            const std::filesystem::path& destination,
                                                            const ExtractLimits& limits, ArchiveAfter after) {
    auto output_folder = HeldFolder::open(destination.parent_path());
    if (!output_folder) return std::unexpected(std::move(output_folder.error()));
    return extract_folder_zip(std::move(archive), archive_size, *output_folder, destination, limits, after);
  }

  std::expected<ExtractedFolder, ClientError> extract(const std::string& archive, const ExtractLimits& limits = {}) {
    const auto path = scratch / "archive.zip";
    write_text(path, archive);
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return unpack(std::move(file), archive.size(), destination(), limits, ArchiveAfter::kept);
  }
  std::expected<ExtractedFolder, ClientError> extract(const std::vector<RawZipEntry>& entries,
                                                      const ExtractLimits& limits = {}) {
    return extract(test::build_raw_zip(entries), limits);
  }

  [[nodiscard]] std::filesystem::path destination() const { return scratch / "out" / "dest"; }

  // Refused with the text, and the output folder as it was before.
  void expect_refused(const std::expected<ExtractedFolder, ClientError>& result, const std::string& text,
                      ClientErrorKind kind = ClientErrorKind::Artifact) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind) << result.error().message();
    if (!text.empty()) {
      EXPECT_EQ(result.error().message(), text);
    }
    expect_nothing_left();
  }
  void expect_nothing_left() { EXPECT_EQ(names_in(scratch / "out"), before); }

  void SetUp() override { std::filesystem::create_directories(scratch / "out" / "unrelated"); }

  ScratchFolder scratch;
  std::vector<std::string> before{"unrelated"};
};

TEST_F(Extraction, HostileEntriesAreRefusedWithTheirMessage) {
  const std::string overlong = std::string(4097, 'n');
  struct Case {
    std::string label;
    std::vector<RawZipEntry> entries;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"parent",
       {raw_stored("ok.txt", "x"), raw_stored("../evil", "x")},
       "unsafe entry \"../evil\": relative path component"},
      {"absolute", {raw_stored("/etc/passwd", "x")}, "unsafe entry \"/etc/passwd\": empty or absolute path component"},
      {"backslash",
       {raw_stored("a\\..\\b", "x")},
       "unsafe entry \"a\\\\..\\\\b\": character not allowed in file names"},
      {"drive", {raw_stored("C:/x", "x")}, "unsafe entry \"C:/x\": character not allowed in file names"},
      {"nul", {raw_stored(std::string("a\0b", 3), "x")}, "unsafe entry \"a\\0b\": character not allowed in file names"},
      {"overlong", {raw_stored(overlong, "x")}, "unsafe entry \"" + overlong + "\": name too long"},
      {"device name", {raw_stored("sub/aux.c", "x")}, "unsafe entry \"sub/aux.c\": reserved device name"},
      {"not UTF-8", {raw_stored("caf\xE9", "x")}, "entry name is not UTF-8"},
      {"duplicate", {raw_stored("a.txt", "1"), raw_stored("a.txt", "2")}, "duplicate entry a.txt"},
      {"nested duplicate", {raw_stored("d/a.txt", "1"), raw_stored("d/a.txt", "2")}, "duplicate entry d/a.txt"},
      {"file over folder", {raw_stored("d/x", "1"), raw_stored("d", "2")}, "duplicate entry d"},
      {"folder over file", {raw_stored("d", "1"), raw_stored("d/x", "2")}, "duplicate entry d"},
      {"hidden character beside a climb",
       {raw_stored("a\u202E/../b", "x")},
       "unsafe entry \"a\\u{202e}/../b\": relative path component"},
      {"a mended name sent twice as it is",
       {raw_stored("a\u200Bb", "1"), raw_stored("a\u200Bb", "2")},
       "duplicate entry a_b"},
      {"symlink",
       {with_unix_mode(raw_stored("link", "/etc/passwd"), 0120777)},
       "\"link\" is not a regular file or folder"},
      {"device", {with_unix_mode(raw_stored("tty", ""), 0020620)}, "\"tty\" is not a regular file or folder"},
      {"pipe", {with_unix_mode(raw_stored("fifo", ""), 0010600)}, "\"fifo\" is not a regular file or folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refused(extract(c.entries), std::string(unsafe_folder) + c.reason);
  }
}

// Folders sent before names were held to the rule on characters that hide or
// reorder text still open: each such character, and a Unicode space at the end
// of a name, becomes "_", so that the name shows what it holds.
TEST_F(Extraction, NamesThatHideTextOpenWithWhatTheyHidShown) {
  struct Case {
    std::string label;
    std::string stored;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"right-to-left override", "invoice\u202Efdp.exe", {"invoice_fdp.exe"}},
      {"zero-width space in a folder's name", "a\u200Bb/c", {"a_b/", "a_b/c"}},
      {"byte order mark", "\uFEFFname", {"_name"}},
      {"tag characters", "report\U000E0069\U000E0067.pdf", {"report__.pdf"}},
      {"trailing no-break space", "dir\u00A0/x", {"dir_/", "dir_/x"}},
      {"trailing ideographic space", "x\u3000", {"x_"}},
      {"no-break space inside stays", "a\u00A0b", {"a\u00A0b"}},
      {"joiners and the soft hyphen stay",
       "\u0645\u06cc\u200c\u062e/\U0001F469\u200d\U0001F4BB\u00ad",
       {"\u0645\u06cc\u200c\u062e/", "\u0645\u06cc\u200c\u062e/\U0001F469\u200d\U0001F4BB\u00ad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = extract({raw_stored(c.stored, "content")});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(tree_of(destination()), c.tree);
    EXPECT_EQ(read_text(destination() / c.tree.back()), "content");
    std::filesystem::remove_all(destination());
  }
}

// Names sent apart that become one once mended each get a name of their own:
// a name the sender used as it stands keeps it, wherever the archive lists
// it, and the mended ones take the next free number in the archive's order;
// what each entry held stays with it.
TEST_F(Extraction, NamesThatBecomeAlikeGetNamesOfTheirOwn) {
  struct Case {
    std::string label;
    std::vector<std::string> sent;
    std::vector<std::string> created;  // for each entry in the order sent
  };
  const std::vector<Case> cases = {
      {"two hiding characters", {"a\u200Bb.txt", "a\u2060b.txt"}, {"a_b.txt", "a_b (2).txt"}},
      {"a name already there", {"a_b", "a\u200Bb"}, {"a_b", "a_b (2)"}},
      {"the plain name after the mended one", {"a\u200Bb.txt", "a_b.txt"}, {"a_b (2).txt", "a_b.txt"}},
      {"plain numbered names after the mended ones",
       {"a\u200Bb", "a\u2060b", "a_b (2)", "a_b"},
       {"a_b (3)", "a_b (4)", "a_b (2)", "a_b"}},
      {"a plain folder after a mended one", {"d\u200B/x.txt", "d_/y.txt"}, {"d_ (2)/x.txt", "d_/y.txt"}},
      {"a plain name in a mended folder", {"d\u200B/x\u200B", "d\u200B/x_"}, {"d_/x_ (2)", "d_/x_"}},
      {"three alike", {"x\u202E.pdf", "x\uFEFF.pdf", "x\u200B.pdf"}, {"x_.pdf", "x_ (2).pdf", "x_ (3).pdf"}},
      {"a numbered name taken already", {"a_b", "a_b (2)", "a\u200Bb"}, {"a_b", "a_b (2)", "a_b (3)"}},
      {"two folders", {"d\u200B/x.txt", "d\u2060/x.txt", "d\u200B/y.txt"}, {"d_/x.txt", "d_ (2)/x.txt", "d_/y.txt"}},
      {"trailing spaces", {"dir\u00A0/x", "dir\u3000/x"}, {"dir_/x", "dir_ (2)/x"}},
      {"a name that starts with a dot", {".\u200Bprofile", "._profile"}, {"._profile (2)", "._profile"}},
      {"letter case stays apart", {"A\u200B", "a\u200B"}, {"A_", "a_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RawZipEntry> entries;
    for (const std::string& name : c.sent) entries.push_back(raw_stored(name, "sent as " + name));
    const auto result = extract(entries);
    ASSERT_TRUE(result) << result.error().message();
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(read_text(destination() / c.created[i]), "sent as " + c.sent[i]) << c.created[i];
    }
    std::filesystem::remove_all(destination());
  }
}

// An archive Python's zipfile writes with such names opens the same way.
TEST_F(Extraction, NamesMadeAlikeInAnArchiveOfPythonsZipfile) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const auto path = scratch / "python.zip";
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name in ['a\\u200bb.txt', 'a_b.txt', 'report\\u202e.pdf', 'report\\u2060.pdf', 'notes\\u3000/a.txt', 'notes\\u00a0/a.txt',"
      " '\\u180e\\u0600\\u06dd\\u070f.txt']:\n"
      "        z.writestr(name, name.encode('utf-8'))\n";
  write_text(scratch / "make.py", script);
  ASSERT_EQ(tuq::testing::run_tool(("python3 " + (scratch / "make.py").string() + " " + path.string()).c_str()), 0);
  const auto result = extract(read_text(path));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(
      tree_of(destination()),
      (std::vector<std::string>{"a_b (2).txt", "a_b.txt", "notes_ (2)/", "notes_ (2)/a.txt", "notes_/", "notes_/a.txt",
                                "report_ (2).pdf", "report_.pdf", "\u180e\u0600\u06dd\u070f.txt"}));
  EXPECT_EQ(read_text(destination() / "report_ (2).pdf"), "report\u2060.pdf");
  EXPECT_EQ(read_text(destination() / "notes_ (2)" / "a.txt"), "notes\u00a0/a.txt");
  EXPECT_EQ(read_text(destination() / "a_b.txt"), "a_b.txt");
}

// The recipient is told which of the sender's names were not kept, each
// once, where it was renamed, in the archive's order: a folder's files
// follow it without being named again.
TEST_F(Extraction, TheEntriesRenamedAreTold) {
  struct Case {
    std::string label;
    std::vector<std::string> sent;
    std::vector<RenamedEntry> renamed;
  };
  const std::vector<Case> cases = {
      {"nothing to mend", {"a.txt", "d/", "d/b.txt"}, {}},
      {"a mended name and the sender's own",
       {"a\u200Bb.txt", "a_b.txt"},
       {{.sent = "a\u200Bb.txt", .placed = "a_b (2).txt"}}},
      {"a mended folder and its files",
       {"d\u00A0/x.txt", "d\u00A0/y\u202E.txt", "e/f.txt"},
       {{.sent = "d\u00A0", .placed = "d_"}, {.sent = "d\u00A0/y\u202E.txt", .placed = "d_/y_.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RawZipEntry> entries;
    for (const std::string& name : c.sent) entries.push_back(raw_stored(name, name));
    const auto result = extract(entries);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->renamed, c.renamed);
    std::filesystem::remove_all(destination());
  }
}

// What the folder writer wrote under the earlier, looser name rule opens.
TEST_F(Extraction, AFolderWrittenUnderTheEarlierNameRuleOpens) {
  const auto path = scratch / "earlier.zip";
  {
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    auto writer = ZipWriter::open(file.fd());
    ASSERT_TRUE(writer);
    for (const std::string name :
         {"invoice\u202Efdp.exe", "sub\u200B/", "sub\u200B/note\u00A0", "\u0645\u06cc\u200c.txt"}) {
      ZipEntryOptions options;
      options.directory = name.ends_with('/');
      ASSERT_TRUE(writer->start_entry(name, options));
      if (!options.directory) {
        ASSERT_TRUE(writer->write(crypto::as_bytes(std::string_view(name))));
      }
    }
    ASSERT_TRUE(writer->finish());
  }
  const auto result = extract(read_text(path));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(tree_of(destination()),
            (std::vector<std::string>{"invoice_fdp.exe", "sub_/", "sub_/note_", "\u0645\u06cc\u200c.txt"}));
  EXPECT_EQ(read_text(destination() / "invoice_fdp.exe"), "invoice\u202Efdp.exe");
  EXPECT_EQ(read_text(destination() / "sub_" / "note_"), "sub\u200B/note\u00A0");
}

TEST_F(Extraction, EncryptedAndUnsupportedEntries) {
  RawZipEntry encrypted = raw_stored("secret.txt", "xxxxxxxxxxxx");
  encrypted.flags = 1;
  RawZipEntry aes = raw_stored("aes.txt", "x");
  aes.method = 99;
  aes.flags = 1;
  RawZipEntry bzip2 = raw_stored("b.txt", "x");
  bzip2.method = 12;
  // Nothing asked for a password: both say what the entry is.
  expect_refused(extract({encrypted}),
                 std::string(unsafe_folder) + "unsupported Zip archive: encrypted entries aren't supported");
  expect_refused(extract({aes}),
                 std::string(unsafe_folder) + "unsupported Zip archive: encrypted entries aren't supported");
  expect_refused(extract({bzip2}), std::string(unsafe_folder) + "compression method not supported: 12");
}

TEST_F(Extraction, DamagedArchives) {
  const std::vector<RawZipEntry> entries = {raw_stored("a.txt", "alpha"), raw_stored("b.txt", "beta")};
  test::RawZipOptions cut;
  cut.cut_central_directory = 30;
  expect_refused(extract(test::build_raw_zip(entries, cut)), "");
  expect_refused(extract(std::string("PK\x03\x04 not an archive at all")), "");
  expect_refused(extract(std::string()), "");

  // A local header that disagrees with the directory.
  std::string archive = test::build_raw_zip(entries);
  archive[8] = 8;  // the first local header's method
  expect_refused(extract(archive), "");
}

// The archive comes out of a verified file: data that fails its own check is
// the sender's damaged archive, not a problem of this computer's files.
constexpr std::string_view damaged_archive = "artifact rejected: the sender's folder archive is damaged: ";

TEST_F(Extraction, SizesThatLie) {
  // Recorded larger than the data: the data ends early.
  RawZipEntry longer = raw_stored("a.txt", "short");
  longer.uncompressed_size = 500;
  // Recorded smaller than what the deflate stream holds: cut off, then the checksum fails.
  RawZipEntry shorter = raw_deflated("b.txt", std::string(100000, 'b'));
  shorter.uncompressed_size = 10;
  RawZipEntry bad_crc = raw_deflated("c.txt", "checksum");
  bad_crc.crc ^= 1;
  const struct {
    const char* name;
    RawZipEntry entry;
  } cases[] = {{"data ends early", longer}, {"data longer than recorded", shorter}, {"checksum", bad_crc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract({c.entry});
    expect_refused(result, "");
    if (!result) {
      EXPECT_TRUE(result.error().message().starts_with(std::string(damaged_archive) +
                                                       display_path(destination() / c.entry.name)))
          << result.error().message();
    }
  }
}

TEST_F(Extraction, AnArchiveOfZipWithAChangedDataByteIsTheSendersDamage) {
  if (std::system("command -v zip > /dev/null") != 0) GTEST_SKIP() << "zip is missing";
  const auto source = scratch / "src";
  write_text(source / "notes.txt", "a line that zip stores as it is");
  ASSERT_EQ(tuq::testing::run_tool(("cd '" + source.string() + "' && zip -q -0 ../made.zip notes.txt").c_str()), 0);
  std::string made = read_text(scratch / "made.zip");
  const std::size_t data = made.find("a line that zip stores");
  ASSERT_NE(data, std::string::npos);
  made[data] = 'A';
  const auto result = extract(made);
  expect_refused(result, "");
  if (!result) {
    EXPECT_TRUE(
        result.error().message().starts_with(std::string(damaged_archive) + display_path(destination() / "notes.txt")))
        << result.error().message();
  }
}

// Another reader may take an entry's local header or its data descriptor at
// its word: where either disagrees with the central directory, the archive
// holds two entries in one, and the sender's archive is damaged. Archives of
// zip and of Python's zipfile (to a pipe: with data descriptors), each edited
// in one field.
TEST_F(Extraction, LocalHeadersAndDescriptorsThatDisagreeAreDamage) {
  if (std::system("command -v zip > /dev/null") != 0) GTEST_SKIP() << "zip is missing";
  if (std::system("command -v python3 > /dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  const auto source = scratch / "src";
  write_text(source / "notes.txt", "a line of notes, and another line of notes");
  const std::string piped =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.write('notes.txt')\n";
  write_text(scratch / "piped.py", piped);
  const auto made = [&](const std::string& command) {
    std::filesystem::remove(scratch / "made.zip");
    EXPECT_EQ(tuq::testing::run_tool("cd '" + source.string() + "' && " + command), 0) << command;
    return read_text(scratch / "made.zip");
  };
  const std::string by_zip = made("zip -q ../made.zip notes.txt");
  const std::string by_python = made("python3 ../piped.py | cat > ../made.zip");
  ASSERT_TRUE(extract(by_zip));
  std::filesystem::remove_all(destination());
  ASSERT_TRUE(extract(by_python));
  std::filesystem::remove_all(destination());
  const test::ZipLayout python_layout = test::read_zip_layout(by_python);
  ASSERT_EQ(python_layout.entries.size(), 1u);
  ASSERT_NE(python_layout.entries[0].flags & 8, 0) << "Python wrote no data descriptor";
  // The descriptor follows the data: signature, CRC-32, sizes.
  const std::size_t descriptor =
      30 + 9 + python_layout.entries[0].local_extra.size() + python_layout.entries[0].compressed_size;
  ASSERT_EQ(by_python.substr(descriptor, 4), std::string("PK\x07\x08", 4));

  const auto edited = [](std::string archive, std::size_t at, char value) {
    archive[at] = static_cast<char>(archive[at] ^ value);
    return archive;
  };
  const std::string local =
      "invalid Zip archive: the local header of \"notes.txt\" disagrees with the central directory";
  const std::string described =
      "invalid Zip archive: the data descriptor of \"notes.txt\" disagrees with the central directory "
      "(its CRC-32 or sizes)";
  struct Case {
    std::string label;
    std::string archive;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another name", edited(by_zip, 30, 0x20), local + " (its name)"},
      {"another method", edited(by_zip, 8, 8), local + " (its compression method)"},
      {"names marked UTF-8", edited(by_zip, 7, 0x08), local + " (its flags)"},
      {"a data descriptor the directory doesn't mark", edited(by_zip, 6, 0x08), local + " (its flags)"},
      {"another CRC-32", edited(by_zip, 14, 1), local + " (its CRC-32)"},
      {"another compressed size", edited(by_zip, 18, 1), local + " (its sizes)"},
      {"another size", edited(by_zip, 22, 1), local + " (its sizes)"},
      {"a CRC-32 beside the descriptor's", edited(by_python, 14, 1), local + " (its CRC-32)"},
      {"no data descriptor marked", edited(by_python, 6, 0x08), local + " (its flags)"},
      {"the descriptor's CRC-32", edited(by_python, descriptor + 4, 1), described},
      {"the descriptor's compressed size", edited(by_python, descriptor + 8, 1), described},
      {"the descriptor's size", edited(by_python, descriptor + 12, 1), described},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = extract(c.archive);
    expect_refused(result, std::string(unsafe_folder) + c.reason);
    if (!result) {
      const auto* refused = result.error().get_if<ClientError::Artifact>();
      ASSERT_NE(refused, nullptr);
      EXPECT_TRUE(refused->damaged_folder);
    }
  }
}

TEST_F(Extraction, TheBudgetHoldsExactlyAtItsEdge) {
  ExtractLimits limits;
  limits.max_total = 300000;
  const std::string over = std::string(unsafe_folder) + "folder expands beyond the size limit (300000 bytes)";
  ASSERT_TRUE(extract({raw_deflated("a", std::string(200000, 0)), raw_deflated("b", std::string(100000, 0))}, limits));
  EXPECT_EQ(std::filesystem::file_size(destination() / "b"), 100000u);
  std::filesystem::remove_all(destination());
  expect_refused(
      extract({raw_deflated("a", std::string(200000, 0)), raw_deflated("b", std::string(100001, 0))}, limits), over);
  // A bomb: far beyond the budget, cut off one byte past it.
  expect_refused(extract({raw_deflated("bomb", std::string(20 << 20, 0))}, limits), over);
  // Folders cost nothing.
  ASSERT_TRUE(extract({raw_stored("x/", ""), raw_stored("x/y/", ""), raw_stored("z/", "")}, limits));
  EXPECT_EQ(tree_of(destination()), (std::vector<std::string>{"x/", "x/y/", "z/"}));
}

TEST(ExpansionBudget, RatioSlackAndCeiling) {
  const ExtractLimits limits;
  EXPECT_EQ(expansion_budget(1024, limits), 1024u * 200u + 16777216u);
  EXPECT_EQ(expansion_budget(0, limits), 16777216u);
  EXPECT_EQ(expansion_budget(std::uint64_t{1} << 30, limits), 68719476736u);
  EXPECT_EQ(expansion_budget(UINT64_MAX, limits), 68719476736u);
  ExtractLimits unbounded;
  unbounded.max_total = UINT64_MAX;
  EXPECT_EQ(expansion_budget(UINT64_MAX / 100, unbounded), UINT64_MAX);
}

TEST_F(Extraction, TheEntryCountHoldsExactlyAtItsEdge) {
  std::vector<RawZipEntry> entries(100000, raw_stored("d/", ""));
  ASSERT_TRUE(extract(entries)) << "100000 entries";
  EXPECT_EQ(tree_of(destination()), (std::vector<std::string>{"d/"}));
  std::filesystem::remove_all(destination());
  entries.push_back(raw_stored("late.txt", "x"));
  expect_refused(extract(entries), std::string(unsafe_folder) + "folder has 100001 entries (limit 100000)");
}

TEST_F(Extraction, FoldersFilesAndModes) {
  RawZipEntry dos_folder = raw_stored("dosdir", "");
  dos_folder.made_by = 0;
  dos_folder.external_attributes = 0x10;
  RawZipEntry unix_folder = with_unix_mode(raw_stored("unixdir", ""), 0040755);
  ASSERT_TRUE(extract({raw_stored("a/", ""), raw_deflated("a/b.txt", "bee"), raw_stored("x/y/z.txt", "zed"),
                       raw_stored("plain", "no attributes"), dos_folder, unix_folder,
                       with_unix_mode(raw_stored("exec.sh", "#!"), 0100755), raw_stored("a/c.txt", "see")}));
  EXPECT_EQ(tree_of(destination()), (std::vector<std::string>{"a/", "a/b.txt", "a/c.txt", "dosdir/", "exec.sh", "plain",
                                                              "unixdir/", "x/", "x/y/", "x/y/z.txt"}));
  EXPECT_EQ(read_text(destination() / "a" / "b.txt"), "bee");
  EXPECT_EQ(read_text(destination() / "a" / "c.txt"), "see");
  // Stored permissions are not applied: a file gets the mode any new file
  // gets here, as a copy would have it.
  write_text(scratch / "copied.sh", "#!");
  EXPECT_EQ(std::filesystem::status(destination() / "exec.sh").permissions(),
            std::filesystem::status(scratch / "copied.sh").permissions());
  EXPECT_EQ(names_in(scratch / "out"), (std::vector<std::string>{"dest", "unrelated"}));
}

TEST_F(Extraction, NeverReplacesWhatIsThere) {
  std::filesystem::create_directories(destination());
  write_text(destination() / "mine.txt", "keep");
  auto result = extract({raw_stored("a.txt", "x")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(destination() / "mine.txt"), "keep");
  std::filesystem::remove_all(destination());

  // A link planted under the destination's name is not followed.
  std::filesystem::create_directories(scratch / "elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", destination());
  result = extract({raw_stored("a.txt", "x")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_TRUE(names_in(scratch / "elsewhere").empty());
}

TEST_F(Extraction, APackedFolderComesBackAsItWas) {
  write_text(scratch / "src" / "B.txt", "upper");
  write_text(scratch / "src" / "a.txt", "lower");
  write_text(scratch / "src" / "sub" / "c.bin", std::string(300000, 'c'));
  std::filesystem::create_directories(scratch / "src" / "empty");
  auto archive = zip_folder_into(scratch / "src", scratch.path());
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_TRUE(extract(read_text(archive->path())));
  EXPECT_EQ(tree_of(destination()), tree_of(scratch / "src"));
  EXPECT_EQ(read_text(destination() / "sub" / "c.bin"), read_text(scratch / "src" / "sub" / "c.bin"));
}

TEST_F(Extraction, NamesDifferingInLetterCaseStayApart) {
  // Linux keeps them apart, and so do real source trees: two files, two folders, never a merge.
  ASSERT_TRUE(extract({raw_stored("Makefile", "upper"), raw_stored("makefile", "lower"), raw_stored("Docs/a.txt", "A"),
                       raw_stored("docs/b.txt", "B"), raw_stored("d/x", "1"), raw_stored("D", "2")}));
  EXPECT_EQ(tree_of(destination()), (std::vector<std::string>{"D", "Docs/", "Docs/a.txt", "Makefile", "d/", "d/x",
                                                              "docs/", "docs/b.txt", "makefile"}));
  EXPECT_EQ(read_text(destination() / "Makefile"), "upper");
  EXPECT_EQ(read_text(destination() / "makefile"), "lower");
}

// A disk that folds letter case (an exFAT stick, an SMB share) takes two
// names of the sender's folder for one: that is the disk's limit, told as a
// file problem of that disk with both names, and another folder may hold
// them. The archives are Python zipfile's; the disk a case-folding FUSE mount.
// Folded as exFAT's kernel driver folds them (one inode for every spelling)
// and as exfat-fuse does (an inode for each), the two names are told alike.
class CaseFoldingDisk : public Extraction, public ::testing::WithParamInterface<testing::LetterCase> {};

INSTANTIATE_TEST_SUITE_P(Inodes, CaseFoldingDisk,
                         ::testing::Values(testing::LetterCase::folded, testing::LetterCase::folded_own_inodes),
                         [](const ::testing::TestParamInfo<testing::LetterCase>& folding) {
                           return folding.param == testing::LetterCase::folded ? "OneInode" : "AnInodePerSpelling";
                         });

TEST_P(CaseFoldingDisk, NamesADiskTakesForOneAreThatDisksLimit) {
  auto mount = testing::RefusingMount::make(scratch.path(), GetParam());
  if (!mount) GTEST_SKIP() << "no case-folding disk to test on: " << mount.error();
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::filesystem::path output = (*mount)->root() / "out";
  std::filesystem::create_directories(output / "unrelated");
  ASSERT_TRUE(std::filesystem::exists(output / "UNRELATED")) << "the mount keeps letter case apart";
  const std::string folder_text = "the sender's folder holds names that differ only in case (";
  const std::string disk_text = "), which the disk that holds " + display_path(output) + " can't keep apart";
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::string alike;  // as the message names them
  };
  const std::vector<Case> cases = {
      {"two files", {"README", "readme"}, "README, readme"},
      {"two folders", {"Docs/a.txt", "docs/b.txt"}, "Docs, docs"},
      {"a folder after a file", {"Makefile", "makefile/x"}, "Makefile, makefile"},
      {"a file after a folder", {"sub/Notes.txt", "sub/notes.txt"}, "sub/Notes.txt, sub/notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n";
    for (const std::string& name : c.names) script += "    z.writestr('" + name + "', 'sent as " + name + "')\n";
    write_text(scratch / "make.py", script);
    const auto archive = scratch / "alike.zip";
    ASSERT_EQ(std::system(("python3 '" + (scratch / "make.py").string() + "' '" + archive.string() + "'").c_str()), 0);
    FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const auto result =
        unpack(std::move(file), std::filesystem::file_size(archive), output / "dest", {}, ArchiveAfter::kept);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(result.error().message(), folder_text + c.alike + disk_text);
    const auto* failed = result.error().get_if<ClientError::Io>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->where, output);
    EXPECT_EQ(names_in(output), (std::vector<std::string>{"unrelated"}));
  }
}

// The Zip64 end record stands in for the fields of the end record that are at
// their largest; a field that gives a value of its own must agree with it, and
// neither may name a second disk. Other edits of the same archive, beside.
TEST_F(Extraction, EndRecordsMustAgreeAndNameOneDisk) {
  test::RawZipOptions zip64;
  zip64.zip64_end = true;
  const std::string sound = test::build_raw_zip({raw_stored("a.txt", "alpha"), raw_deflated("b.txt", "beta")}, zip64);
  const std::size_t end = sound.size() - 22;
  const std::size_t locator = end - 20;
  const std::size_t record = locator - 56;
  const auto edited = [&](std::size_t at, std::string_view bytes) {
    std::string archive = sound;
    archive.replace(at, bytes.size(), bytes);
    return archive;
  };
  struct Case {
    std::string label;
    std::string archive;
    std::string reason;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"as written", sound, ""},
      {"a count of its own that agrees", edited(end + 8, std::string("\2\0\2\0", 4)), ""},
      {"a count of its own that disagrees", edited(end + 8, std::string("\5\0\5\0", 4)),
       "invalid Zip archive: its two end records disagree"},
      {"a directory offset of its own that disagrees", edited(end + 16, std::string("\0\0\0\0", 4)),
       "invalid Zip archive: its two end records disagree"},
      {"two disks in the locator", edited(locator + 16, std::string("\2\0\0\0", 4)),
       "unsupported Zip archive: it spans several disks"},
      {"the Zip64 end record on another disk", edited(locator + 4, std::string("\1\0\0\0", 4)),
       "unsupported Zip archive: it spans several disks"},
      {"the Zip64 record's own disk", edited(record + 16, std::string("\1\0\0\0", 4)),
       "unsupported Zip archive: it spans several disks"},
      {"the Zip64 record's count on its disk", edited(record + 24, std::string("\1", 1)),
       "unsupported Zip archive: it spans several disks"},
      {"a larger count than the directory holds",
       test::build_raw_zip({raw_stored("a.txt", "alpha")}, {.claimed_entries = 2}),
       "invalid Zip archive: fewer entries than the recorded count"},
      {"padded with zeros to bsdtar's largest block", sound + std::string(4 << 20, '\0'), ""},
      {"padded with more zeros than any block", sound + std::string(5 << 20, '\0'),
       "invalid Zip archive: no end of central directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = extract(c.archive);
    if (c.reason.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(tree_of(destination()), (std::vector<std::string>{"a.txt", "b.txt"}));
      std::filesystem::remove_all(destination());
    } else {
      expect_refused(result, std::string(unsafe_folder) + c.reason);
    }
  }
}

TEST_F(Extraction, AnArchiveWithoutEntriesIsAnEmptyFolder) {
  ASSERT_TRUE(extract(test::build_raw_zip({})));
  EXPECT_TRUE(names_in(destination()).empty());
  std::filesystem::remove_all(destination());
  test::RawZipOptions zip64;
  zip64.zip64_end = true;
  ASSERT_TRUE(extract(test::build_raw_zip({}, zip64)));
  EXPECT_TRUE(names_in(destination()).empty());
}

TEST_F(Extraction, SizesAndOffsetsComeFromTheZip64Field) {
  const std::string big(70000, 'z');
  std::vector<RawZipEntry> entries = {raw_stored("stored.txt", "stored"), raw_deflated("sub/deflated.bin", big),
                                      raw_stored("sub/", "")};
  for (RawZipEntry& entry : entries) entry.zip64_sizes = true;
  ASSERT_TRUE(extract(entries));
  EXPECT_EQ(read_text(destination() / "stored.txt"), "stored");
  EXPECT_EQ(read_text(destination() / "sub" / "deflated.bin"), big);
  std::filesystem::remove_all(destination());

  // The local header's Zip64 sizes must agree with the directory's.
  RawZipEntry lying = raw_stored("a.txt", "abc");
  lying.zip64_sizes = true;
  std::string archive = test::build_raw_zip({lying});
  const std::size_t local_size = 30 + 5 + 4;  // header, name, Zip64 tag and length
  archive[local_size] = 9;                    // the local uncompressed size's low byte
  expect_refused(extract(archive), std::string(unsafe_folder) +
                                       "invalid Zip archive: the local header of \"a.txt\" disagrees with the "
                                       "central directory (its sizes)");
}

// Write, close and flush failures of the output are the output's: Io, named
// by the user's path, and nothing under the final name.
TEST_F(Extraction, OutputFailuresAreIoAndLeaveNothing) {
  struct Case {
    std::string label;
    test::FaultCall call;
    int error;
    std::string text;
  };
  const std::string shown = destination().string();
  const std::vector<Case> cases = {
      {"full disk", test::FaultCall::write, ENOSPC, "writing " + shown + "/sub/b.txt: No space left on device"},
      {"close", test::FaultCall::close, EIO, "writing " + shown + "/sub/b.txt: Input/output error"},
      {"flush of a file", test::FaultCall::fdatasync, EIO, "writing " + shown + "/sub/b.txt: Input/output error"},
      {"flush of a folder", test::FaultCall::fsync, EIO, "writing " + shown + "/sub: Input/output error"},
      {"quota", test::FaultCall::write, EDQUOT, "writing " + shown + "/sub/b.txt: Disk quota exceeded"},
  };
  const std::string archive = test::build_raw_zip({raw_stored("sub/b.txt", "bee"), raw_deflated("c.txt", "sea")});
  const auto path = scratch / "archive.zip";
  write_text(path, archive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<ExtractedFolder, ClientError> result;
    {
      test::FaultShim fault(c.call, scratch / "out", c.error);
      result = unpack(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), archive.size(), destination(), {},
                      ArchiveAfter::kept);
      EXPECT_GE(fault.failed(), 1u);
    }
    expect_refused(result, c.text, ClientErrorKind::Io);
    EXPECT_EQ(result.error().message().find(".tuq-partial"), std::string::npos);
  }
}

// A disk that is full before anything is unpacked fails the trial of the
// final move on the folder it makes for it: said of the output folder, as
// the unpacking it is, not as a move.
TEST_F(Extraction, AFullDiskBeforeAnythingIsUnpackedIsSaidOfTheOutputFolder) {
  const std::string archive = test::build_raw_zip({raw_stored("a.txt", "alpha")});
  const auto path = scratch / "archive.zip";
  write_text(path, archive);
  const std::string output = (scratch / "out").string();
  for (const auto& [error, text] : {std::pair{ENOSPC, "No space left on device"}, {EDQUOT, "Disk quota exceeded"}}) {
    SCOPED_TRACE(text);
    std::expected<ExtractedFolder, ClientError> result;
    {
      // The workspace itself is made; the folder made inside it for the trial is not.
      test::FaultShim fault(test::FaultCall::make_folder, scratch / "out", error, 1);
      result = unpack(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), archive.size(), destination(), {},
                      ArchiveAfter::kept);
      EXPECT_EQ(fault.failed(), 1u);
    }
    expect_refused(result, "unpacking the folder in " + output + ": " + text, ClientErrorKind::Io);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().get_if<ClientError::Io>()->where, scratch / "out");
  }
}

// An output folder renamed while a folder is unpacked into it still receives
// it, and the result names where the folder is now, not the old path, where
// "Show in folder" would find nothing.
TEST_F(Extraction, AnOutputFolderRenamedMeanwhileIsWhereTheFolderIsSaidToBe) {
  const std::string archive = test::build_raw_zip({raw_stored("a.txt", "alpha"), raw_stored("b.txt", "beta")});
  const auto path = scratch / "archive.zip";
  write_text(path, archive);
  std::array<int, 2> reached{};
  std::array<int, 2> resume{};
  ASSERT_EQ(::pipe2(reached.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume.data(), O_CLOEXEC), 0);
  std::expected<ExtractedFolder, ClientError> result;
  {
    const test::WriteStall stall(scratch / "out", 0, reached[1], resume[0]);
    std::thread unpacking([&] {
      result = unpack(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), archive.size(), destination(), {},
                      ArchiveAfter::kept);
    });
    // A generous deadline: it only ends a hang of a writer never held up.
    pollfd waiting{.fd = reached[0], .events = POLLIN, .revents = 0};
    char byte = 0;
    const bool held = ::poll(&waiting, 1, 120000) == 1 && ::read(reached[0], &byte, 1) == 1;
    std::filesystem::rename(scratch / "out", scratch / "renamed");
    EXPECT_EQ(::write(resume[1], "x", 1), 1);
    unpacking.join();
    EXPECT_TRUE(held);
  }
  for (const int fd : {reached[0], reached[1], resume[0], resume[1]}) ::close(fd);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->path, scratch / "renamed" / "dest");
  EXPECT_EQ(read_text(scratch / "renamed" / "dest" / "b.txt"), "beta");

  // Where nothing moved, the destination as it was asked for.
  std::filesystem::rename(scratch / "renamed", scratch / "out");
  std::filesystem::remove_all(destination());
  const auto again = extract(archive);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, destination());
}

// A read of the decrypted archive that fails is said as a read error, not as
// a damaged archive, wherever in the archive it comes.
TEST_F(Extraction, AFailedReadOfTheArchiveIsAReadError) {
  const std::string archive =
      test::build_raw_zip({raw_stored("sub/b.txt", std::string(1 << 20, 'b')), raw_deflated("c.txt", "sea")});
  const auto path = scratch / "in" / "archive.zip";
  write_text(path, archive);
  // Every read of the archive fails in turn, until one run needs no more reads.
  for (unsigned skip = 0;; ++skip) {
    SCOPED_TRACE("reads that pass first: " + std::to_string(skip));
    ASSERT_LT(skip, 1000U) << "the extraction never finished";
    std::expected<ExtractedFolder, ClientError> result;
    unsigned failed = 0;
    {
      test::FaultShim fault(test::FaultCall::read, scratch / "in", EIO, skip);
      result = unpack(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), archive.size(), destination(), {},
                      ArchiveAfter::kept);
      failed = fault.failed();
    }
    if (failed == 0) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_GT(skip, 1U);
      break;
    }
    expect_refused(result, "reading the folder archive: Input/output error", ClientErrorKind::Io);
  }
}

// A name in the sender's folder longer than this disk takes is said as the
// sender's, with the system's own text kept.
TEST_F(Extraction, ANameLongerThanTheDiskTakesIsTheSenders) {
  const std::string name(300, 'n');
  const auto result = extract({raw_stored("ok.txt", "x"), raw_stored("sub/" + name, "x")});
  const std::string shown = destination().string() + "/sub/" + name;
  expect_refused(result,
                 "the sender's folder holds a name longer than the disk it is opened to allows: " + shown +
                     " (300 bytes: File name too long)",
                 ClientErrorKind::Io);
  const auto* failed = result.error().get_if<ClientError::Io>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, std::errc::filename_too_long);
}

// A folder of many files reaches the disk in one flush of the file system or
// file by file, as the disk's other work decides; a failure either way is the
// folder's own and leaves nothing.
TEST_F(Extraction, AFailedFlushOfManyFilesLeavesNothing) {
  std::vector<test::RawZipEntry> entries;
  for (int i = 0; i < 2100; ++i) entries.push_back(raw_stored("many/" + std::to_string(i) + ".txt", "x"));
  const std::string archive = test::build_raw_zip(entries);
  const auto path = scratch / "archive.zip";
  write_text(path, archive);
  std::expected<ExtractedFolder, ClientError> result;
  {
    test::FaultShim each(test::FaultCall::fdatasync, scratch / "out", EIO);
    test::FaultShim whole(test::FaultCall::syncfs, scratch / "out", EIO);
    result = unpack(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), archive.size(), destination(), {},
                    ArchiveAfter::kept);
    EXPECT_GE(each.failed() + whole.failed(), 1u);
  }
  expect_refused(result, "", ClientErrorKind::Io);
  const std::string message = result.error().message();
  EXPECT_TRUE(message.starts_with("writing " + destination().string())) << message;
  EXPECT_TRUE(message.ends_with(": Input/output error")) << message;
}

// Names as people write them, with the joiners and the soft hyphen their spelling needs.
const std::vector<std::string> real_names = {
    "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf",               // Persian, with a zero-width non-joiner
    "\u0939\u093f\u0928\u094d\u0926\u0940 \u0930\u200d\u094d\u092f.txt",  // Hindi, with a joiner
    "\u0d2e\u0d32\u0d2f\u0d3e\u0d33\u0d02 \u0d28\u0d4d\u200d.txt",        // Malayalam, a chillu with a joiner
    "\U0001F469\u200d\U0001F4BB notes.txt",                               // an emoji sequence
    "Donau\u00addampf\u00adschiff.odt",                                   // soft hyphens
};

// Archives written by other tools, read back byte for byte.
TEST_F(Extraction, ArchivesOfOtherWritersOpenAsTheirFolder) {
  const auto source = scratch / "src";
  write_text(source / "Makefile", "upper");
  write_text(source / "makefile", "lower");
  write_text(source / "caf\u00e9.txt", "nfc");
  write_text(source / "cafe\u0301.txt", "nfd");
  for (const std::string& name : real_names) write_text(source / "names" / name, name);
  write_text(source / "sub" / "deep" / "big.bin", std::string(200000, 'q') + "end");
  std::filesystem::create_directories(source / "empty" / "inner");
  struct Case {
    std::string label;
    std::string tool;
    std::string command;  // run in the source folder, writes ../made.zip
  };
  const std::string python =
      "import os, zipfile\n"
      "with zipfile.ZipFile('../made.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for root, dirs, files in os.walk('.'):\n"
      "        for d in dirs: z.write(os.path.join(root, d)[2:] + '/')\n"
      "        for f in files:\n"
      "            p = os.path.join(root, f)[2:]\n"
      "            with open(p, 'rb') as src, z.open(p, 'w', force_zip64=True) as out:\n"
      "                out.write(src.read())\n";
  write_text(scratch / "make.py", python);
  const std::vector<Case> cases = {
      {"zip", "zip", "zip -q -r ../made.zip ."},
      {"zip with Zip64 forced", "zip", "zip -q -r -fz ../made.zip ."},
      {"zip from a pipe (data descriptors)", "zip", "zip -q -r - . > ../made.zip"},
      {"bsdtar", "bsdtar", "bsdtar --format zip -cf ../made.zip $(ls -A)"},
      {"Python's zipfile with Zip64 forced", "python3", "python3 ../make.py"},
  };
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (std::system(("command -v " + c.tool + " > /dev/null").c_str()) != 0) {
      missing += " " + c.tool;
      continue;
    }
    std::filesystem::remove(scratch / "made.zip");
    ASSERT_EQ(tuq::testing::run_tool(("cd '" + source.string() + "' && " + c.command).c_str()), 0);
    const auto made = read_text(scratch / "made.zip");
    const auto result = extract(made);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(tree_of(destination()), tree_of(source));
    for (const std::string name : {"Makefile", "makefile", "caf\u00e9.txt", "cafe\u0301.txt", "sub/deep/big.bin"})
      EXPECT_EQ(read_text(destination() / name), read_text(source / name)) << name;
    for (const std::string& name : real_names) EXPECT_EQ(read_text(destination() / "names" / name), name);
    std::filesystem::remove_all(destination());
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed, so not tried:" << missing;
}

// An open's archive is thrown away once unpacked, so a large entry's pages
// are punched out of it as they are unpacked rather than written to the disk
// beside the unpacked copy; a kept archive is left as it was. Python's
// zipfile writes the archive: large entries stored and deflated (random
// bytes, which don't shrink), with small ones between them.
TEST_F(Extraction, AThrownAwayArchiveGivesBackItsLargeEntriesAsTheyAreUnpacked) {
  if (std::system("command -v python3 > /dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  const auto made = scratch / "made.zip";
  const std::string python =
      "import random, sys, zipfile\n"
      "r = random.Random(7)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('a.txt', 'first')\n"
      "    z.writestr('big/stored.bin', r.randbytes(24 << 20), zipfile.ZIP_STORED)\n"
      "    z.writestr('b.txt', 'between')\n"
      "    z.writestr('big/deflated.bin', r.randbytes(20 << 20), zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('c.txt', 'last')\n";
  write_text(scratch / "make.py", python);
  ASSERT_EQ(
      tuq::testing::run_tool(("python3 '" + (scratch / "make.py").string() + "' '" + made.string() + "'").c_str()), 0);
  const std::string original = read_text(made);

  // Whether this file system punches holes at all: without, the archive keeps its space.
  const auto probe = scratch / "probe";
  write_text(probe, std::string(1 << 20, 'p'));
  bool punches = false;
  {
    FileHandle file(::open(probe.c_str(), O_RDWR | O_CLOEXEC));
    punches =
        ::fsync(file.fd()) == 0 && ::fallocate(file.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  }

  struct Case {
    const char* label;
    ArchiveAfter after;
  };
  for (const Case& c : {Case{"kept", ArchiveAfter::kept}, Case{"thrown away", ArchiveAfter::thrown_away}}) {
    SCOPED_TRACE(c.label);
    write_text(made, original);
    FileHandle file(::open(made.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::fsync(file.fd()), 0);
    struct stat before_extraction{};
    ASSERT_EQ(::fstat(file.fd(), &before_extraction), 0);
    const auto result = unpack(std::move(file), original.size(), destination(), {}, c.after);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(names_in(destination()), (std::vector<std::string>{"a.txt", "b.txt", "big", "c.txt"}));
    EXPECT_EQ(read_text(destination() / "b.txt"), "between");
    EXPECT_EQ(read_text(destination() / "c.txt"), "last");
    // The unpacked data against the archive's own copy, read back by Python.
    const std::string check =
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "sys.exit(any(z.read(n) != open(sys.argv[2] + '/' + n, 'rb').read() "
        "for n in ('big/stored.bin', 'big/deflated.bin')))\" '" +
        (scratch / "copy.zip").string() + "' '" + destination().string() + "'";
    write_text(scratch / "copy.zip", original);
    EXPECT_EQ(tuq::testing::run_tool(check.c_str()), 0);
    struct stat after_extraction{};
    ASSERT_EQ(::stat(made.c_str(), &after_extraction), 0);
    if (c.after == ArchiveAfter::kept) {
      EXPECT_EQ(read_text(made), original);
    } else if (punches) {
      // Most of the 44 MiB of large entries is given back.
      EXPECT_LT(after_extraction.st_blocks * 512, before_extraction.st_blocks * 512 - (32 << 20));
    }
    std::filesystem::remove_all(destination());
  }
}

TEST_F(Extraction, AnEmptyArchiveOfPythonsZipfileOpens) {
  if (std::system("command -v python3 > /dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  const auto made = scratch / "empty.zip";
  ASSERT_EQ(tuq::testing::run_tool(
                ("python3 -c \"import zipfile; zipfile.ZipFile('" + made.string() + "', 'w').close()\"").c_str()),
            0);
  ASSERT_TRUE(extract(read_text(made)));
  EXPECT_TRUE(names_in(destination()).empty());
}

}  // namespace
}  // namespace tuq::client
