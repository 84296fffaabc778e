#include "thread_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "check.h"

namespace trovex {

namespace {

// One parallel_for call: the task, its index counter, the stored failure and
// the participants still running. Shared by the caller and its assist jobs.
struct JobBatch {
  JobBatch(TaskRef t, size_t count, size_t participants)
      : task(t), n(count), remaining(participants) {}

  TaskRef task;
  size_t n;
  std::atomic<size_t> next{0};
  std::mutex mutex;  // guards `failure`
  std::exception_ptr failure;
  std::atomic<size_t> remaining;
};

struct PoolJob {
  std::shared_ptr<JobBatch> batch;
};

}  // namespace

struct PoolShared {
  std::mutex mutex;  // guards queue, shutdown and spares; batch completion is signalled under it
  std::condition_variable cv;
  std::deque<PoolJob> queue;
  bool shutdown = false;
  ScratchFactory factory;
  // Scratches lent to callers that run queued jobs while they wait.
  std::vector<std::unique_ptr<WorkerScratch>> spare_scratch;
};

struct ThreadPool::Worker {
  std::thread thread;
  std::exception_ptr failure;  // set by the worker when it ends by a failure
};

namespace {

// Claims indices and runs their tasks until the counter passes n. Stops at the
// first failure, which propagates.
void claim_and_run(JobBatch& batch, WorkerScratch& scratch) {
  for (;;) {
    const size_t i = batch.next.fetch_add(1);
    if (i >= batch.n) return;
    batch.task(i, scratch);
  }
}

void complete_job(PoolShared& shared, JobBatch& batch, std::exception_ptr failure) {
  if (failure) {
    std::lock_guard<std::mutex> lock(batch.mutex);
    if (!batch.failure) batch.failure = std::move(failure);
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (batch.remaining.fetch_sub(1) == 1) shared.cv.notify_all();
}

void run_job(PoolShared& shared, PoolJob job, WorkerScratch& scratch) {
  JobBatch& batch = *job.batch;
  std::exception_ptr failure;
  try {
    claim_and_run(batch, scratch);
  } catch (...) {
    failure = std::current_exception();
  }
  // Give the batch share back before this participant counts as finished:
  // the caller, who waits for that, then always releases the batch (and the
  // failure it stores) itself.
  job.batch.reset();
  complete_job(shared, batch, std::move(failure));
}

void name_this_thread(size_t index) {
  // Linux limits thread names to 15 characters; longer ones are cut.
  std::string name = "trovex-worker-" + std::to_string(index);
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

void worker_main(std::shared_ptr<PoolShared> shared, size_t index, std::exception_ptr* failure) {
  name_this_thread(index);
  std::unique_ptr<WorkerScratch> scratch;
  try {
    scratch = shared->factory();
    TROVEX_CHECK(scratch != nullptr, "scratch factory must build a scratch");
  } catch (...) {
    // Written before the thread ends; read after join.
    *failure = std::current_exception();
    return;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    while (shared->queue.empty()) {
      if (shared->shutdown) return;
      shared->cv.wait(lock);
    }
    PoolJob job = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    run_job(*shared, std::move(job), *scratch);
    lock.lock();
  }
}

std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Joins every worker; returns the first failure a worker ended with.
std::exception_ptr shut_down_and_join(PoolShared* shared,
                                      std::vector<std::unique_ptr<ThreadPool::Worker>>& workers);

}  // namespace

size_t max_pool_threads() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  const size_t processors = online > 0 ? static_cast<size_t>(online) : 1;
  return ThreadPool::MAX_THREADS_PER_PROCESSOR * processors;
}

ThreadPool::ThreadPool() : shared_(std::make_shared<PoolShared>()) {
  shared_->factory = make_worker_scratch;
}

ThreadPool::ThreadPool(ThreadPool&& other) noexcept
    : shared_(std::move(other.shared_)),
      workers_(std::move(other.workers_)),
      thread_count_(other.thread_count_) {
  other.workers_.clear();
  other.thread_count_ = 1;
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    ThreadPool old(std::move(*this));  // joins this pool's workers on leaving
    shared_ = std::move(other.shared_);
    workers_ = std::move(other.workers_);
    thread_count_ = other.thread_count_;
    other.workers_.clear();
    other.thread_count_ = 1;
  }
  return *this;
}

namespace {

std::exception_ptr shut_down_and_join(PoolShared* shared,
                                      std::vector<std::unique_ptr<ThreadPool::Worker>>& workers) {
  if (shared != nullptr) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->shutdown = true;
    }
    shared->cv.notify_all();
  }
  std::exception_ptr first;
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
    if (worker->failure && !first) first = worker->failure;
  }
  workers.clear();
  return first;
}

}  // namespace

