// Runs the real trovexenc binary on small PNG files made here and checks its
// exit status, standard output and standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The file writer of the command line has no libpng dependency, so its
// failure paths are tested directly as well as through the binary.
#include "../Tools/trovexenc/output_file.cpp"
#include "processors.h"
#include "test_png.h"

// POSIX leaves this declaration to the program. run_program passes it to posix_spawn so that the
// child inherits the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Compared byte for byte with what the binary prints, so a change to the help text must be made in
// both places. The text has no final newline; the tests that use it add their own.
const char* const USAGE =
    "Usage: trovexenc [options] INPUT.png OUTPUT.jxl\n"
    "\n"
    "Options:\n"
    "  --distance=D        Butteraugli distance (default 1.0; ~1.0 is visually lossless)\n"
    "  --quality=Q         libjpeg-like quality 0-100, converted to a distance\n"
    "  --speed=S           ultrafast | fastest | fast | medium | slow | extraslow (default fast)\n"
    "  --lossless          Encode losslessly (distance is ignored)\n"
    "  --progressive       Progressive encoding (2-pass VarDCT, or Squeeze when lossless)\n"
    "  --decoding_speed=S  Lossless only: fastest | fast | slow (default slow)\n"
    "  --num_threads=N     Worker threads (default: all cores)\n"
    "  --version           Print the trovex version\n"
    "  -h, --help          Show this help";

// Unlike USAGE, this already ends in a newline and is compared as it stands. A new version or
// revision in the binary needs a matching edit here.
const char* const VERSION_LINE = "trovex 0.5.1 (7634286), trovexenc 0.1.0\n";

// ---------------------------------------------------------------------------
// Generated PNG inputs.

using test_png::put_be32;
using test_png::zlib_stored;

// One PNG chunk before it is serialised. Length and checksum are not stored here, because
// put_chunk adds the framing; bad_crc asks it for a checksum that a reader must reject.
struct Chunk {
  std::string type;
  Bytes data;
  bool bad_crc = false;
};

// Writes the signature and then the chunks in exactly the order given. Nothing is validated or
// added, so callers can build broken files, such as one without an IEND chunk.
Bytes png_from_chunks(const std::vector<Chunk>& chunks) {
  Bytes out = test_png::signature();
  for (const Chunk& c : chunks) test_png::put_chunk(out, c.type.c_str(), c.data, c.bad_crc);
  return out;
}

// The values are the colour type codes of the PNG format, and ihdr writes them into the file
// unchanged, so they cannot be renumbered.
enum ColorType : uint8_t { GRAY = 0, RGB = 2, PALETTE = 3, GRAY_ALPHA = 4, RGBA = 6 };

// Counts the samples stored per pixel, not those a reader delivers: a palette pixel is one index
// here, while expand turns it into three or four samples. Any value without its own case counts as
// four channels.
int channels_of(uint8_t color_type) {
  switch (color_type) {
    case GRAY: return 1;
    case RGB: return 3;
    case PALETTE: return 1;
    case GRAY_ALPHA: return 2;
    default: return 4;
  }
}

// One image: its header fields, its samples as stored (palette indices for
// palette images), and the chunks that describe it.
struct PngFixture {
  uint32_t width = 5;
  uint32_t height = 3;
  // Bits per stored sample. Depths below 8 must divide 8, since append_row emits a packed byte
  // only when exactly eight bits have gathered.
  uint8_t depth = 8;
  uint8_t color_type = RGBA;
  std::vector<uint16_t> samples;  // filled by make_samples when empty
  Bytes palette;                  // PLTE data
  // The meaning depends on the colour type. Palette images have one alpha byte per entry, starting
  // at entry 0, and may stop early. Grey and RGB images have one transparent colour instead, as
  // two big-endian bytes per channel.
  Bytes trns;                     // tRNS data
  std::optional<Bytes> cicp;      // cICP data
  // An engaged but empty value differs from no value: it still produces an iCCP chunk, one whose
  // compressed profile has zero length.
  std::optional<Bytes> icc;       // the profile, stored in an iCCP chunk
  std::vector<Chunk> colour;      // sRGB, gAMA and cHRM chunks, in order
  bool interlaced = false;        // Adam7
};

// Deterministic samples that use the whole range of the depth.
void make_samples(PngFixture& png) {
  // Samples that are already there are kept, so a second call changes nothing. The file writer and
  // expand fill separate copies of a fixture and still agree, because the values depend only on
  // its size, depth, colour type and palette.
  if (!png.samples.empty()) return;
  const size_t n =
      size_t{png.width} * png.height * static_cast<size_t>(channels_of(png.color_type));
  // For palettes the largest value is the last index, so 200 entries give 199 and no sample points
  // past the table. The palette must be set before this runs: with no entries the subtraction
  // wraps, max + 1 becomes zero, and the remainder below would divide by it.
  const uint32_t max = png.color_type == PALETTE ? static_cast<uint32_t>(png.palette.size() / 3 - 1)
                                                 : (1u << png.depth) - 1;
  for (size_t i = 0; i < n; ++i) {
    // The multiplier spreads neighbouring samples over the range. At depth 8, sample 0 is 0 and
    // sample 1 is 40503 % 256 = 55; at depth 16, sample 1 is 40503 itself, a value the gray16_trns
    // fixture relies on.
    png.samples.push_back(static_cast<uint16_t>((i * 40503u + i / 3) % (max + 1)));
  }
}

