/*
 * Turns a header, a run of encrypted chunks and a trailer into one container file, and reads such
 * a file back. Writing goes from `start_container_writer` through `write_chunk` or `write_chunks`
 * to `finish_container`; reading goes from `open_container` through `read_next_chunk` or
 * `read_next_chunk_into` to `read_trailer`. Both sides count the chunks done and note when the
 * final one has passed, and that state decides which call may come next. Chunk headers meet the
 * same `check_chunk_header` in both directions. The payload commitment and signature are carried
 * as bytes here: their lengths are checked, their contents are not verified.
 */
#include "tuq/format/container.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace tuq::format {
namespace {

// Fixed part of the trailer around the commitment: magic and chunk count
// before it, scheme and signature length after it.
constexpr std::size_t trailer_head_size = 12;
constexpr std::size_t trailer_tail_size = 4;

// The result names no value type, so one `return fail(...)` converts to whichever
// `std::expected<..., FormatError>` the calling function returns.
template <typename T>
std::unexpected<FormatError> fail(T&& error) {
  return std::unexpected(FormatError(std::forward<T>(error)));
}

// A source that ends early arrives here as an error, never as a short count, so callers may use
// `into` in full after success. Read errors pass through `map_io_error`, while write errors are
// wrapped as plain I/O errors.
std::expected<void, FormatError> read_exact(ByteSource& source, MutableByteView into) {
  if (auto ok = source.read_exact(into); !ok) return std::unexpected(map_io_error(ok.error()));
  return {};
}

std::expected<void, FormatError> write_all(ByteSink& sink, ByteView bytes) {
  if (auto ok = sink.write_all(bytes); !ok) return std::unexpected(FormatError::io(ok.error()));
  return {};
}

}  // namespace

// Every id other than TUQ-2 gets 32. The trailer stores no length for its commitment, so writer
// and reader must both derive it from the suite id here, or the fields after it would be read from
// the wrong place.
std::size_t payload_commitment_length(std::uint16_t suite_id) noexcept { return suite_id == suite_id_tuq2 ? 64 : 32; }

// ---- chunk framing ----

std::expected<ChunkHeader, FormatError> check_chunk_header(std::uint64_t index, std::uint8_t flag, std::uint32_t length,
                                                           std::uint32_t chunk_size) {
  // Computed in 64 bits: a chunk size near the top of the range must not wrap.
  const std::uint64_t full_length = std::uint64_t{chunk_size} + chunk_tag_size;
  // Indexes start at 0, so the last one accepted is `max_chunk_count - 1`.
  if (index >= max_chunk_count) return fail(FormatError::limit_exceeded("chunk count", max_chunk_count));
  if (flag != 0 && flag != 1) return fail(FormatError::malformed("chunk flag"));
  // With a chunk size of 65536, a non-final chunk must be exactly 65536 + `chunk_tag_size` bytes
  // long; a final one may be anything from the tag alone up to that length.
  if (flag == 0 && length != full_length) return fail(FormatError::malformed("non-final chunk length"));
  if (flag == 1 && (length < chunk_tag_size || length > full_length)) {
    return fail(FormatError::malformed("final chunk length"));
  }
  // Only an empty payload may end with an empty chunk; anywhere else it
  // would let a file be cut after a full chunk and still look complete.
  if (flag == 1 && index != 0 && length == chunk_tag_size) {
    // A payload of exactly two full chunks thus ends with chunk 1 at full length and flagged
    // final, not with an empty chunk 2.
    return fail(FormatError::malformed("empty final chunk"));
  }
  return ChunkHeader{.index = index, .length = length, .final = flag == 1};
}

// The index is not stored: the reader supplies it from its own count of chunks.
std::array<std::uint8_t, chunk_header_size> encode_chunk_header(const ChunkHeader& chunk) noexcept {
  std::array<std::uint8_t, chunk_header_size> out{};
  out[0] = chunk.final ? 1 : 0;
  wire::store_u32(out.data() + 1, chunk.length);
  return out;
}

// ---- trailer ----

