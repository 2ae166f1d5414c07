#include "tuq/threads/pool.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tuq::threads {

std::size_t worker_count() noexcept {
#if defined(__linux__)
  // The processors this process may run on, not the machine's: one pinned to
  // two cores (taskset, a container's CPU set) gains nothing from eight
  // threads and loses to their switching.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<std::size_t>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Helpers::Job {
  std::function<void(std::size_t)> task;
  std::size_t count = 0;
  // Under the keeper's lock: helpers handed out, helpers still running, and
  // whether the owner has stopped handing them out.
  std::size_t handed = 0;
  std::size_t running = 0;
  bool closed = false;
  std::condition_variable finished;
  // The next job waiting for threads: the queue is made of the jobs
  // themselves, so that the kept threads neither allocate nor free memory
  // of their own and keep none of their callers' in their malloc caches.
  Job* next_waiting = nullptr;
};

namespace {

// The threads kept for the process. It is never destroyed: a thread still
// waiting here when the process exits holds nothing, and no destructor has
// to run in an order against the threads' last steps.
//
// A child made by fork() has none of these threads, yet its copy of the
// keeper would count them idle and make none, and its copy of the lock may
// have been taken by one of them the moment the parent forked, so the
// child's first job would wait for good. The lock is therefore held across
// every fork, and the child starts with a keeper of its own, empty; the
// parent's copy is left as it was, never used again.
class Keeper {
 public:
  static Keeper& the() {
    static const bool registered = [] {
      current_ = new Keeper();
      ::pthread_atfork([] { current_->lock_.lock(); }, [] { current_->lock_.unlock(); },
                       [] { current_ = new Keeper(); });
      return true;
    }();
    static_cast<void>(registered);
    return *current_;
  }

  // Queues the job and makes sure a thread is there for each of its helpers,
  // making those missing; fewer when a thread can't be made.
  void hand_out(Helpers::Job& job) {
    std::unique_lock held(lock_);
    *last_waiting_ = &job;
    last_waiting_ = &job.next_waiting;
    queued_ += job.count;
    while (idle_ + made_pending_ < queued_ && total_ < most_threads) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++total_;
      ++made_pending_;
    }
    held.unlock();
    ready_.notify_all();
  }

  // Takes back the helpers of `job` not yet handed out, then waits for
  // those running.
  void close(Helpers::Job& job) noexcept {
    std::unique_lock held(lock_);
    if (!job.closed) {
      job.closed = true;
      queued_ -= job.count - job.handed;
      if (job.handed < job.count) leave_queue(job);
    }
    job.finished.wait(held, [&] { return job.running == 0; });
  }

 private:
  // Enough for the most any caller asks (flushes to a disk ask many, since
  // they wait rather than work), bounded so that a fault can't make
  // thousands.
  static constexpr std::size_t most_threads = 256;

  // A thread that has waited this long with nothing to run leaves. Whichever
  // idle thread wakes first takes the next helper, so over many jobs every
  // kept thread comes to hold stack pages and malloc caches of its own: a
  // burst of many (a durable open's flush of 100,000 files takes 63), kept
  // for good, grew the process by about 0.15 MiB an open. Thread starts
  // cost far less than any work that is split.
  static constexpr std::chrono::seconds idle_lifetime{10};

  // A job is queued while it has helpers to hand out and its owner has not
  // closed it; the owner waits for `running` before the job can go.
  void serve() {
    std::unique_lock held(lock_);
    --made_pending_;
    for (;;) {
      ++idle_;
      const bool handed = ready_.wait_for(held, idle_lifetime, [&] { return first_waiting_ != nullptr; });
      --idle_;
      if (!handed) {
        --total_;
        return;
      }
      Helpers::Job& job = *first_waiting_;
      const std::size_t index = job.handed++;
      --queued_;
      if (job.handed == job.count) leave_queue(job);
      ++job.running;
      held.unlock();
      job.task(index);
      held.lock();
      if (--job.running == 0) job.finished.notify_all();
    }
  }

  void leave_queue(Helpers::Job& job) noexcept {
    Helpers::Job** link = &first_waiting_;
    while (*link != &job) link = &(*link)->next_waiting;
    *link = job.next_waiting;
    if (last_waiting_ == &job.next_waiting) last_waiting_ = link;
    job.next_waiting = nullptr;
  }

  static inline Keeper* current_ = nullptr;

  std::mutex lock_;
  std::condition_variable ready_;
  Helpers::Job* first_waiting_ = nullptr;
  Helpers::Job** last_waiting_ = &first_waiting_;
  std::size_t queued_ = 0;        // helpers waiting for a thread, over every job
  std::size_t idle_ = 0;          // threads waiting for a helper to run
  std::size_t made_pending_ = 0;  // threads made that have not yet begun to wait
  std::size_t total_ = 0;
};

}  // namespace

Helpers Helpers::start(std::size_t count, std::function<void(std::size_t)> task) {
  if (count == 0) return {};
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  job->count = count;
  Keeper::the().hand_out(*job);
  return Helpers(std::move(job));
}

Helpers& Helpers::operator=(Helpers&& other) noexcept {
  if (this != &other) {
    wait();
    job_ = std::move(other.job_);
  }
  return *this;
}

Helpers::~Helpers() { wait(); }

void Helpers::wait() noexcept {
  if (!job_) return;
  Keeper::the().close(*job_);
  job_.reset();
}

void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      task(i);
    }
  };
  const std::size_t helpers = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
  Helpers started = Helpers::start(helpers, [&](std::size_t) { work(); });
  work();
  // Every index is taken: a helper that starts from here on has nothing left
  // to do, so none still waiting needs to.
  started.wait();
}

}  // namespace tuq::threads
