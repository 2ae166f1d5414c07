#pragma once

// Chunks of one file moving through reading, sealing or opening, the payload
// hash and writing on several threads, with the results of the one-thread loop.
//
// No stage has a thread of its own: every thread, the caller's among them,
// takes whatever is ready. Reading the next batch, hashing it and writing it
// each go strictly in file order, one thread at a time; sealing or opening
// shares out over any number (each chunk has its own nonce). So on two
// processors two threads keep both busy whichever stage is the slow one (the
// hash for a fast sink, the page-cache writes for a file), and a thread that
// finds its stage has run dry does the work the others have not got to: it
// never waits for a sleeping thread to wake, which on a loaded machine can
// take milliseconds. Chunks travel in batches of a few hundred KiB, so that
// threads hand work over once a batch rather than once a chunk. A batch is
// reused only once it is both hashed and written, so memory is the ring
// whatever the file size. The first error in file order ends the run and is
// the one reported.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tuq/core/artifact.hpp"
#include "tuq/core/error.hpp"
#include "tuq/core/pack.hpp"
#include "ring_memory.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/threads/pool.hpp"

namespace tuq::core::detail {

// One chunk's place in the ring. Its rooms are the ring's memory (`plain` is
// chunk_size bytes, empty where nothing is sealed or opened); a stage may
// swap `plain` for a room of its own of the same size that outlives the
// pipeline.
struct ChunkSlot {
  crypto::MutableByteView ciphertext_room;  // chunk_size bytes and the tag
  std::size_t ciphertext_length = 0;        // the chunk as the file holds it, tag included
  crypto::MutableByteView plain;
  std::size_t plain_length = 0;
  std::uint64_t index = 0;
  bool final = false;
  // An error the reader met at this point of the file: delivered in turn.
  std::optional<CoreError> read_error;
  std::optional<CoreError> crypt_error;

  [[nodiscard]] crypto::ByteView ciphertext() const noexcept { return ciphertext_room.first(ciphertext_length); }
  [[nodiscard]] crypto::MutableByteView ciphertext_buffer(std::size_t length) noexcept {
    ciphertext_length = length;
    return ciphertext_room.first(length);
  }
  [[nodiscard]] crypto::ByteView plaintext() const noexcept { return plain.first(plain_length); }
  [[nodiscard]] crypto::MutableByteView plaintext_buffer() noexcept { return plain.first(plain_length); }
};

struct ChunkStages {
  // Fills the slot with the next chunk of the file, in order, on any thread
  // (one at a time): its bytes, `index` and `final`, or the error met
  // (`read_error`), after which nothing more is read. False when the file
  // has no chunk left (the slot is not used).
  std::function<bool(ChunkSlot&)> read;
  // Seals or opens one chunk, on any thread; empty when nothing is to be
  // sealed or opened (verification). A batch leaves the ring once hashed and
  // delivered, so with `crypt` there is a `deliver` (which follows it).
  // `worker` tells the running threads apart (below
  // `ChunkPipeline::most_workers`, the caller's 0), so that each keeps a
  // cipher context of its own.
  std::function<void(ChunkSlot&, std::size_t worker)> crypt;
  // Feeds one chunk to the payload hash, in order, on any thread (one at a
  // time), after `crypt` when the hash covers what `crypt` produces.
  std::function<void(const ChunkSlot&)> hash;
  bool hash_after_crypt = false;
  // Delivers the chunks of one batch in order after `crypt`, on any thread
  // (one at a time), up to the first that fails: its error ends the run.
  // Empty when there is nothing to deliver; the hash then reports the read
  // errors.
  std::function<std::optional<CoreError>(std::span<ChunkSlot>)> deliver;
};

class ChunkPipeline {
 public:
  // Sizes the ring for the chunk size and starts the helper threads;
  // `started()` is false when the ring would not fit the memory budget or
  // could not be mapped, when one thread (or one processor) is all there is,
  // or when no helper could be started: the caller then runs its one-thread
  // loop.
  ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t threads);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  [[nodiscard]] bool started() const noexcept { return started_; }
  // Works on the caller's thread beside the helpers until every chunk of the
  // file has passed every stage or a stage has failed; the first error in
  // file order, if any.
  std::optional<CoreError> run();