std::expected<Bytes, FormatError> encode_trailer(const Trailer& trailer) {
  // The length goes out as 16 bits below, so this limit must stay within 65535 for that cast to
  // keep the value.
  if (trailer.signature.size() > max_signature_length) {
    return fail(FormatError::limit_exceeded("signature", max_signature_length));
  }
  const std::size_t commitment = trailer.payload_commitment.size();
  // The suite is not known here, so either length passes; `finish_container` matches the length to
  // the suite before calling.
  if (commitment != 32 && commitment != 64) {
    return fail(FormatError::malformed("payload commitment length"));
  }
  Bytes out;
  // For example, a 32-byte commitment and a 64-byte signature give 12 + 32 + 4 + 64 = 112 bytes.
  out.reserve(trailer_head_size + commitment + trailer_tail_size + trailer.signature.size());
  wire::append(out, trailer_magic);
  wire::append_u64(out, trailer.chunk_count);
  wire::append(out, trailer.payload_commitment);
  wire::append_u16(out, trailer.signature_scheme);
  wire::append_u16(out, static_cast<std::uint16_t>(trailer.signature.size()));
  wire::append(out, trailer.signature);
  return out;
}

// ---- writer ----

ContainerWriter::ContainerWriter(ByteSink sink, Bytes header_bytes, std::uint32_t chunk_size, std::uint16_t suite_id)
    : sink_(std::move(sink)), header_bytes_(std::move(header_bytes)), chunk_size_(chunk_size), suite_id_(suite_id) {}

// Layout and header are checked before the first write, so a refused header adds nothing to the
// sink. The sink is taken by value and is released here on failure.
std::expected<ContainerWriter, FormatError> start_container_writer(ByteSink sink, std::uint16_t suite_id,
                                                                   const Header& header) {
  if (auto ok = check_suite_layout(suite_id, header); !ok) return std::unexpected(std::move(ok.error()));
  auto body = encode_header(header);
  if (!body) return std::unexpected(std::move(body.error()));

  const auto preamble = encode_preamble(static_cast<std::uint32_t>(body->size()), suite_id, major_version,
                                        choose_minor_version(suite_id, header));
  // Preamble and body are kept joined, exactly as written; `open_container` rebuilds the same
  // bytes, so both sides hold an identical header string.
  Bytes header_bytes;
  header_bytes.reserve(preamble.size() + body->size());
  wire::append(header_bytes, preamble);
  wire::append(header_bytes, *body);
  if (auto ok = write_all(sink, header_bytes); !ok) return std::unexpected(std::move(ok.error()));
  return ContainerWriter(std::move(sink), std::move(header_bytes), header.chunk_size, suite_id);
}

namespace {

// The checks of the chunk that would follow `before` chunks, after a final
// one if `after_final`.
std::expected<ChunkHeader, FormatError> check_outgoing_chunk(std::uint64_t before, bool after_final,
                                                             const OutgoingChunk& chunk, std::uint32_t chunk_size) {
  if (after_final) return fail(FormatError::writer_state("chunk after final chunk"));
  // Checked before the narrowing below: a size of 4294967376 would otherwise become 80 and could
  // pass as a valid length.
  if (chunk.ciphertext.size() > 0xFFFFFFFFULL) {
    return fail(FormatError::limit_exceeded("chunk length", 4294967295ULL));
  }
  return check_chunk_header(before, chunk.final ? 1 : 0, static_cast<std::uint32_t>(chunk.ciphertext.size()),
                            chunk_size);
}

}  // namespace

