/*
 * Builds ZIP archives from entries whose fields are written as given, and reads the records of an
 * archive back. The builder appends each local header with its data to the archive while
 * collecting the matching central directory in a second string, then adds that directory and the
 * end records. The reader goes the other way: from the end record to the directory, and from each
 * directory record to its local header. Both work through the same little-endian helpers.
 */
#include "client/raw_zip.hpp"

#include <zlib.h>

namespace tuq::test {
namespace {

// Low byte first, and bits above the sixteenth are dropped: 0x0403 becomes the bytes 03 04.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// The cast to an unsigned byte comes first because a plain char may be signed, and 0xFF would then
// spread ones over the upper bits. Indexing is unchecked, so the caller makes sure that `at + 1`
// lies inside the view.
std::uint32_t get16(std::string_view in, std::size_t at) {
  return static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + 1])) << 8);
}

std::uint32_t get32(std::string_view in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }

std::uint32_t crc_of(std::string_view content) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

}  // namespace

RawZipEntry raw_stored(std::string name, std::string_view content) {
  RawZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::string(content);
  entry.crc = crc_of(content);
  entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
  return entry;
}

RawZipEntry raw_deflated(std::string name, std::string_view content) {
  RawZipEntry entry;
  entry.name = std::move(name);
  entry.method = 8;
  entry.crc = crc_of(content);
  entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
  z_stream stream{};
  // Negative window bits make zlib emit bare deflate data without its own header and checksum,
  // which is the form ZIP method 8 stores.
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // The bound covers the worst case, so a single deflate call with Z_FINISH can take all the
  // input; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  entry.data = std::move(out);
  return entry;
}

// The mode goes above the low 16 bits: 0100644 is 0x81A4 and gives 0x81A40000. The host byte 3 in
// `made_by` marks the attributes as Unix ones.
RawZipEntry with_unix_mode(RawZipEntry entry, std::uint32_t mode) {
  entry.made_by = (3u << 8) | 20u;
  entry.external_attributes = mode << 16;
  return entry;
}

std::string build_raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options) {
  std::string archive;
  std::string directory;
  for (const RawZipEntry& given : entries) {
    // A copy, since the Zip64 case below puts fields in front of the extras.
    RawZipEntry entry = given;
    // Taken before the local header is appended, so it is where that header starts.
    const auto real_offset = static_cast<std::uint32_t>(archive.size());
    std::uint32_t offset = real_offset;
    std::uint32_t compressed = static_cast<std::uint32_t>(entry.data.size());
    std::uint32_t uncompressed = entry.uncompressed_size;
    if (entry.zip64_sizes) {
      const auto put64 = [](std::string& out, std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
      };
      std::string local;
      // Field id 1, then the payload length: 16 for two 8-byte sizes here, 24 in the central
      // field, which also carries the offset. The format fixes the order: uncompressed,
      // compressed, offset.
      put16(local, 1);
      put16(local, 16);
      put64(local, uncompressed);
      put64(local, compressed);
      std::string central;
      put16(central, 1);
      put16(central, 24);
      put64(central, uncompressed);
      put64(central, compressed);
      put64(central, real_offset);
      entry.local_extra = local + entry.local_extra;
      entry.central_extra = central + entry.central_extra;
      // All ones in a 32-bit field sends a reader to the Zip64 extra field for the value.
      offset = compressed = uncompressed = 0xFFFFFFFF;
    }
    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, entry.flags);
    put16(archive, entry.method);
    put16(archive, entry.dos_time);
    put16(archive, entry.dos_date);
    put32(archive, entry.crc);
    put32(archive, compressed);
    put32(archive, uncompressed);
    put16(archive, static_cast<std::uint32_t>(entry.name.size()));
    // Measured after the Zip64 field was put in front, so the length covers both parts.
    put16(archive, static_cast<std::uint32_t>(entry.local_extra.size()));
    archive += entry.name;
    archive += entry.local_extra;
    archive += entry.data;

    put32(directory, 0x02014b50);
    put16(directory, entry.made_by);
    put16(directory, 20);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, entry.dos_time);
    put16(directory, entry.dos_date);
    put32(directory, entry.crc);
    put32(directory, compressed);
    put32(directory, uncompressed);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, static_cast<std::uint32_t>(entry.central_extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, entry.external_attributes);
    put32(directory, offset);
    directory += entry.name;
    directory += entry.central_extra;
  }
  // Offset and size are taken before the cut below, so the end record keeps describing the whole
  // directory.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  // The minimum keeps the subtraction from wrapping: cutting 100 bytes from a directory of 60
  // leaves it empty.
  directory.resize(directory.size() - std::min(options.cut_central_directory, directory.size()));
  archive += directory;
  std::uint32_t count = options.claimed_entries.value_or(static_cast<std::uint16_t>(entries.size()));
  std::uint32_t end_size = directory_size;
  std::uint32_t end_offset = directory_offset;
  // The plain end record has only 16 bits for the count, so more than 65535 entries need the Zip64
  // records.
  if (options.zip64_end || entries.size() > 0xFFFF) {
    const auto zip64_end_offset = static_cast<std::uint32_t>(archive.size());
    put32(archive, 0x06064b50);
    // The record's length without its signature and this 8-byte length field: 2 + 2 + 4 + 4 + four
    // times 8 = 44. The 64-bit values here are written as a low half and a zero high half.
    put32(archive, 44);
    put32(archive, 0);
    put16(archive, (3u << 8) | 45u);
    put16(archive, 45);
    put32(archive, 0);
    put32(archive, 0);
    // The count of entries on this disk, then the total; the same in a one-disk archive.
    for (int twice = 0; twice < 2; ++twice) {
      put32(archive, static_cast<std::uint32_t>(entries.size()));
      put32(archive, 0);
    }
    put32(archive, directory_size);
    put32(archive, 0);
    put32(archive, directory_offset);
    put32(archive, 0);
    // The locator, which stands right before the plain end record and tells readers where the
    // Zip64 end record starts.
    put32(archive, 0x07064b50);
    put32(archive, 0);
    put32(archive, zip64_end_offset);
    put32(archive, 0);
    put32(archive, 1);
    // These markers replace a claimed count as well; the Zip64 record above holds the real number.
    count = 0xFFFF;
    end_size = 0xFFFFFFFF;
    end_offset = 0xFFFFFFFF;
  }
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count);
  put16(archive, count);
  put32(archive, end_size);
  put32(archive, end_offset);
  put16(archive, 0);
  return archive;
}

