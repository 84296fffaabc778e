#include "png_input.h"

#include "colour_profile.h"
#include "common/png_limits.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace {

struct ReadContext {
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<ReadContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Turns one decoded row of interleaved RGBA samples (8 or 16 bits, 16-bit
// big-endian) into the image's linear sRGB planes.
void convert_row(const unsigned char* px, size_t width, int depth, size_t y, const SampleDecoding& decoding,
                 LinearImage& image) {
  const float max_value = depth == 16 ? 65535.0f : 255.0f;
  const size_t bytes = depth / 8;
  // The planes grow by one row: memory follows the rows the file holds.
  float* out[4] = {};
  float* enc[3] = {};
  for (int c = 0; c < (image.has_alpha ? 4 : 3); ++c) {
    image.planes[c].resize((y + 1) * width);
    out[c] = image.planes[c].data() + y * width;
  }
  if (image.has_alpha) {
    for (int c = 0; c < 3; ++c) {
      image.encoded[c].resize((y + 1) * width);
      enc[c] = image.encoded[c].data() + y * width;
    }
  }
  const std::array<double, 9>& m = decoding.matrix;
  for (size_t x = 0; x < width; ++x, px += 4 * bytes) {
    unsigned v[4];
    for (int c = 0; c < 4; ++c) v[c] = bytes == 2 ? (px[2 * c] << 8) | px[2 * c + 1] : px[c];
    float rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = decoding.tables[c][v[c]];
    if (decoding.has_matrix) {
      const double r = rgb[0], g = rgb[1], b = rgb[2];
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(m[3 * c] * r + m[3 * c + 1] * g + m[3 * c + 2] * b);
    }
    if (!image.has_alpha) {
      for (int c = 0; c < 3; ++c) out[c][x] = rgb[c];
      continue;
    }
    const float alpha = v[3] / max_value;
    for (int c = 0; c < 3; ++c) {
      out[c][x] = alpha * rgb[c];
      enc[c][x] = static_cast<float>(v[c]);
    }
    out[3][x] = alpha;
  }
}

struct ColourChunks {
  std::optional<std::array<int, 4>> cicp;
  bool srgb = false;
  std::optional<double> gamma;
  std::optional<Chromaticities> chromaticities;
};

// Decodes the file into the image. Plain C data only between setjmp and the
// end of decoding, apart from the image and row buffers that the caller owns.
bool decode(std::FILE* file, size_t file_bytes, ReadContext& ctx, LinearImage& image,
            std::vector<unsigned char>& buffer, std::vector<uint8_t>& profile, const SampleDecoding* description) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(ctx.message, sizeof ctx.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (ctx.message[0] == 0) std::snprintf(ctx.message, sizeof ctx.message, "out of memory");
    delete[] rows;
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  // This libpng keeps cICP only as an unknown chunk. sRGB, gAMA and cHRM
  // are kept the same way and read here: libpng would drop an sRGB chunk
  // whose file also has a cHRM chunk that disagrees with it, where the sRGB
  // chunk is what describes the samples.
  static const png_byte kKept[] = {'c', 'I', 'C', 'P', 0, 's', 'R', 'G', 'B', 0,
                                   'g', 'A', 'M', 'A', 0, 'c', 'H', 'R', 'M', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKept, 4);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color_type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // What the file can hold: deflate shrinks data by at most 1032 to 1, and
  // each stored row is its filter byte and samples.
  const size_t stored_row_bytes = png_get_rowbytes(png, info);
  const size_t most_bytes = std::min(file_bytes, std::numeric_limits<size_t>::max() / 1032) * 1032;
  const size_t most_rows = most_bytes / (stored_row_bytes + 1) + 1;
  // The decoded size, checked before any sample memory is taken: the same
  // limit as the encoder's PNG reader.
  const size_t channels = png_limits::expanded_channels(color_type, png_get_valid(png, info, PNG_INFO_tRNS) != 0);
  if (channels == 0) {
    std::snprintf(ctx.message, sizeof ctx.message, "unsupported colour type");
    png_longjmp(png, 1);
  }
  static_assert(png_limits::MAX_IMAGE_BYTES == size_t{1} << 30, "the message states the limit");
  if (!png_limits::decoded_size_fits(width, height, png_limits::decoded_bytes_per_pixel(channels, depth))) {
    std::snprintf(ctx.message, sizeof ctx.message,
                  "image too large: %ux%u pixels decode to more than %zu bytes (the limit is 1 GiB)",
                  static_cast<unsigned>(width), static_cast<unsigned>(height), png_limits::MAX_IMAGE_BYTES);
    png_longjmp(png, 1);
  }
  // An interlaced image is decoded whole before its rows are converted: its
  // samples must fit in the file (the passes' rows hold at least
  // stored_row_bytes - 1 bytes per row of the image).
  if (interlaced && stored_row_bytes > 1 && height > most_bytes / (stored_row_bytes - 1)) {
    std::snprintf(ctx.message, sizeof ctx.message, "the file is too short for an image of %ux%u pixels",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    png_longjmp(png, 1);
  }
  {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &data, &length) != 0 && data != nullptr) {
      profile.assign(data, data + length);
    }
  }
  // Without a profile, an sRGB chunk says sRGB whatever gAMA and cHRM say;
  // without either, gAMA and cHRM describe the samples.
  ColourChunks chunks;
  {
    png_unknown_chunkp unknown = nullptr;
    const int count = png_get_unknown_chunks(png, info, &unknown);
    for (int i = 0; i < count; ++i) {
      const png_byte* v = unknown[i].data;
      const size_t size = unknown[i].size;
      auto be32 = [v](size_t at) {
        return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
      };
      if (std::memcmp(unknown[i].name, "cICP", 4) == 0 && size == 4) {
        chunks.cicp = {v[0], v[1], v[2], v[3]};
      } else if (std::memcmp(unknown[i].name, "sRGB", 4) == 0 && size == 1) {
        chunks.srgb = true;
      } else if (std::memcmp(unknown[i].name, "gAMA", 4) == 0 && size == 4 && be32(0) > 0 &&
                 be32(0) <= 0x7fffffffu) {
        chunks.gamma = be32(0) / 100000.0;
      } else if (std::memcmp(unknown[i].name, "cHRM", 4) == 0 && size == 32) {
        Chromaticities values;
        bool valid = true;
        for (int k = 0; k < 8; ++k) {
          const uint32_t c = be32(4 * static_cast<size_t>(k));
          valid = valid && c <= 0x7fffffffu;
          values[k] = c / 100000.0;
        }
        if (valid) chunks.chromaticities = values;
      }
    }
  }
  image.colour_channels = (color_type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
  png_set_expand(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if (!has_alpha) png_set_filler(png, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != static_cast<size_t>(width) * 4 * (depth / 8)) {
    std::snprintf(ctx.message, sizeof ctx.message, "unexpected sample layout");
    png_longjmp(png, 1);
  }
  const size_t rows_held = interlaced ? height : 1;
  if (rows_held != 0 && row_bytes > std::numeric_limits<size_t>::max() / 8 / rows_held) {
    std::snprintf(ctx.message, sizeof ctx.message, "image too large");
    png_longjmp(png, 1);
  }
  bool allocated = true;
  try {
    image.width = width;
    image.height = height;
    // A usable cICP chunk describes the samples whatever else the file says.
    std::optional<SampleDecoding> coded;
    if (chunks.cicp) {
      const std::array<int, 4>& v = *chunks.cicp;
      coded = cicp_decoding(depth, image.colour_channels, v[0], v[1], v[2], v[3]);
    }
    if (description != nullptr) {
      image.decoding = decoding_at_depth(*description, depth);
      image.colour_note.clear();
    } else if (coded) {
      image.decoding = std::move(*coded);
      image.colour_note.clear();
    } else if (!profile.empty() || chunks.srgb || (!chunks.gamma && !chunks.chromaticities)) {
      image.decoding = sample_decoding(depth, image.colour_channels, profile, image.colour_note);
    } else {
      image.decoding =
          chunk_decoding(depth, image.colour_channels, chunks.gamma, chunks.chromaticities, image.colour_note);
    }
    image.has_alpha = has_alpha;
    // Room for the rows the compressed data left in the file can hold at
    // most (deflate expands by at most about 1032 to 1), and no more: the
    // planes grow row by row beyond it.
    const size_t reserved = std::min<size_t>(height, most_rows) * width;
    for (int c = 0; c < (has_alpha ? 4 : 3); ++c) image.planes[c].reserve(reserved);
    if (has_alpha)
      for (auto& plane : image.encoded) plane.reserve(reserved);
    buffer.resize(row_bytes * rows_held);
    if (interlaced) rows = new png_bytep[height];
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    std::snprintf(ctx.message, sizeof ctx.message, "image too large");
    png_longjmp(png, 1);
  }
  if (interlaced) {
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = buffer.data() + y * row_bytes;
    png_read_image(png, rows);
    for (png_uint_32 y = 0; y < height; ++y) convert_row(rows[y], width, depth, y, image.decoding, image);
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, buffer.data(), nullptr);
      convert_row(buffer.data(), width, depth, y, image.decoding, image);
    }
  }
  png_read_end(png, nullptr);
  delete[] rows;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool read_png_linear(const std::string& path, LinearImage& image, std::string& error,
                     const SampleDecoding* description) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  unsigned char signature[8];
  if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    std::fclose(file);
    error = "not a PNG file";
    return false;
  }
  size_t file_bytes = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (end > 0) file_bytes = static_cast<size_t>(end);
  }
  if (std::fseek(file, 8, SEEK_SET) != 0) {
    std::fclose(file);
    error = std::strerror(errno);
    return false;
  }
  ReadContext ctx;
  std::vector<unsigned char> buffer;
  std::vector<uint8_t> profile;
  const bool ok = decode(file, file_bytes, ctx, image, buffer, profile, description);
  std::fclose(file);
  if (!ok) {
    error = ctx.message;
    return false;
  }
  return true;
}