// Builds the 13 data bytes of an IHDR chunk: two big-endian sizes, depth, colour type, compression
// method 0, filter method 0 and the interlace flag. Arguments are not checked, so the bad-input
// cases can ask for a zero width or a depth of 3.
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type, bool interlaced = false) {
  Bytes d;
  put_be32(d, w);
  put_be32(d, h);
  d.insert(d.end(), {depth, color_type, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  return d;
}

// Appends one filtered row (filter none) holding the given pixels of row y.
void append_row(const PngFixture& png, size_t y, const std::vector<size_t>& xs, Bytes& raw) {
  // Works on a list of columns rather than a whole line, so the same code writes a plain row and
  // the thinned-out row of an interlace pass.
  const size_t channels = static_cast<size_t>(channels_of(png.color_type));
  // Each PNG row starts with a byte that names its filter. With 0 the sample bytes follow
  // unchanged, so no previous row is needed.
  raw.push_back(0);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t x : xs) {
    for (size_t c = 0; c < channels; ++c) {
      const uint16_t v = png.samples[(y * png.width + x) * channels + c];
      if (png.depth == 16) {
        raw.push_back(static_cast<uint8_t>(v >> 8));
        raw.push_back(static_cast<uint8_t>(v));
      } else if (png.depth == 8) {
        raw.push_back(static_cast<uint8_t>(v));
      } else {
        // Small samples are packed with the leftmost pixel in the highest bits. The first row of
        // gray2 holds 0, 3, 2, 2, 1, 0, 0: the first four give 00111010, or 0x3A, and the last
        // three leave six bits pending.
        acc = (acc << png.depth) | v;
        bits += png.depth;
        if (bits == 8) {
          raw.push_back(static_cast<uint8_t>(acc));
          acc = 0;
          bits = 0;
        }
      }
    }
  }
  // A row must end on a byte boundary, so leftover bits move to the top and zeros fill the rest.
  // In the gray2 row the pending 010000 becomes 01000000, or 0x40. Rows that came out even add
  // nothing.
  if (bits > 0) raw.push_back(static_cast<uint8_t>(acc << (8 - bits)));
}

// Produces the uncompressed image data that goes into IDAT. A plain image is treated as a single
// pass that visits each pixel, so both layouts share one loop.
Bytes raw_rows(const PngFixture& png) {
  struct Pass {
    size_t x0, y0, dx, dy;
  };
  // Each entry gives the first column and row of a pass and the steps between its pixels. The
  // order is fixed by Adam7, because a reader assigns rows to passes by position alone. In an 11x9
  // image the first pass takes columns 0 and 8 of rows 0 and 8.
  const std::vector<Pass> passes =
      png.interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                     : std::vector<Pass>{{0, 0, 1, 1}};
  Bytes raw;
  for (const Pass& p : passes) {
    std::vector<size_t> xs;
    for (size_t x = p.x0; x < png.width; x += p.dx) xs.push_back(x);
    // A pass without columns has no rows in the stream, not even filter bytes. An interlaced image
    // four pixels wide, for example, has nothing in the second pass, which starts at column 4. A
    // pass without rows needs no check, since the loop below does not run.
    if (xs.empty()) continue;
    for (size_t y = p.y0; y < png.height; y += p.dy) append_row(png, y, xs, raw);
  }
  return raw;
}

// Turns a fixture into its chunk list, which some tests then alter before serialising. It takes a
// reference and fills in missing samples, so callers holding a shared fixture must pass a copy.
// The order matters to a PNG reader: colour information comes before PLTE and IDAT, and tRNS
// follows PLTE.
std::vector<Chunk> chunks_of(PngFixture& png) {
  make_samples(png);
  std::vector<Chunk> chunks;
  chunks.push_back(
      {"IHDR", ihdr(png.width, png.height, png.depth, png.color_type, png.interlaced)});
  if (png.cicp) chunks.push_back({"cICP", *png.cicp});
  chunks.insert(chunks.end(), png.colour.begin(), png.colour.end());
  if (png.icc) {
    // The chunk starts with a profile name, here "icc", its terminating zero and a compression
    // method byte of 0. The zlib stream of the profile comes after that.
    Bytes data = {'i', 'c', 'c', 0, 0};
    const Bytes z = zlib_stored(*png.icc);
    data.insert(data.end(), z.begin(), z.end());
    chunks.push_back({"iCCP", data});
  }
  // An empty palette or transparency vector means that the chunk is left out, unlike the optional
  // fields above, which can be present and empty.
  if (!png.palette.empty()) chunks.push_back({"PLTE", png.palette});
  if (!png.trns.empty()) chunks.push_back({"tRNS", png.trns});
  chunks.push_back({"IDAT", zlib_stored(raw_rows(png))});
  chunks.push_back({"IEND", {}});
  return chunks;
}

// Takes the fixture by value, so filling in its samples does not touch the entry in the shared
// map.
Bytes png_file(PngFixture png) { return png_from_chunks(chunks_of(png)); }

// The samples a reader with palette and transparency expansion delivers.
struct Expanded {
  // Channels after expansion, with any alpha that comes from a tRNS chunk counted in.
  int channels;
  // 8 or 16; smaller stored depths are delivered as 8.
  int depth;
  std::vector<uint16_t> samples;
};

// Computes the expected pixels straight from the fixture, without reading the PNG file.
// check_written_file compares them with what djxl decodes, so an error in the tool's reader or in
// the encoder shows up as a sample mismatch.
Expanded expand(PngFixture png) {
  make_samples(png);
  const size_t pixels = size_t{png.width} * png.height;
  Expanded e{channels_of(png.color_type), png.depth == 16 ? 16 : 8, {}};
  const uint32_t out_max = e.depth == 16 ? 65535 : 255;
  if (png.color_type == PALETTE) {
    // The palette supplies three channels, and a fourth exists only when the file has a tRNS
    // chunk.
    e.channels = png.trns.empty() ? 3 : 4;
    for (size_t i = 0; i < pixels; ++i) {
      const uint16_t index = png.samples[i];
      for (int c = 0; c < 3; ++c)
        e.samples.push_back(png.palette[index * 3u + static_cast<unsigned>(c)]);
      // tRNS may be shorter than the palette, and entries past its end are opaque. pal8_trns has
      // 20 colours but four alpha bytes, so index 1 gets 128 and index 4 gets 255.
      if (!png.trns.empty()) e.samples.push_back(index < png.trns.size() ? png.trns[index] : 255);
    }
    return e;
  }
  const bool key = !png.trns.empty();
  if (key) e.channels += 1;
  // Kept apart from e.channels, which has just grown by one for the alpha. Indexing the stored
  // samples with the larger number would drift by one sample per pixel.
  const int stored = channels_of(png.color_type);
  const uint32_t in_max = (1u << png.depth) - 1;
  for (size_t i = 0; i < pixels; ++i) {
    // Starts true only when a transparent colour exists; each channel that differs from it then
    // clears the flag, so a pixel must match in all its channels.
    bool matches = key;
    for (int c = 0; c < stored; ++c) {
      const uint16_t v = png.samples[i * static_cast<size_t>(stored) + static_cast<size_t>(c)];
      if (key) {
        // The key has two bytes per channel, high byte first, even for 8-bit images: {0, 7} means
        // the value 7. It is compared with the sample as stored, before any scaling.
        const uint16_t k = static_cast<uint16_t>((png.trns[2u * static_cast<unsigned>(c)] << 8) |
                                                 png.trns[2u * static_cast<unsigned>(c) + 1]);
        matches = matches && v == k;
      }
      // Stretches small depths to the full 8-bit range, so that the largest value becomes 255: at
      // depth 2 the value 2 gives 2 * 255 / 3 = 170. The division leaves no remainder, since 1, 3
      // and 15 all divide 255. Depths 8 and 16 pass through.
      e.samples.push_back(static_cast<uint16_t>(png.depth < 8 ? v * out_max / in_max : v));
    }
    // Alpha comes after the colour channels of its pixel: 0 for the key colour, otherwise the
    // largest value of the output depth.
    if (key) e.samples.push_back(static_cast<uint16_t>(matches ? 0 : out_max));
  }
  return e;
}

// A small ICC profile header that passes for a display profile.
Bytes icc_profile(const char* color_space) {
  // 132 bytes are the 128-byte ICC header and a tag count of zero. The next line stores that
  // length in the low byte of the big-endian size field, so the two numbers must change together.
  Bytes p(132, 0);
  p[3] = 132;
  std::memcpy(&p[12], "mntr", 4);
  // Copies four bytes and no terminator. The argument must therefore be at least four characters
  // long, which is why "RGB " carries a trailing space.
  std::memcpy(&p[16], color_space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&p[68], d50, 12);
  return p;
}

Bytes gray_palette(int entries) {
  Bytes p;
  for (int i = 0; i < entries; ++i) {
    // The entries are coloured, not grey: entry 1 is (37, 244, 5). The casts keep the low eight
    // bits, so red wraps from entry 7 on, where 259 becomes 3. Different channel values let a
    // swapped channel show up in the lossless comparison.
    p.insert(p.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11),
                       static_cast<uint8_t>(i * 5)});
  }
  return p;
}

