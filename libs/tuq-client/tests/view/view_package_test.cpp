/*
 * Checks the Zip container of a view-only package from both sides. write_view_package has to give
 * the same bytes for the same package and refuse unusable names, and read_view_package has to
 * accept a display entry with at most one original and refuse other layouts. Archives the writer
 * would not produce are put together with the raw Zip helpers or patched byte by byte. Refused
 * layouts come back as rejected artifacts, while damaged entry data comes back as an Io error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/raw_zip.hpp"
#include "tuq/client/view/view_package.hpp"

namespace tuq::client {
namespace {

using test::RawZipEntry;

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A regular file, deflated unless asked otherwise.
RawZipEntry file(std::string name, std::string_view content, bool deflate = true) {
  // The mode is octal: 0100000 marks a regular file and 0600 lets the owner read and write. The
  // reader looks at the file type, so entries meant to be accepted need it.
  return test::with_unix_mode(
      deflate ? test::raw_deflated(std::move(name), content) : test::raw_stored(std::move(name), content), 0100600);
}

// Builds the archive with the raw helper and not with the writer under test, so a test can set
// wrong sizes, flags or counts.
std::vector<std::uint8_t> zip(const std::vector<RawZipEntry>& entries, const test::RawZipOptions& options = {}) {
  return text_bytes(test::build_raw_zip(entries, options));
}

crypto::WipingBytes wiping_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(const crypto::WipingBytes& bytes) { return {bytes.begin(), bytes.end()}; }

ViewPackage converted_package() {
  ViewPackage package;
  package.display_entry = "display.pdf";
  package.display_bytes = wiping_bytes("%PDF-1.4 converted");
  package.original = ViewOriginal{"Budget.xlsx", wiping_bytes("the sender's spreadsheet")};
  return package;
}

// Gives "read" on success, so a case that should have been refused shows up as a plain text
// mismatch in the table tests.
std::string read_error_text(const std::vector<std::uint8_t>& archive) {
  auto read = read_view_package(archive);
  if (read) return "read";
  return read.error().message();
}

// Reads two bytes, low byte first, as Zip stores its numbers. A template because it is used on
// both wiping buffers and plain vectors. The caller must keep at + 1 inside the buffer.
template <typename Bytes>
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Joins two 16-bit halves, the low one first. The bytes 50 4b 03 04 give 0x4b50 and 0x0403, so
// 0x04034b50.
template <typename Bytes>
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at) | (le16(b, at + 2) << 16));
}

TEST(ViewPackage, RoundTripsAndIsDeterministic) {
  ViewPackage package = converted_package();
  auto first = write_view_package(package);
  auto second = write_view_package(package);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  // Equal bytes are possible because times and modes are fixed values, not taken from the clock or
  // the system.
  EXPECT_EQ(*first, *second);

  auto read = read_view_package(*first);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->display_entry, "display.pdf");
  EXPECT_EQ(text_of(read->display_bytes), "%PDF-1.4 converted");
  ASSERT_TRUE(read->original);
  // In the archive the original lies under "original/"; the reader takes that folder off again.
  EXPECT_EQ(read->original->name, "Budget.xlsx");
  EXPECT_EQ(text_of(read->original->bytes), "the sender's spreadsheet");
}

TEST(ViewPackage, EveryEntryHasTheFixedTimeModeMethodAndZip64LocalField) {
  auto archive = write_view_package(converted_package());
  ASSERT_TRUE(archive);
  auto reader = ZipReader::open(*archive);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entry_count(), 2u);
  // The display entry is written first, whatever the original is called.
  const char* names[] = {"display.pdf", "original/Budget.xlsx"};
  auto step = reader->first_entry();
  // The step is advanced in the loop header, so the check inside covers both a failed move and an
  // end that comes too early.
  for (std::uint64_t i = 0; i < 2; ++i, step = reader->next_entry()) {
    ASSERT_TRUE(step && *step);
    auto entry = reader->entry_info();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->raw_name, names[i]);
    // A DOS date packs the year since 1980, the month and the day into 7, 4 and 5 bits. 0x0021 is
    // 33, one month of 32 plus one day, so 1 January 1980.
    EXPECT_EQ(entry->dos_date, 0x0021);
    EXPECT_EQ(entry->dos_time, 0x0000);
    // The upper 16 bits of the external attributes hold the Unix mode.
    EXPECT_EQ(entry->external_attributes >> 16, 0100600u);
    // Method 8 is deflate.
    EXPECT_EQ(entry->method, 8);
  }
  // The first local header: its extra field is the 16-byte ZIP64 record with
  // the real sizes, and the 32-bit size fields defer to it.
  const crypto::WipingBytes& b = *archive;
  // From here the local header is read by its fixed offsets: time at 10, date at 12, compressed
  // and uncompressed size at 18 and 22, name length at 26 and extra length at 28.
  ASSERT_EQ(le32(b, 0), 0x04034b50u);
  EXPECT_EQ(le16(b, 10), 0x0000);
  EXPECT_EQ(le16(b, 12), 0x0021);
  EXPECT_EQ(le32(b, 18), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 22), 0xFFFFFFFFu);
  std::uint16_t name_length = le16(b, 26);
  // Twenty bytes are 2 for the field's id, 2 for its length and 16 for two 64-bit sizes.
  ASSERT_EQ(le16(b, 28), 20);
  // The fixed part of the header is 30 bytes and the name follows it. "display.pdf" has 11
  // characters, so the extra field starts at 41.
  std::size_t extra = 30 + name_length;
  EXPECT_EQ(le16(b, extra), 0x0001);
  EXPECT_EQ(le16(b, extra + 2), 16);
  // The uncompressed size comes first, 18 here, with its upper half zero; the compressed size
  // follows it.
  EXPECT_EQ(le32(b, extra + 4), std::string("%PDF-1.4 converted").size());
  EXPECT_EQ(le32(b, extra + 8), 0u);
  EXPECT_GT(le32(b, extra + 12), 0u);
}

TEST(ViewPackage, WriterRefusesUnusableNames) {
  struct Case {
    const char* what;
    std::string display;
    std::optional<std::string> original;
    std::string error;
  };
  // The display extension is matched in lower case. The last name contains a character that turns
  // the text after it around, so "Invoice", the override and "xcod.exe" would be shown as
  // "Invoiceexe.docx", hiding the real ending.
  const Case cases[] = {
      {"an office display", "display.docx", std::nullopt, "unsupported display file"},
      {"upper-case display", "display.PDF", std::nullopt, "unsupported display file"},
      {"a device name", "display.pdf", "aux.txt", "this file name can't be used"},
      {"a folder in the name", "display.pdf", "a/b.docx", "this file name can't be used"},
      {"an empty name", "display.pdf", "", "this file name can't be used"},
      {"a right-to-left override", "display.pdf", "Invoice\u202excod.exe", "this file name can't be used"},
  };
  for (const Case& c : cases) {
    ViewPackage package;
    package.display_entry = c.display;
    package.display_bytes = wiping_bytes("x");
    // A row without an original leaves it unset, so the display name alone decides the result.
    if (c.original) package.original = ViewOriginal{*c.original, wiping_bytes("y")};
    auto written = write_view_package(package);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().kind(), ClientErrorKind::ServiceMessage) << c.what;
    EXPECT_EQ(written.error().message(), c.error) << c.what;
  }
}

TEST(ViewPackage, ReaderAcceptsTheLayoutsItShould) {
  auto text_only = zip({file("display.txt", "hello")});
  auto read = read_view_package(text_only);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->display_entry, "display.txt");
  EXPECT_FALSE(read->original);

  // The entries may come in either order, and the display entry is stored here while the original
  // is deflated, so both methods are read.
  auto original_first = zip({file("original/Report.docx", "doc"), file("display.pdf", "%PDF-", false)});
  read = read_view_package(original_first);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->display_entry, "display.pdf");
  ASSERT_TRUE(read->original);
  EXPECT_EQ(read->original->name, "Report.docx");

  // An original named before such names were refused is kept under a name
  // that shows what it holds, as a folder's entries are.
  auto hiding = zip({file("display.pdf", "%PDF-", false), file("original/Invoice\u202excod.exe", "doc")});
  // The writer refuses this same name, but the reader must still open the package. It puts an
  // underscore in place of the override character.
  read = read_view_package(hiding);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->original);
  EXPECT_EQ(read->original->name, "Invoice_xcod.exe");

  // Sizes in Zip64 fields, as writers that force Zip64 store small entries.
  RawZipEntry wide = file("display.txt", "hello");
  wide.zip64_sizes = true;
  read = read_view_package(zip({wide}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(text_of(read->display_bytes), "hello");
}

TEST(ViewPackage, ReaderRefusals) {
  const std::string prefix = "artifact rejected: the view-only file is malformed: ";
  const RawZipEntry display = file("display.pdf", "%PDF-");
  auto one = [](const RawZipEntry& e) { return zip({e}); };
  // Copies the good display entry and changes its name alone, so a refusal can be traced to the
  // name.
  auto named = [&](std::string name) {
    RawZipEntry e = display;
    e.name = std::move(name);
    return e;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> archive;
    std::string detail;
  };
  RawZipEntry link = display;
  RawZipEntry encrypted = file("display.pdf", "x");
  // Bit 0 of the flags marks an encrypted entry.
  encrypted.flags = 1;
  // 0120777 is the mode of a symbolic link, moved to the upper half where the Unix mode belongs.
  link.external_attributes = 0120777u << 16;
  RawZipEntry aes = display;
  // Method 99 is how Zip marks AES encryption, so it is reported as encrypted and not as an
  // unknown method.
  aes.method = 99;
  RawZipEntry bzip2 = display;
  bzip2.method = 12;
  // The local header names another entry than the directory does: readers
  // going by the one or the other would read different entries.
  std::vector<std::uint8_t> renamed = zip({display});
  const std::string other_name = "display.txt";
  // The first local header starts at 0 and its name at 30. Both names have 11 characters, so the
  // lengths and later offsets still hold and the name is the one thing that differs.
  std::copy(other_name.begin(), other_name.end(), renamed.begin() + 30);
  // The second directory record points at the first entry's bytes.
  std::vector<std::uint8_t> sharing = zip({display, display});
  // The end record is the last 22 bytes when the archive has no comment, and the offset of the
  // directory stands 16 bytes into it.
  const std::size_t directory = le32(sharing, sharing.size() - 22 + 16);
  // A directory record is 46 fixed bytes followed by its name and extra field, whose lengths stand
  // at 28 and 30. Skipping the first record this way gives the start of the second.
  const std::size_t second_record = directory + 46 + le16(sharing, directory + 28) + le16(sharing, directory + 30);
  // The offset of the local header stands at 42 in the record. Four zero bytes make it 0, where
  // the first entry lies.
  std::fill_n(sharing.begin() + static_cast<std::ptrdiff_t>(second_record) + 42, 4, 0);
  // The rows also fix the order of the checks. Three entries are refused for their number before
  // the two originals are noticed, and a name ending in a slash or backslash is refused as no
  // regular file before it is compared with the expected names.
  const Case cases[] = {
      {"no entries", zip({}), "unexpected contents"},
      {"three entries", zip({display, named("original/a.docx"), named("original/b.docx")}), "unexpected contents"},
      {"upper-case display", one(named("display.PDF")), "unexpected entry"},
      {"tif display", one(named("display.tif")), "unexpected entry"},
      {"readme", one(named("readme.txt")), "unexpected entry"},
      {"display with a bare dot", one(named("display.")), "unexpected entry"},
      {"the original folder itself", one(named("original/")), "only regular files are allowed"},
      {"a backslash folder", one(named("display.pdf\\")), "only regular files are allowed"},
      {"a symbolic link", one(link), "only regular files are allowed"},
      {"nested original", zip({display, named("original/a/b.docx")}), "unexpected entry"},
      {"device original", zip({display, named("original/CON.txt")}), "unexpected entry"},
      {"original ending in a dot", zip({display, named("original/name.")}), "unexpected entry"},
      {"two displays", zip({display, named("display.png")}), "more than one display file"},
      {"two originals", zip({named("original/a.docx"), named("original/b.docx")}), "more than one original"},
      {"original alone", one(named("original/a.docx")), "no display file"},
      {"name not UTF-8", one(named("display\xff.pdf")), "entry name is not UTF-8"},
      {"not an archive", text_bytes("plainly not a zip file at all"),
       "invalid Zip archive: no end of central directory record"},
      {"end record lies about the count", zip({display}, {.claimed_entries = 2}),
       "invalid Zip archive: fewer entries than the recorded count"},
      {"encrypted entry", one(encrypted), "unsupported Zip archive: encrypted entries aren't supported"},
      {"AES-encrypted entry", one(aes), "unsupported Zip archive: encrypted entries aren't supported"},
      {"another method", one(bzip2), "compression method not supported: 12"},
      {"a local header naming another entry", renamed,
       "invalid Zip archive: the local header of \"display.pdf\" disagrees with the central directory (its name)"},
      {"two entries on the same bytes", sharing, "invalid Zip archive: \"display.pdf\" overlaps another entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error_text(c.archive), prefix + c.detail) << c.what;
  }
}

TEST(ViewPackage, DamagedEntryDataIsAnIoError) {
  RawZipEntry lying = file("display.txt", "hello");
  // Replaces the correct checksum while the data stays intact. The layout is accepted, and the
  // mismatch shows when the data is read.
  lying.crc = 1;
  auto wrong_crc = zip({lying});
  auto read = read_view_package(wrong_crc);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(read.error().message(), "invalid checksum");

  // Data that goes on past its recorded size, or ends before it, stored or
  // deflated, within the limit: another reader would read other bytes.
  for (const bool deflate : {true, false}) {
    RawZipEntry longer = file("display.txt", "hello, world", deflate);
    // Twelve bytes of content are recorded as 5.
    longer.uncompressed_size = 5;
    read = read_view_package(zip({longer}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(read.error().message(), "invalid Zip archive: data beyond its recorded size");

    RawZipEntry shorter = file("display.txt", "hello", deflate);
    // Five bytes of content are recorded as 20.
    shorter.uncompressed_size = 20;
    read = read_view_package(zip({shorter}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(read.error().message(), "invalid Zip archive: data ends before its recorded size");
  }
}

TEST(ViewPackage, DisplayLimitHoldsAtItsEdgeWhateverTheArchiveDeclares) {
  // A display of exactly the limit is read; the one character added below makes it too large.
  std::string exact(display_entry_limit, 'a');
  auto read = read_view_package(zip({file("display.txt", exact)}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->display_bytes.size(), display_entry_limit);

  exact.push_back('a');
  const std::string over = "artifact rejected: the view-only file is malformed: an entry is larger than its limit";
  EXPECT_EQ(read_error_text(zip({file("display.txt", exact)})), over);
  for (const bool deflate : {true, false}) {
    RawZipEntry understated = file("display.txt", exact, deflate);
    // The entry claims 10 bytes but holds one more than the limit. The error names the limit and
    // not the false size, stored or deflated, so the limit is held against the real data and not
    // against what the archive declares.
    understated.uncompressed_size = 10;
    EXPECT_EQ(read_error_text(zip({understated})), over) << deflate;
  }
}

}  // namespace
}  // namespace tuq::client
