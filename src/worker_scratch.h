// Reusable working memory of the worker pool's participants, and a
// lock-guarded pool of buffers shared by the tasks of one parallel step.
//
// Every participant of the worker pool owns one WorkerScratch: each worker
// builds its own when it starts and keeps it until it exits; a caller of
// parallel_for passes its own. A task receives the scratch of the thread that
// runs it and may use any of its buffers as temporary storage. Contents are
// left as the last user left them, so every user overwrites what it reads.
//
// Small buffers are allocated when the scratch is built. Every large,
// subsystem-specific set of buffers is a LazyPart that is built on first use
// and then kept. A module that needs reusable buffers of its own can also keep
// them as a typed part (`scratch.part<MyBuffers>()`), built on first use with
// MyBuffers' default constructor.
//
// The lossless route keeps its buffers in typed parts. The eager buffers of
// WorkerScratch and its lazy parts are laid out ahead for the lossy path;
// each part below names the stage that will use it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check.h"
#include "token.h"

namespace trovex {

struct RatePrices;  // block-strategy rate prices, owned by the strategy search

// A set of buffers built on first use and then kept by its scratch.
template <class T>
class LazyPart {
 public:
  // The part, built with T's default constructor the first time.
  T& get() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  bool built() const { return value_ != nullptr; }
  void reset() { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
};

// AC coefficient buffers: two float buffers of three 128 x 128 planes, two of
// one 128 x 128 plane, and a free vector. For AC group encoding, the
// chroma-from-luma tiles and the perceptual quantisation loop.
struct AcCoefficientBuffers {
  std::vector<float> planes_a = std::vector<float>(49152);
  std::vector<float> planes_b = std::vector<float>(49152);
  std::vector<float> plane_a = std::vector<float>(16384);
  std::vector<float> plane_b = std::vector<float>(16384);
  std::vector<float> extra;
};

// A hybrid-integer token split configuration as the modular coder keeps it:
// split exponent, most- and least-significant bits kept in the token.
struct ScratchUintConfig {
  uint8_t split_exponent = 4;
  uint8_t msb_in_token = 2;
  uint8_t lsb_in_token = 0;
};

// Modular coding buffers, for the modular coding of the lossy frames (DC,
// extra channels, frame variants).
struct ModularCodingBuffers {
  static constexpr size_t HISTOGRAMS = 128;
  static constexpr size_t HISTOGRAM_STRIDE = 129;  // 128 bins and the total

  std::vector<ScratchUintConfig> configs = std::vector<ScratchUintConfig>(128);
  std::vector<uint8_t> bytes_a = std::vector<uint8_t>(4096);
  std::vector<uint8_t> bytes_b = std::vector<uint8_t>(4096);
  std::vector<uint32_t> words_a = std::vector<uint32_t>(4096);
  std::vector<uint32_t> words_b = std::vector<uint32_t>(4096);
  std::vector<uint32_t> histograms_a = std::vector<uint32_t>(HISTOGRAMS * HISTOGRAM_STRIDE);
  std::vector<uint32_t> histograms_b = std::vector<uint32_t>(HISTOGRAMS * HISTOGRAM_STRIDE);
  std::vector<uint32_t> counts = std::vector<uint32_t>(128);
  std::vector<uint32_t> extra;
  std::vector<uint32_t> pair_a;
  std::vector<uint32_t> pair_b;
};

// AC strategy search buffers, for the AC strategy selection.
struct StrategyBufferA {
  std::vector<float> values = std::vector<float>(32768);
};
struct StrategyBufferB {
  std::vector<float> values = std::vector<float>(4096);
};
struct StrategyBufferC {
  std::vector<float> values = std::vector<float>(12288);
};

// Buffers of the VarDCT frame encoder and its DC coding.
struct FrameBuffers {
  std::vector<uint8_t> large = std::vector<uint8_t>(46080);
  std::vector<uint8_t> small = std::vector<uint8_t>(720);
};

// Buffer of the lossy frame variants.
struct VariantBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(3072);
};

// Chroma-from-luma tile buffers, for the CfL tiles and the DC-group analysis.
struct CflTileBuffers {
  std::array<std::vector<float>, 4> tiles{std::vector<float>(4032), std::vector<float>(4032),
                                          std::vector<float>(4032), std::vector<float>(4032)};
};

// Spline fitting buffers, for the spline detection.
struct SplineFitBuffers {
  std::array<std::vector<float>, 6> vectors;
};

struct WorkerScratch {
  // True for the full form (with the lossy buffers).
  bool full_form = false;

  // Eager buffers, in the order and with the sizes they are built with; the
  // lossy ones are the working rows of the VarDCT stages.
  std::array<std::vector<uint32_t>, 5> words;       // empty
  std::vector<Token> tokens;                         // capacity 1024
  std::vector<uint32_t> words_b;                     // empty
  std::array<std::vector<float>, 4> lossy_floats;    // full: 256 zeros each; small: empty
  uint64_t counter = 0;
  std::vector<uint64_t> lossy_u64_a;                 // full: 1024 zeros; small: empty
  std::vector<uint64_t> lossy_u64_b;                 // full: 3075 zeros; small: empty
  std::vector<uint32_t> symbols;                     // capacity 1025
  std::vector<uint32_t> small_words;                 // capacity 32
  std::vector<std::array<uint8_t, 152>> records;     // capacity 24
  std::vector<uint8_t> bytes;                        // empty
  std::array<std::vector<uint32_t>, 2> words_c;      // empty
  std::vector<uint64_t> u64_462;                     // 462 zeros
  std::vector<uint32_t> words_d;                     // empty
  std::vector<uint64_t> u64_14_a;                    // 14 zeros
  std::vector<uint32_t> words_e;                     // empty
  std::vector<uint64_t> u64_14_b;                    // 14 zeros
  std::array<uint32_t, 128> counts128{};             // zeros
  std::array<float, 14> costs14;                     // +infinity
  std::array<std::vector<uint32_t>, 4> more_words;   // empty
  std::array<std::vector<uint64_t>, 4> more_u64;     // empty
  std::vector<uint8_t> more_bytes;                   // empty