// A refused chunk writes nothing and leaves the writer's state alone. The count and the final mark
// move only after both header and ciphertext are accepted by the sink.
std::expected<ChunkHeader, FormatError> write_chunk(ContainerWriter& writer, bool final, ByteView ciphertext) {
  const OutgoingChunk outgoing{.final = final, .ciphertext = ciphertext};
  auto chunk = check_outgoing_chunk(writer.chunks_done_, writer.finished_, outgoing, writer.chunk_size_);
  if (!chunk) return chunk;
  if (auto ok = write_all(writer.sink_, encode_chunk_header(*chunk)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_all(writer.sink_, ciphertext); !ok) return std::unexpected(std::move(ok.error()));
  writer.chunks_done_ += 1;
  writer.finished_ = final;
  return chunk;
}

// Chunks before the first refused one are still written and counted, and the refusal is returned
// afterwards. Given three chunks with the second marked final, two are written, the writer is
// finished, and the third yields "chunk after final chunk".
std::expected<void, FormatError> write_chunks(ContainerWriter& writer, std::span<const OutgoingChunk> chunks) {
  std::vector<std::array<std::uint8_t, chunk_header_size>> heads;
  heads.reserve(chunks.size());
  std::optional<FormatError> refused;
  // A local copy follows the batch, so that the writer itself changes only once the write has
  // succeeded.
  bool finished = writer.finished_;
  for (const OutgoingChunk& chunk : chunks) {
    // The chunks accepted so far in this batch count too: with 5 already written and 2 accepted,
    // the next is checked as index 7.
    auto checked = check_outgoing_chunk(writer.chunks_done_ + heads.size(), finished, chunk, writer.chunk_size_);
    if (!checked) {
      refused = std::move(checked.error());
      break;
    }
    heads.push_back(encode_chunk_header(*checked));
    finished = chunk.final;
  }
  // The parts are views into `heads`, so they are built only after the last header is in place;
  // growing `heads` later could leave them dangling.
  std::vector<ByteView> parts;
  parts.reserve(2 * heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    parts.emplace_back(heads[i]);
    parts.push_back(chunks[i].ciphertext);
  }
  // A write error is returned ahead of a pending refusal, and the count stays as it was.
  if (auto ok = writer.sink_.write_all_parts(parts); !ok) return fail(FormatError::io(ok.error()));
  writer.chunks_done_ += heads.size();
  writer.finished_ = finished;
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<ByteSink, FormatError> finish_container(ContainerWriter&& writer_in, const Trailer& trailer) {
  // Taken over here so that the writer (and its sink) is released on every
  // path, whatever the caller does with the moved-from object.
  ContainerWriter writer = std::move(writer_in);
  // These state checks come before any trailer byte is written, so a mismatch leaves the sink
  // holding just the header and chunks.
  if (!writer.finished_) return fail(FormatError::writer_state("finish before final chunk"));
  if (trailer.chunk_count != writer.chunks_done_) {
    return fail(FormatError::writer_state("trailer chunk count mismatch"));
  }
  if (trailer.payload_commitment.size() != payload_commitment_length(writer.suite_id_)) {
    return fail(FormatError::writer_state("payload commitment length"));
  }
  auto bytes = encode_trailer(trailer);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto ok = write_all(writer.sink_, *bytes); !ok) return std::unexpected(std::move(ok.error()));
  // Flushed explicitly because releasing a sink ignores errors; a failure to write the last
  // buffered bytes would otherwise go unreported.
  if (auto ok = writer.sink_.flush(); !ok) return fail(FormatError::io(ok.error()));
  Bytes().swap(writer.header_bytes_);
  return std::move(writer.sink_);
}

// ---- reader ----

ContainerReader::ContainerReader(ByteSource source, Header header, Bytes header_bytes, std::uint32_t header_length,
                                 std::uint16_t suite_id, FormatVersion version)
    : source_(std::move(source)),
      header_(std::move(header)),
      header_bytes_(std::move(header_bytes)),
      header_length_(header_length),
      suite_id_(suite_id),
      version_(version) {}

// The checks run from magic to major version to header length, before the body is read. The minor
// version is not tested here, only kept with the reader.
std::expected<ContainerReader, FormatError> open_container(ByteSource source) {
  std::array<std::uint8_t, preamble_size> preamble{};
  if (auto ok = read_exact(source, preamble); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::equal(magic.begin(), magic.end(), preamble.begin())) return fail(FormatError::bad_magic());
  const FormatVersion version{.major = preamble[8], .minor = preamble[9]};
  if (version.major != major_version) {
    return fail(FormatError::unsupported_version(version.major, version.minor));
  }
  const std::uint16_t suite_id = wire::load_u16(preamble.data() + 10);
  const std::uint32_t body_length = wire::load_u32(preamble.data() + 12);
  // The length comes from the file, so it is capped before it sizes a buffer: at most 16 + 1048576
  // bytes are allocated below.
  if (body_length > max_header_length) {
    return fail(FormatError::limit_exceeded("header length", max_header_length));
  }

  Bytes header_bytes(preamble_size + body_length);
  std::copy(preamble.begin(), preamble.end(), header_bytes.begin());
  const MutableByteView body = MutableByteView(header_bytes).subspan(preamble_size);
  if (auto ok = read_exact(source, body); !ok) return std::unexpected(std::move(ok.error()));

  auto header = parse_header_fields(body);
  if (!header) return std::unexpected(std::move(header.error()));
  // Has to follow the parse, since the envelope layout is known only from the parsed header.
  if (auto ok = check_suite_layout(suite_id, *header); !ok) return std::unexpected(std::move(ok.error()));
  return ContainerReader(std::move(source), std::move(*header), std::move(header_bytes), body_length, suite_id,
                         version);
}

// After the final chunk this returns an empty optional without touching the source, which then
// stands at the trailer. The count does not move here, so each header must be followed by
// `read_chunk_body` before the next call.
std::expected<std::optional<ChunkHeader>, FormatError> ContainerReader::next_chunk_header() {
  if (finished_) return std::nullopt;
  std::array<std::uint8_t, chunk_header_size> head{};
  if (auto ok = read_exact(source_, head); !ok) return std::unexpected(std::move(ok.error()));
  // The length is checked against the chunk size before anything is read
  // into the caller's buffer.
  auto chunk = check_chunk_header(chunks_done_, head[0], wire::load_u32(head.data() + 1), header_.chunk_size);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return *chunk;
}

// `body` must be exactly `chunk.length` bytes: its own size decides how much is read, and any
// other size would leave the source off the next chunk boundary.
std::expected<void, FormatError> ContainerReader::read_chunk_body(const ChunkHeader& chunk, MutableByteView body) {
  if (auto ok = read_exact(source_, body); !ok) return std::unexpected(std::move(ok.error()));
  chunks_done_ += 1;
  finished_ = chunk.final;
  return {};
}

std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk(ContainerReader& reader, Bytes& buffer) {
  auto chunk = reader.next_chunk_header();
  // An error and the end of the chunks both leave here, with the buffer untouched.
  if (!chunk || !*chunk) return chunk;
  // Every chunk but the last has the same length, so a reused buffer keeps
  // its size and nothing is zeroed only to be read over.
  buffer.resize((*chunk)->length);
  if (auto read = reader.read_chunk_body(**chunk, buffer); !read) return std::unexpected(std::move(read.error()));
  return chunk;
}

std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk_into(ContainerReader& reader,
                                                                            MutableByteView room) {
  // A room smaller than the header's chunks is the caller's mistake, not
  // the file's.
  if (room.size() < std::size_t{reader.header_.chunk_size} + chunk_tag_size) std::abort();
  auto chunk = reader.next_chunk_header();
  if (!chunk || !*chunk) return chunk;
  // `first` stays within the room, since the header check caps the length at the chunk size plus
  // tag and the room holds at least that. Bytes past the chunk's length are left as they were.
  if (auto read = reader.read_chunk_body(**chunk, room.first((*chunk)->length)); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return chunk;
}

// The trailer is read in pieces because its size is not known up front: the suite gives the
// commitment length, and the tail gives the signature length.
std::expected<TrailerRead, FormatError> read_trailer(ContainerReader&& reader_in) {
  ContainerReader reader = std::move(reader_in);
  // Before the final chunk the source still stands among chunks, whose bytes would be taken for a
  // trailer.
  if (!reader.finished_) return fail(FormatError::malformed("trailer requested before final chunk"));
  ByteSource& source = reader.source_;

  std::array<std::uint8_t, trailer_head_size> head{};
  if (auto ok = read_exact(source, head); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::equal(trailer_magic.begin(), trailer_magic.end(), head.begin())) {
    return fail(FormatError::malformed("trailer magic"));
  }
  Trailer trailer;
  trailer.chunk_count = wire::load_u64(head.data() + 4);

  trailer.payload_commitment.resize(payload_commitment_length(reader.suite_id_));
  if (auto ok = read_exact(source, trailer.payload_commitment); !ok) return std::unexpected(std::move(ok.error()));

  std::array<std::uint8_t, trailer_tail_size> tail{};
  if (auto ok = read_exact(source, tail); !ok) return std::unexpected(std::move(ok.error()));
  trailer.signature_scheme = wire::load_u16(tail.data());
  const std::uint16_t signature_length = wire::load_u16(tail.data() + 2);
  if (signature_length == 0) return fail(FormatError::malformed("signature length"));
  // A 16-bit length bounds this allocation to 65535 bytes.
  trailer.signature.resize(signature_length);
  if (auto ok = read_exact(source, trailer.signature); !ok) return std::unexpected(std::move(ok.error()));

  // Decided only once the whole trailer is in, so that a cut trailer reads
  // as truncated rather than as a count mismatch.
  if (trailer.chunk_count != reader.chunks_done_) return fail(FormatError::malformed("trailer chunk count"));

  // `read_some` returns fewer bytes than asked only at end of file, so 0 proves the file ends with
  // the signature and 1 means something follows it.
  std::uint8_t probe = 0;
  auto extra = source.read_some(MutableByteView(&probe, 1));
  if (!extra) return fail(FormatError::io(extra.error()));
  if (*extra != 0) return fail(FormatError::trailing_data());

  Bytes().swap(reader.header_bytes_);
  // The source goes back to the caller still open, read to its end.
  return TrailerRead{.trailer = std::move(trailer), .source = std::move(reader.source_)};
}

}  // namespace tuq::format