ThreadPool::~ThreadPool() {
  std::exception_ptr failure = shut_down_and_join(shared_.get(), workers_);
  if (failure) {
    std::fprintf(stderr, "trovex: encoder worker failed: %s\n", failure_message(failure).c_str());
    std::abort();
  }
}

ThreadPool thread_pool_new(uint64_t requested, ScratchFactory factory) {
  ThreadPool pool;
  pool.shared_->factory = std::move(factory);
  uint64_t k = std::max<uint64_t>(requested, 1);
  k = std::min<uint64_t>(k, max_pool_threads());
  pool.workers_.reserve(static_cast<size_t>(k - 1));
  for (size_t i = 1; i < k; ++i) {
    auto worker = std::make_unique<ThreadPool::Worker>();
    try {
      worker->thread = std::thread(worker_main, pool.shared_, i, &worker->failure);
    } catch (const std::system_error& e) {
      shut_down_and_join(pool.shared_.get(), pool.workers_);
      pool.shared_->shutdown = false;
      fatal(std::string("failed to start encoder worker: ") + e.what());
    }
    pool.workers_.push_back(std::move(worker));
  }
  pool.thread_count_ = static_cast<size_t>(k);
  return pool;
}

void thread_pool_drop(ThreadPool& pool) {
  std::exception_ptr failure = shut_down_and_join(pool.shared_.get(), pool.workers_);
  pool.thread_count_ = 1;
  if (pool.shared_) {
    std::lock_guard<std::mutex> lock(pool.shared_->mutex);
    pool.shared_->shutdown = false;  // the pool goes on as a one-thread pool
  }
  if (failure) fatal("encoder worker failed: " + failure_message(failure));
}

void parallel_for_tasks(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                        size_t cap, TaskRef task) {
  const size_t k = std::min({n, threads, std::max<size_t>(cap, 1), pool.thread_count()});
  if (k < 2) {
    for (size_t i = 0; i < n; ++i) task(i, scratch);
    return;
  }
  PoolShared& shared = *pool.shared_;
  auto batch = std::make_shared<JobBatch>(task, n, k);
  for (size_t j = 0; j + 1 < k; ++j) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.queue.push_back(PoolJob{batch});
    }
    shared.cv.notify_one();
  }

  // The caller's own share, with its own scratch.
  std::exception_ptr failure;
  try {
    claim_and_run(*batch, scratch);
  } catch (...) {
    failure = std::current_exception();
  }
  complete_job(shared, *batch, std::move(failure));

  // Help with queued jobs until every participant of this batch has finished.
  // Helped jobs run with a spare scratch, never with `scratch`.
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (batch->remaining.load() != 0) {
    if (shared.queue.empty()) {
      shared.cv.wait(lock);
      continue;
    }
    PoolJob job = std::move(shared.queue.front());
    shared.queue.pop_front();
    std::unique_ptr<WorkerScratch> spare;
    if (!shared.spare_scratch.empty()) {
      spare = std::move(shared.spare_scratch.back());
      shared.spare_scratch.pop_back();
    }
    lock.unlock();
    if (!spare) {
      try {
        spare = shared.factory();
        TROVEX_CHECK(spare != nullptr, "scratch factory must build a scratch");
      } catch (...) {
        // The job's participant ends with this failure; the others finish the tasks.
        JobBatch& batch_of_job = *job.batch;
        job.batch.reset();
        complete_job(shared, batch_of_job, std::current_exception());
        lock.lock();
        continue;
      }
    }
    run_job(shared, std::move(job), *spare);
    lock.lock();
    shared.spare_scratch.push_back(std::move(spare));
  }
  // A push may have woken this caller instead of a worker: pass the signal on.
  if (!shared.queue.empty()) shared.cv.notify_one();
  lock.unlock();

  std::exception_ptr stored;
  {
    std::lock_guard<std::mutex> batch_lock(batch->mutex);
    stored = batch->failure;
  }
  if (stored) std::rethrow_exception(stored);
}

}  // namespace trovex