// The fixtures by name.
const std::map<std::string, PngFixture>& fixtures() {
  // Built once, on the first call, and constant afterwards. Tests look entries up with at(), which
  // throws for an unknown name, and copy an entry before changing it.
  static const std::map<std::string, PngFixture> all = [] {
    std::map<std::string, PngFixture> m;
    // Stores by assignment, so adding a second fixture under a name already used would silently
    // replace the first.
    auto add = [&m](const std::string& name, PngFixture fixture) { m[name] = fixture; };
    // An image of the given layout (5x3 unless a width is given).
    auto image = [](uint8_t color_type, uint8_t depth = 8, uint32_t width = 5) {
      PngFixture s;
      s.color_type = color_type;
      s.depth = depth;
      s.width = width;
      return s;
    };
    // Applies a change to its own copy of a fixture and returns the copy, so a variant can be
    // written as one expression.
    auto with = [](PngFixture s, auto change) {
      change(s);
      return s;
    };
    add("rgba8", image(RGBA));
    add("rgb8", image(RGB));
    add("rgba16", image(RGBA, 16));
    add("rgb16", image(RGB, 16));
    // The width is chosen so that a row does not fill its last byte: 11 one-bit samples take one
    // full byte and three bits of the next. gray2 and gray4 end in a partial byte too.
    add("gray1", image(GRAY, 1, 11));
    add("gray2", image(GRAY, 2, 7));
    add("gray4", image(GRAY, 4));
    add("gray8", image(GRAY));
    add("gray16", image(GRAY, 16));
    add("gray8_trns", with(image(GRAY), [&](PngFixture& s) { s.trns = {0, 7}; }));
    // The key 0x9E37 is 40503, the value make_samples gives sample 1 at depth 16, so the second
    // pixel of this image is certain to become transparent.
    add("gray16_trns", with(image(GRAY, 16), [&](PngFixture& s) { s.trns = {0x9E, 0x37}; }));
    add("graya8", image(GRAY_ALPHA));
    add("graya16", image(GRAY_ALPHA, 16));
    add("rgb8_trns", with(image(RGB), [&](PngFixture& s) { s.trns = {0, 0, 0, 1, 0, 2}; }));
    add("pal1", with(image(PALETTE, 1, 9), [&](PngFixture& s) { s.palette = gray_palette(2); }));
    add("pal2", with(image(PALETTE, 2), [&](PngFixture& s) { s.palette = gray_palette(4); }));
    add("pal4", with(image(PALETTE, 4), [&](PngFixture& s) { s.palette = gray_palette(16); }));
    add("pal8", with(image(PALETTE), [&](PngFixture& s) { s.palette = gray_palette(200); }));
    // Fewer alpha bytes than colours, so that both the listed entries and the opaque remainder are
    // described by one image.
    add("pal8_trns", with(image(PALETTE), [&](PngFixture& s) {
          s.palette = gray_palette(20);
          s.trns = {0, 128, 255, 7};
        }));
    // Nine rows make the passes that step by eight rows from row 0 visit a second one, row 8.
    // Together with widths of 10 and 11, the passes get rows of different lengths.
    auto interlaced = [](PngFixture s) {
      s.interlaced = true;
      s.height = 9;
      return s;
    };
    add("rgb16_adam7", interlaced(image(RGB, 16, 11)));
    add("gray2_adam7", interlaced(image(GRAY, 2, 11)));
    add("pal4_trns_adam7", with(interlaced(image(PALETTE, 4, 10)), [&](PngFixture& s) {
          s.palette = gray_palette(16);
          s.trns = {9, 200};
        }));
    // The four cICP bytes are colour primaries, transfer function, matrix coefficients and the
    // full-range flag, in that order.
    add("cicp_p3_srgb", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{12, 13, 0, 1}; }));
    add("cicp_2020_pq", with(image(RGB, 16), [&](PngFixture& s) { s.cicp = Bytes{9, 16, 0, 1}; }));
    add("cicp_2020_hlg", with(image(RGB, 16), [&](PngFixture& s) { s.cicp = Bytes{9, 18, 0, 1}; }));
    add("cicp_709_709", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 1, 0, 1}; }));
    add("cicp_709_601", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 6, 0, 1}; }));
    add("cicp_709_14", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 14, 0, 1}; }));
    add("cicp_709_15", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 15, 0, 1}; }));
    add("cicp_709_linear", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 8, 0, 1}; }));
    add("cicp_gray_srgb", with(image(GRAY), [&](PngFixture& s) { s.cicp = Bytes{1, 13, 0, 1}; }));
    // The last cICP byte is 0 here, which means limited range. An ICC profile is present as well,
    // so the test can see which description the tool turns to.
    add("cicp_limited_icc", with(image(RGB), [&](PngFixture& s) {
          s.cicp = Bytes{12, 13, 0, 0};
          s.icc = icc_profile("RGB ");
        }));
    add("cicp_matrix", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 13, 1, 1}; }));
    add("cicp_primaries_11", with(image(RGB), [&](PngFixture& s) {
          s.cicp = Bytes{11, 13, 0, 1};
        }));
    add("cicp_transfer_4", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{1, 4, 0, 1}; }));
    // One byte short of the four that a cICP chunk must have.
    add("cicp_short", with(image(RGB), [&](PngFixture& s) { s.cicp = Bytes{12, 13, 0}; }));
    add("cicp_and_icc", with(image(RGB), [&](PngFixture& s) {
          s.cicp = Bytes{9, 16, 0, 1};
          s.icc = icc_profile("RGB ");
        }));
    add("icc_rgb", with(image(RGB), [&](PngFixture& s) { s.icc = icc_profile("RGB "); }));
    add("icc_gray", with(image(GRAY), [&](PngFixture& s) { s.icc = icc_profile("GRAY"); }));
    // Writes an iCCP chunk with a name and a compressed stream of zero profile bytes.
    // EmptyIccChunkIsIgnored covers the other case, a chunk with no data at all.
    add("icc_empty", with(image(RGB), [&](PngFixture& s) { s.icc = Bytes{}; }));
    // gAMA and cHRM consist of big-endian 32-bit numbers, each the real value times 100000, so
    // 55556 stands for a gamma of 0.55556.
    auto words = [](std::initializer_list<uint32_t> values) {
      Bytes out;
      for (uint32_t v : values) put_be32(out, v);
      return out;
    };
    const Chunk gama_18{"gAMA", words({55556})};
    const Chunk gama_22{"gAMA", words({45455})};
    // The order is white point, red, green and blue, each as x and then y. The white point here is
    // (0.3127, 0.3290).
    const Chunk chrm_wide{"cHRM", words({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000})};
    const Chunk srgb{"sRGB", {0}};
    add("gama", with(image(RGB), [&](PngFixture& s) { s.colour = {gama_18}; }));
    add("gama_grey", with(image(GRAY), [&](PngFixture& s) { s.colour = {gama_18}; }));
    add("gama_chrm", with(image(RGB), [&](PngFixture& s) { s.colour = {gama_22, chrm_wide}; }));
    add("chrm_p3_d50", with(image(RGBA), [&](PngFixture& s) {
          s.colour = {{"cHRM", words({34570, 35850, 68000, 32000, 26500, 69000, 15000, 6000})}};
        }));
    add("gama_linear", with(image(RGB, 16), [&](PngFixture& s) { s.colour = {{"gAMA", words({100000})}}; }));
    // Encodes a gamma of 2.0. The matching case expects the tool to describe the image as plain
    // sRGB instead.
    add("gama_above_one", with(image(RGB), [&](PngFixture& s) { s.colour = {{"gAMA", words({200000})}}; }));
    // The white point has y = 0, which cannot describe a colour. The gamma next to it is valid, so
    // the case shows that only the chromaticities are dropped.
    add("gama_zero_white_y", with(image(RGB), [&](PngFixture& s) {
          s.colour = {gama_22, {"cHRM", words({31270, 0, 64000, 33000, 30000, 60000, 15000, 6000})}};
        }));
    add("srgb_gama_chrm", with(image(RGB), [&](PngFixture& s) { s.colour = {srgb, gama_18, chrm_wide}; }));
    add("icc_gama", with(image(RGB), [&](PngFixture& s) {
          s.icc = icc_profile("RGB ");
          s.colour = {gama_18};
        }));
    return m;
  }();
  return all;
}

// ---------------------------------------------------------------------------
// Running the binary.

struct RunResult {
  // Stays -1 when the program could not be started, was killed at the deadline or ended by a
  // signal, so it cannot be mistaken for an exit code.
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // peak resident memory of the program
};

// Reads in binary mode so that encoded data arrives unchanged. A file that cannot be opened yields
// an empty string, the same as an empty file, so tests that care about the difference also check
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream is flushed and closed when the function returns, so a
// program started afterwards sees the complete file.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with its standard output and error captured in `dir`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& dir) {
  // The two capture files have fixed names, and each run truncates them, so a directory holds the
  // output of the latest run only. They stay there afterwards, which is why the tests that count
  // directory entries include them.
  const std::string out_path = (dir / "stdout.txt").string();
  const std::string err_path = (dir / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child before the program starts: descriptor 1, and below it
  // descriptor 2, are opened on the capture files. The descriptors of the test itself stay as they
  // are.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The array holds pointers into program and args, which outlive the call. By convention the
  // first entry is the program itself, and a null pointer must end the list. The casts are needed
  // because posix_spawn takes pointers to non-const characters.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  RunResult result;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // the return value.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  // Bad input must fail within seconds; a hang is a failure, not a stuck suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int wstatus = 0;
  struct rusage usage {};
  // With WNOHANG the call returns 0 while the child is still running, which lets the loop watch
  // the deadline between short sleeps. Once the child has ended, the same call collects its exit
  // state and its resource usage, so it must not be waited for again.
  while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // A killed child still has to be collected, or it would remain as a zombie. The result is
      // returned with status -1 and without output.
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << program << " did not finish in time";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // WEXITSTATUS is meaningful only after a normal exit. A crash is recorded as a test failure
  // here, so each caller gets that check, and the output is still read below to help find the
  // cause.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else {
    ADD_FAILURE() << program << " ended by signal " << WTERMSIG(wstatus);
  }
  // Linux reports this figure in KiB. It belongs to this one child, so earlier runs do not raise
  // it.
  result.max_rss_kib = usage.ru_maxrss;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

RunResult run_trovexenc(const std::vector<std::string>& args, const fs::path& dir) {
  // posix_spawn does not search PATH, so the macro has to expand to a usable path of the binary,
  // not just its name.
  return run_program(TROVEXENC_PATH, args, dir);
}

// Creates a fresh directory and removes it with all its content at the end of the scope, even when
// an ASSERT leaves the test early. Pass path() around rather than copies of the object: each copy
// would remove the same directory in its destructor.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trovexenc_cli_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and returns a
    // pointer into that same string. Assigning it to path_ copies the finished name before the
    // string goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which matters
    // in a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end does not add an empty line: "a\nb\n" and "a\nb" both give two lines. A
  // caller that needs the final newline has to check for it separately, as check_encode_run does.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A decoded PNM or PAM image: width, height, channels, maxval and samples.
struct Pnm {
  // Here depth is the number of channels, as in the DEPTH field of PAM, and not the number of
  // bits, as in PngFixture. The bit depth follows from maxval.
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint16_t> samples;
};

