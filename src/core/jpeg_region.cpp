// Header reading and region decoding of JPEG files through libjpeg(-turbo).

#include "core/jpeg_region.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

// ---- libjpeg's error handling: longjmp back, never exit(), never print ------

struct error_handler {
  jpeg_error_mgr pub;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  char first_warning[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_fatal_error(j_common_ptr info) {
  auto* handler = reinterpret_cast<error_handler*>(info->err);
  (*info->err->format_message)(info, handler->message);
  std::longjmp(handler->jump, 1);
}

// libjpeg's default prints the first warning of each image to stderr (a
// truncated file, corrupt entropy data). They are counted and the first is
// kept for the caller instead; trace messages (level >= 0) are dropped.
void on_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* handler = reinterpret_cast<error_handler*>(info->err);
  if (info->err->num_warnings++ == 0) (*info->err->format_message)(info, handler->first_warning);
}

// One decompression of one image: owns the FILE (for a file) and libjpeg's
// state, and releases both however the decoding ends.
class decoder {
 public:
  explicit decoder(const vintrel::image_input& input) : input_(input) {
    std::memset(&info, 0, sizeof info);
    std::memset(&errors_, 0, sizeof errors_);
    if (!input.from_memory) {
      file_ = std::fopen(input.name.c_str(), "rb");
      if (file_ == nullptr) fail(std::string("cannot open (") + std::strerror(errno) + ")");
    }
    info.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = on_fatal_error;
    errors_.pub.emit_message = on_message;
  }
  ~decoder() {
    jpeg_destroy_decompress(&info);  // a no-op before jpeg_create_decompress
    if (file_ != nullptr) std::fclose(file_);
  }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // Runs `work`, which calls libjpeg, so that a fatal libjpeg error returns
  // here and leaves as std::runtime_error "<name>: <message>". `work` must
  // not hold objects with destructors while it calls libjpeg: the longjmp
  // would pass over them.
  template <class Work>
  void guarded(Work&& work) {
    if (setjmp(errors_.jump) != 0) fail(errors_.message);
    work();
  }

  // Creates the decompressor and reads the header, saving APP1 segments.
  // Bytes in memory are read where they are; libjpeg ends them, cut short
  // or not, as it ends a file.
  void read_header() {
    guarded([this] {
      jpeg_create_decompress(&info);
      if (file_ != nullptr) {
        jpeg_stdio_src(&info, file_);
      } else {
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(input_.bytes.data()),
                     static_cast<unsigned long>(input_.bytes.size()));
      }
      jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
      jpeg_read_header(&info, TRUE);  // TRUE: a stream of tables only is an error
    });
  }

  int warnings() const { return errors_.pub.num_warnings; }
  std::string first_warning() const { return warnings() > 0 ? errors_.first_warning : ""; }
  [[noreturn]] void fail(const std::string& why) const { throw std::runtime_error(input_.name + ": " + why); }

  jpeg_decompress_struct info;

 private:
  const vintrel::image_input& input_;
  std::FILE* file_ = nullptr;
  error_handler errors_;
};

// ---- EXIF orientation, read as OpenCV's imread reads it ---------------------

// A bounded view of a TIFF structure in either byte order. Reads past the end
// report failure instead of reading.
class tiff_view {
 public:
  tiff_view(const unsigned char* data, std::size_t size) : data_(data), size_(size) {
    // OpenCV takes the bytes as little-endian only for "II" and as big-endian
    // for anything else, "MM" or not.
    little_ = size >= 2 && data[0] == 'I' && data[1] == 'I';
  }
  bool u16(std::uint64_t offset, std::uint32_t& value) const { return read(offset, 2, value); }
  bool u32(std::uint64_t offset, std::uint32_t& value) const { return read(offset, 4, value); }
  bool holds(std::uint64_t offset, std::uint64_t bytes) const { return offset + bytes <= size_; }

