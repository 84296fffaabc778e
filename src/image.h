// Planar images: the pixel data of every encode.
//
// An Image3 is three planes of 4-byte samples: 32-bit signed integers for
// lossless work, single-precision floats for lossy work. Which one a given
// image holds is fixed by its user; a plane's samples are reached through the
// matching typed accessors (i32() or f32()). Rows follow one another with no
// gap: sample (x, y) is element y * xsize + x. Planes are allocated zeroed,
// in one piece each, by the allocator's zeroing (the unfilled allocations
// apart, for planes their maker writes in full), or borrow samples their
// caller holds.
//
// An AlphaPlane is the optional alpha channel that travels beside an Image3.
// A RowBand is the same rows of the three planes of an image; the bands of
// one split are disjoint, so different tasks may write different bands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "check.h"
#include "encoder_options.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// A value or the EncodeError that prevented it.
template <class T>
class Fallible {
 public:
  Fallible(T value) : value_(std::move(value)) {}
  Fallible(EncodeError error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() {
    TROVEX_CHECK(ok(), "fallible result must hold a value");
    return std::get<0>(value_);
  }
  const T& value() const {
    TROVEX_CHECK(ok(), "fallible result must hold a value");
    return std::get<0>(value_);
  }
  T take() { return std::move(value()); }
  const EncodeError& error() const {
    TROVEX_CHECK(!ok(), "fallible result must hold an error");
    return std::get<1>(value_);
  }

 private:
  std::variant<T, EncodeError> value_;
};

// Frees a plane's samples, unless they are borrowed.
struct PlaneSampleDeleter {
  bool owned = true;
  void operator()(void* p) const {
    if (owned) std::free(p);
  }
};

// One plane: xsize x ysize samples of 4 bytes, stride equal to xsize.
class ImagePlane {
 public:
  // An empty 0 x 0 plane.
  ImagePlane() = default;

  // A zero-filled plane. A sample count whose byte size does not fit the
  // address space is a fatal error; a failed allocation throws std::bad_alloc.
  ImagePlane(size_t xsize, size_t ysize);

  ImagePlane(ImagePlane&& other) noexcept { swap(other); }
  ImagePlane& operator=(ImagePlane&& other) noexcept {
    ImagePlane(std::move(other)).swap(*this);
    return *this;
  }
  ImagePlane(const ImagePlane&) = delete;
  ImagePlane& operator=(const ImagePlane&) = delete;

  // A zero-filled plane, or nothing when the size overflows (xsize x ysize
  // at or above 2^62 samples) or the allocation fails.
  static std::optional<ImagePlane> try_new(size_t xsize, size_t ysize);
  // The same without the zero-fill: for a plane its maker writes in full
  // before anything reads it (its pages are then first touched by those
  // writes, on whichever threads make them).
  static std::optional<ImagePlane> try_new_unfilled(size_t xsize, size_t ysize);

  // A plane over xsize x ysize samples its caller owns and keeps for as long
  // as the plane (or one moved from it) lives: nothing is freed with it.
  static ImagePlane borrowed(void* samples, size_t xsize, size_t ysize);

  // A deep copy; a failed allocation throws std::bad_alloc.
  ImagePlane clone() const;

  size_t xsize() const { return xsize_; }
  size_t ysize() const { return ysize_; }
  size_t size() const { return xsize_ * ysize_; }
  bool empty() const { return size() == 0; }

  int32_t* i32() { return static_cast<int32_t*>(data_.get()); }
  const int32_t* i32() const { return static_cast<const int32_t*>(data_.get()); }
  float* f32() { return static_cast<float*>(data_.get()); }
  const float* f32() const { return static_cast<const float*>(data_.get()); }

  std::span<int32_t> i32_span() { return {i32(), size()}; }
  std::span<const int32_t> i32_span() const { return {i32(), size()}; }
  std::span<float> f32_span() { return {f32(), size()}; }
  std::span<const float> f32_span() const { return {f32(), size()}; }

  int32_t* row_i32(size_t y) { return i32() + y * xsize_; }
  const int32_t* row_i32(size_t y) const { return i32() + y * xsize_; }
  float* row_f32(size_t y) { return f32() + y * xsize_; }
  const float* row_f32(size_t y) const { return f32() + y * xsize_; }

  void swap(ImagePlane& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(xsize_, other.xsize_);
    std::swap(ysize_, other.ysize_);
  }

 private:
  using FreeDeleter = PlaneSampleDeleter;
  static std::optional<ImagePlane> allocate(size_t xsize, size_t ysize, bool zeroed);

  std::unique_ptr<void, FreeDeleter> data_;
  size_t xsize_ = 0;
  size_t ysize_ = 0;
};

// Three planes: R, G, B; X, Y, B'; or Y, Co, Cg. Planes made by image3_new
// share one size; the grey entries leave planes 1 and 2 empty (0 x 0).
struct Image3 {
  std::array<ImagePlane, 3> planes;

