#include "chunk_pipeline.hpp"

#include <algorithm>
#include <exception>

#include "tuq/crypto/parallel.hpp"

namespace tuq::core::detail {
namespace {

// The ring's share of the 32 MiB a file may take whatever its size.
constexpr std::size_t ring_budget = 12 * 1024 * 1024;
// Enough bytes per hand-over that a sleep and a wake-up cost little beside
// the work, few enough that the ring stays small: its memory is touched for
// the first time in every run, and that is dear on a virtual machine.
constexpr std::size_t batch_bytes = 256 * 1024;
constexpr std::size_t most_chunks_per_batch = 8;
// One batch being read, one being written, one being hashed and one in
// between, at the least.
constexpr std::size_t min_depth = 4;

}  // namespace

ChunkPipeline::ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t threads)
    : stages_(std::move(stages)) {
  // More threads than processors only add switching.
  const std::size_t usable = std::clamp<std::size_t>(std::min(threads, crypto::worker_count()), 1, most_helpers + 1);
  const std::size_t helpers = usable - 1;
  const std::size_t chunk_bytes = std::size_t{chunk_size} + 16;
  batch_size_ = std::clamp<std::size_t>(batch_bytes / chunk_size, 1, most_chunks_per_batch);
  const std::size_t slot_bytes = (stages_.crypt ? 2 : 1) * chunk_bytes * batch_size_;
  const std::size_t depth = std::max(min_depth, helpers + 3);
  if (helpers == 0 || ring_budget / slot_bytes < depth) return;

  ring_.resize(depth);
  crypted_ = std::make_unique<std::atomic<std::uint64_t>[]>(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    crypted_[i].store(0, std::memory_order_relaxed);
    ring_[i].chunks.resize(batch_size_);
    for (ChunkSlot& slot : ring_[i].chunks) {
      slot.ciphertext.reserve(chunk_bytes);
      if (stages_.crypt) slot.plain = crypto::SecretBytes(chunk_size);
    }
  }
  try {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { run_helper(); });
    started_ = true;
  } catch (const std::exception&) {
    // A thread that cannot be started (or the room to list it) leaves the
    // work to the one-thread loop.
    stop_threads();
  }
}

ChunkPipeline::~ChunkPipeline() {
  stop_threads();
  // The plaintext buffers wipe themselves.
  for (Batch& batch : ring_) {
    for (ChunkSlot& slot : batch.chunks) crypto::wipe(slot.ciphertext);
  }
}

void ChunkPipeline::signal() noexcept {
  changed_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
}

void ChunkPipeline::stop_threads() noexcept {
  stopping_.store(true, std::memory_order_release);
  signal();
  threads_.clear();  // joins
}

void ChunkPipeline::fail(CoreError error) {
  error_ = std::move(error);
  stopping_.store(true, std::memory_order_release);
}

bool ChunkPipeline::ended() const noexcept { return stopping_.load(std::memory_order_acquire); }

std::uint64_t ChunkPipeline::released() const noexcept {
  const std::uint64_t hashed = hash_.done.load(std::memory_order_acquire);
  return stages_.deliver ? std::min(hashed, delivery_.done.load(std::memory_order_acquire)) : hashed;
}

bool ChunkPipeline::ready_for(std::uint64_t batch, bool after_crypt) const noexcept {
  if (batch >= published_.load(std::memory_order_acquire)) return false;
  return !after_crypt || !stages_.crypt ||
         crypted_[batch % ring_.size()].load(std::memory_order_acquire) == batch + 1;
}

// Whoever takes an in-order stage holds it for one batch. A thread that finds
// it held, or the batch not ready, leaves: the holder signals when it moves
// on, and a thread that failed here sleeps only until the next signal after
// it started looking, so no ready batch is left waiting.
template <typename Stage>
bool ChunkPipeline::run_in_order(InOrder& stage, bool after_crypt, Stage stage_body) {
  if (stage.busy.exchange(true, std::memory_order_acquire)) return false;
  const std::uint64_t position = stage.done.load(std::memory_order_relaxed);
  if (ended() || !ready_for(position, after_crypt)) {
    stage.busy.store(false, std::memory_order_release);
    return false;
  }
  Batch& batch = ring_[position % ring_.size()];
  const bool carried_on = stage_body(batch);
  if (carried_on) stage.done.store(position + 1, std::memory_order_release);
  stage.busy.store(false, std::memory_order_release);
  signal();
  return true;
}

