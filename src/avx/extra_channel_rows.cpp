// AVX2 form of the alpha rows' gradient tokens (8-bit and 16-bit samples).
#include "check.h"
#include "frame/extra_channel_rows_body.h"
#include "kernel_forms.h"

namespace trovex {

// Turns a row of 8-bit or 16-bit samples into one Token per sample through the shared first_row
// and next_row bodies. The first-row forms read only the row itself, while the next-row forms also
// read the row before it. Each form checks the widths before it reduces the spans to raw pointers.
__attribute__((target("avx2"))) void gradient_first_row_u8_avx2(std::span<const uint8_t> row, std::span<Token> out) {
  TROVEX_CHECK(out.size() == row.size(), "a row and its tokens have one width");
  extra_rows_body::first_row(row.data(), out.data(), row.size());
}

__attribute__((target("avx2"))) void gradient_next_row_u8_avx2(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                                        std::span<Token> out) {
  // The body gets a single count for three pointers, so this check is what bounds its access to
  // prev and out.
  TROVEX_CHECK(out.size() == row.size() && prev.size() == row.size(), "a row and its tokens have one width");
  extra_rows_body::next_row(row.data(), prev.data(), out.data(), row.size());
}

__attribute__((target("avx2"))) void gradient_first_row_u16_avx2(std::span<const uint16_t> row, std::span<Token> out) {
  TROVEX_CHECK(out.size() == row.size(), "a row and its tokens have one width");
  extra_rows_body::first_row(row.data(), out.data(), row.size());
}

__attribute__((target("avx2"))) void gradient_next_row_u16_avx2(std::span<const uint16_t> row, std::span<const uint16_t> prev,
                                         std::span<Token> out) {
  TROVEX_CHECK(out.size() == row.size() && prev.size() == row.size(), "a row and its tokens have one width");
  extra_rows_body::next_row(row.data(), prev.data(), out.data(), row.size());
}

}  // namespace trovex