  Image3() = default;
  Image3(ImagePlane p0, ImagePlane p1, ImagePlane p2)
      : planes{std::move(p0), std::move(p1), std::move(p2)} {}

  ImagePlane& plane(size_t c) { return planes[c]; }
  const ImagePlane& plane(size_t c) const { return planes[c]; }
  // Plane 0's size.
  size_t xsize() const { return planes[0].xsize(); }
  size_t ysize() const { return planes[0].ysize(); }
};

// Three zero-filled planes of xsize x ysize samples. A size that does not fit
// the address space is a fatal error; a failed allocation throws
// std::bad_alloc (the process ends with an out-of-memory report).
Image3 image3_new(size_t xsize, size_t ysize);

// The same allocation where the size comes from the caller: any failure is
// AllocationFailed carrying xsize, ysize and 4 x xsize x ysize bytes, or the
// largest u64 when xsize x ysize overflows or reaches 2^62 samples.
Fallible<Image3> image3_try_new(size_t xsize, size_t ysize);

// The same allocation without the zero-fill (ImagePlane::try_new_unfilled):
// for planes their maker writes in full.
Fallible<Image3> image3_try_new_unfilled(size_t xsize, size_t ysize);

// A deep copy of all three planes, sizes included.
Image3 image3_clone(const Image3& image);

// The optional alpha channel beside an Image3: one sample per pixel.
struct AlphaPlane {
  enum class Kind : uint8_t { U8 = 0, U16 = 1, I32 = 2 };

  Kind kind = Kind::U8;
  std::vector<uint8_t> u8;    // kind U8
  std::vector<uint16_t> u16;  // kind U16
  uint8_t bit_depth = 8;      // kind U16: the bit depth of the samples
  std::vector<int32_t> i32;   // kind I32

  static AlphaPlane from_u8(std::vector<uint8_t> samples);
  static AlphaPlane from_u16(std::vector<uint16_t> samples, uint8_t bit_depth);
  static AlphaPlane from_i32(std::vector<int32_t> samples);

  // Number of samples of the plane's kind.
  size_t size() const;
};

// The same rows of the three planes of an image: one slice per plane. The
// slices are borrowed and must not outlive the image.
struct RowBand {
  std::array<void*, 3> data{};
  std::array<size_t, 3> length{};

  std::span<int32_t> i32(size_t c) const { return {static_cast<int32_t*>(data[c]), length[c]}; }
  std::span<float> f32(size_t c) const { return {static_cast<float*>(data[c]), length[c]}; }
  // The number of samples all three slices have.
  size_t common_length() const;
};

// Splits the image into at most n bands of whole rows, from the top down
// (plane 0's size): r = ceil(ysize / max(n, 1)) rows per band and
// ceil(ysize / r) bands, the last one holding the rows that remain, so no
// band is empty. ysize 0 gives no band. A zero width with rows, or planes 1
// and 2 shorter than plane 0, is a fatal error.
std::vector<RowBand> image3_row_chunks(Image3& image, size_t n);

// The band task of image3_parallel_map_rows: (source, the band's first sample
// offset in the source planes, destination band, code).
using RowBandTask = std::function<void(const Image3&, size_t, RowBand&, uint32_t)>;

// A new xsize x ysize image (image3_new) split into bands as by
// image3_row_chunks with n = threads; one parallel_for task per band, capped
// at `threads` participants, runs task(source, offset, band, code).
Image3 image3_parallel_map_rows(const Image3& source, size_t xsize, size_t ysize, uint32_t code,
                                ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                const RowBandTask& task);

// A borrowed view of one channel for the modular coder.
struct ChannelView {
  uint8_t kind = 2;  // 0: 8-bit, 1: 16-bit, 2: 32-bit samples
  const void* samples = nullptr;
  size_t length = 0;  // in samples
  uint32_t constant = 0;        // non-zero: every sample is `constant_value`
  uint32_t constant_value = 0;  // meaningful only for a constant channel
  size_t width = 0;
  size_t height = 0;
  uint32_t colour_table = 0;  // non-zero: a palette's colour table (a meta channel)
};

struct ChannelViewList {
  std::vector<ChannelView> views;  // colour planes first, then alpha
  std::vector<uint64_t> entries;   // empty
  uint32_t zero = 0;
  uint32_t last_value = 0;
};

// Views over the first plane_count planes (kind 2, not constant, the given
// width, plane 0's height) and the alpha plane when given (its kind, its
// constant marker and value); then the empty entries, 0 and last_value.
// A plane count above 3 is a fatal error.
ChannelViewList image3_channel_views(const Image3& image, const AlphaPlane* alpha, size_t width,
                                     uint32_t last_value, uint32_t alpha_constant,
                                     uint32_t alpha_constant_value, size_t plane_count);

}  // namespace trovex
