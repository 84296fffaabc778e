#include "png_reader.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image_header.h"

namespace trovexenc {

const char* png_color_type_name(PngColorType type) {
  switch (type) {
    case PngColorType::Grayscale: return "Grayscale";
    case PngColorType::Rgb: return "Rgb";
    case PngColorType::GrayscaleAlpha: return "GrayscaleAlpha";
    case PngColorType::Rgba: return "Rgba";
  }
  return "?";
}

size_t png_channel_count(PngColorType type) {
  switch (type) {
    case PngColorType::Grayscale: return 1;
    case PngColorType::Rgb: return 3;
    case PngColorType::GrayscaleAlpha: return 2;
    case PngColorType::Rgba: return 4;
  }
  return 0;
}

namespace {

// The file is read in pieces of this size: a photo of a few hundred
// kilobytes takes a handful of system calls rather than dozens.
constexpr size_t READ_BUFFER_SIZE = size_t{64} << 10;

enum class Stage { Header, Decode };

// Everything the libpng callbacks touch. The callbacks leave through
// png_longjmp, so they hold no C++ objects and write only plain fields.
struct ReadContext {
  int fd = -1;
  size_t pos = 0;
  size_t end = 0;
  Stage stage = Stage::Header;
  char error[256] = {};
  // Not zero-filled: only what read() put there is ever copied out.
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[READ_BUFFER_SIZE]};
};

void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<ReadContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message != nullptr ? message : "error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng's input, through the read buffer over the file descriptor.
void read_data(png_structp png, png_bytep out, size_t length) {
  auto* ctx = static_cast<ReadContext*>(png_get_io_ptr(png));
  while (length > 0) {
    if (ctx->pos == ctx->end) {
      ssize_t n;
      do {
        n = ::read(ctx->fd, ctx->buffer.get(), READ_BUFFER_SIZE);
      } while (n < 0 && errno == EINTR);
      if (n < 0) png_error(png, std::strerror(errno));
      if (n == 0) png_error(png, "unexpected end of file");
      ctx->pos = 0;
      ctx->end = static_cast<size_t>(n);
    }
    const size_t take = std::min(length, ctx->end - ctx->pos);
    std::memcpy(out, ctx->buffer.get() + ctx->pos, take);
    ctx->pos += take;
    out += take;
    length -= take;
  }
}

// The profile of an iCCP chunk (name, NUL, method 0, zlib stream): none when
// the chunk is malformed or its profile is empty (there is nothing to embed);
// `too_large` is set, and none returned, when the profile reaches the chunk
// memory limit.
std::optional<std::vector<uint8_t>> icc_profile_from_chunk(const uint8_t* data, size_t size, bool& too_large) {
  too_large = false;
  if (data == nullptr || size == 0) return std::nullopt;  // an empty chunk
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(size, 80)));
  if (nul == nullptr || nul == data) return std::nullopt;
  const size_t header = static_cast<size_t>(nul - data) + 2;
  if (size < header || nul[1] != 0) return std::nullopt;

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::vector<uint8_t> profile;
  stream.next_in = const_cast<Bytef*>(data + header);
  stream.avail_in = static_cast<uInt>(size - header);
  int status = Z_OK;
  while (status == Z_OK && profile.size() < PNG_CHUNK_MEMORY_LIMIT) {
    const size_t old_size = profile.size();
    const size_t grow =
        std::min<size_t>(std::max<size_t>(old_size, 4096), PNG_CHUNK_MEMORY_LIMIT - old_size);
    profile.resize(old_size + grow);
    stream.next_out = profile.data() + old_size;
    stream.avail_out = static_cast<uInt>(grow);
    status = inflate(&stream, Z_NO_FLUSH);
    profile.resize(old_size + grow - stream.avail_out);
  }
  inflateEnd(&stream);
  if (profile.size() >= PNG_CHUNK_MEMORY_LIMIT) {
    too_large = true;
    return std::nullopt;
  }
  if (status != Z_STREAM_END || profile.empty()) return std::nullopt;
  return profile;
}

