#include "chunk_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "tuq/threads/pool.hpp"
#include "tuq/crypto/payload_stream.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::core::detail {
namespace {

// The ring's share of the 32 MiB a file may take whatever its size.
constexpr std::size_t ring_budget = 12 * 1024 * 1024;
// Enough bytes per hand-over that handing over costs little beside the
// work, few enough that the ring stays small: its memory is touched for the
// first time in every run, and that is dear on a virtual machine.
constexpr std::size_t batch_bytes = 256 * 1024;
constexpr std::size_t most_chunks_per_batch = 8;
// Batches in the ring with one helper, two more for each further one: room
// for a thread to read ahead while others hash and write.
constexpr std::size_t base_depth = 8;

// Where two threads start to beat one, measured on a loaded two-core virtual
// machine (pack and open alike): level at 6 to 8 MiB, a quarter slower at 1
// MiB, a fifth quicker at 16 MiB.
constexpr std::uint64_t least_threaded_payload = 8 * 1024 * 1024;
// The same for verification, on the same machine: one thread quicker at 16
// MiB in every round, two at 32 and 64 MiB.
constexpr std::uint64_t least_threaded_verification = 32 * 1024 * 1024;

// How long a thread with nothing to do keeps looking before it sleeps, at
// most: about the time another takes for a batch, so that a thread waiting
// for the next one is there when it comes. Longer looks would take a loaded
// machine's processor from threads that have work. A thread whose looks
// keep running out, one whose work comes seldom (a second thread decrypting
// for a reader, hash and writer that are slower), halves its look each time
// and soon sleeps at once: looking would only burn the processor time it
// waits; one whose work comes while it looks doubles it again.
constexpr std::chrono::nanoseconds idle_look_time = std::chrono::microseconds(100);
constexpr std::chrono::nanoseconds shortest_look = std::chrono::microseconds(2);
// About what a sleep and its wake-up cost the processor: a wait that
// ended sooner would have been cheaper looked through.
constexpr std::chrono::nanoseconds sleep_cost = std::chrono::microseconds(10);
constexpr int looks_per_clock_reading = 32;

std::size_t round_to_line(std::size_t size) noexcept {
  constexpr std::size_t line = 64;
  return (size + line - 1) / line * line;
}

}  // namespace

std::size_t threads_for_payload(std::uint64_t bytes) noexcept {
  return bytes < least_threaded_payload ? 1 : threads::worker_count();
}

std::size_t threads_for_verification(std::uint64_t bytes) noexcept {
  return bytes < least_threaded_verification ? 1 : threads::worker_count();
}

ChunkPipeline::ChunkPipeline(ChunkStages stages, std::uint32_t chunk_size, std::size_t threads)
    : stages_(std::move(stages)) {
  // More threads than processors only add switching.
  const std::size_t usable = std::clamp<std::size_t>(std::min(threads, threads::worker_count()), 1, most_helpers + 1);
  const std::size_t helpers = usable - 1;
  // A slot's rooms, each from a cache line of its own.
  const std::size_t ciphertext_bytes = std::size_t{chunk_size} + crypto::chunk_tag_size;
  const std::size_t plain_bytes = stages_.crypt ? chunk_size : 0;
  const std::size_t slot_bytes = round_to_line(ciphertext_bytes) + round_to_line(plain_bytes);
  batch_size_ = std::clamp<std::size_t>(batch_bytes / chunk_size, 1, most_chunks_per_batch);
  batch_bytes_ = slot_bytes * batch_size_;
  const std::size_t depth = base_depth + 2 * (helpers > 0 ? helpers - 1 : 0);
  if (helpers == 0 || ring_budget / batch_bytes_ < depth) return;
  memory_ = RingMemory::map(batch_bytes_ * depth);
  if (!memory_) return;

  ring_.resize(depth);
  crypted_ = std::make_unique<std::atomic<std::uint64_t>[]>(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    crypted_[i].store(0, std::memory_order_relaxed);
    ring_[i].chunks.resize(batch_size_);
    crypto::MutableByteView rooms = memory_->bytes().subspan(i * batch_bytes_, batch_bytes_);
    for (ChunkSlot& slot : ring_[i].chunks) {
      slot.ciphertext_room = rooms.first(ciphertext_bytes);
      slot.plain = rooms.subspan(round_to_line(ciphertext_bytes), plain_bytes);
      rooms = rooms.subspan(slot_bytes);
    }
  }
  // A helper that can't be had leaves its share to the others: every
  // thread takes whichever stage is ready.
  try {
    helpers_ = threads::Helpers::start(helpers, [this](std::size_t i) { work_until_done(i + 1); });
    started_ = true;
  } catch (const std::exception&) {
    // Without the room to list the helpers the one-thread loop does it all.
    stop_threads();
  }
}

