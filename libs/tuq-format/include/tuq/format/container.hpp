#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tuq/crypto/bytes.hpp"
#include "tuq/format/error.hpp"
#include "tuq/format/header.hpp"
#include "tuq/format/io.hpp"

namespace tuq::format {

inline constexpr std::size_t chunk_header_size = 5;
inline constexpr std::size_t chunk_tag_size = 16;
inline constexpr std::uint64_t max_chunk_count = 4294967296ULL;
inline constexpr std::array<std::uint8_t, 4> trailer_magic = {'T', 'U', 'Q', 'T'};
inline constexpr std::size_t max_signature_length = 65535;

// A chunk header that passed the framing rules.
struct ChunkHeader {
  std::uint64_t index = 0;
  std::uint32_t length = 0;
  bool final = false;

  bool operator==(const ChunkHeader&) const = default;
};

struct Trailer {
  std::uint64_t chunk_count = 0;
  Bytes payload_commitment;  // 64 bytes for suite 0x0004, else 32
  std::uint16_t signature_scheme = 0;
  Bytes signature;

  bool operator==(const Trailer&) const = default;
};

struct FormatVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;

  bool operator==(const FormatVersion&) const = default;
};

// Payload commitment length the trailer of a suite carries.
std::size_t payload_commitment_length(std::uint16_t suite_id) noexcept;

// The framing rules of one chunk, shared by writer and reader.
std::expected<ChunkHeader, FormatError> check_chunk_header(std::uint64_t index, std::uint8_t flag, std::uint32_t length,
                                                           std::uint32_t chunk_size);

// The 5 wire bytes: flag, then length little-endian.
std::array<std::uint8_t, chunk_header_size> encode_chunk_header(const ChunkHeader& chunk) noexcept;

std::expected<Bytes, FormatError> encode_trailer(const Trailer& trailer);

// One chunk handed to `write_chunks`.
struct OutgoingChunk {
  bool final = false;
  ByteView ciphertext;
};

// Writes one protected file in order: header, chunks, final chunk, trailer.
class ContainerWriter {
 public:
  ContainerWriter(ContainerWriter&&) noexcept = default;
  ContainerWriter& operator=(ContainerWriter&&) noexcept = default;

  // The preamble followed by the header body, exactly as written.
  const Bytes& header_bytes() const noexcept { return header_bytes_; }
  std::uint64_t chunks_done() const noexcept { return chunks_done_; }
  std::uint32_t chunk_size() const noexcept { return chunk_size_; }
  std::uint16_t suite_id() const noexcept { return suite_id_; }
  bool finished() const noexcept { return finished_; }

 private:
  ContainerWriter(ByteSink sink, Bytes header_bytes, std::uint32_t chunk_size, std::uint16_t suite_id);

  friend std::expected<ContainerWriter, FormatError> start_container_writer(ByteSink sink, std::uint16_t suite_id,
                                                                            const Header& header);
  friend std::expected<ChunkHeader, FormatError> write_chunk(ContainerWriter& writer, bool final, ByteView ciphertext);
  friend std::expected<void, FormatError> write_chunks(ContainerWriter& writer, std::span<const OutgoingChunk> chunks);
  friend std::expected<ByteSink, FormatError> finish_container(ContainerWriter&& writer, const Trailer& trailer);

  ByteSink sink_;
  Bytes header_bytes_;
  std::uint64_t chunks_done_ = 0;
  std::uint32_t chunk_size_ = 0;
  std::uint16_t suite_id_ = 0;
  bool finished_ = false;
};

// Checks the suite layout, encodes the header and writes preamble and body.
// On failure the sink is released (what it buffered is flushed if possible).
std::expected<ContainerWriter, FormatError> start_container_writer(ByteSink sink, std::uint16_t suite_id,
                                                                   const Header& header);
// Writes one chunk; a refusal writes nothing and changes nothing.
std::expected<ChunkHeader, FormatError> write_chunk(ContainerWriter& writer, bool final, ByteView ciphertext);
// Writes chunks in order as `write_chunk` would one by one, in as few calls
// to the output as the sink allows; when one is refused, those before it
// are written and the refusal is the result.
std::expected<void, FormatError> write_chunks(ContainerWriter& writer, std::span<const OutgoingChunk> chunks);
// Writes the trailer and flushes; gives the sink back. The writer is consumed.
std::expected<ByteSink, FormatError> finish_container(ContainerWriter&& writer, const Trailer& trailer);

// The trailer and the source it was read from, positioned at its end.
struct TrailerRead {
  Trailer trailer;
  ByteSource source;
};

// Reads one protected file in order: header, chunks, trailer, end of file.
class ContainerReader {
 public:
  ContainerReader(ContainerReader&&) noexcept = default;
  ContainerReader& operator=(ContainerReader&&) noexcept = default;

  const Header& header() const noexcept { return header_; }
  // The preamble followed by the header body, exactly as read.
  const Bytes& header_bytes() const noexcept { return header_bytes_; }
  std::uint32_t header_length() const noexcept { return header_length_; }
  std::uint16_t suite_id() const noexcept { return suite_id_; }
  FormatVersion version() const noexcept { return version_; }
  std::uint64_t chunks_done() const noexcept { return chunks_done_; }
  bool finished() const noexcept { return finished_; }

 private:
  ContainerReader(ByteSource source, Header header, Bytes header_bytes, std::uint32_t header_length,
                  std::uint16_t suite_id, FormatVersion version);

  friend std::expected<ContainerReader, FormatError> open_container(ByteSource source);
  friend std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk(ContainerReader& reader, Bytes& buffer);
  // The same into a buffer of a fixed size, at least the header's chunk size
  // and the tag: its first `length` bytes hold the ciphertext.
  std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk_into(ContainerReader& reader,
                                                                              MutableByteView room);
  friend std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk_into(ContainerReader& reader,
                                                                                     MutableByteView room);
  friend std::expected<TrailerRead, FormatError> read_trailer(ContainerReader&& reader);

  // The next chunk's checked header, or none after the final chunk; then
  // its ciphertext into `body`, exactly its length.
  std::expected<std::optional<ChunkHeader>, FormatError> next_chunk_header();
  std::expected<void, FormatError> read_chunk_body(const ChunkHeader& chunk, MutableByteView body);

  ByteSource source_;
  Header header_;
  Bytes header_bytes_;
  std::uint32_t header_length_ = 0;
  std::uint16_t suite_id_ = 0;
  FormatVersion version_;
  std::uint64_t chunks_done_ = 0;
  bool finished_ = false;
};

// Reads and checks preamble and header. On failure the source is closed.
std::expected<ContainerReader, FormatError> open_container(ByteSource source);
// The next chunk's header with `buffer` holding exactly its ciphertext, or
// none once the final chunk has been read.
std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk(ContainerReader& reader, Bytes& buffer);
// The same into a buffer of a fixed size, at least the header's chunk size
// and the tag: its first `length` bytes hold the ciphertext.
std::expected<std::optional<ChunkHeader>, FormatError> read_next_chunk_into(ContainerReader& reader,
                                                                            MutableByteView room);
// Reads the trailer and makes sure nothing follows it. The reader is consumed.
std::expected<TrailerRead, FormatError> read_trailer(ContainerReader&& reader);

}  // namespace tuq::format
