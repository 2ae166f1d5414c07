#include "tuq/shell/worker_pool.hpp"

#include <algorithm>

namespace tuq::shell {

WorkerPool::WorkerPool(std::size_t core_workers, std::size_t most_workers, std::chrono::milliseconds idle_end)
    : core_(core_workers != 0 ? core_workers : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      most_(std::max(most_workers, core_)),
      idle_end_(idle_end) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < core_; ++i) start_worker(true);
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return live_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void WorkerPool::start_worker(bool core) {
  ++live_;
  // Workers are detached so that an extra one that ends leaves nothing
  // behind; the pool waits for the count instead of joining.
  std::thread([this, core] { work(core); }).detach();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Every worker busy: this task gets a thread of its own.
    if (idle_ < queue_.size() && live_ < most_) start_worker(false);
  }
  ready_.notify_one();
}

void WorkerPool::work(bool core) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const auto has_work = [this] { return stopping_ || !queue_.empty(); };
    bool woke = true;
    if (core) {
      ready_.wait(lock, has_work);
    } else {
      woke = ready_.wait_for(lock, idle_end_, has_work);
    }
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !woke) {
        --live_;
        if (live_ == 0) ended_.notify_all();
        return;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tuq::shell