  // Threads beside the caller's, at most: one for each in-order stage. The
  // one payload hash stream caps the rest.
  static constexpr std::size_t most_helpers = 3;
  static constexpr std::size_t most_workers = most_helpers + 1;

 private:
  struct Batch {
    std::vector<ChunkSlot> chunks;
    std::size_t count = 0;  // chunks read; set before the batch is published
  };

  // One in-order stage: the batches done and whether a thread holds it.
  struct InOrder {
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> busy{false};
  };

  void signal() noexcept;
  // Does some of whatever work is ready; false when there was none.
  bool work_once(std::size_t worker);
  bool try_read();
  bool try_deliver();
  bool try_hash();
  bool try_crypt(std::size_t worker);
  template <typename Ready, typename Stage>
  bool run_in_order(InOrder& stage, Ready ready, Stage stage_body);
  // Waits for the next signal after `seen`, looking for up to `look` before
  // it sleeps, and gives the look its next length: longer when the signal
  // came while looking, shorter when it did not.
  void idle(std::uint32_t seen, std::chrono::nanoseconds& look) const noexcept;
  void work_until_done(std::size_t worker);
  void stop_threads() noexcept;
  void end() noexcept;
  void fail(CoreError error);
  [[nodiscard]] std::uint64_t released() const noexcept;
  [[nodiscard]] bool crypted(std::uint64_t batch) const noexcept;
  [[nodiscard]] bool ended() const noexcept;
  // After a batch has been hashed or delivered: wakes the others once half
  // the ring is free (reading is all it makes possible) or everything is.
  void signal_release() noexcept;

  ChunkStages stages_;
  std::size_t batch_size_ = 0;
  std::optional<RingMemory> memory_;
  std::size_t batch_bytes_ = 0;  // each batch's share of `memory_`, in ring order
  std::vector<Batch> ring_;
  // Per ring place: one more than the position of the batch last sealed or
  // opened there (positions count batches read, so a stale value never
  // matches).
  std::unique_ptr<std::atomic<std::uint64_t>[]> crypted_;

  InOrder read_;                          // `done`: batches published
  std::atomic<bool> input_ended_{false};  // set, under `read_`, with the last batch
  std::atomic<std::uint64_t> crypt_claimed_{0};
  InOrder hash_;
  InOrder delivery_;
  std::atomic<bool> stopping_{false};
  // Bumped after a stage has moved on; a thread with nothing to do sleeps on
  // it (a futex) until something changes.
  std::atomic<std::uint32_t> changed_{0};
  std::optional<CoreError> error_;  // set once, by the stage that failed, before `stopping_`

  threads::Helpers helpers_;
  bool started_ = false;
};

// The threads worth starting for a payload of `bytes`: below a few rings'
// worth, starting a helper and touching the ring's memory cost more than the
// helper saves, and one thread is quicker.
std::size_t threads_for_payload(std::uint64_t bytes) noexcept;
// The same for verifying a file of `bytes`: with nothing to open, the
// helper only overlaps reading with the hash, and pays for itself later.
std::size_t threads_for_verification(std::uint64_t bytes) noexcept;

// The public operations on a given number of threads (they use
// `threads::worker_count()`); one thread runs the one-thread loop. The results
// and the bytes written do not depend on the count.
CoreResult<PackOutcome> pack_artifact(const PackRequest& request, format::RawInput& source, format::ByteSink sink,
                                      crypto::RandomSource& random, std::size_t threads);
CoreResult<VerifiedArtifact> verify_artifact(format::ByteSource source, const TrustStore& trust_store,
                                             std::size_t threads);
CoreResult<Manifest> decrypt_artifact(const VerifiedArtifact& verified, format::ByteSource source,
                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                      PlaintextSink& sink, std::size_t threads);

}  // namespace tuq::core::detail