ChunkPipeline::~ChunkPipeline() {
  stop_threads();
  // The batches are filled in ring order from the first, and one that holds
  // anything is published: those published hold everything the run wrote,
  // and the rest was never touched. A room that a stage took in exchange for
  // its own came from one of them.
  if (memory_) {
    const std::size_t reached = std::min<std::uint64_t>(read_.done.load(std::memory_order_acquire), ring_.size());
    crypto::wipe(memory_->bytes().first(reached * batch_bytes_));
  }
}

void ChunkPipeline::signal() noexcept {
  changed_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
}

void ChunkPipeline::stop_threads() noexcept {
  stopping_.store(true, std::memory_order_release);
  signal();
  helpers_.wait();
}

// The run ends, once everything is done or on an error; every thread sees
// it at its next look. Only the stage that failed writes the error: it holds
// the one stage that can fail.
void ChunkPipeline::end() noexcept {
  stopping_.store(true, std::memory_order_release);
  signal();
}

void ChunkPipeline::fail(CoreError error) {
  error_ = std::move(error);
  end();
}

bool ChunkPipeline::ended() const noexcept { return stopping_.load(std::memory_order_acquire); }

std::uint64_t ChunkPipeline::released() const noexcept {
  const std::uint64_t hashed = hash_.done.load(std::memory_order_acquire);
  return stages_.deliver ? std::min(hashed, delivery_.done.load(std::memory_order_acquire)) : hashed;
}

bool ChunkPipeline::crypted(std::uint64_t batch) const noexcept {
  return !stages_.crypt || crypted_[batch % ring_.size()].load(std::memory_order_acquire) == batch + 1;
}

// Called by the reader once the input has ended and by the hash and the
// delivery after each batch, each after its own store: the fence makes sure
// that the last of them to get here sees all the stores, so that one of them
// ends the run.
void ChunkPipeline::signal_release() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The end of the input first: it is stored after the last batch is
  // published, so that batch is counted here once the end is seen.
  const bool input_ended = input_ended_.load(std::memory_order_acquire);
  const std::uint64_t published = read_.done.load(std::memory_order_acquire);
  const std::uint64_t free_from = released();
  if (input_ended && free_from == published) {
    end();
  } else if (published - free_from <= ring_.size() / 2) {
    signal();
  }
}

// Whoever takes an in-order stage holds it while batches are ready for it. A
// thread that finds the stage held, or no batch ready, leaves; it sleeps only
// until the next signal after it started looking, and the holder checks for
// the next batch after that signal, so no ready batch is left waiting.
template <typename Ready, typename Stage>
bool ChunkPipeline::run_in_order(InOrder& stage, Ready ready, Stage stage_body) {
  if (stage.busy.exchange(true, std::memory_order_acquire)) return false;
  bool worked = false;
  for (;;) {
    const std::uint64_t position = stage.done.load(std::memory_order_relaxed);
    if (ended() || !ready(position)) break;
    worked = true;
    if (!stage_body(position, ring_[position % ring_.size()])) break;
  }
  stage.busy.store(false, std::memory_order_release);
  return worked;
}

bool ChunkPipeline::try_read() {
  return run_in_order(
      read_,
      [this](std::uint64_t position) {
        return !input_ended_.load(std::memory_order_relaxed) && position - released() < ring_.size();
      },
      [this](std::uint64_t position, Batch& batch) {
        std::size_t count = 0;
        bool last = false;
        while (count < batch.chunks.size() && !last) {
          ChunkSlot& slot = batch.chunks[count];
          slot.read_error.reset();
          slot.crypt_error.reset();
          slot.ciphertext_length = 0;
          slot.plain_length = 0;
          slot.final = false;
          if (!stages_.read(slot)) {
            last = true;
            break;
          }
          ++count;
          last = slot.final || slot.read_error.has_value();
        }
        batch.count = count;
        if (count != 0) {
          read_.done.store(position + 1, std::memory_order_release);
          signal();
        }
        if (last) {
          input_ended_.store(true, std::memory_order_release);
          signal_release();  // the others may have finished already
        }
        return !last;
      });
}