 private:
  bool read(std::uint64_t offset, int bytes, std::uint32_t& value) const {
    if (!holds(offset, static_cast<std::uint64_t>(bytes))) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) {
      const int byte = little_ ? bytes - 1 - i : i;
      value = (value << 8) | data_[offset + static_cast<std::uint64_t>(byte)];
    }
    return true;
  }
  const unsigned char* data_;
  std::size_t size_;
  bool little_ = false;
};

constexpr std::uint32_t orientation_tag = 0x0112;
constexpr std::uint64_t ifd_entry_bytes = 12;

// The bytes of rational values (8 bytes each) OpenCV reads out of line for
// the IFD0 tags it knows, 0 for the others.
std::uint64_t rational_bytes(std::uint32_t tag) {
  switch (tag) {
    case 0x011A: case 0x011B: return 8;       // X/Y resolution
    case 0x013E: return 2 * 8;                // white point
    case 0x013F: case 0x0214: return 6 * 8;   // primary chromaticities, reference black/white
    case 0x0211: return 3 * 8;                // YCbCr coefficients
    default: return 0;
  }
}

bool is_string_tag(std::uint32_t tag) {
  switch (tag) {
    case 0x010E: case 0x010F: case 0x0110: case 0x0131: case 0x0132: case 0x8298: return true;
    default: return false;
  }
}

// Whether OpenCV's reader gets through the IFD entry at `entry` (it stops the
// whole directory at the first entry whose value it cannot read; entries
// before that one keep their values).
bool entry_readable(const tiff_view& tiff, std::uint64_t entry, std::uint32_t tag) {
  std::uint32_t value = 0;
  if (is_string_tag(tag)) {
    std::uint32_t count = 0;
    if (!tiff.u32(entry + 4, count)) return false;
    std::uint32_t at = 8;  // (sic) OpenCV's inline strings are read from byte 8 of the TIFF data
    if (count > 4 && !tiff.u32(entry + 8, at)) return false;
    return tiff.holds(at, count);
  }
  const std::uint64_t rationals = rational_bytes(tag);
  if (rationals > 0) return tiff.u32(entry + 8, value) && tiff.holds(value, rationals);
  return true;
}

}  // namespace

namespace vintrel {

int exif_orientation(const unsigned char* payload, std::size_t size) {
  // The TIFF structure follows the six bytes "Exif\0\0", which OpenCV skips
  // unread.
  constexpr std::size_t tiff_start = 6;
  if (payload == nullptr || size <= tiff_start) return 1;
  const tiff_view tiff(payload + tiff_start, size - tiff_start);
  std::uint32_t mark = 0, ifd = 0, entries = 0;
  if (!tiff.u16(2, mark) || mark != 0x2A || !tiff.u32(4, ifd) || !tiff.u16(ifd, entries)) return 1;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = std::uint64_t{ifd} + 2 + i * ifd_entry_bytes;
    std::uint32_t tag = 0, value = 0;
    if (!tiff.u16(entry, tag)) return 1;
    if (tag == orientation_tag) {
      // The first orientation entry counts, read as a 16-bit value whatever
      // its declared type; imread ignores values outside 1..8.
      if (!tiff.u16(entry + 8, value)) return 1;
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    if (!entry_readable(tiff, entry, tag)) return 1;
  }
  return 1;
}

}  // namespace vintrel

namespace {

vintrel::jpeg_colour colour_of(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return vintrel::jpeg_colour::grey;
    case JCS_YCbCr: return vintrel::jpeg_colour::ycbcr;
    case JCS_RGB: return vintrel::jpeg_colour::rgb;
    case JCS_CMYK: return vintrel::jpeg_colour::cmyk;
    case JCS_YCCK: return vintrel::jpeg_colour::ycck;
    default: return vintrel::jpeg_colour::unknown;
  }
}

// imread reads the EXIF data of the first APP1 segment, whatever it holds.
int orientation_of(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) return vintrel::exif_orientation(m->data, m->data_length);
  }
  return 1;
}

