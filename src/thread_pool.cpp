#include "thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "check.h"

namespace trovex {

namespace {

// One parallel_for call. It lives on the caller's stack: the caller does not
// return before every participant has finished, and its queue entry is gone by
// then. Fields marked "pool mutex" are only touched under PoolShared::mutex.
struct JobBatch {
  JobBatch(TaskRef t, size_t count, size_t participants)
      : task(t), n(count), remaining(participants) {}

  TaskRef task;
  size_t n;
  // The share that queued the batch (see thread_pool_share); 0 for a pool
  // of its own.
  uint64_t scope = 0;
  uint64_t order = 0;  // pool mutex; the batches queued before it
  std::atomic<size_t> next{0};
  // Participants (assist slots plus the caller) that have not finished.
  std::atomic<size_t> remaining;
  std::exception_ptr failure;     // pool mutex; the first failure caught
  size_t unclaimed = 0;           // pool mutex; assist slots still queued
  JobBatch* queue_next = nullptr; // pool mutex
  bool caller_sleeping = false;   // pool mutex
};

// Spin iterations before a thread that ran out of work goes to sleep. Short:
// it bridges the gap between back-to-back batches without burning much time.
constexpr int kSpinRounds = 300;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

struct PoolShared {
  std::mutex mutex;  // guards the queue, the counts below, shutdown and spares
  std::condition_variable work_cv;  // idle workers wait here for queued slots
  std::condition_variable done_cv;  // callers wait here for their batch
  // FIFO of batches with unclaimed assist slots; a batch leaves the queue when
  // its last slot is taken (or its caller withdraws the slots nobody needs).
  JobBatch* head = nullptr;
  JobBatch* tail = nullptr;
  // Total unclaimed slots; written under the mutex, read without it to peek.
  std::atomic<size_t> queued_slots{0};
  size_t sleeping_workers = 0;   // workers waiting on work_cv
  size_t signalled_workers = 0;  // of those, already sent a wake-up
  size_t spinning_workers = 0;   // workers polling queued_slots before sleeping
  size_t sleeping_callers = 0;   // callers waiting on done_cv
  bool shutdown = false;
  uint64_t shares_made = 0;     // the last share's number
  uint64_t batches_queued = 0;  // batches queued so far
  ScratchFactory factory;
  // Scratches lent to callers that run queued jobs while they wait.
  std::vector<std::unique_ptr<WorkerScratch>> spare_scratch;
  // Scratch releases asked for (see release_pool_scratch): their count, and
  // each function asked for with the number of its latest request (a few
  // distinct functions at most, so the list stays short).
  uint64_t release_requests = 0;
  struct Release {
    void (*release)(WorkerScratch&);
    uint64_t request;
  };
  std::vector<Release> releases;
};

struct ThreadPool::Worker {
  std::thread thread;
  std::exception_ptr failure;  // set by the worker when it ends by a failure
};

namespace {

// The first queued batch that a participant of `scope` may help with (any
// batch for scope 0, else only those of the same share queued from the
// `since`-th on), and the batch before it in the queue. Pool mutex held.
std::pair<JobBatch*, JobBatch*> first_batch_of(PoolShared& shared, uint64_t scope, uint64_t since) {
  JobBatch* prev = nullptr;
  JobBatch* batch = shared.head;
  while (batch != nullptr && scope != 0 && (batch->scope != scope || batch->order < since)) {
    prev = batch;
    batch = batch->queue_next;
  }
  return {batch, prev};
}

// Takes one assist slot from the first batch of `scope` from the `since`-th
// on (see first_batch_of), or returns null. Pool mutex held.
JobBatch* take_slot(PoolShared& shared, uint64_t scope, uint64_t since) {
  const auto [batch, prev] = first_batch_of(shared, scope, since);
  if (batch == nullptr) return nullptr;
  if (--batch->unclaimed == 0) {
    (prev != nullptr ? prev->queue_next : shared.head) = batch->queue_next;
    if (shared.tail == batch) shared.tail = prev;
    batch->queue_next = nullptr;
  }
  shared.queued_slots.fetch_sub(1, std::memory_order_relaxed);
  return batch;
}

// Claims indices and runs their tasks until the counter passes n. Stops at the
// first failure, which propagates.
void claim_and_run(JobBatch& batch, WorkerScratch& scratch) {
  for (;;) {
    const size_t i = batch.next.fetch_add(1);
    if (i >= batch.n) return;
    batch.task(i, scratch);
  }
}

// Counts one assist participant as finished. The batch must not be touched
// after the decrement: its caller may return as soon as it sees zero.
void complete_job(PoolShared& shared, JobBatch& batch, std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (failure && !batch.failure) batch.failure = std::move(failure);
  const bool caller_sleeping = batch.caller_sleeping;
  if (batch.remaining.fetch_sub(1) == 1 && caller_sleeping) shared.done_cv.notify_all();
}

void run_job(PoolShared& shared, JobBatch& batch, WorkerScratch& scratch) {
  std::exception_ptr failure;
  try {
    claim_and_run(batch, scratch);
  } catch (...) {
    failure = std::current_exception();
  }
  complete_job(shared, batch, std::move(failure));
}

void name_this_thread(size_t index) {
  // Linux limits thread names to 15 characters; longer ones are cut.
  std::string name = "trovex-worker-" + std::to_string(index);
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// Builds a participant's scratch with the pool's factory.
std::unique_ptr<WorkerScratch> build_scratch(PoolShared& shared) {
  std::unique_ptr<WorkerScratch> scratch = shared.factory();
  TROVEX_CHECK(scratch != nullptr, "scratch factory must build a scratch");
  return scratch;
}

void worker_loop(PoolShared& sh, std::unique_ptr<WorkerScratch>& scratch) {
  std::unique_lock<std::mutex> lock(sh.mutex);
  bool spun = false;
  uint64_t releases_done = sh.release_requests;
  for (;;) {
    if (releases_done != sh.release_requests) {
      std::vector<void (*)(WorkerScratch&)> due;
      for (const PoolShared::Release& r : sh.releases) {
        if (r.request > releases_done) due.push_back(r.release);
      }
      releases_done = sh.release_requests;
      lock.unlock();
      if (scratch) {
        for (void (*release)(WorkerScratch&) : due) release(*scratch);
      }
      lock.lock();
      continue;
    }
    if (JobBatch* batch = take_slot(sh, 0, 0)) {
      lock.unlock();
      if (!scratch) {
        // The scratch could not be built at start-up (or at the last job):
        // try again; a failure ends this participant of the batch with it.
        try {
          scratch = build_scratch(sh);
        } catch (...) {
          complete_job(sh, *batch, std::current_exception());
        }
      }
      if (scratch) run_job(sh, *batch, *scratch);
      lock.lock();
      spun = false;
      continue;
    }
    if (sh.shutdown) return;
    if (!spun) {
      // Poll a little before sleeping: batches often come back to back.
      ++sh.spinning_workers;
      lock.unlock();
      for (int r = 0; r < kSpinRounds; ++r) {
        if (sh.queued_slots.load(std::memory_order_relaxed) != 0) break;
        cpu_relax();
      }
      lock.lock();
      --sh.spinning_workers;
      spun = true;
      continue;
    }
    ++sh.sleeping_workers;
    sh.work_cv.wait(lock);
    --sh.sleeping_workers;
    if (sh.signalled_workers > 0) --sh.signalled_workers;
    spun = false;
  }
}

void worker_main(std::shared_ptr<PoolShared> shared, size_t index, std::exception_ptr* failure) {
  name_this_thread(index);
  std::unique_ptr<WorkerScratch> scratch;
  try {
    scratch = build_scratch(*shared);
  } catch (...) {
    // Reported through the first job this worker takes (see worker_loop).
    scratch.reset();
  }
  try {
    worker_loop(*shared, scratch);
  } catch (...) {
    // A failure of the pool's own locking, outside any job. Written before
    // the thread ends; read after join.
    *failure = std::current_exception();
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
      thread_count_(other.thread_count_),
      share_(other.share_) {
  other.workers_.clear();
  other.thread_count_ = 1;
  other.share_ = 0;
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    ThreadPool old(std::move(*this));  // joins this pool's workers on leaving
    shared_ = std::move(other.shared_);
    workers_ = std::move(other.workers_);
    thread_count_ = other.thread_count_;
    share_ = other.share_;
    other.workers_.clear();
    other.thread_count_ = 1;
    other.share_ = 0;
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
    shared->work_cv.notify_all();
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
  // A destructor has no caller to report to: a worker's failure outside any
  // job is dropped here (thread_pool_drop raises it). A share leaves the
  // workers it used to their pool.
  if (share_ == 0) (void)shut_down_and_join(shared_.get(), workers_);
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

ThreadPool thread_pool_share(const ThreadPool& pool, uint64_t requested) {
  ThreadPool share;
  share.shared_ = pool.shared_;
  share.thread_count_ = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(requested, 1), pool.thread_count()));
  {
    std::lock_guard<std::mutex> lock(share.shared_->mutex);
    share.share_ = ++share.shared_->shares_made;
  }
  return share;
}

void release_pool_scratch(ThreadPool& pool, WorkerScratch& scratch, void (*release)(WorkerScratch&)) {
  release(scratch);
  if (!pool.shared_) return;
  {
    PoolShared& shared = *pool.shared_;
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (std::unique_ptr<WorkerScratch>& spare : shared.spare_scratch) release(*spare);
    if (pool.workers_.empty() && pool.share_ == 0) return;
    const uint64_t request = ++shared.release_requests;
    auto same = std::find_if(shared.releases.begin(), shared.releases.end(),
                             [&](const PoolShared::Release& r) { return r.release == release; });
    if (same != shared.releases.end()) {
      same->request = request;
    } else {
      shared.releases.push_back({release, request});
    }
  }
  pool.shared_->work_cv.notify_all();
}

void thread_pool_drop(ThreadPool& pool) {
  if (pool.share_ != 0) {
    // A share only lets go of the workers it used: they stay with their pool.
    pool.shared_ = std::make_shared<PoolShared>();
    pool.shared_->factory = make_worker_scratch;
    pool.thread_count_ = 1;
    pool.share_ = 0;
    return;
  }
  std::exception_ptr failure = shut_down_and_join(pool.shared_.get(), pool.workers_);
  pool.thread_count_ = 1;
  if (pool.shared_) {
    std::lock_guard<std::mutex> lock(pool.shared_->mutex);
    pool.shared_->shutdown = false;  // the pool goes on as a one-thread pool
  }
  if (failure) std::rethrow_exception(failure);
}

void parallel_for_tasks(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                        size_t cap, TaskRef task) {
  const size_t k = std::min({n, threads, std::max<size_t>(cap, 1), pool.thread_count()});
  if (k < 2) {
    for (size_t i = 0; i < n; ++i) task(i, scratch);
    return;
  }
  PoolShared& shared = *pool.shared_;
  JobBatch batch(task, n, k);
  batch.scope = pool.share_;
  {
    // One queue entry carries the k - 1 assist slots. Wake only the sleeping
    // workers the slots need beyond those already polling the queue.
    size_t wake = 0;
    bool wake_callers = false;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      batch.unclaimed = k - 1;
      batch.order = shared.batches_queued++;
      if (shared.tail != nullptr) {
        shared.tail->queue_next = &batch;
      } else {
        shared.head = &batch;
      }
      shared.tail = &batch;
      shared.queued_slots.fetch_add(k - 1, std::memory_order_relaxed);
      size_t wanted = k - 1;
      wanted -= std::min(wanted, shared.spinning_workers);
      const size_t idle = shared.sleeping_workers - shared.signalled_workers;
      wake = std::min(wanted, idle);
      shared.signalled_workers += wake;
      // Callers waiting on their own batches help with queued slots too.
      wake_callers = wanted > wake && shared.sleeping_callers > 0;
    }
    for (size_t j = 0; j < wake; ++j) shared.work_cv.notify_one();
    if (wake_callers) shared.done_cv.notify_all();
  }

  // The caller's own share, with its own scratch.
  bool caller_failed = false;
  try {
    claim_and_run(batch, scratch);
  } catch (...) {
    caller_failed = true;
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!batch.failure) batch.failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Every index has been claimed once the caller's share ended normally, so
    // slots no one took yet would find nothing to do: withdraw them.
    if (!caller_failed && batch.unclaimed > 0) {
      JobBatch** link = &shared.head;
      JobBatch* prev = nullptr;
      while (*link != &batch) {
        prev = *link;
        link = &(*link)->queue_next;
      }
      *link = batch.queue_next;
      if (shared.tail == &batch) shared.tail = prev;
      batch.queue_next = nullptr;
      shared.queued_slots.fetch_sub(batch.unclaimed, std::memory_order_relaxed);
      batch.remaining.fetch_sub(batch.unclaimed);
      batch.unclaimed = 0;
    }
    batch.remaining.fetch_sub(1);
  }

  // Help with queued slots until every participant of this batch has
  // finished: with any of them, or when the batch came through a share, only
  // with those of the same share queued from this batch on (this batch's own
  // and those its tasks queue, not the larger jobs of outer batches, which
  // workers take). Helped jobs run with a spare scratch, never with `scratch`.
  int spins = 0;
  // Set when a look at the queue found no slot this caller may take: it then
  // polls only its own batch until it looks again before sleeping.
  bool none_to_take = false;
  while (batch.remaining.load() != 0) {
    if (!none_to_take && shared.queued_slots.load(std::memory_order_relaxed) != 0) {
      std::unique_lock<std::mutex> lock(shared.mutex);
      JobBatch* job = take_slot(shared, batch.scope, batch.order);
      if (job == nullptr) {
        none_to_take = true;
        continue;
      }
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
          complete_job(shared, *job, std::current_exception());
          continue;
        }
      }
      run_job(shared, *job, *spare);
      lock.lock();
      shared.spare_scratch.push_back(std::move(spare));
      spins = 0;
      continue;
    }
    if (spins < kSpinRounds) {
      ++spins;
      cpu_relax();
      continue;
    }
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (batch.remaining.load() == 0) break;
    none_to_take = false;
    if (first_batch_of(shared, batch.scope, batch.order).first != nullptr) continue;
    batch.caller_sleeping = true;
    ++shared.sleeping_callers;
    shared.done_cv.wait(lock);
    --shared.sleeping_callers;
    batch.caller_sleeping = false;
    spins = 0;
  }

  // Every participant has finished, and each stored its failure before its
  // decrement, so the batch is this thread's alone now.
  if (batch.failure) std::rethrow_exception(batch.failure);
}

}  // namespace trovex
