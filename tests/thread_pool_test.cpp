#include "thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

struct RunCase {
  uint64_t threads;
  size_t n;
  size_t cap;
};

TEST(ThreadPoolTest, EveryIndexRunsExactlyOnce) {
  const RunCase cases[] = {{2, 1, 2}, {2, 100, 2}, {3, 7, 3}, {4, 1000, 4},
                           {8, 5, 8}, {8, 300, 3}, {5, 64, 100}};
  for (const RunCase& c : cases) {
    ThreadPool pool = thread_pool_new(c.threads);
    auto scratch = make_worker_scratch();
    std::vector<std::atomic<int>> runs(c.n);
    parallel_for(pool, pool.thread_count(), *scratch, c.n, c.cap,
                 [&](size_t i, WorkerScratch&) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(runs[i].load(), 1) << "threads " << c.threads << " n " << c.n << " index " << i;
    }
  }
}

// Cases where at most one participant takes part: everything runs on the
// calling thread, with the caller's scratch, in index order.
TEST(ThreadPoolTest, SerialCasesRunInOrderOnTheCaller) {
  struct SerialCase {
    uint64_t pool_threads;
    size_t threads_arg;
    size_t n;
    size_t cap;
  };
  const SerialCase cases[] = {
      {0, 4, 10, 4},  // requested 0 threads
      {1, 4, 10, 4},  // requested 1 thread
      {4, 4, 10, 0},  // cap 0 counts as 1
      {4, 1, 10, 4},  // caller passes one thread
      {4, 4, 1, 4},   // n = 1
      {4, 4, 0, 4},   // n = 0
  };
  for (const SerialCase& c : cases) {
    ThreadPool pool = thread_pool_new(c.pool_threads);
    if (c.pool_threads <= 1) {
      EXPECT_EQ(pool.worker_count(), 0u);
    }
    auto scratch = make_worker_scratch();
    std::vector<size_t> order;
    const auto caller = std::this_thread::get_id();
    parallel_for(pool, c.threads_arg, *scratch, c.n, c.cap, [&](size_t i, WorkerScratch& s) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(&s, scratch.get());
      order.push_back(i);
    });
    std::vector<size_t> expected(c.n);
    for (size_t i = 0; i < c.n; ++i) expected[i] = i;
    EXPECT_EQ(order, expected) << "pool " << c.pool_threads << " n " << c.n << " cap " << c.cap;
  }
}

TEST(ThreadPoolTest, SerialFailureStopsAtOnce) {
  ThreadPool pool = thread_pool_new(1);
  auto scratch = make_worker_scratch();
  std::vector<size_t> ran;
  EXPECT_THROW(parallel_for(pool, 1, *scratch, 10, 1,
                            [&](size_t i, WorkerScratch&) {
                              ran.push_back(i);
                              if (i == 3) fatal("task 3 failed");
                            }),
               InternalError);
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ThreadPoolTest, FewerTasksThanThreadsUseAtMostThatManyParticipants) {
  ThreadPool pool = thread_pool_new(8);
  auto scratch = make_worker_scratch();
  std::mutex m;
  std::set<WorkerScratch*> used;
  parallel_for(pool, 8, *scratch, 3, 8, [&](size_t, WorkerScratch& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(m);
    used.insert(&s);
  });
  EXPECT_LE(used.size(), 3u);
}

