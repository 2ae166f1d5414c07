#pragma once

// Chunks of one file moving through reading, sealing or opening, the payload
// hash and writing on several threads, with the results of the one-thread loop.
//
// The caller's thread reads: it takes a free slot, fills it and publishes it,
// in file order. Chunks travel in batches of a few hundred KiB, so that the
// threads hand work over, and sleep or wake, once per batch rather than once
// per chunk: on a virtual machine a sleep and a wake-up cost as much as
// hashing several KiB. Every thread, the caller's too while the ring is full,
// takes whatever is ready: writing the next batch, hashing it (each strictly
// in file order, one thread at a time) or sealing or opening any batch (each
// chunk has its own nonce). No stage has a thread of its own, so on two
// processors two threads keep both busy whichever stage is the slow one (the
// hash for a fast sink, the page-cache writes for a file). A batch is reused
// only once it is both hashed and written, so memory is the ring whatever the
// file size. The first error in file order ends the run and is the one
// reported.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tuq/core/artifact.hpp"
#include "tuq/core/error.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::core::detail {

struct ChunkSlot {
  crypto::Bytes ciphertext;   // with its tag; what the file holds
  crypto::SecretBytes plain;  // chunk_size bytes; `plain_length` of them in use
  std::size_t plain_length = 0;
  std::uint64_t index = 0;
  bool final = false;
  // An error the reader met at this point of the file: delivered in turn.
  std::optional<CoreError> read_error;
  std::optional<CoreError> crypt_error;

  [[nodiscard]] crypto::ByteView plaintext() const noexcept { return plain.view().first(plain_length); }
  [[nodiscard]] crypto::MutableByteView plaintext_buffer() noexcept {
    return plain.mutable_view().first(plain_length);
  }
};

struct ChunkStages {
  // Seals or opens one chunk, on any thread; empty when nothing is to be
  // sealed or opened (verification). A batch leaves the ring once hashed and
  // delivered, so with `crypt` there is a `deliver` (which follows it).
  std::function<void(ChunkSlot&)> crypt;
  // Feeds one chunk to the payload hash, in order, on any thread (one at a
  // time), after `crypt` when the hash covers what `crypt` produces.
  std::function<void(const ChunkSlot&)> hash;
  bool hash_after_crypt = false;
  // Delivers the chunks of one batch in order after `crypt`, on any thread
  // (one at a time), up to the first that fails: its error ends the run.
  // Empty when there is nothing to deliver.
  std::function<std::optional<CoreError>(std::span<ChunkSlot>)> deliver;
};

class ChunkPipeline {
 public:
  // Sizes the ring for the chunk size and starts the threads; `started()` is
  // false when the ring would not fit the memory budget, when one thread (or
  // one processor) is all there is, or when no thread could be started: the
  // caller then runs its one-thread loop.
  ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t threads);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  [[nodiscard]] bool started() const noexcept { return started_; }
  // The next slot to fill, in file order; null once the run has ended with an
  // error (`finish` then reports it). While the ring is full the caller's
  // thread works on what is ready instead of waiting.
  ChunkSlot* acquire();
  // Hands a filled slot on. Slots are published in the order they were
  // taken; only the last one taken may be left unpublished (a look-ahead
  // that found the end of the input). Nothing is published after a final
  // chunk or one that carries a read error.
  void publish(ChunkSlot& slot);
  // Waits until every published chunk has passed every stage, helping with
  // what is left, stops the threads and returns the first error in file
  // order, if any.
  std::optional<CoreError> finish();

  // Threads beside the caller's, at most: one for each in-order stage and
  // one more to seal or open. The one payload hash stream caps the rest.
  static constexpr std::size_t most_helpers = 3;

 private:
  struct Batch {
    std::vector<ChunkSlot> chunks;
    std::size_t count = 0;  // published chunks; set before the batch is published
  };

  // One in-order stage: the batches done and who holds it now.
  struct InOrder {
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> busy{false};
  };

  void signal() noexcept;
  // Does one batch of whatever work is ready; false when there was none.
  bool work_once();
  bool try_deliver();
  bool try_hash();
  bool try_crypt();
  template <typename Stage>
  bool run_in_order(InOrder& stage, bool after_crypt, Stage stage_body);
  void run_helper();
  void publish_batch(std::size_t count);
  void stop_threads() noexcept;
  void fail(CoreError error);
  [[nodiscard]] std::uint64_t released() const noexcept;
  [[nodiscard]] bool ready_for(std::uint64_t batch, bool after_crypt) const noexcept;
  [[nodiscard]] bool ended() const noexcept;

  ChunkStages stages_;
  std::size_t batch_size_ = 0;
  std::vector<Batch> ring_;
  // Per ring place: one more than the position of the batch last sealed or
  // opened there (positions count batches handed out, so a stale value
  // never matches).
  std::unique_ptr<std::atomic<std::uint64_t>[]> crypted_;

  // The reader's own: chunks taken and published, and batches published.
  std::uint64_t taken_ = 0;
  std::uint64_t chunks_published_ = 0;
  std::uint64_t chunks_in_batches_ = 0;
  std::atomic<std::uint64_t> published_{0};  // batches
  std::atomic<std::uint64_t> crypt_claimed_{0};
  InOrder hash_;
  InOrder delivery_;
  std::atomic<bool> stopping_{false};
  // Bumped after any stage has moved on; a thread with nothing to do sleeps
  // on it (a futex) until something changes.
  std::atomic<std::uint32_t> changed_{0};
  std::optional<CoreError> error_;  // set once, by the stage that failed, before `stopping_`

  std::vector<std::jthread> threads_;
  bool started_ = false;
};

// The public operations on a given number of threads (they use
// `crypto::worker_count()`); one thread runs the one-thread loop. The results
// and the bytes written do not depend on the count.
CoreResult<PackOutcome> pack_artifact(const PackRequest& request, format::RawInput& source, format::ByteSink sink,
                                      crypto::RandomSource& random, std::size_t threads);
CoreResult<VerifiedArtifact> verify_artifact(format::ByteSource source, const TrustStore& trust_store,
                                             std::size_t threads);
CoreResult<Manifest> decrypt_artifact(const VerifiedArtifact& verified, format::ByteSource source,
                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                      PlaintextSink& sink, std::size_t threads);

}  // namespace tuq::core::detail