std::array<trovex::Ssimulacra2Buffer, 3> blend_over(const LinearImage& image, float background) {
  std::array<trovex::Ssimulacra2Buffer, 3> out;
  const size_t count = image.width * image.height;
  const float* alpha = image.planes[3].data();
  // Blended samples fall between codes: they are made linear through the
  // decoding's curves.
  auto linear = [&](int c, double v) {
    return static_cast<float>(image.decoding.curves[c](std::clamp(v, 0.0, 1.0)));
  };
  for (auto& plane : out) plane = trovex::Ssimulacra2Buffer(count);
  const std::array<double, 9>& m = image.decoding.matrix;
  const double max_code = static_cast<double>(image.decoding.tables[0].size() - 1);
  for (size_t i = 0; i < count; ++i) {
    const double a = alpha[i];
    float rgb[3];
    for (int c = 0; c < 3; ++c) {
      const float code = image.encoded[c][i];
      // Opaque samples read exactly as they do without alpha.
      rgb[c] = a == 1.0 ? image.decoding.tables[c][static_cast<size_t>(code)]
                        : linear(c, a * (code / max_code) + (1.0 - a) * background);
    }
    if (image.decoding.has_matrix) {
      const double r = rgb[0], g = rgb[1], b = rgb[2];
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(m[3 * c] * r + m[3 * c + 1] * g + m[3 * c + 2] * b);
    }
    for (int c = 0; c < 3; ++c) out[c].data()[i] = rgb[c];
  }
  return out;
}
