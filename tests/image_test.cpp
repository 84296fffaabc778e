/*
 * Checks the three-plane image container: creation, deep copies, planes that borrow another
 * owner's memory, splitting into row bands, the parallel row map built on such bands, and the
 * channel views handed to a consumer. Each test builds its own images and shares no state with the
 * others. Expected values come from small hand-worked cases or from a serial formula evaluated
 * beside the call. Failures are checked in two styles: the try form returns an error value, while
 * broken preconditions throw InternalError.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "check.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// The byte count an allocation error carries when the real count does not fit in 64 bits.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

TEST(ImageTest, NewImagesAreZeroFilled) {
  Image3 empty = image3_new(0, 0);
  for (const ImagePlane& p : empty.planes) {
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.xsize(), 0u);
  }
  Image3 image = image3_new(3, 2);
  for (const ImagePlane& p : image.planes) {
    EXPECT_EQ(p.xsize(), 3u);
    EXPECT_EQ(p.ysize(), 2u);
    EXPECT_EQ(std::vector<int32_t>(p.i32_span().begin(), p.i32_span().end()),
              std::vector<int32_t>(6, 0));
  }
  // Rows are packed without padding, so row 1 of a plane 3 wide starts 3 samples in.
  EXPECT_EQ(image.planes[1].row_i32(1), image.planes[1].i32() + 3);
}

TEST(ImageTest, TryNewReportsSizesItCannotAllocate) {
  struct Case {
    size_t xsize;
    size_t ysize;
  };
  // 2^62 samples exactly, a product that overflows, and one just past 2^62.
  const Case cases[] = {{size_t{1} << 31, size_t{1} << 31},
                        {size_t{1} << 40, size_t{1} << 40},
                        {(size_t{1} << 61) + 1, 2}};
  for (const Case& c : cases) {
    Fallible<Image3> r = image3_try_new(c.xsize, c.ysize);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<EncodeError::AllocationFailed>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (EncodeError::AllocationFailed{U64_MAX, c.xsize, c.ysize}));
  }
  Fallible<Image3> ok = image3_try_new(5, 4);
  ASSERT_TRUE(ok.ok());
  for (const ImagePlane& p : ok.value().planes) {
    EXPECT_EQ(p.size(), 20u);
    for (float v : p.f32_span()) EXPECT_EQ(v, 0.0f);
  }
}

TEST(ImageTest, TryNewReportsAFailedAllocation) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test is nested because a preprocessor lacking it could not parse the call in
// the same condition. This macro carries the result to the check below, next to the __SANITIZE_
// macros.
#define TROVEX_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TROVEX_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer allocators stop the process on impossible sizes";
#else
  // 2^60 samples pass the size check, but 4 EiB cannot be allocated.
  const size_t side = size_t{1} << 30;
  Fallible<Image3> r = image3_try_new(side, side);
  ASSERT_FALSE(r.ok());
  // Here the byte count is representable, 2^60 * 4 = 2^62, so the error holds the true figure and
  // not U64_MAX.
  EXPECT_EQ(r.error(), EncodeError(EncodeError::AllocationFailed{uint64_t{1} << 62, side, side}));
  EXPECT_EQ(r.error().message(), "failed to allocate an encoding buffer of 4611686018427387904 bytes");
#endif
}

TEST(ImageTest, CloneIsDeep) {
  // Three different shapes, one of them empty, show that a clone takes each plane's own dimensions
  // rather than those of plane 0.
  Image3 image(ImagePlane(4, 3), ImagePlane(0, 0), ImagePlane(2, 2));
  for (size_t i = 0; i < 12; ++i) image.planes[0].i32()[i] = static_cast<int32_t>(i) - 5;
  image.planes[2].i32()[3] = 77;
  Image3 copy = image3_clone(image);
  // Changing the source after the copy exposes any storage still shared between the two.
  image.planes[0].i32()[0] = 1000;
  image.planes[2].i32()[3] = 0;
  EXPECT_EQ(copy.planes[0].xsize(), 4u);
  EXPECT_EQ(copy.planes[1].size(), 0u);
  EXPECT_EQ(copy.planes[2].xsize(), 2u);
  EXPECT_EQ(copy.planes[0].i32()[0], -5);
  EXPECT_EQ(copy.planes[0].i32()[11], 6);
  EXPECT_EQ(copy.planes[2].i32()[3], 77);
}

TEST(ImageTest, BorrowedPlanesShareTheOwnersSamplesAndFreeNothing) {
  std::vector<float> owner(6);
  for (size_t i = 0; i < owner.size(); ++i) owner[i] = static_cast<float>(i);
  // Declared outside the block so that it outlives every borrowed plane and can be examined once
  // they are destroyed.
  Image3 clone;
  {
    ImagePlane plane = ImagePlane::borrowed(owner.data(), 3, 2);
    EXPECT_EQ(plane.f32(), owner.data());
    EXPECT_EQ(plane.row_f32(1)[2], 5.0f);
    plane.row_f32(1)[0] = -1.0f;  // writes reach the owner
    // Moved, swapped and assigned over, it is still the owner's and frees
    // nothing; a clone is a plane of its own.
    ImagePlane moved = std::move(plane);
    ImagePlane other(2, 2);
    // After the swap `other` holds the borrowed view and `moved` the owned 2x2 plane, so the
    // borrowed state has to travel with the pointer.
    other.swap(moved);
    clone = Image3(other.clone(), ImagePlane::borrowed(nullptr, 0, 0), ImagePlane());
    // Assigning over the borrowed view must drop it without freeing the vector's memory.
    other = ImagePlane(1, 1);
  }
  EXPECT_EQ(owner[3], -1.0f);
  EXPECT_EQ(owner[5], 5.0f);
  owner[5] = 9.0f;
  EXPECT_NE(clone.planes[0].f32(), owner.data());
  EXPECT_EQ(clone.planes[0].f32()[5], 5.0f);
  EXPECT_EQ(clone.planes[1].size(), 0u);
  // A null pointer is accepted only for a plane without samples, as in the 0x0 borrow above.
  EXPECT_THROW(ImagePlane::borrowed(nullptr, 2, 2), InternalError);
}

TEST(ImageTest, RowBandsCoverTheImageWithoutEmptyBands) {
  struct Case {
    size_t ysize;
    size_t n;
    std::vector<size_t> rows;
  };
  // Each band takes ysize / max(n, 1) rows, rounded up, and the last takes what is left: 10 rows
  // in 4 bands gives 3, 3, 3, 1. Rounding up can yield fewer bands than asked for, as 5 rows in 4
  // gives 2, 2, 1.
  const Case cases[] = {
      {10, 4, {3, 3, 3, 1}},
      {10, 20, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {10, 0, {10}},
      {10, 1, {10}},
      {7, 6, {2, 2, 2, 1}},  // six bands of two rows would run past the image
      {5, 4, {2, 2, 1}},
      {1, 8, {1}},
      {0, 3, {}},
  };
  const size_t xsize = 3;
  for (const Case& c : cases) {
    Image3 image = image3_new(xsize, c.ysize);
    std::vector<RowBand> bands = image3_row_chunks(image, c.n);
    // Fatal on mismatch, because the loop below indexes c.rows by band number.
    ASSERT_EQ(bands.size(), c.rows.size()) << "ysize " << c.ysize << " n " << c.n;
    EXPECT_LE(bands.size(), std::max<size_t>(c.n, 1));
    for (size_t plane = 0; plane < 3; ++plane) {
      // Walks the plane band by band: each band must start where the previous one ended, and the
      // last must end at the plane's end, which rules out gaps and overlaps.
      int32_t* next = image.planes[plane].i32();
      for (size_t k = 0; k < bands.size(); ++k) {
        EXPECT_EQ(bands[k].i32(plane).data(), next);
        EXPECT_EQ(bands[k].length[plane], c.rows[k] * xsize);
        next += bands[k].length[plane];
      }
      EXPECT_EQ(next, image.planes[plane].i32() + image.planes[plane].size());
    }
  }
}

TEST(ImageTest, RowBandsRejectBrokenImages) {
  // Four rows of width zero: there are rows to share out but no samples in them.
  Image3 no_width(ImagePlane(0, 4), ImagePlane(0, 4), ImagePlane(0, 4));
  EXPECT_THROW(image3_row_chunks(no_width, 2), InternalError);
  // The middle plane is one row short, so a single row split cannot fit all three.
  Image3 short_planes(ImagePlane(4, 4), ImagePlane(4, 3), ImagePlane(4, 4));
  EXPECT_THROW(image3_row_chunks(short_planes, 2), InternalError);
}

// A band task that permutes the planes and adds the code, as a stand-in for
// the colour transforms that use this routine.
void rotate_planes(const Image3& source, size_t offset, RowBand& band, uint32_t code) {
  const size_t n = band.common_length();
  TROVEX_CHECK(offset + n <= source.planes[0].size(), "band must lie inside the source");
  for (size_t c = 0; c < 3; ++c) {
    // `offset` counts samples from the start of the source plane, so a band given the wrong offset
    // yields wrong values. Output planes 0, 1, 2 read source planes 1, 2, 0.
    const int32_t* from = source.planes[(c + 1) % 3].i32() + offset;
    int32_t* to = band.i32(c).data();
    for (size_t i = 0; i < n; ++i) to[i] = from[i] * 2 + static_cast<int32_t>(code);
  }
}

TEST(ImageTest, ParallelMapRowsMatchesSerialResult) {
  struct Case {
    size_t xsize, ysize;
    uint64_t threads;
  };
  // Covers uneven splits, more threads than rows (1 row, 8 threads) and a single thread.
  const Case cases[] = {{5, 7, 6}, {4, 10, 4}, {3, 1, 8}, {9, 33, 3}, {2, 6, 1}};
  for (const Case& c : cases) {
    Image3 source = image3_new(c.xsize, c.ysize);
    for (size_t p = 0; p < 3; ++p) {
      for (size_t i = 0; i < source.planes[p].size(); ++i) {
        // The largest plane has 9 * 33 = 297 samples, so steps of 1000 keep the planes' values
        // distinct and a mixed-up plane shows.
        source.planes[p].i32()[i] = static_cast<int32_t>(p * 1000 + i);
      }
    }
    ThreadPool pool = thread_pool_new(c.threads);
    auto scratch = make_worker_scratch();
    // The literal 5 is the code that reaches rotate_planes and is added to each sample.
    Image3 out = image3_parallel_map_rows(source, c.xsize, c.ysize, 5, pool, pool.thread_count(),
                                          *scratch, rotate_planes);
    ASSERT_EQ(out.xsize(), c.xsize);
    ASSERT_EQ(out.ysize(), c.ysize);
    for (size_t p = 0; p < 3; ++p) {
      for (size_t i = 0; i < c.xsize * c.ysize; ++i) {
        // For example, sample 4 of output plane 2 comes from source plane 0, value 4, and becomes
        // 4 * 2 + 5 = 13.
        ASSERT_EQ(out.planes[p].i32()[i], source.planes[(p + 1) % 3].i32()[i] * 2 + 5)
            << "plane " << p << " sample " << i << " threads " << c.threads;
      }
    }
  }
}

TEST(ImageTest, ChannelViews) {
  Image3 image = image3_new(4, 2);
  AlphaPlane alpha = AlphaPlane::from_u8(std::vector<uint8_t>(8, 200));
  // The final 1 asks for one colour plane; the alpha plane adds a second view after it. The
  // arguments are distinct numbers so that a swapped pair would show in the checks below.
  ChannelViewList list = image3_channel_views(image, &alpha, 4, 9, 11, 12, 1);
  ASSERT_EQ(list.views.size(), 2u);
  EXPECT_EQ(list.views[0].kind, 2);
  EXPECT_EQ(list.views[0].samples, image.planes[0].i32());
  EXPECT_EQ(list.views[0].length, 8u);
  // The constant passed in, 11, goes to the alpha view alone; the colour view keeps 0.
  EXPECT_EQ(list.views[0].constant, 0u);
  EXPECT_EQ(list.views[0].height, 2u);
  EXPECT_EQ(list.views[1].kind, 0);
  EXPECT_EQ(list.views[1].samples, alpha.u8.data());
  EXPECT_EQ(list.views[1].constant, 11u);
  EXPECT_EQ(list.views[1].constant_value, 12u);
  EXPECT_EQ(list.views[1].width, 4u);
  EXPECT_TRUE(list.entries.empty());
  EXPECT_EQ(list.zero, 0u);
  EXPECT_EQ(list.last_value, 9u);

  // With no alpha plane the list holds just the requested colour planes, and asking for a fourth
  // is refused.
  EXPECT_EQ(image3_channel_views(image, nullptr, 4, 0, 0, 0, 3).views.size(), 3u);
  EXPECT_THROW(image3_channel_views(image, nullptr, 4, 0, 0, 0, 4), InternalError);
}

}  // namespace
}  // namespace trovex