std::string sampling_of(const jpeg_decompress_struct& info) {
  std::string out;
  for (int c = 0; c < info.num_components; ++c) {
    if (c > 0) out += ',';
    out += std::to_string(info.comp_info[c].h_samp_factor) + 'x' + std::to_string(info.comp_info[c].v_samp_factor);
  }
  return out;
}

vintrel::jpeg_header header_of(const jpeg_decompress_struct& info) {
  vintrel::jpeg_header h;
  h.width = static_cast<int>(info.image_width);
  h.height = static_cast<int>(info.image_height);
  h.components = info.num_components;
  h.colour = colour_of(info.jpeg_color_space);
  h.progressive = info.progressive_mode != 0;
  h.sampling = sampling_of(info);
  h.orientation = orientation_of(info);
  return h;
}

bool swaps_axes(int orientation) { return orientation >= 5; }

// ---- Between the oriented and the stored frame ------------------------------

// The rectangle of the stored frame whose pixels the orientation carries to
// `r` of the oriented frame (of size `oriented`), for OpenCV's sequence of
// flips and transposes (see orient()).
cv::Rect stored_rect(const cv::Rect& r, cv::Size oriented, int orientation) {
  const int u0 = r.x, u1 = r.x + r.width, v0 = r.y, v1 = r.y + r.height;
  const int W = oriented.width, H = oriented.height;
  switch (orientation) {
    case 2: return {W - u1, v0, r.width, r.height};
    case 3: return {W - u1, H - v1, r.width, r.height};
    case 4: return {u0, H - v1, r.width, r.height};
    case 5: return {v0, u0, r.height, r.width};
    case 6: return {v0, W - u1, r.height, r.width};
    case 7: return {H - v1, W - u1, r.height, r.width};
    case 8: return {H - v1, u0, r.height, r.width};
    default: return r;
  }
}

