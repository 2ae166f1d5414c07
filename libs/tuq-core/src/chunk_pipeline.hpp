#pragma once

// Chunks of one file moving through reading, sealing or opening, the payload
// hash and writing on several threads, with the results of the one-thread loop.
//
// The caller's thread reads: it takes a free slot, fills it and publishes it,
// in file order. Worker threads seal or open published chunks in any order
// (each chunk has its own nonce). One thread feeds the payload hash and one
// delivers (writes) chunks, each strictly in file order. A slot is reused only
// once both have passed it, so memory is the ring of slots whatever the file
// size. The first error in file order ends the run and is the one reported.
// Each stage publishes its progress in an atomic counter; no lock is taken
// per chunk, and a stage sleeps only when the one before it is behind.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  [[nodiscard]] crypto::MutableByteView plaintext_buffer() noexcept { return plain.mutable_view().first(plain_length); }
};

struct ChunkStages {
  // Seals or opens one chunk, on any worker thread; empty when nothing is to
  // be sealed or opened (verification).
  std::function<void(ChunkSlot&)> crypt;
  // Feeds one chunk to the payload hash, in order, after `crypt` when the
  // hash covers what `crypt` produces.
  std::function<void(const ChunkSlot&)> hash;
  bool hash_after_crypt = false;
  // Delivers one chunk in order after `crypt`; an error ends the run. Empty
  // when there is nothing to deliver.
  std::function<std::optional<CoreError>(ChunkSlot&)> deliver;
};

// How many slots of a chunk size a pipeline holds, within a fixed memory
// budget; zero when even a short ring would not fit, and the one-thread loop
// should run instead.
std::size_t pipeline_depth(std::uint32_t chunk_size, std::size_t threads) noexcept;

class ChunkPipeline {
 public:
  // Starts the threads; `started()` is false when they could not be started
  // (the caller then runs its one-thread loop).
  ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t depth, std::size_t threads);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  [[nodiscard]] bool started() const noexcept { return started_; }
  // The next slot to fill, in file order; null once the run has ended with an
  // error (`finish` then reports it).
  ChunkSlot* acquire();
  // Hands a filled slot on. Slots are published in the order they were
  // taken; only the last one taken may be left unpublished (a look-ahead
  // that found the end of the input).
  void publish(ChunkSlot& slot);
  // Waits until every published chunk has passed every stage, stops the
  // threads and returns the first error in file order, if any.
  std::optional<CoreError> finish();

  // How many threads seal or open at most: the one payload hash stream caps
  // the pipeline, and one sealing or opening thread already runs faster than
  // any suite's hash; the second covers a busy machine. More only add
  // hand-overs (measured in bench/core_pipeline.cpp).
  static constexpr std::size_t most_workers = 2;

 private:
  // A counter a stage bumps after it has moved on, which the stages that
  // wait for it sleep on (a futex) instead of a lock shared by all.
  using Event = std::atomic<std::uint32_t>;
  static void signal(Event& event) noexcept;
  template <typename Ready>
  void await(const Event& event, Ready ready) const;

  void run_worker();
  void run_hash();
  void run_delivery();
  void stop_threads() noexcept;
  void fail(CoreError error);
  [[nodiscard]] std::uint64_t released() const noexcept;
  [[nodiscard]] bool crypted(std::uint64_t position) const noexcept;

  ChunkStages stages_;
  std::vector<ChunkSlot> slots_;
  // Per slot: one more than the position in the run of the chunk it last
  // finished sealing or opening (positions count slots handed out, so a
  // stale value never matches).
  std::unique_ptr<std::atomic<std::uint64_t>[]> crypted_;
  // Per slot, written before the slot is published: nothing to seal or open.
  std::vector<char> skip_crypt_;

  std::uint64_t acquired_ = 0;  // the reader's own
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> hashed_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> stopping_{false};
  Event published_event_{0};
  Event crypted_event_{0};
  Event released_event_{0};
  std::optional<CoreError> error_;  // set by the delivery thread, read after it is joined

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