bool ChunkPipeline::try_deliver() {
  if (!stages_.deliver) return false;
  return run_in_order(
      delivery_,
      [this](std::uint64_t position) {
        return position < read_.done.load(std::memory_order_acquire) && crypted(position);
      },
      [this](std::uint64_t position, Batch& batch) {
        if (std::optional<CoreError> failed = stages_.deliver(std::span(batch.chunks).first(batch.count))) {
          fail(std::move(*failed));
          return false;
        }
        delivery_.done.store(position + 1, std::memory_order_release);
        signal_release();
        return true;
      });
}

bool ChunkPipeline::try_hash() {
  return run_in_order(
      hash_,
      [this](std::uint64_t position) {
        return position < read_.done.load(std::memory_order_acquire) &&
               (!stages_.hash_after_crypt || crypted(position));
      },
      [this](std::uint64_t position, Batch& batch) {
        for (std::size_t i = 0; i < batch.count; ++i) {
          const ChunkSlot& slot = batch.chunks[i];
          // A chunk the reader could not read is neither hashed nor sealed:
          // its error ends the run where the delivery reaches it, or here
          // when nothing is delivered.
          if (slot.read_error) {
            if (!stages_.deliver) {
              fail(*slot.read_error);
              return false;
            }
            break;
          }
          stages_.hash(slot);
        }
        hash_.done.store(position + 1, std::memory_order_release);
        signal_release();
        return true;
      });
}

bool ChunkPipeline::try_crypt(std::size_t worker) {
  if (!stages_.crypt) return false;
  std::uint64_t position = crypt_claimed_.load(std::memory_order_relaxed);
  do {
    if (ended() || position >= read_.done.load(std::memory_order_acquire)) return false;
  } while (!crypt_claimed_.compare_exchange_weak(position, position + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
  const std::size_t at = position % ring_.size();
  Batch& batch = ring_[at];
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (!batch.chunks[i].read_error) stages_.crypt(batch.chunks[i], worker);
  }
  crypted_[at].store(position + 1, std::memory_order_release);
  signal();
  return true;
}

// The stage furthest down the line first, so that batches leave the ring as
// soon as they can; reading last, once nothing else is ready.
bool ChunkPipeline::work_once(std::size_t worker) {
  return try_deliver() || try_hash() || try_crypt(worker) || try_read();
}

void ChunkPipeline::idle(std::uint32_t seen, std::chrono::nanoseconds& look) const noexcept {
  const auto start = std::chrono::steady_clock::now();
  if (look > std::chrono::nanoseconds{0}) {
    const auto until = start + look;
    do {
      for (int i = 0; i < looks_per_clock_reading; ++i) {
        if (changed_.load(std::memory_order_acquire) != seen) {
          look = std::min(look * 2, idle_look_time);
          return;
        }
        threads::relax();
      }
    } while (std::chrono::steady_clock::now() < until);
    look /= 2;
    if (look < shortest_look) look = std::chrono::nanoseconds{0};
  }
  changed_.wait(seen, std::memory_order_acquire);
  // Asleep, the thread cannot tell whether its work comes sooner again: a
  // signal that came sooner than a sleep costs starts it looking once more.
  if (look == std::chrono::nanoseconds{0} && std::chrono::steady_clock::now() - start < sleep_cost) look = sleep_cost;
}

void ChunkPipeline::work_until_done(std::size_t worker) {
  std::chrono::nanoseconds look = idle_look_time;
  for (;;) {
    const std::uint32_t seen = changed_.load(std::memory_order_acquire);
    if (ended()) return;
    if (!work_once(worker)) idle(seen, look);
  }
}

std::optional<CoreError> ChunkPipeline::run() {
  work_until_done(0);
  stop_threads();
  return std::move(error_);
}

}  // namespace tuq::core::detail
