/*
 * One routine builds both forms of the scratch; its flag decides whether the lossy buffers are
 * filled, and the factories after it only fix that flag.
 */
#include "worker_scratch.h"

namespace trovex {

std::unique_ptr<WorkerScratch> worker_scratch_new(bool full) {
  auto s = std::make_unique<WorkerScratch>();
  s->full_form = full;
  // Reserved vectors stay empty and are appended to; assigned ones can be indexed at once.
  s->tokens.reserve(1024);
  if (full) {
    for (auto& v : s->lossy_floats) v.assign(256, 0.0f);
    s->lossy_u64_a.assign(1024, 0);
    s->lossy_u64_b.assign(3075, 0);
  }
  s->symbols.reserve(1025);
  s->small_words.reserve(32);
  s->records.reserve(24);
  s->u64_462.assign(462, 0);
  s->u64_14_a.assign(14, 0);
  s->u64_14_b.assign(14, 0);
  return s;
}

std::unique_ptr<WorkerScratch> new_caller_scratch() { return worker_scratch_new(true); }

std::unique_ptr<WorkerScratch> make_worker_scratch() { return worker_scratch_new(false); }

std::unique_ptr<WorkerScratch> make_full_worker_scratch() { return worker_scratch_new(true); }

}  // namespace trovex
