#include "chunk_pipeline.hpp"

#include <algorithm>
#include <exception>

namespace tuq::core::detail {
namespace {

// The ring's share of the 32 MiB a file may take whatever its size.
constexpr std::size_t ring_budget = 12 * 1024 * 1024;
constexpr std::size_t min_depth = 4;

}  // namespace

std::size_t pipeline_depth(std::uint32_t chunk_size, std::size_t threads) noexcept {
  if (threads < 2) return 0;
  const std::size_t slot_bytes = 2 * (std::size_t{chunk_size} + 16);
  const std::size_t fits = ring_budget / slot_bytes;
  if (fits < min_depth) return 0;
  // Enough chunks in flight for every worker and the two in-order stages.
  return std::min(fits, 4 * (threads + 2));
}

ChunkPipeline::ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t depth, std::size_t threads)
    : stages_(std::move(stages)), slots_(depth), crypted_(depth, false) {
  for (ChunkSlot& slot : slots_) {
    slot.ciphertext.reserve(std::size_t{chunk_size} + 16);
    if (stages_.crypt) slot.plain = crypto::SecretBytes(chunk_size);
  }
  // The caller's thread reads; the hash and the delivery have one each; the
  // rest of the machine seals or opens, at least one thread.
  const std::size_t in_order = stages_.deliver ? 2 : 1;
  const std::size_t busy = in_order + 1;
  const std::size_t workers = !stages_.crypt ? 0 : threads > busy ? threads - busy : 1;
  try {
    threads_.reserve(workers + in_order);
    threads_.emplace_back([this] { run_hash(); });
    if (stages_.deliver) threads_.emplace_back([this] { run_delivery(); });
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
    started_ = true;
  } catch (const std::exception&) {
    // A thread that cannot be started (or the room to list it) leaves the
    // work to the one-thread loop.
    stop_threads();
  }
}

ChunkPipeline::~ChunkPipeline() {
  stop_threads();
  for (ChunkSlot& slot : slots_) crypto::wipe(slot.ciphertext);
}

void ChunkPipeline::stop_threads() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_wakeup_.notify_all();
  worker_wakeup_.notify_all();
  hash_wakeup_.notify_all();
  delivery_wakeup_.notify_all();
  threads_.clear();  // joins
}

std::uint64_t ChunkPipeline::released() const noexcept {
  return stages_.deliver ? std::min(hashed_, delivered_) : hashed_;
}

ChunkSlot* ChunkPipeline::acquire() {
  std::unique_lock lock(mutex_);
  reader_wakeup_.wait(lock, [&] { return stopping_ || acquired_ - released() < slots_.size(); });
  if (stopping_) return nullptr;
  ChunkSlot& slot = slots_[acquired_ % slots_.size()];
  ++acquired_;
  slot.read_error.reset();
  slot.crypt_error.reset();
  slot.plain_length = 0;
  slot.final = false;
  return &slot;
}

void ChunkPipeline::publish(ChunkSlot& slot) {
  {
    std::lock_guard lock(mutex_);
    // Slots are published in the order they were taken, so `slot` is this one.
    const std::size_t at = published_ % slots_.size();
    // A chunk the reader could not read is not sealed or opened.
    crypted_[at] = !stages_.crypt || slot.read_error.has_value();
    ++published_;
  }
  worker_wakeup_.notify_one();
  hash_wakeup_.notify_one();
  delivery_wakeup_.notify_one();
}

void ChunkPipeline::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    worker_wakeup_.wait(lock, [&] { return stopping_ || crypt_next_ < published_; });
    if (stopping_) return;
    const std::size_t at = crypt_next_ % slots_.size();
    ++crypt_next_;
    if (crypted_[at]) continue;
    lock.unlock();
    stages_.crypt(slots_[at]);
    lock.lock();
    crypted_[at] = true;
    if (stages_.hash_after_crypt) hash_wakeup_.notify_one();
    delivery_wakeup_.notify_one();
  }
}

void ChunkPipeline::run_hash() {
  std::unique_lock lock(mutex_);
  for (;;) {
    hash_wakeup_.wait(lock, [&] {
      return stopping_ || (hashed_ < published_ && (!stages_.hash_after_crypt || crypted_[hashed_ % slots_.size()]));
    });
    if (stopping_) return;
    ChunkSlot& slot = slots_[hashed_ % slots_.size()];
    lock.unlock();
    if (!slot.read_error) stages_.hash(slot);
    lock.lock();
    ++hashed_;
    reader_wakeup_.notify_one();
  }
}

void ChunkPipeline::run_delivery() {
  std::unique_lock lock(mutex_);
  for (;;) {
    delivery_wakeup_.wait(lock,
                          [&] { return stopping_ || (delivered_ < published_ && crypted_[delivered_ % slots_.size()]); });
    if (stopping_) return;
    ChunkSlot& slot = slots_[delivered_ % slots_.size()];
    lock.unlock();
    std::optional<CoreError> failed = stages_.deliver(slot);
    lock.lock();
    if (failed) {
      error_ = std::move(failed);
      stopping_ = true;
      reader_wakeup_.notify_all();
      worker_wakeup_.notify_all();
      hash_wakeup_.notify_all();
      return;
    }
    ++delivered_;
    reader_wakeup_.notify_one();
  }
}

std::optional<CoreError> ChunkPipeline::finish() {
  {
    std::unique_lock lock(mutex_);
    reader_wakeup_.wait(lock, [&] {
      return error_.has_value() || (hashed_ == published_ && (!stages_.deliver || delivered_ == published_));
    });
  }
  stop_threads();
  return std::move(error_);
}

}  // namespace tuq::core::detail