TEST(ThreadPoolTest, FailureReachesCallerAfterAllOtherTasksRan) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = make_worker_scratch();
  std::vector<std::atomic<int>> runs(100);
  try {
    parallel_for(pool, 4, *scratch, 100, 4, [&](size_t i, WorkerScratch&) {
      runs[i].fetch_add(1);
      if (i == 3) fatal("task 3 failed");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    FAIL() << "the failure did not reach the caller";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "task 3 failed");
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
}

TEST(ThreadPoolTest, OnlyOneOfSeveralFailuresReachesTheCaller) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = make_worker_scratch();
  std::atomic<int> ran{0};
  int caught = 0;
  try {
    parallel_for(pool, 4, *scratch, 50, 4, [&](size_t i, WorkerScratch&) {
      ran.fetch_add(1);
      if (i == 10) throw std::runtime_error("ten");
      if (i == 20) throw std::runtime_error("twenty");
    });
  } catch (const std::runtime_error& e) {
    ++caught;
    const std::string what = e.what();
    EXPECT_TRUE(what == "ten" || what == "twenty") << what;
  }
  EXPECT_EQ(caught, 1);
  EXPECT_EQ(ran.load(), 50);
  // The pool is still usable afterwards.
  std::atomic<int> after{0};
  parallel_for(pool, 4, *scratch, 40, 4, [&](size_t, WorkerScratch&) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 40);
}

TEST(ThreadPoolTest, NestedCallsComplete) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = make_worker_scratch();
  std::atomic<uint64_t> sum{0};
  parallel_for(pool, 4, *scratch, 16, 4, [&](size_t i, WorkerScratch& outer_scratch) {
    parallel_for(pool, 4, outer_scratch, 25, 4, [&](size_t j, WorkerScratch& inner_scratch) {
      parallel_for(pool, 4, inner_scratch, 3, 4,
                   [&](size_t k, WorkerScratch&) { sum.fetch_add(i * 10000 + j * 10 + k); });
    });
  });
  uint64_t expected = 0;
  for (uint64_t i = 0; i < 16; ++i)
    for (uint64_t j = 0; j < 25; ++j)
      for (uint64_t k = 0; k < 3; ++k) expected += i * 10000 + j * 10 + k;
  EXPECT_EQ(sum.load(), expected);
}

// A task that calls parallel_for helps with queued jobs while it waits; those
// jobs must not run with the scratch the waiting task is still using.
TEST(ThreadPoolTest, HelpingCallerDoesNotLendItsOwnScratch) {
  ThreadPool pool = thread_pool_new(2);  // the caller and one worker
  auto scratch = make_worker_scratch();
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};

  // Occupy the worker (and a second thread) so that the outer assist job
  // stays queued until the waiting caller pops it.
  std::thread blocker([&] {
    auto s = make_worker_scratch();
    parallel_for(pool, 2, *s, 2, 2, [&](size_t, WorkerScratch&) {
      blocked.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  });
  while (blocked.load() < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));

  std::mutex m;
  std::set<WorkerScratch*> busy;
  bool shared_scratch = false;
  std::atomic<int> inner_runs{0};
  parallel_for(pool, 2, *scratch, 2, 2, [&](size_t i, WorkerScratch& s) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!busy.insert(&s).second) shared_scratch = true;
    }
    if (i == 0) {
      parallel_for(pool, 2, s, 4, 2, [&](size_t, WorkerScratch&) { inner_runs.fetch_add(1); });
    } else {
      release = true;
    }
    std::lock_guard<std::mutex> lock(m);
    busy.erase(&s);
  });
  blocker.join();
  EXPECT_FALSE(shared_scratch) << "a queued job ran with a scratch still in use";
  EXPECT_EQ(inner_runs.load(), 4);
}

struct ReleaseMark {
  int value = 0;
};
void clear_release_mark(WorkerScratch& s) {
  if (s.has_part<ReleaseMark>()) s.part<ReleaseMark>().value = 0;
}

