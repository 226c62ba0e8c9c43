// The OS threads that run the blocks of a grid: the launching thread and a
// pool of helper threads, each with its own worker (worker.h). The pool's
// size counts both, so with one the launching thread runs every block in
// order and a whole launch is deterministic, including the order of global
// atomics. A launch returns when every block has finished.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cpu_device/state.h"
#include "cpu_device/worker.h"

namespace qor::cpu::rt {

namespace {

int default_workers() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hardware, 1u, 4u));
}

// The launching thread's own worker, created at its first launch.
Worker& host_worker() {
  static thread_local std::unique_ptr<Worker> worker;
  if (worker == nullptr) {
    worker = std::make_unique<Worker>();
    tls_worker = worker.get();
  }
  return *worker;
}

class Pool {
 public:
  // Never destroyed: idle helpers stay blocked while the process exits.
  static Pool& get() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  void run(Job& job) {
    Worker& self = host_worker();
    std::unique_lock lock(mutex_);
    if (helpers_.empty()) {
      for (int i = 1; i < size_; ++i) helpers_.emplace_back([this] { help(); });
    }
    const bool shared = job.blocks > 1 && !helpers_.empty();
    if (shared) {
      queue_.push_back(&job);
      const std::uint64_t wanted = std::min<std::uint64_t>(job.blocks - 1, helpers_.size());
      for (std::uint64_t i = 0; i < wanted; ++i) work_cv_.notify_one();
    }
    while (job.next_block < job.blocks) {
      const std::uint64_t block = job.next_block++;
      if (shared && job.next_block == job.blocks) std::erase(queue_, &job);
      lock.unlock();
      self.run_block(job, block);
      lock.lock();
      ++job.finished_blocks;
    }
    done_cv_.wait(lock, [&] { return job.finished_blocks == job.blocks; });
  }

  void resize(int count) {
    std::vector<std::thread> helpers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      helpers.swap(helpers_);
    }
    work_cv_.notify_all();
    for (std::thread& helper : helpers) helper.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    size_ = count > 0 ? count : default_workers();
  }

  int size() {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  void help() {
    auto worker = std::make_unique<Worker>();
    tls_worker = worker.get();
    std::unique_lock lock(mutex_);
    while (true) {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      Job* job = queue_.front();
      const std::uint64_t block = job->next_block++;
      if (job->next_block == job->blocks) queue_.pop_front();
      lock.unlock();
      worker->run_block(*job, block);
      lock.lock();
      if (++job->finished_blocks == job->blocks) done_cv_.notify_all();
    }
    tls_worker = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;  // grids with blocks left for helpers
  std::vector<std::thread> helpers_;
  int size_ = default_workers();
  bool stopping_ = false;
};

}  // namespace

void run_grid(Job& job) { Pool::get().run(job); }
void resize_pool(int count) { Pool::get().resize(count); }
int pool_size() { return Pool::get().size(); }

}  // namespace qor::cpu::rt