bool ChunkPipeline::try_deliver() {
  if (!stages_.deliver) return false;
  return run_in_order(delivery_, true, [this](Batch& batch) {
    if (std::optional<CoreError> failed = stages_.deliver(std::span(batch.chunks).first(batch.count))) {
      fail(std::move(*failed));
      return false;
    }
    return true;
  });
}

bool ChunkPipeline::try_hash() {
  return run_in_order(hash_, stages_.hash_after_crypt, [this](Batch& batch) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      // A chunk the reader could not read is neither hashed nor sealed: its
      // error ends the run when the delivery reaches it.
      if (!batch.chunks[i].read_error) stages_.hash(batch.chunks[i]);
    }
    return true;
  });
}

bool ChunkPipeline::try_crypt() {
  if (!stages_.crypt) return false;
  std::uint64_t position = crypt_claimed_.load(std::memory_order_relaxed);
  do {
    if (ended() || position >= published_.load(std::memory_order_acquire)) return false;
  } while (!crypt_claimed_.compare_exchange_weak(position, position + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
  const std::size_t at = position % ring_.size();
  Batch& batch = ring_[at];
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (!batch.chunks[i].read_error) stages_.crypt(batch.chunks[i]);
  }
  crypted_[at].store(position + 1, std::memory_order_release);
  signal();
  return true;
}

// The stage furthest down the line first, so that batches leave the ring as
// soon as they can.
bool ChunkPipeline::work_once() { return try_deliver() || try_hash() || try_crypt(); }

void ChunkPipeline::run_helper() {
  for (;;) {
    const std::uint32_t seen = changed_.load(std::memory_order_acquire);
    if (ended()) return;
    if (!work_once()) changed_.wait(seen, std::memory_order_acquire);
  }
}

ChunkSlot* ChunkPipeline::acquire() {
  const std::uint64_t batch = taken_ / batch_size_;
  if (taken_ % batch_size_ == 0) {
    // A new batch: its place in the ring must have been hashed and written.
    for (;;) {
      const std::uint32_t seen = changed_.load(std::memory_order_acquire);
      if (ended()) return nullptr;
      if (batch - released() < ring_.size()) break;
      if (!work_once()) changed_.wait(seen, std::memory_order_acquire);
    }
  }
  if (ended()) return nullptr;
  ChunkSlot& slot = ring_[batch % ring_.size()].chunks[taken_ % batch_size_];
  ++taken_;
  slot.read_error.reset();
  slot.crypt_error.reset();
  slot.plain_length = 0;
  slot.final = false;
  return &slot;
}

void ChunkPipeline::publish(ChunkSlot& slot) {
  // Slots are published in the order they were taken, so `slot` is this one.
  ++chunks_published_;
  const std::size_t in_batch = static_cast<std::size_t>(chunks_published_ - chunks_in_batches_);
  if (in_batch == batch_size_ || slot.final || slot.read_error) publish_batch(in_batch);
}

void ChunkPipeline::publish_batch(std::size_t count) {
  const std::uint64_t position = published_.load(std::memory_order_relaxed);
  ring_[position % ring_.size()].count = count;
  chunks_in_batches_ += count;
  published_.store(position + 1, std::memory_order_release);
  signal();
}

std::optional<CoreError> ChunkPipeline::finish() {
  if (chunks_published_ != chunks_in_batches_) {
    publish_batch(static_cast<std::size_t>(chunks_published_ - chunks_in_batches_));
  }
  const std::uint64_t published = published_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t seen = changed_.load(std::memory_order_acquire);
    if (ended() || released() == published) break;
    if (!work_once()) changed_.wait(seen, std::memory_order_acquire);
  }
  stop_threads();
  return std::move(error_);
}

}  // namespace tuq::core::detail
