/*
 * Tests the container format from both ends: chunk framing and trailer encoding alone, then whole
 * files written and read back, damaged on purpose, or cut off by failing I/O. In-memory inputs and
 * outputs stand in for the operating system and deliver short, interrupted or failing calls, so
 * the retry loops of the byte source and sink run as well. A file is made by starting a writer,
 * writing chunks up to a final one and finishing with a trailer; reading follows the same order,
 * and `build_file` and `read_all` wrap the two paths. Finishing and reading the trailer consume
 * the writer or reader by move, so tests fetch what they need from it beforehand. The last tests
 * cover the buffering of `ByteSink` and `ByteSource` against in-memory doubles and real files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures.hpp"
#include "tuq/format/container.hpp"

namespace tuq::format {
namespace {

using namespace testing;

// ---- test doubles for the byte source and sink ----

// Appends into a vector the test keeps, optionally failing or being
// interrupted along the way.
class RecordingOutput final : public RawOutput {
 public:
  // `fail_after` is a total of bytes accepted over the life of the output, not a number of calls;
  // SIZE_MAX means it does not run out. `interruptions` is how many calls at the start fail with
  // EINTR.
  explicit RecordingOutput(Bytes* out, std::size_t fail_after = SIZE_MAX, int interruptions = 0)
      : out_(out), fail_after_(fail_after), interruptions_(interruptions) {}

  std::expected<std::size_t, std::error_code> write(ByteView from) override {
    // Interruptions come before the space check, so a caller that treats EINTR as final fails here
    // before a byte is taken.
    if (interruptions_ > 0) {
      --interruptions_;
      return std::unexpected(std::error_code(EINTR, std::system_category()));
    }
    // The error comes once the limit is reached exactly; the call before it is a successful short
    // write, as on a disk that fills up.
    if (out_->size() >= fail_after_) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    // Short writes: at most 7 bytes at a time, so callers must loop.
    const std::size_t n = std::min<std::size_t>({from.size(), 7, fail_after_ - out_->size()});
    // With `fail_after` 10 and 20 bytes offered, the calls take 7, then 3, then fail with ENOSPC,
    // leaving the first 10 bytes in the vector.
    out_->insert(out_->end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  // Not owned. The vector must outlive the sink, because buffered bytes can still arrive here
  // while the sink is being destroyed.
  Bytes* out_;
  std::size_t fail_after_;
  int interruptions_;
};

// Serves bytes in small pieces, interrupted before every piece, and counts
// what was asked for; at the end it reports `end_error` (none: end of file).
class ScriptedInput final : public RawInput {
 public:
  ScriptedInput(Bytes bytes, std::size_t* consumed = nullptr, std::error_code end_error = {})
      : bytes_(std::move(bytes)), consumed_(consumed), end_error_(end_error) {}

  std::expected<std::size_t, std::error_code> read(MutableByteView into) override {
    // The flag starts false and flips first, so calls 1, 3, 5 and so on fail with EINTR and the
    // even ones do the work. The interruption moves no position, so a retry loses nothing.
    interrupt_ = !interrupt_;
    if (interrupt_) return std::unexpected(std::error_code(EINTR, std::system_category()));
    if (position_ == bytes_.size()) {
      // With an end error set, the input does not report end of file at all: each uninterrupted
      // call at the end returns this error instead of 0.
      if (end_error_) return std::unexpected(end_error_);
      return 0;
    }
    // At most 3 bytes per call, so even the 5-byte chunk header needs two successful reads.
    const std::size_t n = std::min<std::size_t>({into.size(), 3, bytes_.size() - position_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
    position_ += n;
    // The running total is stored, not the size of this piece, so a test can compare it directly
    // with a file offset.
    if (consumed_) *consumed_ = position_;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t position_ = 0;
  // May be null when the test does not care; otherwise the counter belongs to the test and must
  // outlive the source.
  std::size_t* consumed_;
  std::error_code end_error_;
  bool interrupt_ = false;
};

// The sink owns the output object, but the output writes into the caller's vector. Bytes may sit
// in the 256-byte buffer until a flush, a larger write or the sink's destruction; tests that look
// at the vector early pass 0 or a chosen size.
ByteSink recording_sink(Bytes* out, std::size_t buffer = 256) {
  return ByteSink(std::make_unique<RecordingOutput>(out), buffer);
}

ByteSource scripted_source(Bytes bytes, std::size_t* consumed = nullptr, std::error_code end_error = {}) {
  // The buffer size is 0 so that nothing is read ahead. The tests that compare `consumed` with an
  // exact offset depend on this; a buffer would pull in bytes the reader never asked for.
  return ByteSource(std::make_unique<ScriptedInput>(std::move(bytes), consumed, end_error), 0);
}

// ---- a small valid file ----

Header small_chunk_header(std::uint16_t suite_id) {
  Header header = sample_header(suite_id);
  // A full chunk is then 64 + 16 tag bytes = 80 bytes of ciphertext, and 85 bytes on the wire with
  // its 5-byte chunk header. The lengths and offsets in the tests below rest on these numbers.
  header.chunk_size = 64;
  return header;
}

// No encryption takes place: the container code frames the bytes without opening them, so a
// repeated byte will do. Different fill bytes let a test notice chunks that were swapped or mixed.
Bytes ciphertext(std::size_t n, std::uint8_t byte = 0x5A) { return filled(n, byte); }

// The commitment length follows the suite, for example 32 bytes for `suite_id_tuq1` and 64 for
// `suite_id_tuq2`. Passing another suite's id is therefore a way to get a trailer that the writer
// has to refuse.
Trailer trailer_for(std::uint16_t suite_id, std::uint64_t chunks, std::size_t signature_length = 100) {
  return Trailer{.chunk_count = chunks,
                 .payload_commitment = filled(payload_commitment_length(suite_id), 0x9C),
                 .signature_scheme = 1,
                 .signature = filled(signature_length, 0x51)};
}

struct BuiltFile {
  Bytes bytes;
  Bytes header_bytes;
  std::size_t chunks_end = 0;  // offset of the trailer
};

// Header, chunks of the given ciphertext lengths (the last one final), trailer.
BuiltFile build_file(std::uint16_t suite_id, const std::vector<std::size_t>& chunk_lengths) {
  BuiltFile file;
  auto writer = start_container_writer(recording_sink(&file.bytes), suite_id, small_chunk_header(suite_id));
  EXPECT_TRUE(writer) << writer.error();
  // Copied now because `finish_container` below takes the writer away.
  file.header_bytes = writer->header_bytes();
  for (std::size_t i = 0; i < chunk_lengths.size(); ++i) {
    // The last length in the list gets the final flag, so the list must not be empty: without a
    // final chunk the finish below is refused.
    auto chunk = write_chunk(*writer, i + 1 == chunk_lengths.size(), ciphertext(chunk_lengths[i]));
    EXPECT_TRUE(chunk) << chunk.error();
  }
  auto sink = finish_container(std::move(*writer), trailer_for(suite_id, chunk_lengths.size()));
  EXPECT_TRUE(sink) << sink.error();
  // The fixed part is 4 magic bytes, 8 for the chunk count, 2 for the signature scheme and 2 for
  // the signature length; 100 is the default signature length of `trailer_for`. For a 32-byte
  // commitment that makes 148 bytes. Change the default and this sum has to follow.
  const std::size_t trailer_length = 16 + payload_commitment_length(suite_id) + 100;
  // The size is taken while the returned sink is still alive, so this relies on `finish_container`
  // having flushed everything.
  file.chunks_end = file.bytes.size() - trailer_length;
  return file;
}

// How `read_all` takes each chunk in: into a buffer that grows to the
// chunk's length, or into one room that fits the longest chunk.
enum class ChunkBuffer { Growing, Room };

// Reads a whole file; the first error is the result.
std::expected<Trailer, FormatError> read_all(ByteSource source, std::vector<ChunkHeader>* chunks = nullptr,
                                             ChunkBuffer way = ChunkBuffer::Growing) {
  auto reader = open_container(std::move(source));
  if (!reader) return std::unexpected(reader.error());
  Bytes buffer;
  // The room is set once from the header and has to fit a full chunk with its tag: 64 + 16 = 80
  // bytes for the files built here. A smaller room would not hold a full chunk.
  if (way == ChunkBuffer::Room) buffer.resize(std::size_t{reader->header().chunk_size} + chunk_tag_size);
  for (;;) {
    auto chunk = way == ChunkBuffer::Growing ? read_next_chunk(*reader, buffer) : read_next_chunk_into(*reader, buffer);
    if (!chunk) return std::unexpected(chunk.error());
    // A result without a chunk header is not an error: it says the final chunk has already been
    // read, which is the state `read_trailer` needs.
    if (!*chunk) break;
    if (chunks) chunks->push_back(**chunk);
  }
  // Reading the trailer also checks that nothing follows it, so success here means the file was
  // well formed to its last byte.
  auto end = read_trailer(std::move(*reader));
  if (!end) return std::unexpected(end.error());
  return end->trailer;
}

// ---- chunk framing ----

TEST(ChunkFraming, Rules) {
  struct Case {
    std::string name;
    std::uint64_t index;
    std::uint8_t flag;
    std::uint32_t length;
    std::uint32_t chunk_size;
    std::string text;  // empty: accepted
  };
  // This is 2^32 - 1, the highest index that still keeps the count within 2^32 chunks. The index
  // is 64 bits wide, so one more does not wrap to 0 and can be refused.
  const std::uint64_t last_index = 4294967295ULL;
  // With chunk size 64, a non-final chunk must be exactly 64 + 16 = 80 bytes and a final one 16 to
  // 80. A final chunk of just 16 bytes, a tag with no payload, is allowed at index 0 only, so a
  // payload that ends on a chunk boundary has one form: its last full chunk is the final one. At
  // the largest size the same sum gives 16777216 + 16 = 16777232.
  const std::vector<Case> cases = {
      {"full non-final chunk", 0, 0, 80, 64, ""},
      {"non-final chunk one short", 3, 0, 79, 64, "malformed non-final chunk length"},
      {"non-final chunk one long", 3, 0, 81, 64, "malformed non-final chunk length"},
      {"full final chunk", 1, 1, 80, 64, ""},
      {"final chunk one long", 1, 1, 81, 64, "malformed final chunk length"},
      {"final chunk shorter than a tag", 0, 1, 15, 64, "malformed final chunk length"},
      {"empty final chunk as chunk 0", 0, 1, 16, 64, ""},
      {"empty final chunk after others", 1, 1, 16, 64, "malformed empty final chunk"},
      {"one-byte final chunk after others", 1, 1, 17, 64, ""},
      {"flag byte 2", 0, 2, 80, 64, "malformed chunk flag"},
      {"flag byte 255", 0, 255, 16, 64, "malformed chunk flag"},
      {"last allowed index", last_index, 1, 20, 64, ""},
      {"index 2^32, before the flag is looked at", last_index + 1, 2, 80, 64,
       "chunk count exceeds the limit of 4294967296"},
      {"largest chunk size", 0, 0, 16777232, 16777216, ""},
      {"largest final chunk", 5, 1, 16777232, 16777216, ""},
      {"final chunk above the largest size", 5, 1, 16777233, 16777216, "malformed final chunk length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = check_chunk_header(c.index, c.flag, c.length, c.chunk_size);
    if (c.text.empty()) {
      ASSERT_TRUE(chunk) << chunk.error();
      // The flag byte comes back as a bool, and the index is carried along although it does not
      // appear in the file.
      EXPECT_EQ(*chunk, (ChunkHeader{c.index, c.length, c.flag == 1}));
    } else {
      ASSERT_FALSE(chunk);
      EXPECT_EQ(chunk.error().message(), c.text);
    }
  }
}

// The flag byte says "final" and nothing else: the first chunk of a
// one-chunk file is final, a later chunk need not be, and the index never
// goes on the wire. The length follows little-endian.
TEST(ChunkFraming, WireForm) {
  const struct {
    const char* name;
    ChunkHeader chunk;
    std::array<std::uint8_t, 5> wire;
  } cases[] = {
      {"the first chunk, final", {.index = 0, .length = 80, .final = true}, {1, 80, 0, 0, 0}},
      {"the first chunk, more to come", {.index = 0, .length = 0x01020304, .final = false}, {0, 4, 3, 2, 1}},
      {"a later chunk, more to come", {.index = 7, .length = 0xfffffffe, .final = false}, {0, 0xfe, 0xff, 0xff, 0xff}},
      {"a later chunk, final", {.index = 0x100000000, .length = 0, .final = true}, {1, 0, 0, 0, 0}},
  };
  // The encoder does not apply the framing rules: the last case has index 2^32, which
  // `check_chunk_header` refuses. Checking has to happen before encoding.
  for (const auto& c : cases) EXPECT_EQ(encode_chunk_header(c.chunk), c.wire) << c.name;
}

// ---- trailer encoding ----

TEST(TrailerEncoding, LayoutAndLimits) {
  const Trailer small{
      .chunk_count = 0x0102, .payload_commitment = filled(32, 0xCC), .signature_scheme = 3, .signature = {0x42}};
  auto bytes = encode_trailer(small);
  ASSERT_TRUE(bytes);
  // Integers are little-endian, so the count 0x0102 starts with the byte 02. The sizes add up to 4
  // + 8 + 32 + 2 + 2 + 1 = 49.
  EXPECT_EQ(*bytes, cat({text_bytes("TUQT"), le(0x0102, 8), filled(32, 0xCC), le(3, 2), le(1, 2), Bytes{0x42}}));
  EXPECT_EQ(bytes->size(), 49u);

  Trailer long_signature = small;
  long_signature.signature = filled(65536, 1);
  long_signature.payload_commitment = filled(48, 0);  // the signature is looked at first
  EXPECT_EQ(encode_trailer(long_signature).error().message(), "signature exceeds the limit of 65535");
  // The encoder is not given a suite, so it can only refuse a length such as 48 in itself. Whether
  // the length fits the suite is checked by `finish_container`, see FinishRules.
  Trailer odd_commitment = small;
  odd_commitment.payload_commitment = filled(48, 0);
  EXPECT_EQ(encode_trailer(odd_commitment).error().message(), "malformed payload commitment length");
  // The encoder accepts a signature of length 0, while the reader refuses one, see "signature
  // length 0" in DamagedFiles.
  Trailer empty_signature = small;
  empty_signature.signature.clear();
  EXPECT_TRUE(encode_trailer(empty_signature));
}

// ---- writing and reading back ----

TEST(Container, RoundTripThroughAFile) {
  for (const std::uint16_t suite : {suite_id_tuq1, suite_id_tuq1h, suite_id_tuq2}) {
    SCOPED_TRACE(suite);
    // The process id keeps test processes that run at the same time off each other's files, and
    // the suite id separates the rounds of this loop.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tuq-format-roundtrip-" + std::to_string(::getpid()) + "-" + std::to_string(suite));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Header header = small_chunk_header(suite);
    // The 100-byte buffer is no multiple of the 85-byte framed chunk, so chunks and buffer fills
    // do not line up.
    auto writer = start_container_writer(ByteSink::to_file(fd, 100), suite, header);
    ASSERT_TRUE(writer) << writer.error();
    const Bytes written_header_bytes = writer->header_bytes();
    EXPECT_EQ(writer->chunk_size(), 64u);
    EXPECT_EQ(writer->suite_id(), suite);
    // Two full chunks and a shorter final one, each with its own fill byte, so a chunk returned
    // out of order would not compare equal.
    const std::vector<Bytes> chunks = {ciphertext(80, 1), ciphertext(80, 2), ciphertext(30, 3)};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto chunk = write_chunk(*writer, i == 2, chunks[i]);
      ASSERT_TRUE(chunk) << chunk.error();
      EXPECT_EQ(*chunk, (ChunkHeader{i, static_cast<std::uint32_t>(chunks[i].size()), i == 2}));
    }
    const Trailer trailer = trailer_for(suite, 3);
    // The returned sink is a temporary that dies at the end of this statement, so it is gone
    // before the descriptor is closed below. The test opened the descriptor and closes it itself.
    ASSERT_TRUE(finish_container(std::move(*writer), trailer));
    ::close(fd);

    // The read buffer of 64 is smaller than a full 80-byte ciphertext, so chunks cannot be served
    // from one buffer fill.
    auto source = ByteSource::open_file(path, 64);
    ASSERT_TRUE(source);
    auto reader = open_container(std::move(*source));
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header(), header);
    EXPECT_EQ(reader->header_bytes(), written_header_bytes);
    // `header_length` counts the encoded body alone; `header_bytes` also holds the 16-byte
    // preamble in front of it.
    EXPECT_EQ(reader->header_length() + 16u, written_header_bytes.size());
    EXPECT_EQ(reader->suite_id(), suite);
    // The minor version is not passed in by the caller: the writer derives it from the suite and
    // the header, and the reader must return the same choice.
    EXPECT_EQ(reader->version(), (FormatVersion{1, choose_minor_version(suite, header)}));

    Bytes buffer;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto chunk = read_next_chunk(*reader, buffer);
      ASSERT_TRUE(chunk) << chunk.error();
      ASSERT_TRUE(chunk->has_value());
      EXPECT_EQ((*chunk)->index, i);
      EXPECT_EQ((*chunk)->final, i == 2);
      // The whole vector is compared, so the reused buffer must also shrink: after two chunks of
      // 80 bytes it has to be exactly 30 long.
      EXPECT_EQ(buffer, chunks[i]);
    }
    EXPECT_EQ(reader->chunks_done(), 3u);
    EXPECT_TRUE(reader->finished());
    // Moves the reader away; the checks on its state have to come before this line.
    auto end = read_trailer(std::move(*reader));
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->trailer, trailer);

    // The header bytes are the file's first bytes.
    Bytes file(std::filesystem::file_size(path));
    auto whole = ByteSource::open_file(path);
    ASSERT_TRUE(whole && whole->read_exact(file));
    EXPECT_TRUE(std::equal(written_header_bytes.begin(), written_header_bytes.end(), file.begin()));
    std::filesystem::remove(path);
  }
}

TEST(Container, EmptyPayloadIsOneEmptyFinalChunk) {
  // 16 bytes are a tag around no payload. An empty payload still needs this one chunk, because a
  // file without a final chunk is truncated.
  const BuiltFile file = build_file(suite_id_tuq1, {16});
  std::vector<ChunkHeader> chunks;
  auto trailer = read_all(scripted_source(file.bytes), &chunks);
  ASSERT_TRUE(trailer) << trailer.error();
  EXPECT_EQ(chunks, (std::vector<ChunkHeader>{{0, 16, true}}));
  EXPECT_EQ(trailer->chunk_count, 1u);
}

TEST(Container, MinorVersionIsStoredNotTested) {
  BuiltFile file = build_file(suite_id_tuq1, {30});
  // Offset 9 is the minor version byte. Any value there must be readable and is reported as
  // stored, here as 1.9, while a major version at offset 8 other than 1 is refused in
  // DamagedFiles.
  file.bytes[9] = 9;
  auto reader = open_container(ByteSource::from_bytes(file.bytes));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->version(), (FormatVersion{1, 9}));
}

// ---- reading damaged files ----

struct DamageCase {
  std::string name;
  // Gets the intact file and returns a damaged copy, so the cases share one built file and do not
  // affect each other.
  std::function<Bytes(const BuiltFile&)> damage;
  std::string text;
};

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  // The bytes are taken by value, so the caller's file stays intact. `at` throws when an offset
  // lies outside the file, which keeps a miscounted offset from corrupting memory.
  b.at(at) = value;
  return b;
}

// Cuts a copy after `n` bytes. `n` must not exceed the size, or the range runs past the vector.
Bytes first(const Bytes& b, std::size_t n) { return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)}; }

// Offsets in a file from `build_file(suite 1, {80, 80, 30})`.
std::size_t chunk_offset(const BuiltFile& f, std::size_t i) { return f.header_bytes.size() + i * 85; }

// Each case breaks one rule and names the exact message, which also pins the order of the checks.
// A trailer that is both cut and miscounted has to report the cut, so the reader may judge the
// count only after it has the whole trailer.
TEST(ContainerReader, DamagedFiles) {
  // The preamble has the major version at offset 8, the minor at 9, the suite from 10 and the body
  // length from 12; the body starts at 16. A framed full chunk takes 5 + 80 = 85 bytes, with the
  // flag at its offset and the low length byte one further.
  const std::vector<DamageCase> cases = {
      {"empty file", [](const BuiltFile&) { return Bytes{}; }, "container is truncated"},
      {"15 bytes", [](const BuiltFile& f) { return first(f.bytes, 15); }, "container is truncated"},
      {"16 bytes with a wrong magic", [](const BuiltFile& f) { return with_byte(first(f.bytes, 16), 0, 0x88); },
       "not a TUQ file (bad magic bytes)"},
      {"major version 2", [](const BuiltFile& f) { return with_byte(with_byte(f.bytes, 8, 2), 9, 0); },
       "unsupported TUQ format version 2.0"},
      {"major version 0", [](const BuiltFile& f) { return with_byte(f.bytes, 8, 0); },
       "unsupported TUQ format version 0.0"},
      {"body shorter than stated", [](const BuiltFile& f) { return first(f.bytes, f.header_bytes.size() - 1); },
       "container is truncated"},
      {"first tag of the body damaged", [](const BuiltFile& f) { return with_byte(f.bytes, 16, 0x03); },
       "malformed expires_at"},
      {"suite 0x0001 with a V2 list",
       [](const BuiltFile&) {
         // Starts from a valid file of another suite and rewrites just the low byte of the suite
         // id. The header body still decodes, so the mismatch between suite and key envelope
         // layout is what gets refused.
         Bytes b = build_file(suite_id_tuq1h, {30}).bytes;
         b[10] = 0x01;
         return b;
       },
       "malformed suite 0x0001 requires key envelope layout V1"},
      {"no chunk at all", [](const BuiltFile& f) { return first(f.bytes, f.header_bytes.size()); },
       "container is truncated"},
      {"file ends inside a chunk header", [](const BuiltFile& f) { return first(f.bytes, chunk_offset(f, 1) + 3); },
       "container is truncated"},
      {"file ends inside a ciphertext", [](const BuiltFile& f) { return first(f.bytes, chunk_offset(f, 1) + 40); },
       "container is truncated"},
      {"chunk flag 2", [](const BuiltFile& f) { return with_byte(f.bytes, chunk_offset(f, 0), 2); },
       "malformed chunk flag"},
      {"non-final chunk of 79", [](const BuiltFile& f) { return with_byte(f.bytes, chunk_offset(f, 0) + 1, 79); },
       "malformed non-final chunk length"},
      {"final chunk of 81", [](const BuiltFile& f) { return with_byte(f.bytes, chunk_offset(f, 2) + 1, 81); },
       "malformed final chunk length"},
      {"final chunk marked early, rest looks like a trailer",
       [](const BuiltFile& f) { return with_byte(f.bytes, chunk_offset(f, 0), 1); }, "malformed trailer magic"},
      {"final chunk never marked", [](const BuiltFile& f) { return with_byte(f.bytes, chunk_offset(f, 2), 0); },
       "malformed non-final chunk length"},
      {"empty final chunk after full ones",
       [](const BuiltFile& f) {
         // The length goes from 30 to 16 and the 14 surplus ciphertext bytes are cut out after the
         // 5-byte chunk header. The trailer then follows directly, and the empty final chunk at
         // index 2 is the one rule broken.
         Bytes b = with_byte(f.bytes, chunk_offset(f, 2) + 1, 16);
         const auto at = b.begin() + static_cast<std::ptrdiff_t>(chunk_offset(f, 2) + 5);
         b.erase(at, at + 14);
         return b;
       },
       "malformed empty final chunk"},
      {"trailer magic", [](const BuiltFile& f) { return with_byte(f.bytes, f.chunks_end, 'X'); },
       "malformed trailer magic"},
      {"trailer count one higher", [](const BuiltFile& f) { return with_byte(f.bytes, f.chunks_end + 4, 4); },
       "malformed trailer chunk count"},
      {"trailer count one lower", [](const BuiltFile& f) { return with_byte(f.bytes, f.chunks_end + 4, 2); },
       "malformed trailer chunk count"},
      {"signature length 0",
       [](const BuiltFile& f) {
         // Keeps the trailer up to the end of the signature length: 12 bytes of magic and count,
         // 32 of commitment, 4 of scheme and length. The last two bytes are then set to 0. With no
         // signature to read, the file is not truncated, so the length itself must be refused.
         Bytes b = first(f.bytes, f.chunks_end + 12 + 32 + 4);
         b[b.size() - 2] = 0;
         b[b.size() - 1] = 0;
         return b;
       },
       "malformed signature length"},
      {"file ends inside the trailer head", [](const BuiltFile& f) { return first(f.bytes, f.chunks_end + 6); },
       "container is truncated"},
      {"file ends inside the commitment", [](const BuiltFile& f) { return first(f.bytes, f.chunks_end + 20); },
       "container is truncated"},
      {"file ends inside the signature length",
       [](const BuiltFile& f) { return first(f.bytes, f.chunks_end + 12 + 32 + 3); }, "container is truncated"},
      {"file ends inside the signature", [](const BuiltFile& f) { return first(f.bytes, f.bytes.size() - 1); },
       "container is truncated"},
      {"cut trailer with a wrong count is still truncated",
       [](const BuiltFile& f) { return with_byte(first(f.bytes, f.bytes.size() - 1), f.chunks_end + 4, 9); },
       "container is truncated"},
      {"one byte after the trailer", [](const BuiltFile& f) { return cat({f.bytes, Bytes{0}}); },
       "unexpected data after the trailer"},
  };
  // Two full chunks and a short final one, the layout that `chunk_offset` counts on. It gives the
  // cases a first, a middle and a last chunk to damage.
  const BuiltFile file = build_file(suite_id_tuq1, {80, 80, 30});
  for (ChunkBuffer way : {ChunkBuffer::Growing, ChunkBuffer::Room}) {
    SCOPED_TRACE(way == ChunkBuffer::Growing ? "growing buffer" : "fixed room");
    std::vector<ChunkHeader> chunks;
    // The undamaged file has to pass first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(read_all(ByteSource::from_bytes(file.bytes), &chunks, way));
    EXPECT_EQ(chunks, (std::vector<ChunkHeader>{{0, 80, false}, {1, 80, false}, {2, 30, true}}));
    for (const DamageCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The scripted source also interrupts and splits the reads, so a cut file must be told apart
      // from a read that merely came up short.
      auto result = read_all(scripted_source(c.damage(file)), nullptr, way);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
}

TEST(ContainerReader, HeaderLengthIsRefusedBeforeTheBodyIsRead) {
  BuiltFile file = build_file(suite_id_tuq1, {30});
  // One more than the limit of 1048576, written over the body length at offset 12. The body itself
  // is unchanged, so the stated length alone must cause the refusal.
  const Bytes too_long = le(1048577, 4);
  std::copy(too_long.begin(), too_long.end(), file.bytes.begin() + 12);
  std::size_t consumed = 0;
  auto reader = open_container(scripted_source(file.bytes, &consumed));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), FormatError::limit_exceeded("header length", 1048576));
  // 16 bytes are the preamble. A larger number would mean that the reader began on the body before
  // it checked the stated length.
  EXPECT_EQ(consumed, 16u);
}

TEST(ContainerReader, NothingIsReadAfterTheFinalChunk) {
  const BuiltFile file = build_file(suite_id_tuq1, {80, 30});
  std::size_t consumed = 0;
  auto reader = open_container(scripted_source(file.bytes, &consumed));
  ASSERT_TRUE(reader);
  Bytes buffer;
  // The inner `has_value` asks whether a chunk header came back, not whether the call succeeded;
  // these two calls return chunks 0 and 1.
  ASSERT_TRUE(read_next_chunk(*reader, buffer)->has_value());
  ASSERT_TRUE(read_next_chunk(*reader, buffer)->has_value());
  const std::size_t after_final = consumed;
  // The reader stops exactly at the trailer's first byte. This holds because the scripted source
  // has no buffer that could read ahead.
  EXPECT_EQ(after_final, file.chunks_end);
  // The third call succeeds with no chunk and must not touch the source: a read here would eat the
  // start of the trailer.
  auto none = read_next_chunk(*reader, buffer);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(consumed, after_final);
}

TEST(ContainerReader, TrailerBeforeTheFinalChunk) {
  const BuiltFile file = build_file(suite_id_tuq1, {80, 30});
  auto reader = open_container(ByteSource::from_bytes(file.bytes));
  ASSERT_TRUE(reader);
  Bytes buffer;
  // Reads chunk 0 of two, so the reader is open and in good order but has not seen the final chunk
  // yet.
  ASSERT_TRUE(read_next_chunk(*reader, buffer));
  auto end = read_trailer(std::move(*reader));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "malformed trailer requested before final chunk");
}

TEST(ContainerReader, EndOfFileProbe) {
  const BuiltFile file = build_file(suite_id_tuq2, {80, 30});
  // Interrupted reads (every other call) are retried, through the probe too.
  auto clean = read_all(scripted_source(file.bytes));
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->payload_commitment.size(), 64u);

  // An error from the probe is an I/O error, not a truncation.
  const std::error_code eio(EIO, std::system_category());
  // The file is complete, so the trailer itself is read without trouble. The error turns up only
  // when the reader looks for bytes behind it, and must not pass for a clean end of file.
  auto failing = read_all(scripted_source(file.bytes, nullptr, eio));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), FormatError::io(eio));

  // The same error met inside the file is also reported as I/O.
  auto early = read_all(scripted_source(first(file.bytes, 100), nullptr, eio));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), FormatError::io(eio));
}

TEST(ContainerReader, TrailerHandsBackTheSourceAtItsEnd) {
  const BuiltFile file = build_file(suite_id_tuq1, {30});
  auto reader = open_container(ByteSource::from_bytes(file.bytes));
  ASSERT_TRUE(reader);
  Bytes buffer;
  ASSERT_TRUE(read_next_chunk(*reader, buffer));
  auto end = read_trailer(std::move(*reader));
  ASSERT_TRUE(end);
  std::uint8_t byte = 0;
  // The returned source stands behind the trailer, and reading 0 bytes into a non-empty buffer is
  // how it reports the end of the file.
  EXPECT_EQ(end->source.read_some(MutableByteView(&byte, 1)).value(), 0u);
}

// ---- writer order and failures ----

TEST(ContainerWriter, OrderRules) {
  Bytes out;
  auto writer = start_container_writer(recording_sink(&out), suite_id_tuq1, small_chunk_header(suite_id_tuq1));
  ASSERT_TRUE(writer);

  // A refused chunk writes nothing and changes nothing.
  auto wrong = write_chunk(*writer, false, ciphertext(79));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "malformed non-final chunk length");
  // The count also serves as the next index. Had the refused chunk moved it, the chunk below would
  // be written as index 1.
  EXPECT_EQ(writer->chunks_done(), 0u);
  ASSERT_TRUE(write_chunk(*writer, false, ciphertext(80)));

  // 16 bytes would be fine as chunk 0, but one chunk has been written already. The 17-byte chunk
  // below, a tag and one payload byte, is the shortest final chunk allowed at this point.
  auto empty_tail = write_chunk(*writer, true, ciphertext(16));
  ASSERT_FALSE(empty_tail);
  EXPECT_EQ(empty_tail.error().message(), "malformed empty final chunk");
  ASSERT_TRUE(write_chunk(*writer, true, ciphertext(17)));
  EXPECT_TRUE(writer->finished());

  // 20 is a valid length for a final chunk, so the order is the only reason to refuse it.
  auto late = write_chunk(*writer, true, ciphertext(20));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "writer used out of order: chunk after final chunk");
  EXPECT_EQ(writer->chunks_done(), 2u);

  ASSERT_TRUE(finish_container(std::move(*writer), trailer_for(suite_id_tuq1, 2)));
  // Reading the output back shows that the three refused chunks left no stray bytes between the
  // accepted ones.
  auto read = read_all(ByteSource::from_bytes(out));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->chunk_count, 2u);
}

TEST(ContainerWriter, FinishRules) {
  struct Case {
    std::string name;
    std::uint16_t suite;
    // When true, a final chunk follows the first one and the writer has 2 chunks done; when false
    // it has 1.
    bool final_written;
    Trailer trailer;
    std::string text;
  };
  // In each case the other trailer fields fit the writer, so one rule is tested at a time. The
  // first trailer states 1 chunk, which is the true count there, and leaves the missing final
  // chunk as the reason for the refusal.
  const std::vector<Case> cases = {
      {"before the final chunk", suite_id_tuq1, false, trailer_for(suite_id_tuq1, 1),
       "writer used out of order: finish before final chunk"},
      {"chunk count one higher", suite_id_tuq1, true, trailer_for(suite_id_tuq1, 3),
       "writer used out of order: trailer chunk count mismatch"},
      {"32-byte commitment for suite 0x0004", suite_id_tuq2, true, trailer_for(suite_id_tuq1, 2),
       "writer used out of order: payload commitment length"},
      {"64-byte commitment for suite 0x0001", suite_id_tuq1, true, trailer_for(suite_id_tuq2, 2),
       "writer used out of order: payload commitment length"},
      {"signature too long", suite_id_tuq1, true, trailer_for(suite_id_tuq1, 2, 65536),
       "signature exceeds the limit of 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    auto writer = start_container_writer(recording_sink(&out), c.suite, small_chunk_header(c.suite));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(write_chunk(*writer, false, ciphertext(80)));
    if (c.final_written) {
      ASSERT_TRUE(write_chunk(*writer, true, ciphertext(40)));
    }
    auto sink = finish_container(std::move(*writer), c.trailer);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().message(), c.text);
  }
}

TEST(ContainerWriter, RefusedHeaderWritesNothing) {
  Bytes out;
  // The header comes from the sample for another suite, so its key envelopes have a layout that
  // the suite passed to the writer does not accept.
  auto writer = start_container_writer(recording_sink(&out), suite_id_tuq1, sample_header(suite_id_tuq1h));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "malformed suite 0x0001 requires key envelope layout V1");
  Header bad = sample_header();
  // One below the 64 that the other tests start a writer with.
  bad.chunk_size = 63;
  EXPECT_EQ(start_container_writer(recording_sink(&out), suite_id_tuq1, bad).error().message(),
            "chunk size exceeds the limit of 16777216");
  // Both attempts share this vector and their sinks are gone by now, so bytes left waiting in a
  // buffer would have shown up here.
  EXPECT_TRUE(out.empty());
}

TEST(ContainerWriter, AFailedWriterLeavesWhatItProduced) {
  Bytes out;
  {
    // 4096 bytes hold the header and the chunk together, so nothing reaches the vector until the
    // sink lets go of its buffer.
    auto writer = start_container_writer(recording_sink(&out, 4096), suite_id_tuq1, small_chunk_header(suite_id_tuq1));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(write_chunk(*writer, false, ciphertext(80)));
    EXPECT_TRUE(out.empty());  // still buffered
    // Refused because no final chunk was written. The writer has been moved into the call all the
    // same, so it cannot be carried on afterwards.
    ASSERT_FALSE(finish_container(std::move(*writer), trailer_for(suite_id_tuq1, 1)));
  }
  // After the block the sink is gone and its buffer has been written out: the header and one
  // framed chunk of 64 + 16 + 5 = 85 bytes, with no part of a trailer. The header size is taken
  // from another file of the same suite.
  EXPECT_EQ(out.size(), small_chunk_header(suite_id_tuq1).chunk_size + 16 + 5 +
                            (build_file(suite_id_tuq1, {30}).header_bytes.size()));
}

TEST(ContainerWriter, WriteErrorsAreIo) {
  const std::error_code enospc(ENOSPC, std::system_category());
  const Header header = small_chunk_header(suite_id_tuq1);
  // The failure points below are offsets from the end of the header, so its size is measured on a
  // file built from the same header.
  const std::size_t header_size = build_file(suite_id_tuq1, {30}).header_bytes.size();
  struct Case {
    std::string name;
    std::size_t fail_after;
    std::size_t buffer;
  };
  // The framed chunks take 5 + 80 = 85 and 5 + 30 = 35 bytes, so the third limit lies 3 bytes into
  // the trailer. With buffer 0 the error appears in the step that writes those bytes. With 1 << 20
  // everything waits in the buffer, and the same limit is not hit until the flush.
  const std::vector<Case> cases = {
      {"while writing the header", 10, 0},
      {"while writing a chunk", header_size + 20, 0},
      {"while writing the trailer", header_size + 85 + 35 + 3, 0},
      {"while flushing", header_size + 85 + 35 + 3, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    // The output first fails twice with EINTR. The sink has to retry those calls, and the result
    // must name ENOSPC alone.
    auto sink = ByteSink(std::make_unique<RecordingOutput>(&out, c.fail_after, 2), c.buffer);
    // Returns from whichever step fails first, so one check below covers errors met at the start,
    // in a chunk and at the finish.
    auto result = [&]() -> std::expected<ByteSink, FormatError> {
      auto writer = start_container_writer(std::move(sink), suite_id_tuq1, header);
      if (!writer) return std::unexpected(writer.error());
      if (auto chunk = write_chunk(*writer, false, ciphertext(80)); !chunk) return std::unexpected(chunk.error());
      if (auto chunk = write_chunk(*writer, true, ciphertext(30)); !chunk) return std::unexpected(chunk.error());
      return finish_container(std::move(*writer), trailer_for(suite_id_tuq1, 2));
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FormatError::io(enospc));
  }
}

// Takes at most `most` bytes per call from the parts of a gathered write,
// counting the calls, and fails with no room once `room` bytes are out.
class GatheringOutput final : public RawOutput {
 public:
  GatheringOutput(Bytes* out, std::size_t* calls, std::size_t most, std::size_t room = SIZE_MAX)
      : out_(out), calls_(calls), most_(most), room_(room) {}

  std::expected<std::size_t, std::error_code> write(ByteView from) override {
    // A plain write is a gathered write of one part, so both kinds share the counter, the limits
    // and the interruptions.
    return write_gather(std::span<const ByteView>(&from, 1));
  }
  std::expected<std::size_t, std::error_code> write_gather(std::span<const ByteView> parts) override {
    // Counted before anything can fail, so interrupted and refused calls are included.
    ++*calls_;
    interrupted_ = !interrupted_;
    if (interrupted_) return std::unexpected(std::error_code(EINTR, std::system_category()));
    if (out_->size() >= room_) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    // One budget covers all parts, so a call can end in the middle of any of them and the sink has
    // to resume at that byte. The difference cannot wrap, since a full output has returned above.
    std::size_t budget = std::min(most_, room_ - out_->size());
    std::size_t taken = 0;
    for (ByteView part : parts) {
      const std::size_t n = std::min(budget, part.size());
      out_->insert(out_->end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
      budget -= n;
      taken += n;
    }
    return taken;
  }

  // The disk has room again (another program freed some).
  void make_room(std::size_t room) noexcept { room_ = room; }

 private:
  Bytes* out_;
  std::size_t* calls_;
  std::size_t most_;
  // The total size that the output may reach, not the space left. `make_room` therefore sets a new
  // total.
  std::size_t room_;
  bool interrupted_ = true;  // the first call of each pair goes through
};

TEST(ByteSink, LargeWritesTakeTheBufferedBytesAlong) {
  // With a 64-byte buffer: small writes wait in it; a write of 64 or more
  // goes out with whatever waits, in one call when the output takes it all.
  const std::vector<std::size_t> writes = {5, 200, 3, 64, 10, 20, 1000, 7};
  Bytes expected;
  std::vector<Bytes> pieces;
  // Each piece gets its own fill byte, 1 to 8, so a dropped, repeated or reordered piece changes
  // the joined bytes.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    pieces.push_back(ciphertext(writes[i], static_cast<std::uint8_t>(i + 1)));
    expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
  }
  struct Case {
    std::size_t most;
    std::size_t calls;  // 0: not counted (short writes)
  };
  // Four writes: 5+200, 3+64, 10+20+1000 and 7 at the flush; the last three
  // each after an interrupted call.
  const Case cases[] = {{SIZE_MAX, 7}, {7, 0}, {1, 0}, {150, 0}};
  // The smaller limits split the gathered writes. At 150, the first 5 + 200 bytes go out as 150
  // and then 55, so the second call starts inside the large part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    Bytes out;
    std::size_t calls = 0;
    ByteSink sink(std::make_unique<GatheringOutput>(&out, &calls, c.most), 64);
    for (const Bytes& piece : pieces) ASSERT_TRUE(sink.write_all(piece));
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(out, expected);
    if (c.calls != 0) {
      EXPECT_EQ(calls, c.calls);
    }
  }

  // Through a file's writev, read back.
  const auto path = std::filesystem::temp_directory_path() / ("tuq-format-gather-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The sink lives in its own block so that it is gone before the descriptor is closed.
    ByteSink sink = ByteSink::to_file(fd, 64);
    for (const Bytes& piece : pieces) ASSERT_TRUE(sink.write_all(piece));
    ASSERT_TRUE(sink.flush());
  }
  ::close(fd);
  Bytes file(std::filesystem::file_size(path));
  auto whole = ByteSource::open_file(path);
  ASSERT_TRUE(whole && whole->read_exact(file));
  EXPECT_EQ(file, expected);
  std::filesystem::remove(path);
}

TEST(ByteSink, AFailedGatheredWriteKeepsWhatDidNotGoOut) {
  // The output runs out of room in the middle of the buffered bytes: the
  // error is reported, and what went out is the first bytes, once each;
  // once there is room again, a flush writes the rest of the buffered bytes,
  // neither dropped nor repeated.
  Bytes out;
  std::size_t calls = 0;
  // At most 3 bytes per call and room for 10 in total: the output takes 3, 3, 3 and 1 bytes and
  // then reports that it is full.
  auto output = std::make_unique<GatheringOutput>(&out, &calls, 3, 10);
  // Taken before ownership moves to the sink. The object itself stays where it is, so the
  // reference holds as long as the sink lives.
  GatheringOutput& disk = *output;
  ByteSink sink(std::move(output), 64);
  const Bytes small = ciphertext(20, 1);
  const Bytes large = ciphertext(100, 2);
  ASSERT_TRUE(sink.write_all(small));
  // The 20 small bytes wait in the buffer, and the 100 large ones reach the 64-byte threshold, so
  // both go out together. Room runs out after 10 of the small bytes, before any of the large ones.
  auto failed = sink.write_all(large);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(ENOSPC, std::system_category()));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), small.begin()));
  disk.make_room(SIZE_MAX);
  ASSERT_TRUE(sink.flush());
  // Just the 20 buffered bytes arrive. The large write was reported as failed, so none of it may
  // turn up later; the caller still has those bytes and decides whether to write them again.
  EXPECT_EQ(out, small);
}

// Serves bytes through `read_pair`, at most `most` bytes a call across the
// two parts, every other call interrupted, and the end of the bytes as the
// end of the file.
class ScatteringInput final : public RawInput {
 public:
  ScatteringInput(Bytes bytes, std::size_t most) : bytes_(std::move(bytes)), most_(most) {}

  // A plain read is a paired read with an empty second part, so it shares the interruptions and
  // the limit per call.
  std::expected<std::size_t, std::error_code> read(MutableByteView into) override { return read_pair(into, {}); }
  std::expected<std::size_t, std::error_code> read_pair(MutableByteView first, MutableByteView second) override {
    interrupted_ = !interrupted_;
    if (interrupted_) return std::unexpected(std::error_code(EINTR, std::system_category()));
    std::size_t budget = most_;
    std::size_t placed = 0;
    // The first part is filled before the second gets a byte. At the end of the bytes both get
    // none, and the returned 0 means end of file.
    for (MutableByteView part : {first, second}) {
      const std::size_t n = std::min({budget, part.size(), bytes_.size() - position_});
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, part.begin());
      position_ += n;
      budget -= n;
      placed += n;
    }
    return placed;
  }

 private:
  Bytes bytes_;
  std::size_t most_;
  std::size_t position_ = 0;
  bool interrupted_ = true;  // the first call of each pair goes through
};

// Chunks handed over together make the same file, the same refusal and the
// same writer state as the same chunks one by one, whatever the output
// takes per call and whether they fit the sink's buffer.
TEST(ContainerWriter, ChunksWrittenTogetherAsOneByOne) {
  struct Chunk {
    bool final;
    std::size_t length;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {"full chunks and a final one", {{false, 80}, {false, 80}, {false, 80}, {true, 30}}},
      {"a final chunk alone", {{true, 17}}},
      {"a chunk after the final one", {{false, 80}, {true, 30}, {false, 80}}},
      {"a short chunk before the end", {{false, 80}, {false, 50}, {true, 30}}},
      {"an empty final chunk after a full one", {{false, 80}, {true, 16}}},
      {"refused first", {{false, 79}, {true, 30}}},
  };
  struct Output {
    const char* name;
    std::function<std::unique_ptr<RawOutput>(Bytes*)> make;
  };
  // Needed to construct the gathering outputs; the count is not compared here.
  std::size_t calls = 0;
  // `RecordingOutput` overrides `write` alone, so a gathered write reaches it through the base
  // class. The other two take the parts directly, all at once or 7 bytes at a time.
  const Output outputs[] = {
      {"short writes", [](Bytes* out) { return std::make_unique<RecordingOutput>(out); }},
      {"gathered", [&](Bytes* out) { return std::make_unique<GatheringOutput>(out, &calls, SIZE_MAX); }},
      {"gathered, 7 bytes a call", [&](Bytes* out) { return std::make_unique<GatheringOutput>(out, &calls, 7); }},
  };
  for (const Case& c : cases) {
    for (const Output& output : outputs) {
      // A 64-byte buffer cannot hold a framed full chunk of 85 bytes, while 4096 bytes hold
      // several at once.
      for (std::size_t buffer : {std::size_t{64}, std::size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + output.name + ", buffer " + std::to_string(buffer));
        // Built once and used by both runs, so a difference between the outputs can only come from
        // how the chunks were handed over.
        std::vector<Bytes> bodies;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
          bodies.push_back(ciphertext(c.chunks[i].length, static_cast<std::uint8_t>(i + 1)));
        }
        struct Run {
          std::optional<FormatError> refusal;
          std::uint64_t chunks_done = 0;
          bool finished = false;
          Bytes bytes;  // once the writer and its sink are gone
        };
        auto run = [&](bool together) {
          Run result;
          {
            // The output writes into `result.bytes`, so `result` is declared outside this block.
            // The block ends the writer and its sink before the return, which brings out bytes
            // still buffered after a refusal.
            auto writer = start_container_writer(ByteSink(output.make(&result.bytes), buffer), suite_id_tuq1,
                                                 small_chunk_header(suite_id_tuq1));
            EXPECT_TRUE(writer);
            if (together) {
              std::vector<OutgoingChunk> outgoing;
              for (std::size_t i = 0; i < c.chunks.size(); ++i) outgoing.push_back({c.chunks[i].final, bodies[i]});
              if (auto written = write_chunks(*writer, outgoing); !written) result.refusal = written.error();
            } else {
              // Stops at the first refusal, since `write_chunks` is expected to leave the chunks
              // after a refused one unwritten.
              for (std::size_t i = 0; i < c.chunks.size() && !result.refusal; ++i) {
                if (auto written = write_chunk(*writer, c.chunks[i].final, bodies[i]); !written) {
                  result.refusal = written.error();
                }
              }
            }
            result.chunks_done = writer->chunks_done();
            result.finished = writer->finished();
            // A refusal does not rule this out: with a chunk after the final one, the first two
            // are in the file and the writer is finished, so a trailer with count 2 completes it.
            if (result.finished) {
              EXPECT_TRUE(finish_container(std::move(*writer), trailer_for(suite_id_tuq1, result.chunks_done)));
            }
          }
          return result;
        };
        const Run one_by_one = run(false);
        const Run together = run(true);
        EXPECT_EQ(together.refusal, one_by_one.refusal);
        EXPECT_EQ(together.chunks_done, one_by_one.chunks_done);
        EXPECT_EQ(together.finished, one_by_one.finished);
        EXPECT_EQ(together.bytes, one_by_one.bytes);
        // Two equal outputs could be wrong in the same way, so finished files are also read back.
        if (together.finished) {
          EXPECT_TRUE(read_all(ByteSource::from_bytes(together.bytes)));
        }
      }
    }
  }
}

TEST(ByteSource, LargeReadsRefillTheBufferInTheSameCall) {
  // With a 64-byte buffer: reads below 64 come from the buffer; a read of 64
  // or more goes straight into the caller's bytes, the rest of the call into
  // the buffer, which the reads after it use up first.
  const std::vector<std::size_t> reads = {5, 200, 3, 64, 10, 20, 1000, 7, 63, 64, 65, 1};
  std::size_t total = 0;
  for (std::size_t n : reads) total += n;
  // The listed reads add up to 1502 bytes and 50 more follow, fewer than the 80 asked for at the
  // end.
  Bytes bytes(total + 50);
  // The product alone would repeat every 256 bytes. The added quotient shifts the pattern: index 0
  // gives 0 and index 256 gives 1792 + 1, which is 1 as a byte, so data misplaced by 256 is
  // noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

  auto read_through = [&](ByteSource source) {
    Bytes got;
    for (std::size_t n : reads) {
      Bytes piece(n);
      // An empty result stands for any failure in this helper. It cannot equal the expected bytes,
      // so the caller's comparison fails.
      if (!source.read_exact(piece)) return Bytes{};
      got.insert(got.end(), piece.begin(), piece.end());
    }
    // The last bytes, fewer than asked: then the end of the file.
    Bytes rest(80);
    // This one call has to bring all 50 remaining bytes, even from an input that gives 1 byte at a
    // time; otherwise the probe below finds more data and the result is empty.
    auto last = source.read_some(rest);
    if (!last) return Bytes{};
    got.insert(got.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*last));
    std::uint8_t probe = 0;
    // An error counts as 1 here, so it is not taken for the end of the file.
    if (source.read_some(MutableByteView(&probe, 1)).value_or(1) != 0) return Bytes{};
    return got;
  };

  // The limits leave an input call unlimited, larger than the 64-byte buffer, equal to it, or far
  // below it, so the direct part and the buffer part are each cut at different places.
  for (std::size_t most : {SIZE_MAX, std::size_t{150}, std::size_t{64}, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(most);
    EXPECT_EQ(read_through(ByteSource(std::make_unique<ScatteringInput>(bytes, most), 64)), bytes);
  }

  // Through a file's readv.
  const auto path = std::filesystem::temp_directory_path() / ("tuq-format-scatter-" + std::to_string(::getpid()));
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ByteSink sink = ByteSink::to_file(fd);
    // The explicit flush matters: the descriptor is closed while the sink still exists, so bytes
    // left for its destructor would have nowhere to go.
    ASSERT_TRUE(sink.write_all(bytes) && sink.flush());
    ::close(fd);
  }
  auto file = ByteSource::open_file(path, 64);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_through(std::move(*file)), bytes);
  std::filesystem::remove(path);
}

TEST(ByteSource, SizeHintIsKnownForFilesAndBytesOnly) {
  EXPECT_EQ(ByteSource::from_bytes(Bytes(1234, 1)).size_hint(), 1234u);
  // Zero is a known size and differs from having none: an empty source reports 0, a pipe reports
  // nothing.
  EXPECT_EQ(ByteSource::from_bytes(Bytes()).size_hint(), 0u);

  const auto path = std::filesystem::temp_directory_path() / ("tuq-format-size-" + std::to_string(::getpid()));
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ByteSink sink = ByteSink::to_file(fd);
    ASSERT_TRUE(sink.write_all(Bytes(70000, 2)) && sink.flush());
    ::close(fd);
  }
  auto file = ByteSource::open_file(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size_hint(), 70000u);
  std::filesystem::remove(path);

  // A pipe has no size, nor has an input that does not say.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  // The test closes the write end alone and hands the read end to the file handle.
  EXPECT_EQ(ByteSource::from_file(FileHandle(ends[0])).size_hint(), std::nullopt);
  EXPECT_EQ(ByteSource(std::make_unique<ScatteringInput>(Bytes(10, 3), 4)).size_hint(), std::nullopt);
}

// A file opened once is read from its start as often as asked, each reader
// at its own offset, and always the file that was opened: another one
// renamed over its path meanwhile is never read.
TEST(ByteSource, ReadsFromTheStartOfAnOpenFileWhateverItsPathNamesNow) {
  const auto folder = std::filesystem::temp_directory_path() / ("tuq-format-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto write_bytes = [](const std::filesystem::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ByteSink sink = ByteSink::to_file(fd);
    ASSERT_TRUE(sink.write_all(bytes) && sink.flush());
    ::close(fd);
  };
  Bytes first(1000);
  // This pattern starts with 1 and has 21 at index 100, so the checks below can tell the start of
  // the file from a later offset, and both from the other file's constant bytes.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const Bytes second(1000, 0xEE);
  write_bytes(folder / "a.tuq", first);
  write_bytes(folder / "b.tuq", second);
  auto file = open_for_reading(folder / "a.tuq");
  ASSERT_TRUE(file);

  // A small read comes through the buffer, a large one straight in.
  const auto read_all = [](ByteSource source) {
    Bytes head(10);
    Bytes rest(990);
    if (!source.read_exact(head) || !source.read_exact(rest)) return Bytes{};
    head.insert(head.end(), rest.begin(), rest.end());
    std::uint8_t probe = 0;
    if (source.read_some(MutableByteView(&probe, 1)).value_or(1) != 0) return Bytes{};
    return head;
  };
  // Opened before the rename and left partly read, so it shows that neither the rename nor a
  // second reader disturbs a reader under way.
  auto partly = ByteSource::from_start_of(*file, 64);
  ASSERT_TRUE(partly);
  Bytes some(100);
  ASSERT_TRUE(partly->read_exact(some));
  EXPECT_TRUE(std::equal(some.begin(), some.end(), first.begin()));

  // Renaming over a path replaces the directory entry. The old file has no name afterwards but
  // stays readable through the descriptor that is still open.
  std::filesystem::rename(folder / "b.tuq", folder / "a.tuq");
  auto again = ByteSource::from_start_of(*file, 64);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_all(std::move(*again)), first);
  EXPECT_EQ(partly->size_hint(), first.size());
  // Neither the readers nor the file itself moved each other's offset.
  ASSERT_TRUE(partly->read_exact(some));
  // The reader goes on at byte 100, where it stopped, although the other reader has run through
  // the whole file since.
  EXPECT_TRUE(std::equal(some.begin(), some.end(), first.begin() + 100));
  std::uint8_t at_file_offset = 0;
  // A plain read uses the descriptor's own offset, which must still be 0 after two readers have
  // used the file. Readers that shared that offset would fail here.
  EXPECT_EQ(::read(file->fd(), &at_file_offset, 1), 1);
  EXPECT_EQ(at_file_offset, first[0]);
  auto by_path = ByteSource::open_file(folder / "a.tuq", 64);
  ASSERT_TRUE(by_path);
  // The path leads to the new file by now, which shows that the rename took effect and the checks
  // above did not pass by accident.
  EXPECT_EQ(read_all(std::move(*by_path)), second);
  std::filesystem::remove_all(folder);
}

TEST(ContainerWriter, AMovedFromWriterFailsInsteadOfCrashing) {
  Bytes out;
  auto writer = start_container_writer(recording_sink(&out, 0), suite_id_tuq1, small_chunk_header(suite_id_tuq1));
  ASSERT_TRUE(writer);
  ContainerWriter taken = std::move(*writer);
  // The use after the move is deliberate. A moved-from writer has to answer with an error of kind
  // Io, and the 20-byte final chunk would otherwise be valid, as the last line shows with the new
  // owner.
  auto chunk = write_chunk(*writer, true, ciphertext(20));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), FormatErrorKind::Io);
  EXPECT_TRUE(write_chunk(taken, true, ciphertext(20)));
}

TEST(ContainerWriter, HeaderBytesArePreambleAndBody) {
  const Header header = small_chunk_header(suite_id_tuq2);
  Bytes out;
  auto writer = start_container_writer(recording_sink(&out, 0), suite_id_tuq2, header);
  ASSERT_TRUE(writer);
  const Bytes body = *encode_header(header);
  // Built by hand from the body length, the suite and version 1.3, the version expected for this
  // suite and header, so the writer's choice is checked against a fixed value.
  const auto preamble = encode_preamble(static_cast<std::uint32_t>(body.size()), suite_id_tuq2, 1, 3);
  EXPECT_EQ(writer->header_bytes(), cat({Bytes(preamble.begin(), preamble.end()), body}));
  // With a buffer of 0 the header is out as soon as the writer has started, before any chunk, and
  // nothing else has been written.
  EXPECT_EQ(out, writer->header_bytes());
}

}  // namespace
}  // namespace tuq::format