uint32_t big_endian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The first sRGB, gAMA and cHRM chunk of the right size each count; a gamma
// of 0 means nothing.
void read_color_chunk(const png_unknown_chunk& chunk, PngColorChunks& chunks) {
  if (std::memcmp(chunk.name, "sRGB", 4) == 0 && chunk.size == 1) {
    chunks.srgb = true;
  } else if (std::memcmp(chunk.name, "gAMA", 4) == 0 && chunk.size == 4 && !chunks.gamma) {
    const uint32_t gamma = big_endian32(chunk.data);
    if (gamma != 0) chunks.gamma = gamma;
  } else if (std::memcmp(chunk.name, "cHRM", 4) == 0 && chunk.size == 32 && !chunks.chromaticities) {
    std::array<uint32_t, 8> values;
    for (size_t i = 0; i < 8; ++i) values[i] = big_endian32(chunk.data + 4 * i);
    chunks.chromaticities = values;
  }
}

// A gAMA chunk of a gamma below 1/8192, or a cHRM chunk whose primaries
// coincide or lie (nearly) on one line, describes a colour space that no
// colour description of the format can carry (a decoder refuses the file):
// it is ignored with a warning on standard error, as PNG readers ignore
// chunks out of range, and the file is written as if it were absent. (A
// gamma above 1 and chromaticities outside the unit square or of zero y are
// left to the colour description, which has always ignored them.) Only
// chunks that would describe the samples are looked at: an sRGB chunk, an
// ICC profile or a cICP chunk takes their place.
void drop_unusable_color_chunks(PngImage& image) {
  PngColorChunks& chunks = image.color_chunks;
  if (chunks.srgb || image.icc_profile || image.cicp) return;
  if (chunks.gamma && *chunks.gamma < 100000) {
    trovex::ColorEncoding e;
    e.gamma = *chunks.gamma / 100000.0;
    if (!trovex::color_encoding_is_writable(e)) {
      std::fprintf(stderr,
                   "trovexenc: warning: ignoring the gAMA chunk: gamma %.5f is below the smallest a JPEG XL "
                   "file can carry (1/8192)\n",
                   *e.gamma);
      chunks.gamma.reset();
    }
  }
  if (chunks.chromaticities) {
    const std::array<uint32_t, 8>& v = *chunks.chromaticities;
    const auto at = [&v](size_t i) { return trovex::Chromaticity{v[i] / 100000.0, v[i + 1] / 100000.0}; };
    trovex::ColorEncoding e;
    e.white_point = trovex::CUSTOM_COLOR_CODE;
    e.primaries = trovex::CUSTOM_COLOR_CODE;
    e.white = at(0);
    e.red = at(2);
    e.green = at(4);
    e.blue = at(6);
    bool in_square = true;
    for (const trovex::Chromaticity& c : {e.white, e.red, e.green, e.blue}) {
      in_square = in_square && c.x >= 0.0 && c.x <= 1.0 && c.y > 0.0 && c.y <= 1.0;
    }
    if (in_square && !trovex::color_encoding_is_writable(e)) {
      std::fprintf(stderr,
                   "trovexenc: warning: ignoring the cHRM chunk: its white point and primaries "
                   "describe no colour space a JPEG XL file can carry\n");
      chunks.chromaticities.reset();
    }
  }
}

// libpng's allocator: no single allocation of the reader may exceed the
// memory limit. libpng zero-fills the buffer of each chunk it reads, so
// without this a chunk header promising 2 GB costs 2 GB however short the file.
png_voidp limited_malloc(png_structp, png_alloc_size_t size) {
  return size <= PNG_CHUNK_MEMORY_LIMIT ? std::malloc(size) : nullptr;
}

void limited_free(png_structp, png_voidp p) { std::free(p); }

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

enum class Outcome { Ok, Failed, TooLarge };