// Turns a stored-frame image into the oriented frame with the operations
// OpenCV's imread applies for each orientation.
cv::Mat orient(const cv::Mat& stored, int orientation) {
  cv::Mat out, t;
  switch (orientation) {
    case 2: cv::flip(stored, out, 1); break;
    case 3: cv::flip(stored, out, -1); break;
    case 4: cv::flip(stored, out, 0); break;
    case 5: cv::transpose(stored, out); break;
    case 6: cv::transpose(stored, t); cv::flip(t, out, 1); break;
    case 7: cv::transpose(stored, t); cv::flip(t, out, -1); break;
    case 8: cv::transpose(stored, t); cv::flip(t, out, 0); break;
    default: out = stored; break;
  }
  return out;
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

// `region` clipped to an image of size `size`, in 64 bits so that no
// rectangle a caller passes can overflow; empty when nothing is left.
cv::Rect clip(const cv::Rect& region, cv::Size size) {
  const std::int64_t x0 = std::max<std::int64_t>(region.x, 0), y0 = std::max<std::int64_t>(region.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{region.x} + region.width, size.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{region.y} + region.height, size.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Whether the orientation reverses the oriented frame's x or y axis against
// the stored frame's (see stored_rect).
bool reverses_x(int orientation) {
  return orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
}
bool reverses_y(int orientation) {
  return orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
}

// The reduced-frame rectangle covering the full-resolution `region` of an
// oriented frame of `size`: from floor(x / r) (which origin >= 0 keeps below
// the region's start) to ceil((x + w) / r + origin), within the reduced
// frame; origin is ((ceil(N / r) * r) - N) / r along a reversed axis.
cv::Rect reduced_cover(const cv::Rect& region, int r, cv::Size size, int orientation) {
  const int x0 = region.x / r, y0 = region.y / r;
  const int w = ceil_div(size.width, r), h = ceil_div(size.height, r);
  const int x_shift = reverses_x(orientation) ? w * r - size.width : 0;
  const int y_shift = reverses_y(orientation) ? h * r - size.height : 0;
  const int x1 = std::min(w, ceil_div(region.x + region.width + x_shift, r));
  const int y1 = std::min(h, ceil_div(region.y + region.height + y_shift, r));
  return {x0, y0, x1 - x0, y1 - y0};
}

// jpeg_region::origin for an oriented frame of `size` at reduction r.
cv::Point2d reduced_origin(int r, cv::Size size, int orientation) {
  const auto shift = [r](int side) { return ceil_div(side, r) - static_cast<double>(side) / r; };
  return {reverses_x(orientation) ? shift(size.width) : 0.0, reverses_y(orientation) ? shift(size.height) : 0.0};
}

// Output pixels decoded beyond the wanted rectangle on each side, along x
// (columns) or y (rows). libjpeg treats the decoded band's edges as the
// image's: fancy upsampling of subsampled chroma looks one chroma sample
// (up to two output pixels) away, and the block smoothing of a progressive
// file whose later scans are missing (a truncated one) looks two blocks of
// every component away, i.e. up to two iMCUs.
int band_margin(const jpeg_decompress_struct& info, bool along_x) {
  constexpr int upsampling_reach = 2;
  if (!info.progressive_mode) return upsampling_reach;
#if JPEG_LIB_VERSION >= 70
  const int block = along_x ? info.min_DCT_h_scaled_size : info.min_DCT_v_scaled_size;
#else
  const int block = info.min_DCT_scaled_size;
#endif
  const int imcu = block * (along_x ? info.max_h_samp_factor : info.max_v_samp_factor);
  return 2 * imcu + upsampling_reach;
}

// CMYK (YCCK arrives converted to CMYK) to BGR as OpenCV's imread converts
// it, including its treatment of the values as inverted (Adobe) CMYK.
void cmyk_to_bgr(const cv::Mat& cmyk, cv::Mat& bgr) {
  bgr.create(cmyk.size(), CV_8UC3);
  for (int y = 0; y < cmyk.rows; ++y) {
    const unsigned char* in = cmyk.ptr<unsigned char>(y);
    unsigned char* out = bgr.ptr<unsigned char>(y);
    for (int x = 0; x < cmyk.cols; ++x, in += 4, out += 3) {
      const int k = in[3];
      out[2] = static_cast<unsigned char>(k - ((255 - in[0]) * k >> 8));
      out[1] = static_cast<unsigned char>(k - ((255 - in[1]) * k >> 8));
      out[0] = static_cast<unsigned char>(k - ((255 - in[2]) * k >> 8));
    }
  }
}

// ---- Where libjpeg's column crop is known good --------------------------------

// Reductions as bits: bit r for 1/r.
constexpr unsigned at_1 = 1u << 1, at_2 = 1u << 2, at_4 = 1u << 4, at_8 = 1u << 8;
constexpr unsigned at_every = at_1 | at_2 | at_4 | at_8;

// A sampling layout (jpeg_header::sampling) and the reductions at which
// jpeg_crop_scanline was tested to give, in the region, the whole-width
// decode's pixels byte for byte, for baseline, progressive, arithmetic and
// arithmetic progressive coding with the band at the picture's left edge,
// middle and right edge (tests/core/jpeg_region_test.cpp,
// jpeg_region_sampling, which must list every layout named here).
// libjpeg-turbo 2.1 crops 4x2 and 2x4 luma over 1x1 chroma wrong at 1/2 and
// 1/4: bands of garbage, 10-54 dB against the whole-width decode, for 2x4
// partly read from its own never-written row buffers, so differing from run
// to run. A layout or reduction not listed here is therefore decoded across
// its whole width at the asked reduction, as imread decodes it. That costs
// little more than the crop (every column's entropy data is decoded either
// way, and the extra columns' IDCT is a reduced one) and less than decoding
// the region at 1/1, which would also change the reduction the caller
// planned for.
struct known_crop {
  const char* sampling;
  unsigned reductions;
};

constexpr known_crop known_crops[] = {
    {"1x1", at_every},                                // grey
    {"1x1,1x1,1x1", at_every},                        // 4:4:4, RGB
    {"2x1,1x1,1x1", at_every},                        // 4:2:2
    {"1x2,1x1,1x1", at_every},                        // 4:4:0
    {"2x2,1x1,1x1", at_every},                        // 4:2:0
    {"4x1,1x1,1x1", at_every},                        // 4:1:1
    {"1x4,1x1,1x1", at_every},
    {"4x2,1x1,1x1", at_1 | at_8},
    {"2x4,1x1,1x1", at_1 | at_8},
    {"3x1,1x1,1x1", at_every},
    {"1x3,1x1,1x1", at_every},
    {"3x2,1x1,1x1", at_every},
    {"2x3,1x1,1x1", at_every},
    {"2x1,2x1,2x1", at_every},                        // 4:4:4 in 2x1 blocks
    {"2x2,1x2,1x2", at_every},                        // 4:2:2 in 2x2 blocks
    {"2x2,2x1,2x1", at_every},                        // 4:4:0 in 2x2 blocks
    {"4x1,2x1,2x1", at_every},                        // 4:2:2 in 4x1 blocks
    {"1x1,2x2,2x2", at_every},                        // chroma finer than luma
    {"1x1,1x1,1x1,1x1", at_every},                    // CMYK
    {"2x2,1x1,1x1,2x2", at_every},                    // YCCK as libjpeg writes it
};

// Whether jpeg_crop_scanline decodes files of `sampling` right at 1/`reduction`.
bool crop_is_known_good(const std::string& sampling, int reduction) {
  for (const known_crop& k : known_crops) {
    if (sampling == k.sampling) return (k.reductions & (1u << reduction)) != 0;
  }
  return false;
}

// The rows and columns of the stored reduced frame that one call decodes.
struct band {
  cv::Rect wanted;      // stored frame at the reduction
  int first_row = 0;    // decoded from here (wanted.y less the margin)
  JDIMENSION x = 0;     // decoded columns, as libjpeg widened them
  JDIMENSION width = 0;
  bool cropped = false;  // set once libjpeg was asked to decode only these columns
};

// The band for `wanted`, once jpeg_calc_output_dimensions has run: whole
// rows unless the crop of the file's `sampling` is known good at `reduction`.
band plan_band(const cv::Rect& wanted, const jpeg_decompress_struct& info, const std::string& sampling,
               int reduction) {
  band b;
  b.wanted = wanted;
  b.first_row = std::max(0, wanted.y - band_margin(info, false));
  b.width = info.output_width;
  if (!crop_is_known_good(sampling, reduction)) return b;
  const int x0 = std::max(0, wanted.x - band_margin(info, true));
  const int x1 = std::min(static_cast<int>(info.output_width), wanted.x + wanted.width + band_margin(info, true));
  b.x = static_cast<JDIMENSION>(x0);
  b.width = static_cast<JDIMENSION>(x1 - x0);
  return b;
}

// Decodes the rows b.first_row .. bottom of b.wanted of the band's columns
// into `rows` (allocated here; the band's full decoded width) and
// returns how many rows libjpeg delivered. Called under decoder::guarded:
// holds no objects with destructors.
int decode_band(jpeg_decompress_struct& info, band& b, cv::Mat& rows) {
  jpeg_start_decompress(&info);
  // libjpeg moves x left to an iMCU boundary and widens the band to match.
  if (b.width < info.output_width) {
    jpeg_crop_scanline(&info, &b.x, &b.width);
    b.cropped = true;
  }
  if (b.first_row > 0) jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(b.first_row));
  const int count = b.wanted.y + b.wanted.height - b.first_row;
  // Not cleared: each delivered row is written whole, and the caller
  // refuses a band with a row not delivered.
  rows.create(count, static_cast<int>(b.width), CV_8UC(info.output_components));
  int delivered = 0;
  for (int y = 0; y < count; ++y) {
    JSAMPROW row = rows.ptr<unsigned char>(y);
    delivered += static_cast<int>(jpeg_read_scanlines(&info, &row, 1));
  }
  // The rows below are not needed: stop without decoding them.
  jpeg_abort_decompress(&info);
  return delivered;
}

}  // namespace

namespace vintrel {

cv::Size jpeg_header::oriented_size() const { return oriented_size(1); }

cv::Size jpeg_header::oriented_size(int reduction) const {
  const int w = ceil_div(width, reduction), h = ceil_div(height, reduction);
  return swaps_axes(orientation) ? cv::Size(h, w) : cv::Size(w, h);
}

jpeg_header read_jpeg_header(const image_input& input) {
  decoder d(input);
  d.read_header();
  return header_of(d.info);
}

int choose_reduction(cv::Size region, cv::Size output) {
  if (region.width <= 0 || region.height <= 0 || output.width <= 0 || output.height <= 0) return 1;
  for (int r : {8, 4, 2}) {
    if (std::int64_t{region.width} >= std::int64_t{output.width} * r &&
        std::int64_t{region.height} >= std::int64_t{output.height} * r) {
      return r;
    }
  }
  return 1;
}

jpeg_region decode_jpeg_region(const image_input& input, cv::Rect region, int reduction, std::int64_t max_pixels) {
  if (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8) {
    throw std::invalid_argument("JPEG reduction must be 1, 2, 4 or 8, not " + std::to_string(reduction));
  }
  decoder d(input);
  d.read_header();
  jpeg_region out;
  out.header = header_of(d.info);
  out.reduction = reduction;
  const jpeg_header& h = out.header;
  if (std::int64_t{h.width} * h.height > max_pixels) {
    d.fail(std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels, more than the limit of " +
           std::to_string(max_pixels));
  }
  const cv::Rect clipped = clip(region, h.oriented_size());
  if (clipped.empty()) {
    throw std::invalid_argument(input.name + ": region " + std::to_string(region.width) + " x " +
                                std::to_string(region.height) + " at (" + std::to_string(region.x) + ", " +
                                std::to_string(region.y) + ") lies outside the image");
  }
  out.rect = reduced_cover(clipped, reduction, h.oriented_size(), h.orientation);
  out.origin = reduced_origin(reduction, h.oriented_size(), h.orientation);

  d.info.scale_num = 1;
  d.info.scale_denom = static_cast<unsigned int>(reduction);
  // imread's settings: the library's defaults (slow integer IDCT, fancy
  // upsampling), BGR straight from libjpeg, CMYK converted afterwards.
  d.info.out_color_space = d.info.num_components == 4 ? JCS_CMYK : JCS_EXT_BGR;
  const cv::Rect wanted = stored_rect(out.rect, h.oriented_size(reduction), h.orientation);
  d.guarded([&] { jpeg_calc_output_dimensions(&d.info); });
  band b = plan_band(wanted, d.info, h.sampling, reduction);
  cv::Mat rows;
  int delivered = 0;
  d.guarded([&] { delivered = decode_band(d.info, b, rows); });
  // A row libjpeg did not deliver would be a row of zeros passed off as
  // the picture: the file counts as undecodable instead.
  if (delivered != rows.rows) {
    d.fail("libjpeg delivered " + std::to_string(delivered) + " of " + std::to_string(rows.rows) + " rows");
  }
  out.column_crop = b.cropped;

  const cv::Rect in_rows(wanted.x - static_cast<int>(b.x), wanted.y - b.first_row, wanted.width, wanted.height);
  cv::Mat stored = rows(in_rows);
  if (stored.channels() == 4) {
    cv::Mat bgr;
    cmyk_to_bgr(stored, bgr);
    stored = bgr;
  }
  out.pixels = orient(stored, h.orientation);
  if (out.pixels.data == rows.data || !out.pixels.isContinuous()) out.pixels = out.pixels.clone();
  out.warnings = d.warnings();
  out.first_warning = d.first_warning();
  return out;
}

}  // namespace vintrel