// Reads the binary formats P5, P6 and P7. Any other magic, a broken header or a data size that
// does not fit the header gives no value.
std::optional<Pnm> parse_pnm(const std::string& data) {
  std::istringstream in(data);
  std::string token;
  Pnm pnm;
  in >> token;
  if (token == "P5" || token == "P6") {
    pnm.depth = token == "P5" ? 1 : 3;
    in >> pnm.width >> pnm.height >> pnm.maxval;
  } else if (token == "P7") {
    // A PAM header is a list of keywords and values up to ENDHDR, in any order. The value of
    // TUPLTYPE is read and thrown away, so that it is not taken for the next keyword.
    while (in >> token && token != "ENDHDR") {
      if (token == "WIDTH")
        in >> pnm.width;
      else if (token == "HEIGHT")
        in >> pnm.height;
      else if (token == "DEPTH")
        in >> pnm.depth;
      else if (token == "MAXVAL")
        in >> pnm.maxval;
      else if (token == "TUPLTYPE")
        in >> token;
    }
  } else {
    return std::nullopt;
  }
  in.get();  // the single white-space character before the samples
  const size_t n = size_t{pnm.width} * pnm.height * pnm.depth;
  // The read position after the header is where the samples begin. A failed stream reports -1
  // here, which turns into a huge number, so the check below tests the stream before it uses this
  // value.
  const auto start = static_cast<size_t>(in.tellg());
  // Samples above 255 take two bytes, high byte first.
  const size_t bytes_per = pnm.maxval > 255 ? 2 : 1;
  // The size must match exactly, which rejects both missing and surplus bytes. It also keeps the
  // loop below inside the data.
  if (!in || data.size() != start + n * bytes_per) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + start + i * bytes_per);
    pnm.samples.push_back(bytes_per == 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0]);
  }
  return pnm;
}

// Every file trovexenc writes must decode with djxl; lossless output must
// give back the expanded input samples exactly.
void check_written_file(const fs::path& jxl, const fs::path& dir, int channels,
                        const std::optional<Expanded>& lossless) {
  // djxl picks the output format from the extension. PGM holds one channel and PPM three; images
  // with alpha, of two or four channels, need PAM.
  const char* name = channels == 1 ? "decoded.pgm" : channels == 3 ? "decoded.ppm" : "decoded.pam";
  const fs::path decoded = dir / name;
  // Writes into the same directory and so replaces the captured output of the encoder run. That is
  // harmless because the earlier RunResult already holds its text in memory.
  const RunResult r = run_program("/usr/bin/djxl", {jxl.string(), decoded.string()}, dir);
  ASSERT_EQ(r.status, 0) << "djxl cannot decode the output: " << r.err;
  // Lossy output cannot be compared sample by sample, so for it a successful decode is the whole
  // check.
  if (!lossless) return;
  const auto image = parse_pnm(read_file(decoded));
  ASSERT_TRUE(image) << "djxl wrote no readable image";
  EXPECT_EQ(image->depth, static_cast<uint32_t>(lossless->channels));
  EXPECT_EQ(image->maxval, lossless->depth == 16 ? 65535u : 255u);
  // Fatal, because the loop indexes both vectors with the same counter. It also stops at the first
  // difference, so a wrong image gives one message instead of one per sample.
  ASSERT_EQ(image->samples.size(), lossless->samples.size());
  for (size_t i = 0; i < image->samples.size(); ++i) {
    ASSERT_EQ(image->samples[i], lossless->samples[i])
        << "lossless output differs from the input at sample " << i;
  }
}

struct Summary {
  uint64_t bytes = 0;
  uint64_t threads = 0;
};

// "Compressed to {} bytes ({} bpp). {} MP/s, {} threads." with both rates
// printed with exactly three decimals.
std::optional<Summary> parse_summary(const std::string& line) {
  // All three helpers move this one position forward, and each starts where the last one stopped.
  // Chained with &&, they read the line from left to right and give up at the first mismatch.
  size_t pos = 0;
  auto literal = [&](const std::string& text) {
    if (line.compare(pos, text.size(), text) != 0) return false;
    pos += text.size();
    return true;
  };
  auto integer = [&](uint64_t* value) {
    const size_t start = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // At least one digit is required, so a missing number is an error and not a zero. A null
    // pointer skips the value and only moves the position.
    if (pos == start) return false;
    if (value != nullptr) *value = std::stoull(line.substr(start, pos - start));
    return true;
  };
  auto three_decimals = [&]() {
    // Reads digits, a point and exactly three more digits. 0.050 passes, while 0.05 and 0.0500
    // fail on the count, which pins down the format as well as the presence of the rate.
    if (!integer(nullptr) || !literal(".")) return false;
    const size_t start = pos;
    return integer(nullptr) && pos - start == 3;
  };
  Summary s;
  // Accepts, for example, "Compressed to 97 bytes (51.733 bpp). 0.012 MP/s, 4 threads." and
  // returns 97 and 4. The final comparison of the position with the line length rejects trailing
  // text.
  if (literal("Compressed to ") && integer(&s.bytes) && literal(" bytes (") && three_decimals() &&
      literal(" bpp). ") && three_decimals() && literal(" MP/s, ") && integer(&s.threads) &&
      literal(" threads.") && pos == line.size()) {
    return s;
  }
  return std::nullopt;
}

// The result of an encode run, whatever state the encoder is in: the status
// line first, then either the summary and a file that decodes, or one error
// line, status 1 and no file.
void check_encode_run(const RunResult& r, const fs::path& output, const std::string& status_line,
                      const Expanded& input, bool lossless, uint64_t threads,
                      const std::optional<std::string>& error_line) {
  // Messages and progress go to standard error, so standard output must stay empty even on
  // success.
  EXPECT_EQ(r.out, "");
  const auto lines = lines_of(r.err);
  // Fatal, since the next line reads the first element. The exact count is asserted only after the
  // status line was compared, so a wrong status line is still reported when the count is wrong
  // too.
  ASSERT_GE(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], status_line);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // A case that names its error is held to the exact text, and a successful encode would fail it.
  // Without one, the exit status decides which of the two outcomes below is checked.
  if (error_line) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines[1], *error_line);
    EXPECT_FALSE(fs::exists(output)) << "a failed encode left " << output;
    return;
  }
  if (r.status == 0) {
    const auto summary = parse_summary(lines[1]);
    ASSERT_TRUE(summary) << lines[1];
    ASSERT_TRUE(fs::exists(output));
    // The size that the tool claims is compared with the file on disk, so a summary that counts
    // something else, or a file cut short, is noticed.
    EXPECT_EQ(summary->bytes, fs::file_size(output));
    EXPECT_EQ(summary->threads, threads);
    // The expected samples are handed over only for lossless runs; otherwise the call merely
    // proves that the file decodes.
    check_written_file(output, output.parent_path(), input.channels,
                       lossless ? std::optional<Expanded>(input) : std::nullopt);
  } else {
    // The encoder cannot write this kind of file yet; it must say so cleanly.
    EXPECT_EQ(r.status, 1) << r.err;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message is left open.
    EXPECT_EQ(lines[1].rfind("trovexenc: ", 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(output)) << "a failed encode left " << output;
  }
}

// ---------------------------------------------------------------------------
// Command-line errors: status 2, the message, a blank line and the usage.

struct UsageErrorCase {
  // The argument "OUT" is a placeholder that the test replaces with a path in its own temporary
  // directory. Other arguments are passed on unchanged.
  std::vector<std::string> args;
  // The text without the "trovexenc: " prefix, which the test adds.
  std::string message;
};

