/*
 * Allocates, borrows, copies and splits the sample storage behind the planar images. Every plane
 * made from a given size first passes one overflow check, which is why later byte sizes and row
 * offsets can be computed without checking again. The constructor treats failure as fatal or
 * throws, while the try forms return nothing, which the image-level functions turn into an error.
 * For parallel work an image is cut into disjoint row bands that point straight into its planes,
 * and a task fills each one. The channel views likewise only point at samples, so the image and
 * alpha must outlive them.
 */
#include "image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "thread_pool.h"

namespace trovex {

namespace {

// A sample takes 4 bytes, so 2^62 samples would need 2^64 bytes, one more than a 64-bit size can
// express. Staying below the limit keeps count * 4 from wrapping.
constexpr uint64_t SAMPLE_LIMIT = uint64_t{1} << 62;

// xsize x ysize, or nothing when it overflows or reaches 2^62 samples.
std::optional<size_t> checked_sample_count(size_t xsize, size_t ysize) {
  size_t count = 0;
  // The product has to be tested for overflow before the limit: 2^32 x 2^32 wraps to 0 in 64 bits
  // and would otherwise pass as an empty plane.
  if (__builtin_mul_overflow(xsize, ysize, &count)) return std::nullopt;
  if (count >= SAMPLE_LIMIT) return std::nullopt;
  return count;
}

}  // namespace

ImagePlane::ImagePlane(size_t xsize, size_t ysize) {
  std::optional<size_t> count = checked_sample_count(xsize, ysize);
  TROVEX_CHECK(count.has_value(), "image plane byte size must fit the address space");
  // With no samples the pointer stays null but the dimensions are still recorded, so a 0 x 5 plane
  // keeps its 5 rows. Skipping the call also matters because calloc may return null for a zero
  // count, which would look like a failed allocation.
  if (*count != 0) {
    void* p = std::calloc(*count, 4);
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(p);
  }
  xsize_ = xsize;
  ysize_ = ysize;
}

std::optional<ImagePlane> ImagePlane::try_new(size_t xsize, size_t ysize) {
  return allocate(xsize, ysize, true);
}

std::optional<ImagePlane> ImagePlane::try_new_unfilled(size_t xsize, size_t ysize) {
  return allocate(xsize, ysize, false);
}

// Both kinds of failure, a size that is too large and a refused allocation, return nothing. The
// dimensions are set only once the memory is held, so no plane leaves here claiming samples it
// lacks.
std::optional<ImagePlane> ImagePlane::allocate(size_t xsize, size_t ysize, bool zeroed) {
  std::optional<size_t> count = checked_sample_count(xsize, ysize);
  if (!count) return std::nullopt;
  ImagePlane plane;
  if (*count != 0) {
    void* p = zeroed ? std::calloc(*count, 4) : std::malloc(*count * 4);
    if (p == nullptr) return std::nullopt;
    plane.data_.reset(p);
  }
  plane.xsize_ = xsize;
  plane.ysize_ = ysize;
  return plane;
}

ImagePlane ImagePlane::borrowed(void* samples, size_t xsize, size_t ysize) {
  std::optional<size_t> count = checked_sample_count(xsize, ysize);
  TROVEX_CHECK(count.has_value() && (samples != nullptr || *count == 0), "borrowed samples cover the plane");
  ImagePlane plane;
  // The non-owning flag lives in the deleter, which moves and swaps along with the pointer, so a
  // plane moved from this one does not free the samples either.
  plane.data_ = std::unique_ptr<void, FreeDeleter>(*count != 0 ? samples : nullptr, FreeDeleter{false});
  plane.xsize_ = xsize;
  plane.ysize_ = ysize;
  return plane;
}

ImagePlane ImagePlane::clone() const {
  // The copy starts with the default, owning deleter, so cloning a borrowed plane yields one that
  // frees its own memory.
  ImagePlane copy;
  if (size() != 0) {
    void* p = std::malloc(size() * 4);
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, data_.get(), size() * 4);
    copy.data_.reset(p);
  }
  copy.xsize_ = xsize_;
  copy.ysize_ = ysize_;
  return copy;
}

Image3 image3_new(size_t xsize, size_t ysize) {
  return Image3(ImagePlane(xsize, ysize), ImagePlane(xsize, ysize), ImagePlane(xsize, ysize));
}

namespace {

Fallible<Image3> image3_allocate(size_t xsize, size_t ysize, bool zeroed) {
  std::optional<size_t> count = checked_sample_count(xsize, ysize);
  if (!count) {
    // No byte count can be given when the product does not fit, so the largest value stands in for
    // it.
    return EncodeError(EncodeError::AllocationFailed{std::numeric_limits<uint64_t>::max(), xsize, ysize});
  }
  Image3 image;
  for (ImagePlane& plane : image.planes) {
    std::optional<ImagePlane> made =
        zeroed ? ImagePlane::try_new(xsize, ysize) : ImagePlane::try_new_unfilled(xsize, ysize);
    if (!made) {
      // Planes already made are released with `image`.
      return EncodeError(EncodeError::AllocationFailed{uint64_t{4} * *count, xsize, ysize});
    }
    plane = std::move(*made);
  }
  return image;
}

}  // namespace

Fallible<Image3> image3_try_new(size_t xsize, size_t ysize) { return image3_allocate(xsize, ysize, true); }

Fallible<Image3> image3_try_new_unfilled(size_t xsize, size_t ysize) {
  return image3_allocate(xsize, ysize, false);
}