// All libpng calls live here, under one setjmp. Objects that must survive a
// longjmp are owned by the caller; after setjmp this function creates no
// object that a longjmp out of libpng could skip.
Outcome read_with_libpng(png_structp png, png_infop info, ReadContext* ctx, PngImage& image,
                         std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return Outcome::Failed;

  png_set_read_fn(png, ctx, read_data);
  // Only the memory limits bound the image size, not libpng's default
  // one-million-pixel side limit.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, PNG_CHUNK_MEMORY_LIMIT);
  // The colour chunks reach us raw: cICP is unknown to libpng, the ICC
  // profile is passed on exactly as stored, whatever libpng would think of
  // it, and sRGB, gAMA and cHRM are read as stored, without libpng's
  // reconciling of one with the others.
  static const png_byte kept_chunks[] = "cICP\0iCCP\0sRGB\0gAMA\0cHRM";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kept_chunks, 5);

  ctx->stage = Stage::Header;
  png_read_info(png, info);

  png_unknown_chunkp chunks = nullptr;
  const int chunk_count = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < chunk_count; ++i) {
    const png_unknown_chunk& chunk = chunks[i];
    if (std::memcmp(chunk.name, "cICP", 4) == 0 && chunk.size == 4 && !image.cicp) {
      image.cicp = CodePoints{chunk.data[0], chunk.data[1], chunk.data[2], chunk.data[3]};
    } else if (std::memcmp(chunk.name, "iCCP", 4) == 0 && !image.icc_profile) {
      bool too_large = false;
      image.icc_profile = icc_profile_from_chunk(chunk.data, chunk.size, too_large);
      static_assert(PNG_CHUNK_MEMORY_LIMIT == size_t{64} << 20, "the message states the limit");
      if (too_large) png_error(png, "the ICC profile reaches the 64 MiB limit");
    } else {
      read_color_chunk(chunk, image.color_chunks);
    }
  }

  // The decoded size, checked before libpng or we take any memory by it:
  // expansion turns palettes into RGB and a transparency chunk into alpha.
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const int input_depth = png_get_bit_depth(png, info);
  const int input_type = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const size_t channels = png_limits::expanded_channels(input_type, has_trns);
  if (channels == 0) png_error(png, "unsupported colour type");
  const size_t bytes_per_pixel = png_limits::decoded_bytes_per_pixel(channels, input_depth);
  if (width == 0 || height == 0) png_error(png, "image dimensions must be non-zero");
  if (!png_limits::decoded_size_fits(width, height, bytes_per_pixel)) return Outcome::TooLarge;
  const size_t row_bytes = width * bytes_per_pixel;

  png_set_expand(png);
  if (input_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  image.width = width;
  image.height = height;
  image.bit_depth = png_get_bit_depth(png, info);
  switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY: image.color_type = PngColorType::Grayscale; break;
    case PNG_COLOR_TYPE_RGB: image.color_type = PngColorType::Rgb; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: image.color_type = PngColorType::GrayscaleAlpha; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: image.color_type = PngColorType::Rgba; break;
    default: png_error(png, "unsupported colour type after expansion");
  }
  if ((image.bit_depth != 8 && image.bit_depth != 16) ||
      png_channel_count(image.color_type) != channels || png_get_rowbytes(png, info) != row_bytes) {
    png_error(png, "unexpected layout after expansion");
  }

  const size_t total = row_bytes * height;
  image.samples.data.reset(static_cast<uint8_t*>(std::calloc(total, 1)));
  if (!image.samples.data) return Outcome::TooLarge;
  image.samples.bytes = total;
  rows.resize(height);
  for (size_t y = 0; y < height; ++y) rows[y] = image.samples.data.get() + y * row_bytes;

  ctx->stage = Stage::Decode;
  png_read_image(png, rows.data());
  return Outcome::Ok;
}

}  // namespace

PngReadResult read_png(const std::string& path) {
  PngReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  FileCloser closer{fd};
  auto ctx = std::make_unique<ReadContext>();
  ctx->fd = fd;

  PngHandles handles;
  handles.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, ctx.get(), on_error, on_warning,
                                         nullptr, limited_malloc, limited_free);
  if (handles.png != nullptr) handles.info = png_create_info_struct(handles.png);
  if (handles.png == nullptr || handles.info == nullptr) {
    result.error = "cannot read PNG " + path + ": out of memory";
    return result;
  }

  PngImage image;
  std::vector<png_bytep> rows;
  switch (read_with_libpng(handles.png, handles.info, ctx.get(), image, rows)) {
    case Outcome::Ok:
      drop_unusable_color_chunks(image);
      result.image = std::move(image);
      break;
    case Outcome::TooLarge: result.error = "PNG is too large"; break;
    case Outcome::Failed:
      result.error = (ctx->stage == Stage::Header ? "cannot read PNG " : "cannot decode PNG ") +
                     path + ": " + ctx->error;
      break;
  }
  return result;
}

}  // namespace trovexenc
