// The worker pool every parallel step of the encoder runs on.
//
// A ThreadPool has n - 1 named worker threads ("trovex-worker-1", ...) plus
// the calling thread, fed through one FIFO job queue. Work is never submitted
// directly: parallel_for runs n indexed tasks, every participant claiming the
// next index from one shared atomic counter, and returns when all have run.
// A task failure is a C++ exception; it is caught on the thread that ran the
// task and the first one is raised again on the calling thread once every
// participant has finished. Tasks still unclaimed after a failure run anyway.
//
// Scratch: every worker builds its own WorkerScratch with the pool's factory
// and keeps it (a worker whose factory failed tries again at each job it
// takes, and until it succeeds each such job ends at once with the factory's
// failure, which parallel_for raises on its caller like a task failure); the
// caller of parallel_for passes its own, and its share of
// the tasks runs with it. While a caller waits for its batch it helps run
// queued jobs (of any batch, so nested calls cannot deadlock); those jobs run
// with a spare scratch that the pool keeps for helpers and builds with its
// factory on first need, never with the caller's own scratch, because a task
// that calls parallel_for may still be using that one.
//
// Shares: thread_pool_share makes a pool without threads of its own that
// queues its batches to another pool's workers. Encodes that run side by
// side each take a share of one pool, so that the workers one of them leaves
// idle go to the other, and together they never run more threads than that
// pool has. A caller waiting for a batch of a share helps only with queued
// jobs of the same share that were queued from its batch on: a job of
// another share, or of an outer batch of its own, may take far longer than
// the caller's batch and would hold up the encode that waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "processors.h"
#include "worker_scratch.h"

namespace trovex {

// Builds one participant's scratch; called once in each worker, on its thread.
using ScratchFactory = std::function<std::unique_ptr<WorkerScratch>()>;

// A borrowed reference to a task callable of shape (task index, scratch).
class TaskRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, TaskRef>)
  TaskRef(F& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&invoke<F>) {}
  void operator()(size_t index, WorkerScratch& scratch) const { call_(object_, index, scratch); }

 private:
  template <class F>
  static void invoke(void* object, size_t index, WorkerScratch& scratch) {
    (*static_cast<F*>(object))(index, scratch);
  }
  void* object_;
  void (*call_)(void*, size_t, WorkerScratch&);
};

struct PoolShared;  // batch queue, mutex, wait conditions, shutdown flag

class ThreadPool {
 public:
  // A pool of one thread (the caller) and no workers.
  ThreadPool();
  ThreadPool(ThreadPool&& other) noexcept;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts the workers down and joins them (queued jobs run first). Never
  // fails: call thread_pool_drop first to receive a worker's failure.
  ~ThreadPool();

  // Participants, the calling thread included: max(requested, 1), at most
  // MAX_THREADS_PER_PROCESSOR x the online processors. A pool of one thread
  // starts no thread at all.
  size_t thread_count() const { return thread_count_; }
  // Spawned workers (thread_count() - 1 until the pool is released; none in
  // a share).
  size_t worker_count() const { return workers_.size(); }
  // Whether the pool is a share of another pool's workers (thread_pool_share).
  bool is_share() const { return share_ != 0; }

  static constexpr size_t MAX_THREADS_PER_PROCESSOR = 4;

  struct Worker;  // one spawned worker: its thread and its result slot

 private:
  friend ThreadPool thread_pool_new(uint64_t requested, ScratchFactory factory);
  friend ThreadPool thread_pool_share(const ThreadPool& pool, uint64_t requested);
  friend void thread_pool_drop(ThreadPool& pool);
  friend void release_pool_scratch(ThreadPool& pool, WorkerScratch& scratch, void (*release)(WorkerScratch&));
  friend void parallel_for_tasks(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                                 size_t cap, TaskRef task);

  std::shared_ptr<PoolShared> shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t thread_count_ = 1;
  // A share's number among the shares of its pool (0: not a share).
  uint64_t share_ = 0;
};

// The largest number of participants a pool gets: 4 x the online processors.
size_t max_pool_threads();


// A pool of max(requested, 1) participants (capped by max_pool_threads()):
// spawns requested - 1 workers, each building its scratch with `factory`.
// A worker that cannot be started is a fatal error "failed to start encoder
// worker: <system error>".
ThreadPool thread_pool_new(uint64_t requested, ScratchFactory factory = make_worker_scratch);

// A share of `pool`'s workers: a pool of min(max(requested, 1),
// pool.thread_count()) participants that starts no thread. Its batches join
// the queue of `pool` (a share of a share queues to the same workers), its
// workers' scratch is theirs, built with `pool`'s factory, and releasing its
// scratch (release_pool_scratch) reaches those workers too. `pool` must
// outlive every batch its shares run; dropping or destroying a share leaves
// the workers running.
ThreadPool thread_pool_share(const ThreadPool& pool, uint64_t requested);

// Releases the pool: sets the shutdown flag, lets the workers drain the queue
// and joins them in spawn order. The pool is left without workers, with one
// thread. A worker that ended by a failure outside any job makes this raise
// that failure, unchanged, once every worker has been joined. A share is only
// detached from the workers it used.
void thread_pool_drop(ThreadPool& pool);

// Has every participant's scratch released with `release`: the caller's
// `scratch` and the spare scratches of helping callers at once, each worker's
// before it takes its next job (a sleeping worker is woken for it), never
// while one of its jobs runs. For buffers that the steps of one stage keep
// from step to step, once the stage is over. Of requests that a worker has
// not seen yet, each function asked for applies once.
void release_pool_scratch(ThreadPool& pool, WorkerScratch& scratch, void (*release)(WorkerScratch&));

// The type-erased core of parallel_for (see below).
void parallel_for_tasks(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                        size_t cap, TaskRef task);

// Runs task(i, scratch) for every i in 0 .. n - 1 and returns when all have
// run. Participants k = min(n, threads, max(cap, 1), pool.thread_count()).
// With k < 2 the tasks run in index order on the calling thread with
// `scratch` and a failure propagates at once. Otherwise k - 1 assist jobs are
// queued, the caller takes part with `scratch`, and the first failure is
// raised again after every participant has finished. `threads` is the pool's
// thread count as the caller knows it; `cap` limits the participants.
template <class F>
void parallel_for(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n, size_t cap,
                  F&& task) {
  size_t k = n;
  if (threads < k) k = threads;
  if ((cap < 1 ? 1 : cap) < k) k = cap < 1 ? 1 : cap;
  if (pool.thread_count() < k) k = pool.thread_count();
  if (k < 2) {
    for (size_t i = 0; i < n; ++i) task(i, scratch);
    return;
  }
  parallel_for_tasks(pool, threads, scratch, n, cap, TaskRef(task));
}

// Per-element adaptor: task i calls f(i, elements[i], scratch).
template <class T, class F>
void parallel_for_each_element(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                               std::span<T> elements, size_t cap, F&& f) {
  auto task = [&](size_t i, WorkerScratch& s) { f(i, elements[i], s); };
  parallel_for(pool, threads, scratch, elements.size(), cap, task);
}

// Per-slot adaptor: task i stores f(i, scratch) in slots[i], releasing what
// the slot held before. Runs slots.size() tasks.
template <class R, class F>
void parallel_for_slots(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                        std::vector<R>& slots, size_t cap, F&& f) {
  auto task = [&](size_t i, WorkerScratch& s) { slots[i] = f(i, s); };
  parallel_for(pool, threads, scratch, slots.size(), cap, task);
}

}  // namespace trovex