class CommandLineError : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(CommandLineError, PrintsMessageAndUsage) {
  TempDir dir;
  std::vector<std::string> args;
  // Taken by value, because the placeholder is rewritten in place and the parameters are constant.
  for (std::string a : GetParam().args) {
    if (a == "OUT") a = (dir.path() / "out.jxl").string();
    args.push_back(a);
  }
  const RunResult r = run_trovexenc(args, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The whole of standard error is compared, so an extra line or a missing blank line fails the
  // test. The binary is expected to stop before it touches a file, which is why the inputs named
  // in the cases need not exist.
  EXPECT_EQ(r.err, "trovexenc: " + GetParam().message + "\n\n" + USAGE + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out.jxl"));
}

// The cases also fix which error wins. A bad option is reported before a wrong number of paths,
// and that number before the clash of --distance and --quality. Of two bad options the first is
// named. An option that needs a value takes the next argument even if it looks like an option, so
// "--speed --lossless" complains about the value. Arguments with a single dash, other than -h,
// count as paths. The long thread count is 2 to the power of 64, one more than 64 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineError,
    testing::Values(
        UsageErrorCase{{}, "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"a.png"}, "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"a.png", "OUT", "c.jxl"}, "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"-x", "-", "-h=1"}, "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"--distance=1", "--quality=90", "a.png", "OUT"},
                       "use either --distance or --quality, not both"},
        UsageErrorCase{{"--distance=1", "--quality=90", "a.png"},
                       "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"--speed=Fast", "a.png", "OUT"}, "unknown --speed value 'Fast'"},
        UsageErrorCase{{"--speed=mediumslow", "a.png", "OUT"},
                       "unknown --speed value 'mediumslow'"},
        UsageErrorCase{{"--speed="}, "unknown --speed value ''"},
        UsageErrorCase{{"a.png", "OUT", "--speed"}, "--speed requires a value"},
        UsageErrorCase{{"--speed", "--lossless", "a.png", "OUT"},
                       "unknown --speed value '--lossless'"},
        UsageErrorCase{{"--decoding_speed=medium", "a.png", "OUT"},
                       "unknown --decoding_speed value 'medium'"},
        UsageErrorCase{{"--decoding_speed"}, "--decoding_speed requires a value"},
        UsageErrorCase{{"--num_threads=-1", "a.png", "OUT"}, "invalid --num_threads value '-1'"},
        UsageErrorCase{{"--num_threads="}, "invalid --num_threads value ''"},
        UsageErrorCase{{"--num_threads=+"}, "invalid --num_threads value '+'"},
        UsageErrorCase{{"--num_threads= 4"}, "invalid --num_threads value ' 4'"},
        UsageErrorCase{{"--num_threads=4x"}, "invalid --num_threads value '4x'"},
        UsageErrorCase{{"--num_threads=18446744073709551616"},
                       "invalid --num_threads value '18446744073709551616'"},
        UsageErrorCase{{"--num_threads"}, "--num_threads requires a value"},
        UsageErrorCase{{"--quality=nan", "a.png", "OUT"}, "invalid --quality value 'nan'"},
        UsageErrorCase{{"--quality", "-NaN"}, "invalid --quality value '-NaN'"},
        UsageErrorCase{{"--quality=ninety"}, "invalid --quality value 'ninety'"},
        UsageErrorCase{{"--quality"}, "--quality requires a value"},
        UsageErrorCase{{"--distance=abc"}, "invalid --distance value 'abc'"},
        UsageErrorCase{{"--distance="}, "invalid --distance value ''"},
        UsageErrorCase{{"--distance=1e"}, "invalid --distance value '1e'"},
        UsageErrorCase{{"--distance=."}, "invalid --distance value '.'"},
        UsageErrorCase{{"--distance=0x10"}, "invalid --distance value '0x10'"},
        UsageErrorCase{{"--distance=nan(1)"}, "invalid --distance value 'nan(1)'"},
        UsageErrorCase{{"--distance=1,5"}, "invalid --distance value '1,5'"},
        UsageErrorCase{{"--distance=infinit"}, "invalid --distance value 'infinit'"},
        UsageErrorCase{{"--distance"}, "--distance requires a value"},
        UsageErrorCase{{"--bogus", "a.png", "OUT"}, "unknown option '--bogus'"},
        UsageErrorCase{{"--bogus=3"}, "unknown option '--bogus'"},
        UsageErrorCase{{"--"}, "unknown option '--'"},
        UsageErrorCase{{"--=x"}, "unknown option '--'"},
        UsageErrorCase{{"--Lossless"}, "unknown option '--Lossless'"},
        UsageErrorCase{{"-H"}, "expected INPUT.png and OUTPUT.jxl"},
        UsageErrorCase{{"--bogus", "--version"}, "unknown option '--bogus'"},
        UsageErrorCase{{"--speed=fast", "--bogus", "--distance=x"}, "unknown option '--bogus'"},
        UsageErrorCase{{"a.png", "\xff.jxl"}, "argument 2 is not valid UTF-8"},
        UsageErrorCase{{"--speed", "\xc0\xaf"}, "argument 2 is not valid UTF-8"},
        UsageErrorCase{{"\xed\xa0\x80", "--version"}, "argument 1 is not valid UTF-8"}));

// ---------------------------------------------------------------------------
// Help and version: standard output only, status 0.

struct InfoCase {
  // Passed to the binary as they are; no placeholder is replaced here.
  std::vector<std::string> args;
  bool usage;  // else the version line
};

class HelpAndVersion : public testing::TestWithParam<InfoCase> {};

TEST_P(HelpAndVersion, PrintToStandardOutput) {
  TempDir dir;
  const RunResult r = run_trovexenc(GetParam().args, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The usage is followed by a single newline, with no message or blank line before it.
  EXPECT_EQ(r.out, GetParam().usage ? std::string(USAGE) + "\n" : std::string(VERSION_LINE));
}

// Parsing goes from left to right and ends at the first help or version option, so what follows is
// not examined, not even an unknown option or an invalid byte sequence. Of "-h --version" the
// first wins. Two options that exclude each other do no harm before --help, because that clash is
// checked only after parsing. A value attached to --help or --version is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpAndVersion,
    testing::Values(InfoCase{{"--version"}, false}, InfoCase{{"--version", "--bogus"}, false},
                    InfoCase{{"--version=no"}, false},
                    InfoCase{{"a.png", "b.jxl", "c", "--version", "\xff"}, false},
                    InfoCase{{"--speed=slow", "--version", "-h"}, false}, InfoCase{{"-h"}, true},
                    InfoCase{{"--help"}, true}, InfoCase{{"--help=1"}, true},
                    InfoCase{{"-h", "--bogus"}, true}, InfoCase{{"-h", "--version"}, true},
                    InfoCase{{"--distance=1", "--quality=2", "--help"}, true}));

// ---------------------------------------------------------------------------
// Encodes: the status line proves the dispatch, the colour description and
// the options; the run must end cleanly whatever the encoder can do yet.

struct EncodeCase {
  // Becomes part of the test name, so it must be unique within its suite and consist of letters,
  // digits and underscores.
  std::string name;
  // A key of fixtures(); a name that is not in the map makes at() throw inside the test.
  std::string fixture;
  std::vector<std::string> options;
  // Must equal the first line on standard error exactly, which ties together image size, pixel
  // layout, colour description and the chosen settings.
  std::string status_line;
  std::optional<std::string> error_line = std::nullopt;  // a known encoder error
  uint64_t threads = 0;                                  // 0: the processor count
};

// Found by GoogleTest through the argument type. Failure messages then show the case name instead
// of a dump of the object.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public testing::TestWithParam<EncodeCase> {};

// Writes the fixture as a PNG, runs the tool on it and leaves the judgement to check_encode_run.
// The options come before the two paths.
TEST_P(Encode, ReportsAndEndsCleanly) {
  const EncodeCase& c = GetParam();
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  const fs::path output = dir.path() / "out.jxl";
  write_file(input, png_file(fixtures().at(c.fixture)));
  std::vector<std::string> args = c.options;
  args.push_back(input.string());
  args.push_back(output.string());
  const RunResult r = run_trovexenc(args, dir.path());
  bool lossless = false;
  // Compares only the beginning of the option, so "--lossless=no" counts as lossless here, in line
  // with the case that expects the tool to ignore that value.
  for (const std::string& o : c.options) lossless = lossless || o.rfind("--lossless", 0) == 0;
  // Without --num_threads the tool uses every processor it may run on.
  const uint64_t threads = c.threads != 0 ? c.threads : trovex::available_processors();
  // The expected pixels come from the fixture, not from the PNG that was written, so the two sides
  // of the comparison stay independent.
  check_encode_run(r, output, c.status_line, expand(fixtures().at(c.fixture)), lossless, threads,
                   c.error_line);
}

// A prefix only. Each case appends the number as the tool prints it, such as 0, NaN or -1.5.
const char* const INVALID_DISTANCE =
    "trovexenc: encoding failed: butteraugli distance must be a positive finite number, got ";

