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
  const std::size_t workers = std::min(threads, ChunkPipeline::most_workers);
  return std::min(fits, 4 * (workers + 2));
}

ChunkPipeline::ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t depth, std::size_t threads)
    : stages_(std::move(stages)),
      slots_(depth),
      crypted_(std::make_unique<std::atomic<std::uint64_t>[]>(depth)),
      skip_crypt_(depth, 0) {
  for (ChunkSlot& slot : slots_) {
    slot.ciphertext.reserve(std::size_t{chunk_size} + 16);
    if (stages_.crypt) slot.plain = crypto::SecretBytes(chunk_size);
  }
  for (std::size_t i = 0; i < depth; ++i) crypted_[i].store(0, std::memory_order_relaxed);
  // The caller's thread reads; the hash and the delivery have one each; the
  // rest of the machine, up to `most_workers`, seals or opens, at least one.
  const std::size_t in_order = stages_.deliver ? 2 : 1;
  const std::size_t busy = in_order + 1;
  const std::size_t workers =
      !stages_.crypt ? 0 : std::min(threads > busy ? threads - busy : std::size_t{1}, most_workers);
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

void ChunkPipeline::signal(Event& event) noexcept {
  event.fetch_add(1, std::memory_order_release);
  event.notify_all();
}

// Whatever a stage changed before its `signal` is seen by a waiter that reads
// the event's value first and its condition second: either the condition
// already holds, or the event has moved past the value read and `wait`
// returns at once.
template <typename Ready>
void ChunkPipeline::await(const Event& event, Ready ready) const {
  for (;;) {
    const std::uint32_t seen = event.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire) || ready()) return;
    event.wait(seen, std::memory_order_acquire);
  }
}

void ChunkPipeline::stop_threads() noexcept {
  stopping_.store(true, std::memory_order_release);
  signal(published_event_);
  signal(crypted_event_);
  signal(released_event_);
  threads_.clear();  // joins
}

void ChunkPipeline::fail(CoreError error) {
  error_ = std::move(error);
  stopping_.store(true, std::memory_order_release);
  signal(published_event_);
  signal(crypted_event_);
  signal(released_event_);
}

std::uint64_t ChunkPipeline::released() const noexcept {
  const std::uint64_t hashed = hashed_.load(std::memory_order_acquire);
  return stages_.deliver ? std::min(hashed, delivered_.load(std::memory_order_acquire)) : hashed;
}

bool ChunkPipeline::crypted(std::uint64_t position) const noexcept {
  return crypted_[position % slots_.size()].load(std::memory_order_acquire) == position + 1;
}

ChunkSlot* ChunkPipeline::acquire() {
  await(released_event_, [&] { return acquired_ - released() < slots_.size(); });
  if (stopping_.load(std::memory_order_acquire)) return nullptr;
  ChunkSlot& slot = slots_[acquired_ % slots_.size()];
  ++acquired_;
  slot.read_error.reset();
  slot.crypt_error.reset();
  slot.plain_length = 0;
  slot.final = false;
  return &slot;
}

void ChunkPipeline::publish(ChunkSlot& slot) {
  // Slots are published in the order they were taken, so `slot` is this one.
  const std::uint64_t position = published_.load(std::memory_order_relaxed);
  const std::size_t at = position % slots_.size();
  // A chunk the reader could not read is not sealed or opened.
  const bool skip = !stages_.crypt || slot.read_error.has_value();
  skip_crypt_[at] = skip ? 1 : 0;
  if (skip) crypted_[at].store(position + 1, std::memory_order_release);
  published_.store(position + 1, std::memory_order_release);
  signal(published_event_);
  if (skip) signal(crypted_event_);
}

void ChunkPipeline::run_worker() {
  for (;;) {
    // Each worker takes the next position before it is published and waits
    // for it, so that workers never contend for the same chunk.
    const std::uint64_t position = claimed_.fetch_add(1, std::memory_order_relaxed);
    await(published_event_, [&] { return position < published_.load(std::memory_order_acquire); });
    if (stopping_.load(std::memory_order_acquire)) return;
    const std::size_t at = position % slots_.size();
    if (skip_crypt_[at] == 0) {
      stages_.crypt(slots_[at]);
      crypted_[at].store(position + 1, std::memory_order_release);
      signal(crypted_event_);
    }
  }
}

void ChunkPipeline::run_hash() {
  const bool after_crypt = stages_.hash_after_crypt;
  const Event& wakes = after_crypt ? crypted_event_ : published_event_;
  for (std::uint64_t position = 0;; ++position) {
    await(wakes,
          [&] { return position < published_.load(std::memory_order_acquire) && (!after_crypt || crypted(position)); });
    if (stopping_.load(std::memory_order_acquire)) return;
    ChunkSlot& slot = slots_[position % slots_.size()];
    if (!slot.read_error) stages_.hash(slot);
    hashed_.store(position + 1, std::memory_order_release);
    signal(released_event_);
  }
}

void ChunkPipeline::run_delivery() {
  for (std::uint64_t position = 0;; ++position) {
    await(crypted_event_, [&] { return crypted(position); });
    if (stopping_.load(std::memory_order_acquire)) return;
    std::optional<CoreError> failed = stages_.deliver(slots_[position % slots_.size()]);
    if (failed) {
      fail(std::move(*failed));
      return;
    }
    delivered_.store(position + 1, std::memory_order_release);
    signal(released_event_);
  }
}

std::optional<CoreError> ChunkPipeline::finish() {
  await(released_event_, [&] {
    const std::uint64_t published = published_.load(std::memory_order_acquire);
    return hashed_.load(std::memory_order_acquire) == published &&
           (!stages_.deliver || delivered_.load(std::memory_order_acquire) == published);
  });
  stop_threads();
  return std::move(error_);
}

}  // namespace tuq::core::detail
