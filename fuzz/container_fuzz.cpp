// The container reader over a whole file held in memory: preamble, header,
// chunks, trailer and the end-of-file probe. A file it reads to the end must
// be exactly its header bytes, its chunks and a trailer that encodes back to
// the same bytes.

#include <memory>
#include <vector>

#include "format_samples.hpp"
#include "fuzz_target.hpp"
#include "tuq/format/container.hpp"

namespace {

using namespace tuq::format;

// The chunks as a reader with a room of a fixed size sees them (as the chunk
// pipeline reads): the headers up to the first error, and whether it came.
struct ChunksRead {
  std::vector<ChunkHeader> headers;
  std::vector<Bytes> bodies;
  bool failed = false;
};

ChunksRead read_into_room(ByteView file) {
  ChunksRead read;
  auto reader = open_container(ByteSource::from_bytes(Bytes(file.begin(), file.end())));
  if (!reader) return read;
  // Not zeroed: only what a chunk wrote is read back, and the header's chunk
  // size may be large.
  const std::size_t room_size = std::size_t{reader->header().chunk_size} + chunk_tag_size;
  const auto room_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(room_size);
  const MutableByteView room(room_bytes.get(), room_size);
  for (;;) {
    auto chunk = read_next_chunk_into(*reader, room);
    if (!chunk) {
      read.failed = true;
      return read;
    }
    if (!*chunk) return read;
    read.headers.push_back(**chunk);
    read.bodies.emplace_back(room.begin(), room.begin() + (*chunk)->length);
  }
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const ByteView file(data, size);
  auto reader = open_container(ByteSource::from_bytes(Bytes(file.begin(), file.end())));
  if (!reader) return 0;
  const ChunksRead in_room = read_into_room(file);
  const Bytes& header_bytes = reader->header_bytes();
  tuq_fuzz_require(header_bytes.size() == preamble_size + reader->header_length());
  tuq_fuzz_require(std::equal(header_bytes.begin(), header_bytes.end(), file.begin()));

  std::size_t consumed = header_bytes.size();
  Bytes buffer;
  for (std::size_t read = 0;; ++read) {
    auto chunk = read_next_chunk(*reader, buffer);
    // Both ways of reading see the same chunks and stop at the same point.
    if (!chunk || !*chunk) {
      tuq_fuzz_require(in_room.headers.size() == read && in_room.failed == !chunk);
      if (!chunk) return 0;
      break;
    }
    tuq_fuzz_require(read < in_room.headers.size() && in_room.headers[read] == **chunk);
    tuq_fuzz_require(in_room.bodies[read] == buffer);
    tuq_fuzz_require(buffer.size() == (*chunk)->length);
    tuq_fuzz_require((*chunk)->index + 1 == reader->chunks_done());
    consumed += chunk_header_size + buffer.size();
  }
  const std::uint64_t chunks = reader->chunks_done();
  auto end = read_trailer(std::move(*reader));
  if (!end) return 0;
  tuq_fuzz_require(end->trailer.chunk_count == chunks);
  auto trailer_bytes = encode_trailer(end->trailer);
  tuq_fuzz_require(trailer_bytes.has_value());
  tuq_fuzz_require(consumed + trailer_bytes->size() == size);
  tuq_fuzz_require(std::equal(trailer_bytes->begin(), trailer_bytes->end(), file.begin() + consumed));
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::sample_container;
  using tuq::fuzz::sample_header;
  const auto headers = tuq::fuzz::sample_headers();
  return {
      sample_container(headers[0], {16}),          // empty payload
      sample_container(headers[0], {80, 80, 17}),  // full chunks, short final one
      sample_container(headers[1], {80}),          // one full final chunk
      sample_container(headers[2], {80, 40}),      // 64-byte commitment
      sample_container(headers[4], {80, 80, 80, 20}),
  };
}