// One case per stored layout, to show what the reader makes of it. Depths below 8 are reported as
// 8-bit, palettes as Rgb, and a tRNS chunk adds alpha: gray8_trns is expected as GrayscaleAlpha
// and pal8_trns as Rgba. All but the first are lossless, so when the encode succeeds their pixels
// are compared as well.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Encode,
    testing::Values(
        EncodeCase{
            "rgba8", "rgba8", {}, "Read 5x3 Rgba 8-bit image, sRGB. Encoding [d1.000, Fast]"},
        EncodeCase{"rgb8",
                   "rgb8",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"rgba16",
                   "rgba16",
                   {"--lossless"},
                   "Read 5x3 Rgba 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"rgb16",
                   "rgb16",
                   {"--lossless"},
                   "Read 5x3 Rgb 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray1",
                   "gray1",
                   {"--lossless"},
                   "Read 11x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray2",
                   "gray2",
                   {"--lossless"},
                   "Read 7x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray4",
                   "gray4",
                   {"--lossless"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray8",
                   "gray8",
                   {"--lossless"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray16",
                   "gray16",
                   {"--lossless"},
                   "Read 5x3 Grayscale 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray8_trns",
                   "gray8_trns",
                   {"--lossless"},
                   "Read 5x3 GrayscaleAlpha 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray16_trns",
                   "gray16_trns",
                   {"--lossless"},
                   "Read 5x3 GrayscaleAlpha 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"graya8",
                   "graya8",
                   {"--lossless"},
                   "Read 5x3 GrayscaleAlpha 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"graya16",
                   "graya16",
                   {"--lossless"},
                   "Read 5x3 GrayscaleAlpha 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"rgb8_trns",
                   "rgb8_trns",
                   {"--lossless"},
                   "Read 5x3 Rgba 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal1",
                   "pal1",
                   {"--lossless"},
                   "Read 9x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal2",
                   "pal2",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal4",
                   "pal4",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal8",
                   "pal8",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal8_trns",
                   "pal8_trns",
                   {"--lossless"},
                   "Read 5x3 Rgba 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"rgb16_adam7",
                   "rgb16_adam7",
                   {"--lossless"},
                   "Read 11x9 Rgb 16-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gray2_adam7",
                   "gray2_adam7",
                   {"--lossless"},
                   "Read 11x9 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"pal4_trns_adam7",
                   "pal4_trns_adam7",
                   {"--lossless"},
                   "Read 10x9 Rgba 8-bit image, sRGB. Encoding [lossless, Fast]"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// The cases establish an order of preference. A usable cICP chunk beats an ICC profile, a profile
// beats gAMA, and an sRGB chunk beats gAMA and cHRM. A description that cannot be used is skipped
// in favour of the next: limited range falls back to the profile, and with nothing else left the
// image counts as sRGB. The transfer codes 1, 6, 14 and 15 are all expected under the one name
// Bt709.
INSTANTIATE_TEST_SUITE_P(
    ColourDescription, Encode,
    testing::Values(
        EncodeCase{"p3_srgb",
                   "cicp_p3_srgb",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Smpte431/Srgb. Encoding [lossless, Fast]"},
        EncodeCase{"bt2020_pq",
                   "cicp_2020_pq",
                   {"--lossless"},
                   "Read 5x3 Rgb 16-bit image, Bt2020/Smpte2084. Encoding [lossless, Fast]"},
        EncodeCase{"bt2020_hlg",
                   "cicp_2020_hlg",
                   {"--lossless"},
                   "Read 5x3 Rgb 16-bit image, Bt2020/Hlg. Encoding [lossless, Fast]"},
        EncodeCase{"bt709",
                   "cicp_709_709",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Bt709. Encoding [lossless, Fast]"},
        EncodeCase{"transfer_601",
                   "cicp_709_601",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Bt709. Encoding [lossless, Fast]"},
        EncodeCase{"transfer_14",
                   "cicp_709_14",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Bt709. Encoding [lossless, Fast]"},
        EncodeCase{"transfer_15",
                   "cicp_709_15",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Bt709. Encoding [lossless, Fast]"},
        EncodeCase{"linear",
                   "cicp_709_linear",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Linear. Encoding [lossless, Fast]"},
        EncodeCase{"grey_cicp",
                   "cicp_gray_srgb",
                   {"--lossless"},
                   "Read 5x3 Grayscale 8-bit image, Bt709/Srgb. Encoding [lossless, Fast]"},
        EncodeCase{"limited_range_falls_back_to_icc",
                   "cicp_limited_icc",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, ICC profile. Encoding [lossless, Fast]"},
        EncodeCase{"matrix_falls_back_to_srgb",
                   "cicp_matrix",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"primaries_11_unusable",
                   "cicp_primaries_11",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"transfer_4_unusable",
                   "cicp_transfer_4",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"short_cicp_ignored",
                   "cicp_short",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"cicp_wins_over_icc",
                   "cicp_and_icc",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt2020/Smpte2084. Encoding [lossless, Fast]"},
        EncodeCase{"icc_rgb",
                   "icc_rgb",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, ICC profile. Encoding [lossless, Fast]"},
        EncodeCase{"icc_gray",
                   "icc_gray",
                   {"--lossless"},
                   "Read 5x3 Grayscale 8-bit image, ICC profile. Encoding [lossless, Fast]"},
        EncodeCase{"empty_icc_is_no_profile",
                   "icc_empty",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"gamma_alone",
                   "gama",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Gamma 0.55556 (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"grey_gamma",
                   "gama_grey",
                   {"--lossless"},
                   "Read 5x3 Grayscale 8-bit image, Bt709/Gamma 0.55556 (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"gamma_and_custom_primaries",
                   "gama_chrm",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Custom/Gamma 0.45455 (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"p3_primaries_custom_white",
                   "chrm_p3_d50",
                   {"--lossless"},
                   "Read 5x3 Rgba 8-bit image, P3/Srgb, custom white (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"gamma_one_is_linear",
                   "gama_linear",
                   {"--lossless"},
                   "Read 5x3 Rgb 16-bit image, Bt709/Linear (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"gamma_above_one_unwritable",
                   "gama_above_one",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"chromaticities_without_a_colour_space_ignored",
                   "gama_zero_white_y",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, Bt709/Gamma 0.45455 (gAMA/cHRM). Encoding [lossless, Fast]"},
        EncodeCase{"srgb_chunk_overrides_gamma_and_chromaticities",
                   "srgb_gama_chrm",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"icc_overrides_gamma",
                   "icc_gama",
                   {"--lossless"},
                   "Read 5x3 Rgb 8-bit image, ICC profile. Encoding [lossless, Fast]"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Quality is converted to a distance, so the status line shows the result: 90 gives 1.000 and 30
// gives 6.400. Values beyond the scale are clamped, 150 to 0.050 and -5 to 25.000. A distance is
// not clamped. It appears in the status line as given, and the encoder then rejects it, which is
// why those cases carry an error line. 1e-50 is too small for a single-precision number and is
// reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Options, Encode,
    testing::Values(
        EncodeCase{"quality_inf",
                   "rgb8",
                   {"--quality=inf"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d0.050, Fast]"},
        EncodeCase{"quality_minus_inf",
                   "rgb8",
                   {"--quality=-Infinity"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d25.000, Fast]"},
        EncodeCase{"quality_minus_5",
                   "rgb8",
                   {"--quality=-5"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d25.000, Fast]"},
        EncodeCase{"quality_90_separate",
                   "rgb8",
                   {"--quality", "90"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d1.000, Fast]"},
        EncodeCase{"quality_30",
                   "rgb8",
                   {"--quality=30"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d6.400, Fast]"},
        EncodeCase{"quality_150",
                   "rgb8",
                   {"--quality=1.5e2"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d0.050, Fast]"},
        EncodeCase{"distance_forms",
                   "rgb8",
                   {"--distance=+.5"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d0.500, Fast]"},
        EncodeCase{"distance_exponent",
                   "rgb8",
                   {"--distance", "25E-1"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d2.500, Fast]"},
        EncodeCase{"distance_trailing_point",
                   "rgb8",
                   {"--distance=3."},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d3.000, Fast]"},
        EncodeCase{"later_option_wins",
                   "rgb8",
                   {"--distance=2", "--distance=0.25", "--speed=slow", "--speed=medium"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d0.250, Medium]"},
        EncodeCase{"distance_zero",
                   "rgb8",
                   {"--distance=0"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d0.000, Fast]",
                   std::string(INVALID_DISTANCE) + "0"},
        EncodeCase{"distance_nan",
                   "rgb8",
                   {"--distance=NaN"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [dNaN, Fast]",
                   std::string(INVALID_DISTANCE) + "NaN"},
        EncodeCase{"distance_inf",
                   "gray8",
                   {"--distance=inf"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [dinf, Fast]",
                   std::string(INVALID_DISTANCE) + "inf"},
        EncodeCase{"distance_negative",
                   "gray16",
                   {"--distance=-1.5"},
                   "Read 5x3 Grayscale 16-bit image, sRGB. Encoding [d-1.500, Fast]",
                   std::string(INVALID_DISTANCE) + "-1.5"},
        EncodeCase{"distance_underflow",
                   "rgba8",
                   {"--distance=1e-50"},
                   "Read 5x3 Rgba 8-bit image, sRGB. Encoding [d0.000, Fast]",
                   std::string(INVALID_DISTANCE) + "0"},
        EncodeCase{"speed_ultrafast",
                   "rgb8",
                   {"--speed=ultrafast"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d1.000, UltraFast]"},
        EncodeCase{"speed_fastest",
                   "rgb8",
                   {"--speed", "fastest"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d1.000, Fastest]"},
        EncodeCase{"speed_slow",
                   "rgb8",
                   {"--speed=slow", "--lossless"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Slow]"},
        EncodeCase{"speed_extraslow",
                   "gray8",
                   {"--lossless", "--speed=extraslow"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, ExtraSlow]"},
        EncodeCase{"progressive",
                   "rgb8",
                   {"--progressive"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [d1.000, Fast, progressive]"},
        EncodeCase{"lossless_flag_ignores_value",
                   "rgb8",
                   {"--lossless=no", "--distance=3", "--progressive=0"},
                   "Read 5x3 Rgb 8-bit image, sRGB. Encoding [lossless, Fast, progressive]"},
        EncodeCase{"decoding_speed",
                   "gray8",
                   {"--lossless", "--decoding_speed=fastest"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]"},
        EncodeCase{"threads_zero_counts_as_one",
                   "gray8",
                   {"--lossless", "--num_threads=0"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]",
                   std::nullopt,
                   1},
        EncodeCase{"threads_plus_four",
                   "gray8",
                   {"--lossless", "--num_threads=+4"},
                   "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]",
                   std::nullopt,
                   4}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Bad input: one message, status 1, never a crash and never an output file.

struct BadInputCase {
  // Used as the test name, with the same limits on its characters as in EncodeCase.
  std::string name;
  Bytes bytes;
  std::string message;  // "{}" stands for the input path
};

// Keeps the bytes of a whole PNG out of the test listing and the failure messages.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

Bytes truncated(Bytes bytes, size_t size) {
  // The size must not exceed the current one, as resize would then append zeros instead of
  // cutting.
  bytes.resize(size);
  return bytes;
}

Bytes with_bad_crc(const std::string& type) {
  // A copy, because chunks_of fills in the samples of the fixture it is given.
  PngFixture png = fixtures().at("rgb8");
  auto chunks = chunks_of(png);
  // Marks the chunks of the given type and clears the flag on the others. The data itself stays
  // intact, so the checksum is the only thing a reader can object to.
  for (Chunk& c : chunks) c.bad_crc = c.type == type;
  return png_from_chunks(chunks);
}

// Claims an image of any size while the file stays tiny, which shows how the reader treats
// dimensions before it has seen the pixels.
Bytes header_only(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type) {
  // A valid header and a tiny image data stream that stops far short.
  return png_from_chunks(
      {{"IHDR", ihdr(w, h, depth, color_type)}, {"IDAT", zlib_stored(Bytes(64, 0))}, {"IEND", {}}});
}

// The rgb8 image with one byte of its zlib stream flipped; a negative offset
// counts from the end of the stream.
Bytes with_bad_zlib(long offset) {
  PngFixture png = fixtures().at("rgb8");
  auto chunks = chunks_of(png);
  for (Chunk& c : chunks) {
    if (c.type != "IDAT") continue;
    const long size = static_cast<long>(c.data.size());
    // Offset 0 hits the first byte of the zlib header. Offset 3 hits the length field of the
    // stored block, after two header bytes and the block's own first byte. Offset -1 hits the last
    // checksum byte. Flipping all eight bits is certain to change the byte. The chunk checksum is
    // computed later, over the damaged data, so it matches and the error has to come from
    // decompression.
    c.data[static_cast<size_t>(offset < 0 ? size + offset : offset)] ^= 0xFF;
  }
  return png_from_chunks(chunks);
}

// A valid header followed by a chunk whose length field promises far more
// than the file holds.
Bytes with_huge_chunk(const std::string& type, uint32_t length) {
  // The chunk is assembled by hand, since put_chunk would write the true length. Only 100 filler
  // bytes follow the type, with no checksum and no IEND.
  Bytes bytes = png_from_chunks({{"IHDR", ihdr(5, 3, 8, RGB)}});
  put_be32(bytes, length);
  bytes.insert(bytes.end(), type.begin(), type.end());
  bytes.insert(bytes.end(), 100, 0x55);
  return bytes;
}

std::vector<BadInputCase> bad_input_cases() {
  const Bytes good = png_file(fixtures().at("rgb8"));
  // An IHDR chunk takes 25 bytes: length 4, type 4, data 13 and checksum 4. Image data therefore
  // starts at byte 33 in each file made from this fixture.
  const size_t idat_start = 8 + 25;  // signature, IHDR
  // Messages with "cannot read" belong to failures before the image data and "cannot decode" to
  // those within it. Six bytes of text end before the 8-byte signature is complete, so that file
  // is reported as too short and not as a foreign format. The cut in the checksum removes the 12
  // bytes of IEND, the 4 of the chunk checksum and 2 of the zlib checksum. 0x80000000 is one more
  // than the largest chunk length PNG allows.
  return {
      {"empty", {}, "cannot read PNG {}: unexpected end of file"},
      {"not_png", Bytes{'h', 'e', 'l', 'l', 'o', '\n'},
       "cannot read PNG {}: unexpected end of file"},
      {"text_file", Bytes(100, 'x'), "cannot read PNG {}: Not a PNG file"},
      {"signature_only", truncated(good, 8), "cannot read PNG {}: unexpected end of file"},
      {"cut_in_header", truncated(good, 20), "cannot read PNG {}: unexpected end of file"},
      {"cut_in_image_data", truncated(good, idat_start + 30),
       "cannot decode PNG {}: unexpected end of file"},
      // The last bytes of the zlib checksum are missing.
      {"cut_in_checksum", truncated(good, good.size() - 12 - 4 - 2),
       "cannot decode PNG {}: unexpected end of file"},
      {"bad_header_crc", with_bad_crc("IHDR"), "cannot read PNG {}: IHDR: CRC error"},
      {"bad_data_crc", with_bad_crc("IDAT"), "cannot decode PNG {}: IDAT: CRC error"},
      {"bad_zlib_header", with_bad_zlib(0),
       "cannot decode PNG {}: IDAT: invalid window size (libpng)"},
      {"bad_stored_length", with_bad_zlib(3),
       "cannot decode PNG {}: IDAT: invalid stored block lengths"},
      {"bad_zlib_checksum", with_bad_zlib(-1), "cannot decode PNG {}: IDAT: incorrect data check"},
      {"huge_icc_chunk", with_huge_chunk("iCCP", 0x7ffffff0),
       "cannot read PNG {}: unexpected end of file"},
      {"huge_text_chunk", with_huge_chunk("tEXt", 0x7ffffff0),
       "cannot read PNG {}: unexpected end of file"},
      {"huge_data_chunk", with_huge_chunk("IDAT", 0x7ffffff0),
       "cannot decode PNG {}: unexpected end of file"},
      {"chunk_length_over_limit", with_huge_chunk("IDAT", 0x80000000),
       "cannot read PNG {}: PNG unsigned integer out of range"},
      {"huge_rgba16", header_only(65535, 65535, 16, RGBA), "PNG is too large"},
      {"huge_width", header_only(0x7fffffff, 1, 16, RGBA), "PNG is too large"},
      {"large_but_short", header_only(8192, 8192, 8, RGBA),
       "cannot decode PNG {}: Not enough image data"},
      {"zero_width", header_only(0, 5, 8, RGB), "cannot read PNG {}: Invalid IHDR data"},
      {"bad_depth", header_only(5, 5, 3, RGB), "cannot read PNG {}: Invalid IHDR data"},
  };
}

class BadInput : public testing::TestWithParam<BadInputCase> {};

// The damaged file is the only input and no options are given. Since the input fails before
// encoding starts, no status line is expected, just the one message.
TEST_P(BadInput, FailsWithOneMessage) {
  const BadInputCase& c = GetParam();
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  const fs::path output = dir.path() / "out.jxl";
  write_file(input, c.bytes);
  const RunResult r = run_trovexenc({input.string(), output.string()}, dir.path());
  std::string message = c.message;
  // Only the first pair of braces is replaced. The message about size contains none and is
  // compared unchanged.
  if (const size_t at = message.find("{}"); at != std::string::npos)
    message.replace(at, 2, input.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trovexenc: " + message + "\n");
  EXPECT_FALSE(fs::exists(output));
  // What a header or chunk length promises is not taken before it is seen.
  EXPECT_LT(r.max_rss_kib, 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(bad_input_cases()),
                         [](const testing::TestParamInfo<BadInputCase>& info) {
                           return info.param.name;
                         });

// The two paths fail at different points: a missing file cannot be opened, whereas a directory is
// expected to open and then fail on the first read. Hence the different wording before the
// system's reason.
TEST(BadInputPath, MissingFileAndDirectory) {
  TempDir dir;
  const fs::path output = dir.path() / "out.jxl";
  const std::string missing = (dir.path() / "missing.png").string();
  RunResult r = run_trovexenc({missing, output.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trovexenc: cannot open " + missing + ": No such file or directory\n");

  r = run_trovexenc({dir.path().string(), output.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trovexenc: cannot read PNG " + dir.path().string() + ": Is a directory\n");

  // "-h=1" is a positional argument, not the help option.
  r = run_trovexenc({"-h=1", output.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trovexenc: cannot open -h=1: No such file or directory\n");
  EXPECT_FALSE(fs::exists(output));
}

// ---------------------------------------------------------------------------
// Output: nothing reaches the output path unless the encode succeeded.

TEST(Output, UnwritablePathsFailCleanly) {
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  write_file(input, png_file(fixtures().at("gray8")));
  const fs::path in_missing_dir = dir.path() / "no" / "such" / "out.jxl";
  const fs::path existing_dir = dir.path() / "sub";
  fs::create_directory(existing_dir);
  // One target lies in a folder that does not exist, the other is itself a folder. Both runs get
  // past reading the PNG, so the status line comes first and the error second.
  for (const fs::path& output : {in_missing_dir, existing_dir}) {
    const RunResult r = run_trovexenc({"--lossless", input.string(), output.string()}, dir.path());
    const auto lines = lines_of(r.err);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Read 5x3 Grayscale 8-bit image, sRGB. Encoding [lossless, Fast]");
    EXPECT_EQ(lines[1].rfind("trovexenc: ", 0), 0u);
    // The reason is compared only if the failure concerns writing. Should the encoder fail first,
    // its own message is accepted here, and the checks for leftovers still apply.
    if (lines[1].rfind("trovexenc: cannot write ", 0) == 0) {
      const std::string reason =
          output == existing_dir ? "Is a directory" : "No such file or directory";
      EXPECT_EQ(lines[1], "trovexenc: cannot write " + output.string() + ": " + reason);
    }
  }
  // The missing folders must not be created along the way, and the existing one must not receive a
  // file.
  EXPECT_FALSE(fs::exists(in_missing_dir.parent_path()));
  EXPECT_TRUE(fs::is_empty(existing_dir));
  // Only the input and the captured output remain: no temporary file.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 4u);  // in.png, sub, stdout.txt, stderr.txt
}

// Distance 0 is accepted on the command line and rejected by the encoder, so the failure comes
// late, after the status line. The old file must still be intact, which rules out opening the
// output for writing before the result is ready.
TEST(Output, FailedEncodeKeepsAnExistingOutput) {
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  const fs::path output = dir.path() / "out.jxl";
  write_file(input, png_file(fixtures().at("rgb8")));
  write_file(output, Bytes{'o', 'l', 'd'});
  const RunResult r = run_trovexenc({"--distance=0", input.string(), output.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(output), "old");
}

// An output path that names the input file, by its own name, another path,
// a chain of symbolic links or a hard link, is refused before the input is
// read (no status line) and nothing is written: the PNG, the links and the
// folder stay as they were.
TEST(Output, OutputNamingTheInputIsRefused) {
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  const Bytes png = png_file(fixtures().at("rgb8"));
  write_file(input, png);
  fs::create_directory(dir.path() / "sub");
  // This link holds an absolute target. The next one is relative, so it is resolved from the
  // folder of the link, and it points to a link again, which makes a chain of two steps.
  fs::create_symlink(input, dir.path() / "link.jxl");
  fs::create_symlink("link.jxl", dir.path() / "chain.jxl");
  fs::create_hard_link(input, dir.path() / "hard.jxl");
  // The second path differs from the input as text but leads to the same file, so comparing the
  // strings would not be enough.
  const fs::path outputs[] = {input, dir.path() / "sub" / ".." / "in.png", dir.path() / "link.jxl",
                              dir.path() / "chain.jxl", dir.path() / "hard.jxl"};
  for (const fs::path& output : outputs) {
    // Adds the path to any failure message below, since all five runs share the same checks.
    SCOPED_TRACE(output.string());
    const RunResult r = run_trovexenc({"--lossless", input.string(), output.string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "trovexenc: cannot write " + output.string() + ": it is the input file\n");
    // Checked after each run, so damage is attributed to the path that caused it and does not
    // spoil the runs that follow.
    EXPECT_EQ(read_file(input), std::string(png.begin(), png.end()));
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.jxl"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "chain.jxl"));
  // Both names must still refer to one file. Had either been replaced by a new file, the count
  // would have dropped to 1 even if the content were the same.
  EXPECT_EQ(fs::hard_link_count(input), 2u);
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 7u);  // in.png, sub, the three links, stdout.txt, stderr.txt
}

TEST(Output, LosslessIgnoresTheDistanceOptions) {
  TempDir dir;
  const fs::path input = dir.path() / "in.png";
  write_file(input, png_file(fixtures().at("rgba8")));
  // The distance options stand on either side of --lossless, so their position must not matter
  // either.
  const std::vector<std::vector<std::string>> variants = {
      {"--lossless"}, {"--lossless", "--distance=3"}, {"--quality=10", "--lossless"}};
  std::vector<std::string> outputs;
  for (size_t i = 0; i < variants.size(); ++i) {
    // Each variant gets its own output file, so a result cannot be left over from an earlier run.
    const fs::path output = dir.path() / ("out" + std::to_string(i) + ".jxl");
    std::vector<std::string> args = variants[i];
    args.push_back(input.string());
    args.push_back(output.string());
    const RunResult r = run_trovexenc(args, dir.path());
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Read 5x3 Rgba 8-bit image, sRGB. Encoding [lossless, Fast]");
    // Compares the files if the encode succeeds and the last error line if it does not. The three
    // variants must agree in either case.
    outputs.push_back(r.status == 0 ? read_file(output) : lines.back());
  }
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[2], outputs[0]);
}

// An empty iCCP chunk carries no profile: the file is coded as if the chunk
// were not there.
TEST(Output, EmptyIccChunkIsIgnored) {
  TempDir dir;
  PngFixture fixture = fixtures().at("rgb8");
  std::vector<Chunk> chunks = chunks_of(fixture);
  const Bytes plain = png_from_chunks(chunks);
  // Placed right after IHDR, ahead of the image data, where a colour profile belongs. The chunk
  // has no name and no compressed stream, just a length of zero.
  chunks.insert(chunks.begin() + 1, Chunk{"iCCP", {}});
  std::vector<std::string> outputs;
  for (const Bytes& png : {plain, png_from_chunks(chunks)}) {
    const fs::path input = dir.path() / "in.png", output = dir.path() / "out.jxl";
    write_file(input, png);
    const RunResult r = run_trovexenc({input.string(), output.string()}, dir.path());
    // Success is required here, since the comparison needs two real files. The runs use the
    // default lossy settings, so the decode check gets no samples to compare.
    ASSERT_EQ(r.status, 0) << r.err;
    check_written_file(output, dir.path(), 3, std::nullopt);
    // Both runs use the same paths, so the bytes must be taken into memory before the next run
    // overwrites the file.
    outputs.push_back(read_file(output));
  }
  EXPECT_EQ(outputs[1], outputs[0]);
}

TEST(WriteFileReplacing, ReplacesTheFileInOneStep) {
  TempDir dir;
  const fs::path output = dir.path() / "out.jxl";
  // The old content is much longer than the new, so overwriting it without truncation would leave
  // a visible tail.
  write_file(output, Bytes(1000, 'x'));
  const Bytes bytes = {0xFF, 0x0A, 1, 2, 3};
  // The function returns no value on success and the reason as text on failure, which is what the
  // next test compares.
  EXPECT_EQ(trovexenc::write_file_replacing(output.string(), bytes), std::nullopt);
  EXPECT_EQ(read_file(output), std::string(bytes.begin(), bytes.end()));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // The directory held only the old file before, so a second entry could only come from the write
  // itself.
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(WriteFileReplacing, FailuresLeaveNothingBehind) {
  TempDir dir;
  const Bytes bytes = {0xFF, 0x0A};
  EXPECT_EQ(trovexenc::write_file_replacing((dir.path() / "no" / "out.jxl").string(), bytes),
            "No such file or directory");
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  // The file inside makes the folder non-empty and shows that the failed write neither removed nor
  // emptied it.
  write_file(sub / "keep", Bytes{1});
  EXPECT_EQ(trovexenc::write_file_replacing(sub.string(), bytes), "Is a directory");
  // A trailing slash names the same folder but leaves an empty last component, so it is tried
  // separately and must give the same reason.
  EXPECT_EQ(trovexenc::write_file_replacing(sub.string() + "/", bytes), "Is a directory");
  size_t entries = 0;
  // Searches subfolders too, because a temporary file could have been created inside sub as well
  // as next to it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";  // sub, sub/keep
}

}  // namespace