  // Parts built on first use.
  LazyPart<AcCoefficientBuffers> ac_coefficients;
  LazyPart<ModularCodingBuffers> modular;
  LazyPart<StrategyBufferA> strategy_a;
  LazyPart<StrategyBufferB> strategy_b;
  LazyPart<StrategyBufferC> strategy_c;
  LazyPart<FrameBuffers> frame;
  LazyPart<VariantBuffer> variant;
  LazyPart<CflTileBuffers> cfl_tiles;
  LazyPart<SplineFitBuffers> spline_fit;

  // Rate prices of the block-strategy search; none when built.
  std::shared_ptr<const RatePrices> rate_prices;

  WorkerScratch() { costs14.fill(std::numeric_limits<float>::infinity()); }
  WorkerScratch(const WorkerScratch&) = delete;
  WorkerScratch& operator=(const WorkerScratch&) = delete;

  // A module's own reusable buffers of type T, built with T's default
  // constructor on first use and kept until the scratch is released.
  template <class T>
  T& part() {
    auto& slot = typed_parts_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<TypedPart<T>>();
    return static_cast<TypedPart<T>&>(*slot).value;
  }

  // Whether part<T>() has been built.
  template <class T>
  bool has_part() const {
    return typed_parts_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  struct PartBase {
    virtual ~PartBase() = default;
  };
  template <class T>
  struct TypedPart final : PartBase {
    T value{};
  };
  std::unordered_map<std::type_index, std::unique_ptr<PartBase>> typed_parts_;
};

// Builds a scratch in the full form (`full` set) or the small form.
std::unique_ptr<WorkerScratch> worker_scratch_new(bool full);

// The full form, for a calling thread.
std::unique_ptr<WorkerScratch> new_caller_scratch();

// Pool factories: the small form, and the full form for lossy encodes.
std::unique_ptr<WorkerScratch> make_worker_scratch();
std::unique_ptr<WorkerScratch> make_full_worker_scratch();

// ---------------------------------------------------------------------------
// Buffer pool.

template <class Buffer>
class BufferPool;

// A buffer taken from a BufferPool. Hand it back with buffer_pool_give_back;
// one still held when it is destroyed (a task that failed half way) goes back
// to its pool then, so the other takers of the step are not left waiting.
template <class Buffer>
class PooledBuffer {
 public:
  PooledBuffer(Buffer buffer, BufferPool<Buffer>& pool) : buffer_(std::move(buffer)), pool_(&pool) {}
  PooledBuffer(PooledBuffer&& other) noexcept
      : buffer_(std::move(other.buffer_)), pool_(other.pool_) {
    other.buffer_.reset();
  }
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (buffer_) pool_->put(std::move(*buffer_));
  }

  bool holds() const { return buffer_.has_value(); }
  Buffer& get() {
    TROVEX_CHECK(buffer_.has_value(), "pooled buffer must be held");
    return *buffer_;
  }
  Buffer* operator->() { return &get(); }
  Buffer& operator*() { return get(); }

 private:
  template <class B>
  friend void buffer_pool_give_back(PooledBuffer<B>& pooled);

  std::optional<Buffer> buffer_;
  BufferPool<Buffer>* pool_;
};

// A lock-guarded stack of reusable buffers. The owner fills it before the
// parallel step; tasks take one buffer at the start of their work and give it
// back at the end, so at most as many buffers as the owner put in are alive.
template <class Buffer>
class BufferPool {
 public:
  BufferPool() = default;
  explicit BufferPool(std::vector<Buffer> buffers) : buffers_(std::move(buffers)) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Puts a buffer on the pool and wakes one waiter.
  void put(Buffer buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffers_.push_back(std::move(buffer));
    }
    available_.notify_one();
  }

  // Blocks until the pool holds a buffer, then removes the most recently
  // returned one.
  PooledBuffer<Buffer> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return !buffers_.empty(); });
    Buffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    lock.unlock();
    return PooledBuffer<Buffer>(std::move(buffer), *this);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Buffer> buffers_;
};

template <class Buffer>
PooledBuffer<Buffer> buffer_pool_take(BufferPool<Buffer>& pool) {
  return pool.take();
}

// Puts the buffer back on its pool and wakes one waiter. Giving back a
// PooledBuffer whose buffer is no longer held is a fatal error.
template <class Buffer>
void buffer_pool_give_back(PooledBuffer<Buffer>& pooled) {
  TROVEX_CHECK(pooled.buffer_.has_value(), "pooled buffer given back twice");
  Buffer buffer = std::move(*pooled.buffer_);
  pooled.buffer_.reset();
  pooled.pool_->put(std::move(buffer));
}

}  // namespace trovex