// A release reaches the caller's scratch at once and every other scratch
// (workers', helping callers' spares) before it runs another job; the same
// when the batches run on a share of the pool and the release is asked for
// through the share.
TEST(ThreadPoolTest, ScratchReleaseReachesEveryParticipantBeforeItsNextJob) {
  for (const bool through_share : {false, true}) {
    SCOPED_TRACE(through_share ? "through a share" : "through the pool");
    ThreadPool owner = thread_pool_new(4);
    ThreadPool share = thread_pool_share(owner, 4);
    ThreadPool& pool = through_share ? share : owner;
    auto scratch = make_worker_scratch();
    auto mark_all = [&](size_t, WorkerScratch& outer) {
      outer.part<ReleaseMark>().value = 1;
      parallel_for(pool, 4, outer, 8, 4, [&](size_t, WorkerScratch& inner) {
        inner.part<ReleaseMark>().value = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    };
    for (int round = 0; round < 3; ++round) {
      parallel_for(pool, 4, *scratch, 16, 4, mark_all);
      release_pool_scratch(pool, *scratch, clear_release_mark);
      EXPECT_EQ(scratch->part<ReleaseMark>().value, 0);
      std::atomic<int> stale{0};
      std::atomic<int> runs{0};
      auto check = [&](WorkerScratch& s) {
        runs.fetch_add(1);
        if (s.has_part<ReleaseMark>() && s.part<ReleaseMark>().value != 0) stale.fetch_add(1);
      };
      parallel_for(pool, 4, *scratch, 16, 4, [&](size_t, WorkerScratch& outer) {
        check(outer);
        parallel_for(pool, 4, outer, 8, 4, [&](size_t, WorkerScratch& inner) {
          check(inner);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
      });
      EXPECT_EQ(runs.load(), 16 + 16 * 8);
      EXPECT_EQ(stale.load(), 0) << "round " << round;
    }
  }
}

struct OtherReleaseMark {
  int value = 0;
};
void clear_other_release_mark(WorkerScratch& s) {
  if (s.has_part<OtherReleaseMark>()) s.part<OtherReleaseMark>().value = 0;
}

// Two releases of different buffers asked for while every worker runs a job
// (as two encodes on one pool may ask): each reaches every worker.
TEST(ThreadPoolTest, ReleasesAskedForWhileWorkersRunAllReachThem) {
  constexpr size_t kThreads = 4;
  ThreadPool pool = thread_pool_new(kThreads);
  auto scratch = make_worker_scratch();
  const auto caller = std::this_thread::get_id();
  parallel_for(pool, kThreads, *scratch, 64, kThreads, [&](size_t, WorkerScratch& s) {
    s.part<ReleaseMark>().value = 1;
    s.part<OtherReleaseMark>().value = 1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  // Each worker's first task of this batch waits until the caller, which
  // takes the task left for it, has asked for both releases.
  std::atomic<bool> asked{false};
  parallel_for(pool, kThreads, *scratch, kThreads, kThreads, [&](size_t, WorkerScratch&) {
    if (std::this_thread::get_id() == caller) {
      release_pool_scratch(pool, *scratch, clear_release_mark);
      release_pool_scratch(pool, *scratch, clear_other_release_mark);
      asked = true;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asked.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  ASSERT_TRUE(asked.load());
  std::atomic<int> stale{0};
  parallel_for(pool, kThreads, *scratch, 64, kThreads, [&](size_t, WorkerScratch& s) {
    if (s.has_part<ReleaseMark>() && s.part<ReleaseMark>().value != 0) stale.fetch_add(1);
    if (s.has_part<OtherReleaseMark>() && s.part<OtherReleaseMark>().value != 0) stale.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  EXPECT_EQ(stale.load(), 0);
}

// Two shares of one pool run side by side, as the layer trials' two encodes
// do: a share starts no thread and holds at most the pool's participants,
// and once one has finished, its threads (the caller of the pair included)
// join the other's batch: four of its tasks meet at once on a pool of four,
// which they could not if each share had kept to two threads.
TEST(ThreadPoolTest, SharesOfOnePoolLendEachOtherTheirThreads) {
  constexpr size_t kThreads = 4;
  ThreadPool pool = thread_pool_new(kThreads);
  auto scratch = make_worker_scratch();
  std::mutex m;
  std::set<std::thread::id> threads_seen;
  std::atomic<int> met{0};
  bool all_met = false;
  std::array<size_t, 2> share_threads{};
  std::array<size_t, 2> share_workers{};
  std::vector<std::atomic<int>> runs(40);
  parallel_for(pool, 2, *scratch, 2, 2, [&](size_t i, WorkerScratch&) {
    ThreadPool share = thread_pool_share(pool, 2 * kThreads);
    share_threads[i] = share.thread_count();
    share_workers[i] = share.worker_count();
    auto own = make_worker_scratch();
    if (i == 0) {
      // The first finishes at once.
      parallel_for(share, share.thread_count(), *own, 4, kThreads, [&](size_t, WorkerScratch&) {});
    } else {
      parallel_for(share, share.thread_count(), *own, runs.size(), kThreads, [&](size_t j, WorkerScratch&) {
        runs[j].fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(m);
          threads_seen.insert(std::this_thread::get_id());
        }
        if (j >= kThreads) return;
        // The first four tasks wait for each other: every participant
        // holds one of them until all four have started.
        met.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (met.load() < int(kThreads) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (met.load() >= int(kThreads)) {
          std::lock_guard<std::mutex> lock(m);
          all_met = true;
        }
      });
    }
    thread_pool_drop(share);
    EXPECT_EQ(share.thread_count(), 1u);
  });
  EXPECT_TRUE(all_met) << "the second share did not get every thread";
  EXPECT_EQ(threads_seen.size(), kThreads);
  for (size_t j = 0; j < runs.size(); ++j) EXPECT_EQ(runs[j].load(), 1) << "index " << j;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(share_threads[i], kThreads) << "share " << i;
    EXPECT_EQ(share_workers[i], 0u) << "share " << i;
  }
  // Dropping the shares left the pool's workers running.
  EXPECT_EQ(pool.worker_count(), kThreads - 1);
  std::atomic<int> after{0};
  parallel_for(pool, kThreads, *scratch, 40, kThreads, [&](size_t, WorkerScratch&) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 40);
}

// A caller waiting for a batch of a share helps only with jobs of that share:
// while the calling thread waits for the worker's task of its batch, a job
// that another thread queues on a second share is left to that thread, which
// runs both of its tasks itself.
TEST(ThreadPoolTest, WaitingCallerOfAShareHelpsOnlyWithThatShare) {
  ThreadPool pool = thread_pool_new(2);  // the caller and one worker
  ThreadPool mine = thread_pool_share(pool, 2);
  ThreadPool other = thread_pool_share(pool, 2);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> worker_started{false};
  std::atomic<bool> other_done{false};
  std::atomic<int> other_on_caller{0};
  std::atomic<int> other_runs{0};
  std::thread outsider;
  auto scratch = make_worker_scratch();
  auto wait_for = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  parallel_for(mine, 2, *scratch, 2, 2, [&](size_t, WorkerScratch&) {
    if (std::this_thread::get_id() == caller) {
      // The caller's task waits until the worker holds the other one, so
      // that the caller then waits for the batch.
      wait_for(worker_started);
      return;
    }
    worker_started = true;
    outsider = std::thread([&] {
      auto s = make_worker_scratch();
      parallel_for(other, 2, *s, 2, 2, [&](size_t j, WorkerScratch&) {
        other_runs.fetch_add(1);
        if (std::this_thread::get_id() == caller) other_on_caller.fetch_add(1);
        // Time for a waiting caller to take the queued job, were it allowed to.
        if (j == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
      other_done = true;
    });
    wait_for(other_done);
  });
  ASSERT_TRUE(worker_started.load());
  ASSERT_TRUE(outsider.joinable());
  outsider.join();
  EXPECT_EQ(other_runs.load(), 2);
  EXPECT_EQ(other_on_caller.load(), 0) << "the waiting caller ran a job of another share";
}

TEST(ThreadPoolTest, HugeThreadRequestIsCapped) {
  ThreadPool pool = thread_pool_new(UINT64_MAX);
  EXPECT_EQ(pool.thread_count(), max_pool_threads());
  EXPECT_EQ(pool.worker_count(), max_pool_threads() - 1);
  auto scratch = make_worker_scratch();
  std::atomic<int> runs{0};
  parallel_for(pool, SIZE_MAX, *scratch, 500, SIZE_MAX,
               [&](size_t, WorkerScratch&) { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 500);
}

TEST(ThreadPoolTest, WorkersAreNamedAndBuildTheirScratchOnTheirOwnThread) {
  std::mutex m;
  std::set<std::thread::id> factory_threads;
  const auto caller = std::this_thread::get_id();
  size_t worker_builds = 0;
  {
    ThreadPool pool = thread_pool_new(12, [&] {
      std::lock_guard<std::mutex> lock(m);
      if (std::this_thread::get_id() != caller) {
        factory_threads.insert(std::this_thread::get_id());
        ++worker_builds;
      }
      return make_worker_scratch();
    });
    auto scratch = make_worker_scratch();
    std::set<std::string> names;
    parallel_for(pool, 12, *scratch, 400, 12, [&](size_t, WorkerScratch&) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (std::this_thread::get_id() == caller) return;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(m);
      names.insert(name);
    });
    for (const std::string& name : names) {
      EXPECT_EQ(name.rfind("trovex-worker-", 0), 0u) << name;
      EXPECT_LE(name.size(), 15u);
    }
    thread_pool_drop(pool);
  }
  EXPECT_EQ(worker_builds, 11u);
  EXPECT_EQ(factory_threads.size(), 11u);
}

// A worker whose scratch cannot be built reports that failure through the
// parallel_for whose job it takes, unchanged, and the other participants run
// every task; releasing the pool afterwards neither fails nor ends the process.
TEST(ThreadPoolTest, WorkerWithoutScratchFailsTheCallWhoseJobItTakes) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> worker_builds{0};
  ThreadPool pool = thread_pool_new(2, [&]() -> std::unique_ptr<WorkerScratch> {
    if (std::this_thread::get_id() != caller) {
      worker_builds.fetch_add(1);
      throw std::bad_alloc();
    }
    return make_worker_scratch();
  });
  auto scratch = make_worker_scratch();
  std::vector<std::atomic<int>> runs(20);
  // The caller's tasks wait until the worker has taken the assist job (its
  // second build attempt), so the job is not withdrawn before that.
  EXPECT_THROW(parallel_for(pool, 2, *scratch, runs.size(), 2,
                            [&](size_t i, WorkerScratch&) {
                              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                              while (worker_builds.load() < 2 && std::chrono::steady_clock::now() < until) {
                                std::this_thread::sleep_for(std::chrono::microseconds(100));
                              }
                              runs[i].fetch_add(1);
                            }),
               std::bad_alloc);
  EXPECT_GE(worker_builds.load(), 2);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
  thread_pool_drop(pool);
  EXPECT_EQ(pool.thread_count(), 1u);
}

// A task's own exception reaches the caller as it was raised: its type and
// message, and an allocation failure as std::bad_alloc.
TEST(ThreadPoolTest, TaskFailuresPassOnUnchanged) {
  struct TaskFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  ThreadPool pool = thread_pool_new(3);
  auto scratch = make_worker_scratch();
  try {
    parallel_for(pool, 3, *scratch, 30, 3, [&](size_t i, WorkerScratch&) {
      if (i == 17) throw TaskFailure("task 17: no room for the histogram");
    });
    FAIL() << "the failure did not reach the caller";
  } catch (const TaskFailure& e) {
    EXPECT_STREQ(e.what(), "task 17: no room for the histogram");
  }
  EXPECT_THROW(parallel_for(pool, 3, *scratch, 30, 3,
                            [&](size_t i, WorkerScratch&) {
                              if (i == 5) throw std::bad_alloc();
                            }),
               std::bad_alloc);
}

// Back-to-back batches from several callers at once, some after a pause long
// enough for idle workers to fall asleep: every batch must finish with every
// index run once (a lost wake-up hangs here, a lost slot miscounts).
TEST(ThreadPoolTest, ManyBatchesFromSeveralCallersComplete) {
  ThreadPool pool = thread_pool_new(4);
  std::atomic<uint64_t> total{0};
  auto caller = [&](uint64_t id) {
    auto scratch = make_worker_scratch();
    for (uint64_t round = 0; round < 300; ++round) {
      const size_t n = static_cast<size_t>((round * 7 + id) % 9);
      const size_t cap = static_cast<size_t>(1 + (round + id) % 4);
      std::vector<std::atomic<int>> runs(n);
      parallel_for(pool, 4, *scratch, n, cap, [&](size_t i, WorkerScratch&) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "caller " << id << " round " << round;
      total.fetch_add(n);
      if (round % 60 == 59) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::vector<std::thread> others;
  for (uint64_t id = 1; id < 3; ++id) others.emplace_back(caller, id);
  caller(0);
  for (auto& t : others) t.join();
  uint64_t expected = 0;
  for (uint64_t id = 0; id < 3; ++id)
    for (uint64_t round = 0; round < 300; ++round) expected += (round * 7 + id) % 9;
  EXPECT_EQ(total.load(), expected);
}

// Idle threads poll briefly before they sleep. Batches come after pauses
// shorter and longer than the poll, with a task that outlasts it or none, on
// pools that fit the processors and on one that outnumbers them: each batch
// must run every index once however the polls end (a wake-up lost after a
// poll ran out hangs here).
TEST(ThreadPoolTest, BatchesCompleteWhetherPollingThreadsCatchThemOrSleep) {
  struct GapCase {
    uint64_t threads;  // 0: more participants than processors
    int pause_us;      // between batches
    int slow_task_us;  // how long the batch's last task takes
  };
  const GapCase cases[] = {{2, 0, 0},    {2, 30, 0},  {2, 400, 0},   {2, 0, 400},
                           {4, 3000, 0}, {0, 0, 0},   {0, 400, 0},   {0, 30, 400}};
  for (const GapCase& c : cases) {
    ThreadPool pool = thread_pool_new(c.threads != 0 ? c.threads : max_pool_threads());
    const size_t threads = pool.thread_count();
    auto scratch = make_worker_scratch();
    for (size_t round = 0; round < 40; ++round) {
      const size_t n = 1 + round % (2 * threads);
      std::vector<std::atomic<int>> runs(n);
      parallel_for(pool, threads, *scratch, n, threads, [&](size_t i, WorkerScratch&) {
        if (i + 1 == n && c.slow_task_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(c.slow_task_us));
        runs[i].fetch_add(1);
      });
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "threads " << threads << " pause " << c.pause_us << " round " << round;
      }
      if (c.pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
    }
  }
}

TEST(ThreadPoolTest, AdaptorsFillElementsAndSlots) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = make_worker_scratch();
  std::vector<int> elements(37, 0);
  parallel_for_each_element(pool, 4, *scratch, std::span<int>(elements), 4,
                            [](size_t i, int& e, WorkerScratch&) { e = static_cast<int>(i) * 3; });
  for (size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i], static_cast<int>(i) * 3);

  std::vector<std::vector<uint32_t>> slots(23, std::vector<uint32_t>{99, 99});
  parallel_for_slots(pool, 4, *scratch, slots, 4, [](size_t i, WorkerScratch&) {
    return std::vector<uint32_t>(i, static_cast<uint32_t>(i));
  });
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], std::vector<uint32_t>(i, i));
}

// ---------------------------------------------------------------------------
// Worker scratch and buffer pool.

// The form asked for is the form built; a new scratch has built none of its
// lazy parts. The pool factories build the form they name.
TEST(WorkerScratchTest, SmallAndFullForms) {
  auto small = worker_scratch_new(false);
  auto full = worker_scratch_new(true);
  EXPECT_FALSE(small->full_form);
  EXPECT_TRUE(full->full_form);
  EXPECT_TRUE(new_caller_scratch()->full_form);
  EXPECT_FALSE(make_worker_scratch()->full_form);
  EXPECT_TRUE(make_full_worker_scratch()->full_form);
  for (const auto* s : {small.get(), full.get()}) {
    EXPECT_FALSE(s->modular.built());
    EXPECT_FALSE(s->ac_coefficients.built());
    EXPECT_FALSE(s->rate_prices);
    EXPECT_FALSE(s->has_part<std::vector<int>>());
  }
}

std::atomic<int> counted_builds{0};
struct Counted {
  Counted() { counted_builds.fetch_add(1); }
  std::vector<int> buffer;
};

TEST(WorkerScratchTest, PartsAreBuiltOncePerScratch) {
  ThreadPool pool = thread_pool_new(3);
  auto scratch = make_worker_scratch();
  std::mutex m;
  std::set<WorkerScratch*> scratches;
  parallel_for(pool, 3, *scratch, 200, 3, [&](size_t, WorkerScratch& s) {
    Counted& part = s.part<Counted>();
    part.buffer.push_back(1);
    AcCoefficientBuffers& ac = s.ac_coefficients.get();
    EXPECT_EQ(&ac, &s.ac_coefficients.get());
    std::lock_guard<std::mutex> lock(m);
    scratches.insert(&s);
  });
  EXPECT_EQ(counted_builds.load(), static_cast<int>(scratches.size()));
  EXPECT_EQ(&scratch->part<Counted>(), &scratch->part<Counted>());
}

TEST(BufferPoolTest, OneBufferMakesTasksRunOneAfterAnother) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = make_worker_scratch();
  BufferPool<std::vector<uint32_t>> buffers;
  buffers.put(std::vector<uint32_t>(16));
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  parallel_for(pool, 4, *scratch, 24, 4, [&](size_t i, WorkerScratch&) {
    PooledBuffer<std::vector<uint32_t>> b = buffer_pool_take(buffers);
    const int now = holders.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (*b)[i % 16] = static_cast<uint32_t>(i);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    holders.fetch_sub(1);
    buffer_pool_give_back(b);
  });
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(buffers.size(), 1u);
}

TEST(BufferPoolTest, FailedTaskStillReturnsItsBuffer) {
  ThreadPool pool = thread_pool_new(3);
  auto scratch = make_worker_scratch();
  BufferPool<std::vector<uint8_t>> buffers;
  buffers.put({});
  std::atomic<int> done{0};
  EXPECT_THROW(parallel_for(pool, 3, *scratch, 12, 3,
                            [&](size_t i, WorkerScratch&) {
                              PooledBuffer<std::vector<uint8_t>> b = buffer_pool_take(buffers);
                              if (i == 2) fatal("task 2 failed");
                              done.fetch_add(1);
                              buffer_pool_give_back(b);
                            }),
               InternalError);
  EXPECT_EQ(done.load(), 11);
  EXPECT_EQ(buffers.size(), 1u);
}

TEST(BufferPoolTest, GivingBackTwiceIsFatal) {
  BufferPool<std::vector<int>> buffers;
  buffers.put({1, 2, 3});
  PooledBuffer<std::vector<int>> b = buffer_pool_take(buffers);
  EXPECT_EQ(buffers.size(), 0u);
  buffer_pool_give_back(b);
  EXPECT_THROW(buffer_pool_give_back(b), InternalError);
  EXPECT_EQ(buffers.size(), 1u);
}

TEST(BufferPoolTest, TakeBlocksUntilABufferComesBack) {
  BufferPool<std::vector<int>> buffers;
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    PooledBuffer<std::vector<int>> b = buffer_pool_take(buffers);
    taken = true;
    EXPECT_EQ(b->size(), 5u);
    buffer_pool_give_back(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  buffers.put(std::vector<int>(5));
  taker.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace trovex