Image3 image3_clone(const Image3& image) {
  return Image3(image.planes[0].clone(), image.planes[1].clone(), image.planes[2].clone());
}

AlphaPlane AlphaPlane::from_u8(std::vector<uint8_t> samples) {
  AlphaPlane a;
  a.kind = Kind::U8;
  a.u8 = std::move(samples);
  a.bit_depth = 8;
  return a;
}

AlphaPlane AlphaPlane::from_u16(std::vector<uint16_t> samples, uint8_t bit_depth) {
  AlphaPlane a;
  a.kind = Kind::U16;
  a.u16 = std::move(samples);
  a.bit_depth = bit_depth;
  return a;
}

AlphaPlane AlphaPlane::from_i32(std::vector<int32_t> samples) {
  AlphaPlane a;
  a.kind = Kind::I32;
  a.i32 = std::move(samples);
  a.bit_depth = 32;
  return a;
}

size_t AlphaPlane::size() const {
  switch (kind) {
    case Kind::U8:
      return u8.size();
    case Kind::U16:
      return u16.size();
    case Kind::I32:
      return i32.size();
  }
  return 0;
}

size_t RowBand::common_length() const {
  return std::min(length[0], std::min(length[1], length[2]));
}

std::vector<RowBand> image3_row_chunks(Image3& image, size_t n) {
  std::vector<RowBand> bands;
  const size_t xsize = image.xsize();
  const size_t ysize = image.ysize();
  if (ysize == 0) return bands;
  TROVEX_CHECK(xsize != 0, "row bands need a non-zero width");
  const size_t wanted = std::max<size_t>(n, 1);
  // Both divisions round up. For 10 rows and n = 4 this gives 3 rows per band and 4 bands of 3, 3,
  // 3 and 1 rows. For n = 6 it gives 2 rows per band and only 5 bands, fewer than asked for.
  const size_t rows = (ysize + wanted - 1) / wanted;  // rows per band
  const size_t count = (ysize + rows - 1) / rows;     // no empty band
  const size_t used = xsize * ysize;                  // samples of plane 0
  // All three planes are sliced with plane 0's width and offsets, so a shorter plane 1 or 2 would
  // be addressed past its end. A grey image with those planes empty therefore cannot be split
  // here.
  TROVEX_CHECK(image.planes[1].size() >= used && image.planes[2].size() >= used,
               "planes 1 and 2 must hold as many samples as plane 0");
  bands.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t first_row = k * rows;
    const size_t band_rows = std::min(rows, ysize - first_row);
    RowBand band;
    for (size_t c = 0; c < 3; ++c) {
      // The integer pointer serves only for stepping in 4-byte samples; float planes are split the
      // same way, and the band stores an untyped pointer.
      band.data[c] = image.planes[c].i32() + first_row * xsize;
      band.length[c] = band_rows * xsize;
    }
    bands.push_back(band);
  }
  return bands;
}

Image3 image3_parallel_map_rows(const Image3& source, size_t xsize, size_t ysize, uint32_t code,
                                ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                const RowBandTask& task) {
  Image3 destination = image3_new(xsize, ysize);
  std::vector<RowBand> bands = image3_row_chunks(destination, threads);
  // Offsets are running sums of the band lengths, computed up front so that tasks can run in any
  // order. They count destination samples: a width of 4 with bands of 3, 3, 3 and 1 rows gives 0,
  // 12, 24 and 36. An offset marks the same pixel in the source only if both images have the same
  // width.
  std::vector<size_t> offsets(bands.size());
  size_t offset = 0;
  for (size_t k = 0; k < bands.size(); ++k) {
    offsets[k] = offset;
    offset += bands[k].length[0];
  }
  parallel_for_each_element(pool, threads, scratch, std::span<RowBand>(bands), threads,
                            [&](size_t k, RowBand& band, WorkerScratch&) {
                              task(source, offsets[k], band, code);
                            });
  return destination;
}

ChannelViewList image3_channel_views(const Image3& image, const AlphaPlane* alpha, size_t width,
                                     uint32_t last_value, uint32_t alpha_constant,
                                     uint32_t alpha_constant_value, size_t plane_count) {
  TROVEX_CHECK(plane_count <= 3, "channel view plane count must be at most 3");
  ChannelViewList list;
  const size_t height = image.ysize();
  for (size_t c = 0; c < plane_count; ++c) {
    ChannelView v;
    v.kind = 2;
    v.samples = image.planes[c].i32();
    // The length is the plane's own sample count, whereas the width comes from the caller and the
    // height from plane 0.
    v.length = image.planes[c].size();
    v.width = width;
    v.height = height;
    list.views.push_back(v);
  }
  if (alpha != nullptr) {
    ChannelView v;
    // The cast relies on the enumerators of AlphaPlane::Kind having the same numbers as the view's
    // kind codes (0, 1 and 2), so the two must change together.
    v.kind = static_cast<uint8_t>(alpha->kind);
    switch (alpha->kind) {
      case AlphaPlane::Kind::U8:
        v.samples = alpha->u8.data();
        break;
      case AlphaPlane::Kind::U16:
        v.samples = alpha->u16.data();
        break;
      case AlphaPlane::Kind::I32:
        v.samples = alpha->i32.data();
        break;
    }
    v.length = alpha->size();
    v.constant = alpha_constant;
    v.constant_value = alpha_constant_value;
    v.width = width;
    v.height = height;
    list.views.push_back(v);
  }
  list.last_value = last_value;
  return list;
}

}  // namespace trovex