ZipLayout read_zip_layout(std::string_view archive) {
  ZipLayout layout;
  // 22 bytes is an end record without a comment, the smallest possible archive.
  if (archive.size() < 22) return layout;
  std::size_t end = archive.size() - 22;
  // Searches backwards because a comment may follow the record: with a 5-byte comment the
  // signature turns up after five steps.
  while (get32(archive, end) != 0x06054b50) {
    if (end == 0) return layout;
    --end;
  }
  const std::uint32_t count = get16(archive, end + 10);
  std::size_t at = get32(archive, end + 16);
  const std::uint32_t comment_length = get16(archive, end + 20);
  layout.comment = std::string(archive.substr(end + 22, comment_length));
  for (std::uint32_t i = 0; i < count; ++i) {
    // Stops at the first record that is cut off or has another signature. The entries read so far
    // are returned, with `readable` still false.
    if (at + 46 > archive.size() || get32(archive, at) != 0x02014b50) return layout;
    ZipRecord record;
    record.made_by = static_cast<std::uint16_t>(get16(archive, at + 4));
    record.version_needed = static_cast<std::uint16_t>(get16(archive, at + 6));
    record.flags = static_cast<std::uint16_t>(get16(archive, at + 8));
    record.method = static_cast<std::uint16_t>(get16(archive, at + 10));
    record.dos_time = static_cast<std::uint16_t>(get16(archive, at + 12));
    record.dos_date = static_cast<std::uint16_t>(get16(archive, at + 14));
    record.crc = get32(archive, at + 16);
    record.compressed_size = get32(archive, at + 20);
    record.uncompressed_size = get32(archive, at + 24);
    const std::uint32_t name_length = get16(archive, at + 28);
    const std::uint32_t extra_length = get16(archive, at + 30);
    const std::uint32_t comment = get16(archive, at + 32);
    record.external_attributes = get32(archive, at + 38);
    record.local_offset = get32(archive, at + 42);
    record.name = std::string(archive.substr(at + 46, name_length));
    // The three variable parts follow the fixed 46 bytes: a 5-byte name and a 28-byte extra field
    // put the next record 79 bytes on.
    at += 46 + name_length + extra_length + comment;

    // The offset is used as recorded, without looking into a Zip64 extra field.
    const std::size_t local = record.local_offset;
    if (local + 30 > archive.size() || get32(archive, local) != 0x04034b50) return layout;
    record.local_version_needed = static_cast<std::uint16_t>(get16(archive, local + 4));
    record.local_dos_time = static_cast<std::uint16_t>(get16(archive, local + 10));
    record.local_dos_date = static_cast<std::uint16_t>(get16(archive, local + 12));
    // The local header has its own lengths, which can differ from the directory's: a Zip64 field
    // takes 20 bytes here and 28 there.
    const std::uint32_t local_name = get16(archive, local + 26);
    const std::uint32_t local_extra = get16(archive, local + 28);
    record.local_extra = std::string(archive.substr(local + 30 + local_name, local_extra));
    layout.entries.push_back(std::move(record));
  }
  // Reached only when every counted record and its local header were found; an archive with a
  // count of zero gets here too.
  layout.readable = true;
  return layout;
}

}  // namespace tuq::test
