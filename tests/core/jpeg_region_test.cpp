// Region decoding of JPEG files: the pixels a region decode returns are those
// cv::imread returns for the same crop (at full size and at each DCT
// reduction), for every EXIF orientation, every chroma sampling, grey, CMYK,
// YCCK, progressive and truncated files; the orientation is read as imread
// reads it from well-formed and malformed EXIF data; bad files become
// exceptions naming the file, never an exit.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <jpeglib.h>

#include "core/jpeg_region.h"
#include "support/fixtures.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr std::int64_t no_pixel_limit = std::int64_t{1} << 40;

// ---- Photographs and encoders ------------------------------------------------

// A photo-like picture: smooth gradients, hard-edged shapes of random colour
// and sensor-like noise, so every 8 x 8 block carries detail at every
// frequency and chroma changes across block edges.
cv::Mat make_photo(int width, int height, unsigned seed) {
  cv::Mat img(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    auto* p = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      p[x] = cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height),
                       static_cast<uchar>((x + 2 * y) % 256));
    }
  }
  cv::RNG rng(seed);
  for (int i = 0; i < 12; ++i) {
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Point b(rng.uniform(0, width), rng.uniform(0, height));
    if (i % 2 == 0) cv::rectangle(img, a, b, colour, cv::FILLED);
    else cv::circle(img, a, rng.uniform(2, std::max(3, width / 4)), colour, cv::FILLED);
  }
  cv::Mat noise(img.size(), CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 10);
  cv::Mat noisy;
  cv::add(img, noise, noisy, cv::noArray(), CV_8UC3);
  return noisy;
}

bytes encode_opencv(const cv::Mat& img, std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 90}) {
  bytes out;
  if (!cv::imencode(".jpg", img, out, params)) throw std::runtime_error("imencode failed");
  return out;
}

// How a test file is coded by libjpeg directly (what OpenCV's encoder cannot
// write: other chroma samplings, CMYK, YCCK).
struct coding {
  J_COLOR_SPACE stored = JCS_YCbCr;  // JCS_YCbCr, JCS_RGB, JCS_GRAYSCALE, JCS_CMYK, JCS_YCCK
  int h_samp = 2, v_samp = 2;       // of the first component
  bool progressive = false;
  int quality = 90;
  bool arithmetic = false;
  // Every component's factors as jpeg_header::sampling spells them
  // ("4x2,1x1,1x1"); when given, they replace h_samp and v_samp.
  std::string sampling = "";
};

// Sets each component's factors from "HxV,HxV,...".
void set_sampling(jpeg_compress_struct& info, const std::string& sampling) {
  std::size_t at = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const std::size_t x = sampling.find('x', at), end = sampling.find(',', at);
    if (x == std::string::npos) throw std::invalid_argument("sampling " + sampling + ": too few components");
    info.comp_info[c].h_samp_factor = std::stoi(sampling.substr(at, x - at));
    info.comp_info[c].v_samp_factor = std::stoi(sampling.substr(x + 1, end - x - 1));
    at = end == std::string::npos ? sampling.size() : end + 1;
  }
  if (at != sampling.size()) throw std::invalid_argument("sampling " + sampling + ": too many components");
}

bytes encode_libjpeg(const cv::Mat& bgr, const coding& c) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(bgr.cols);
  info.image_height = static_cast<JDIMENSION>(bgr.rows);
  cv::Mat input;
  if (c.stored == JCS_GRAYSCALE) {
    cv::cvtColor(bgr, input, cv::COLOR_BGR2GRAY);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
  } else if (c.stored == JCS_CMYK || c.stored == JCS_YCCK) {
    // Any four channels: the picture's B, G, R and a fourth from their mean.
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    planes.push_back(255 - grey);
    cv::merge(planes, input);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
  } else {
    input = bgr;
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
  }
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, c.stored);
  jpeg_set_quality(&info, c.quality, TRUE);
  info.comp_info[0].h_samp_factor = c.h_samp;
  info.comp_info[0].v_samp_factor = c.v_samp;
  if (!c.sampling.empty()) set_sampling(info, c.sampling);
  if (c.progressive) jpeg_simple_progression(&info);
  info.arith_code = c.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < input.rows; ++y) {
    JSAMPROW row = input.ptr<unsigned char>(y);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// ---- EXIF ---------------------------------------------------------------------

void put16(bytes& b, std::uint32_t v, bool little) {
  if (little) b.insert(b.end(), {static_cast<uchar>(v), static_cast<uchar>(v >> 8)});
  else b.insert(b.end(), {static_cast<uchar>(v >> 8), static_cast<uchar>(v)});
}
void put32(bytes& b, std::uint32_t v, bool little) {
  if (little) {
    put16(b, v & 0xFFFF, true);
    put16(b, v >> 16, true);
  } else {
    put16(b, v >> 16, false);
    put16(b, v & 0xFFFF, false);
  }
}

struct ifd_entry {
  std::uint32_t tag, type, count, value;  // value: a SHORT sits in the field's first two bytes
};

// An APP1 payload: "Exif\0\0", a TIFF header whose IFD0 lies at 8 and holds
// `entries`, then `tail` (data that entries may point into).
bytes exif_payload(const std::vector<ifd_entry>& entries, bool little = true, const bytes& tail = {}) {
  bytes b = {'E', 'x', 'i', 'f', 0, 0};
  b.push_back(little ? 'I' : 'M');
  b.push_back(little ? 'I' : 'M');
  put16(b, 42, little);
  put32(b, 8, little);
  put16(b, static_cast<std::uint32_t>(entries.size()), little);
  for (const ifd_entry& e : entries) {
    put16(b, e.tag, little);
    put16(b, e.type, little);
    put32(b, e.count, little);
    if (e.type == 3) {
      put16(b, e.value, little);
      put16(b, 0, little);
    } else {
      put32(b, e.value, little);
    }
  }
  put32(b, 0, little);  // no next IFD
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

bytes orientation_payload(int orientation, bool little = true) {
  return exif_payload({{0x0112, 3, 1, static_cast<std::uint32_t>(orientation)}}, little);
}

// `jpeg` with an APP1 segment holding `payload` right after SOI.
bytes with_app1(const bytes& jpeg, const bytes& payload) {
  bytes out(jpeg.begin(), jpeg.begin() + 2);
  const std::size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xE1, static_cast<uchar>(length >> 8), static_cast<uchar>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

void write_file(const std::string& path, const bytes& data) {
  fixtures::write_text(path, std::string(data.begin(), data.end()));
}

// ---- Comparisons --------------------------------------------------------------

double psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

int reduced_flag(int reduction) {
  switch (reduction) {
    case 2: return cv::IMREAD_REDUCED_COLOR_2;
    case 4: return cv::IMREAD_REDUCED_COLOR_4;
    case 8: return cv::IMREAD_REDUCED_COLOR_8;
    default: return cv::IMREAD_COLOR;
  }
}

// Regions (oriented, full resolution) of an image of size `s`: the whole, a
// pixel, the corners and edges, and bands that cross iMCU boundaries.
std::vector<cv::Rect> regions_of(cv::Size s) {
  return {{0, 0, s.width, s.height},
          {0, 0, 1, 1},
          {s.width - 1, s.height - 1, 1, 1},
          {s.width / 3, s.height / 4, s.width / 2, s.height / 2},
          {17, 9, 31, 45},
          {s.width - 40, 3, 40, s.height - 3},
          {5, s.height - 23, s.width - 10, 23},
          {15, 15, 2, 2}};
}

// Every region of regions_of() decoded at `reduction` equals the same crop
// of imread at that reduction, byte for byte.
void expect_regions_match_imread(const std::string& path, int reduction, const std::string& what) {
  const cv::Mat reference = cv::imread(path, reduced_flag(reduction));
  ASSERT_FALSE(reference.empty()) << what;
  const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
  ASSERT_EQ(header.oriented_size(reduction), reference.size()) << what << " at 1/" << reduction;
  for (const cv::Rect& region : regions_of(header.oriented_size())) {
    const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, region, reduction, no_pixel_limit);
    const std::string where = what + " at 1/" + std::to_string(reduction) + " region " +
                              std::to_string(region.x) + "," + std::to_string(region.y) + " " +
                              std::to_string(region.width) + "x" + std::to_string(region.height);
    ASSERT_EQ(got.pixels.type(), CV_8UC3) << where;
    ASSERT_EQ(got.pixels.size(), got.rect.size()) << where;
    // The rectangle covers the region once reduced.
    EXPECT_LE(got.rect.x * reduction, region.x) << where;
    EXPECT_LE(got.rect.y * reduction, region.y) << where;
    EXPECT_GE((got.rect.x + got.rect.width) * reduction, region.x + region.width) << where;
    EXPECT_GE((got.rect.y + got.rect.height) * reduction, region.y + region.height) << where;
    EXPECT_EQ(cv::norm(got.pixels, reference(got.rect), cv::NORM_INF), 0.0) << where;
  }
}

// ---- Orientation and reduction on generated photos --------------------------

struct orientation_case {
  int orientation;
  bool little_endian;
};

class jpeg_region_orientation : public ::testing::TestWithParam<orientation_case> {};

// A 4:2:0, quality 90 photo (OpenCV's encoder) whose size is no multiple of
// the 16-pixel iMCU, tagged with each orientation: every region at every
// reduction equals imread's crop exactly.
TEST_P(jpeg_region_orientation, regions_equal_imread_at_every_reduction) {
  const orientation_case c = GetParam();
  fixtures::temp_dir dir;
  const std::string path = dir.file("photo.jpg");
  write_file(path, with_app1(encode_opencv(make_photo(333, 251, 7)), orientation_payload(c.orientation, c.little_endian)));
  const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
  EXPECT_EQ(header.orientation, c.orientation);
  EXPECT_EQ(header.oriented_size(), cv::imread(path).size());
  for (int reduction : {1, 2, 4, 8}) {
    expect_regions_match_imread(path, reduction, "orientation " + std::to_string(c.orientation));
  }
}

INSTANTIATE_TEST_SUITE_P(all, jpeg_region_orientation,
                         ::testing::Values(orientation_case{1, true}, orientation_case{2, false},
                                           orientation_case{3, true}, orientation_case{4, false},
                                           orientation_case{5, true}, orientation_case{6, false},
                                           orientation_case{7, true}, orientation_case{8, false}));

// The DCT reduction is a different filter from area averaging; on a photo it
// stays close. Measured on these 640 x 480 photos (quality 90, 4:2:0):
// 37.6-40.0 dB at 1/2, 43.7-45.2 dB at 1/4, 47.8-49.1 dB at 1/8, while the
// same comparison one reduced pixel off scores 21.2-27.4 dB. The bound,
// 33 dB, sits between the two.
TEST(jpeg_region_reduced, close_to_area_resize_of_the_full_decode) {
  fixtures::temp_dir dir;
  for (int orientation : {1, 6}) {
    const std::string path = dir.file("photo" + std::to_string(orientation) + ".jpg");
    write_file(path, with_app1(encode_opencv(make_photo(640, 480, 11 + orientation)), orientation_payload(orientation)));
    const cv::Mat full = cv::imread(path);
    const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
    const cv::Rect region(100, 60, 300, 400);
    for (int reduction : {2, 4, 8}) {
      const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, region, reduction, no_pixel_limit);
      cv::Mat area;
      cv::resize(full, area, header.oriented_size(reduction), 0, 0, cv::INTER_AREA);
      const double db = psnr(got.pixels, area(got.rect));
      const double shifted_db = psnr(got.pixels, area(got.rect + cv::Point(1, 0)));
      std::printf("orientation %d, 1/%d: PSNR %.1f dB against INTER_AREA of the full decode (%.1f dB one pixel off)\n",
                  orientation, reduction, db, shifted_db);
      EXPECT_GE(db, 33.0) << "orientation " << orientation << ", 1/" << reduction;
      EXPECT_LT(shifted_db, 33.0) << "a region one pixel off must fail the bound, 1/" << reduction;
    }
  }
}

// Each reduced pixel as the box average of the full decode over the span
// `origin` places it at: reduced pixel m covers full-resolution pixels from
// (m - origin) * r, r of them (clipped to the image).
cv::Mat box_average(const cv::Mat& full, int r, cv::Point2d origin, cv::Size reduced) {
  cv::Mat out(reduced, CV_8UC3);
  const int sx = static_cast<int>(std::lround(origin.x * r)), sy = static_cast<int>(std::lround(origin.y * r));
  for (int m = 0; m < reduced.height; ++m) {
    for (int n = 0; n < reduced.width; ++n) {
      const int x0 = std::max(0, n * r - sx), x1 = std::min(full.cols, n * r - sx + r);
      const int y0 = std::max(0, m * r - sy), y1 = std::min(full.rows, m * r - sy + r);
      const cv::Scalar mean = cv::mean(full(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
      out.at<cv::Vec3b>(m, n) = cv::Vec3b(cv::saturate_cast<uchar>(mean[0]), cv::saturate_cast<uchar>(mean[1]),
                                          cv::saturate_cast<uchar>(mean[2]));
    }
  }
  return out;
}

// libjpeg reduces the stored frame from its own origin, so along an axis the
// orientation reverses, a side the reduction does not divide leaves the
// full-resolution frame part of a reduced pixel away from the reduced
// frame's origin; `origin` says by how much. Stored 202 x 150: at 1/4 both
// sides are off by half a reduced pixel. The reduced pixels must match the
// box averages placed by `origin`, and clearly better than placed without it
// wherever it is not 0.
TEST(jpeg_region_reduced, origin_places_the_full_frame_in_the_reduced_one) {
  fixtures::temp_dir dir;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string path = dir.file("odd" + std::to_string(orientation) + ".jpg");
    write_file(path, with_app1(encode_opencv(make_photo(202, 150, 40 + orientation)), orientation_payload(orientation)));
    const cv::Mat full = cv::imread(path);
    const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
    for (int reduction : {4, 8}) {
      const cv::Rect region(cv::Point(0, 0), header.oriented_size());
      const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, region, reduction, no_pixel_limit);
      const cv::Size reduced = header.oriented_size(reduction);
      ASSERT_EQ(got.rect, cv::Rect(cv::Point(0, 0), reduced));
      const double placed = psnr(got.pixels, box_average(full, reduction, got.origin, reduced));
      const double unplaced = psnr(got.pixels, box_average(full, reduction, cv::Point2d(0, 0), reduced));
      std::printf("orientation %d, 1/%d: origin (%.3f, %.3f), %.1f dB placed, %.1f dB at origin 0\n", orientation,
                  reduction, got.origin.x, got.origin.y, placed, unplaced);
      EXPECT_GE(placed, 30.0) << "orientation " << orientation << ", 1/" << reduction;
      if (got.origin != cv::Point2d(0, 0)) {
        EXPECT_GT(placed, unplaced + 1.0) << "orientation " << orientation << ", 1/" << reduction;
      }
    }
  }
}

// ---- Codings: sampling, colour models, progressive ------------------------------

struct coding_case {
  const char* name;
  coding c;
};

class jpeg_region_coding : public ::testing::TestWithParam<coding_case> {};

TEST_P(jpeg_region_coding, regions_equal_imread_at_every_reduction) {
  const coding_case& cc = GetParam();
  fixtures::temp_dir dir;
  const std::string path = dir.file("coded.jpg");
  write_file(path, with_app1(encode_libjpeg(make_photo(203, 149, 3), cc.c), orientation_payload(7)));
  for (int reduction : {1, 2, 4, 8}) expect_regions_match_imread(path, reduction, cc.name);
}

INSTANTIATE_TEST_SUITE_P(
    all, jpeg_region_coding,
    ::testing::Values(coding_case{"ycbcr_420", {JCS_YCbCr, 2, 2, false}}, coding_case{"ycbcr_422", {JCS_YCbCr, 2, 1, false}},
                      coding_case{"ycbcr_440", {JCS_YCbCr, 1, 2, false}}, coding_case{"ycbcr_444", {JCS_YCbCr, 1, 1, false}},
                      coding_case{"ycbcr_411", {JCS_YCbCr, 4, 1, false}}, coding_case{"rgb", {JCS_RGB, 1, 1, false}},
                      coding_case{"grey", {JCS_GRAYSCALE, 1, 1, false}}, coding_case{"cmyk", {JCS_CMYK, 1, 1, false}},
                      coding_case{"ycck_420", {JCS_YCCK, 2, 2, false}},
                      coding_case{"progressive_420", {JCS_YCbCr, 2, 2, true}},
                      coding_case{"progressive_422", {JCS_YCbCr, 2, 1, true}},
                      coding_case{"progressive_grey", {JCS_GRAYSCALE, 1, 1, true}},
                      coding_case{"progressive_cmyk", {JCS_CMYK, 1, 1, true}}),
    [](const ::testing::TestParamInfo<coding_case>& p) { return std::string(p.param.name); });

// ---- Sampling layouts: the column crop only where it is right ---------------------

// Bit r: reduction 1/r.
constexpr unsigned at_1 = 1u << 1, at_2 = 1u << 2, at_4 = 1u << 4, at_8 = 1u << 8;
constexpr unsigned at_every = at_1 | at_2 | at_4 | at_8;

struct layout_case {
  const char* name;
  J_COLOR_SPACE stored;
  const char* sampling;   // every component's factors
  unsigned cropped_at;    // the reductions at which libjpeg must crop columns
};

// Frees heap blocks of many sizes filled with `pattern`, so that a decoder
// that reads memory it never wrote finds other bytes on its next run.
void scribble_heap(unsigned char pattern) {
  std::vector<void*> blocks;
  for (std::size_t size = 64; size <= (std::size_t{1} << 17); size *= 2) {
    for (int k = 0; k < 4; ++k) {
      void* block = std::malloc(size);
      std::memset(block, pattern, size);
      blocks.push_back(block);
    }
  }
  for (void* block : blocks) std::free(block);
}

class jpeg_region_sampling : public ::testing::TestWithParam<layout_case> {};

// Each layout, coded baseline, progressive, arithmetic and both, at every
// reduction, with a band at the left edge (rows from the upper middle), in
// the middle (from the top) and at the right edge (to the bottom) of a
// 419 x 317 picture (no multiple of any iMCU): the region equals the same
// crop of imread's decode of the whole picture at that reduction, byte for
// byte (so the PSNR bound is infinite: any wrong pixel fails), a second
// decode after the heap was scribbled on gives the same bytes, and libjpeg
// crops the columns exactly where the layout is known to crop right (and
// nowhere for a layout the table does not list).
// Cropping every layout (as this decoder did) fails 4x2 and 2x4 luma at 1/2
// and 1/4 with libjpeg-turbo 2.1, and those alone: 2x4 measured 11-16 dB
// against the whole-width decode, with second decodes differing; 4x2
// 18-54 dB.
TEST_P(jpeg_region_sampling, regions_equal_the_whole_width_decode) {
  const layout_case& lc = GetParam();
  const cv::Size size(419, 317);
  const int quarter = size.width / 4;
  const cv::Rect bands[] = {{0, size.height / 5, quarter, size.height / 3},
                            {size.width * 3 / 8, 0, quarter, size.height / 2},
                            {size.width - quarter, size.height / 2, quarter, size.height - size.height / 2}};
  const char* band_names[] = {"left", "middle", "right"};
  const struct {
    const char* name;
    bool progressive, arithmetic;
  } entropies[] = {{"baseline", false, false}, {"progressive", true, false}, {"arithmetic", false, true},
                   {"arithmetic progressive", true, true}};
  fixtures::temp_dir dir;
  for (const auto& e : entropies) {
    coding c;
    c.stored = lc.stored;
    c.sampling = lc.sampling;
    c.progressive = e.progressive;
    c.arithmetic = e.arithmetic;
    const std::string path = dir.file(std::string(lc.name) + "_" + e.name + ".jpg");
    write_file(path, encode_libjpeg(make_photo(size.width, size.height, 17), c));
    ASSERT_EQ(vintrel::read_jpeg_header(path).sampling, lc.sampling) << e.name;
    for (int reduction : {1, 2, 4, 8}) {
      const cv::Mat whole = cv::imread(path, reduced_flag(reduction));
      ASSERT_FALSE(whole.empty()) << e.name;
      for (int k = 0; k < 3; ++k) {
        const std::string where =
            std::string(e.name) + " at 1/" + std::to_string(reduction) + ", band " + band_names[k];
        const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, bands[k], reduction, no_pixel_limit);
        ASSERT_EQ(got.pixels.size(), got.rect.size()) << where;
        EXPECT_EQ(got.column_crop, (lc.cropped_at & (1u << reduction)) != 0) << where;
        const cv::Mat expected = whole(got.rect);
        EXPECT_EQ(cv::norm(got.pixels, expected, cv::NORM_INF), 0.0)
            << where << ": PSNR " << psnr(got.pixels, expected) << " dB against the whole-width decode";
        scribble_heap(static_cast<unsigned char>(0x5A + k));
        const vintrel::jpeg_region again = vintrel::decode_jpeg_region(path, bands[k], reduction, no_pixel_limit);
        EXPECT_EQ(cv::norm(got.pixels, again.pixels, cv::NORM_INF), 0.0) << where << ": a second decode differs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, jpeg_region_sampling,
    ::testing::Values(layout_case{"grey", JCS_GRAYSCALE, "1x1", at_every},
                      layout_case{"ycbcr_1x1", JCS_YCbCr, "1x1,1x1,1x1", at_every},
                      layout_case{"rgb_1x1", JCS_RGB, "1x1,1x1,1x1", at_every},
                      layout_case{"ycbcr_2x1", JCS_YCbCr, "2x1,1x1,1x1", at_every},
                      layout_case{"ycbcr_1x2", JCS_YCbCr, "1x2,1x1,1x1", at_every},
                      layout_case{"ycbcr_2x2", JCS_YCbCr, "2x2,1x1,1x1", at_every},
                      layout_case{"ycbcr_4x1", JCS_YCbCr, "4x1,1x1,1x1", at_every},
                      layout_case{"ycbcr_1x4", JCS_YCbCr, "1x4,1x1,1x1", at_every},
                      layout_case{"ycbcr_4x2", JCS_YCbCr, "4x2,1x1,1x1", at_1 | at_8},
                      layout_case{"ycbcr_2x4", JCS_YCbCr, "2x4,1x1,1x1", at_1 | at_8},
                      layout_case{"ycbcr_3x1", JCS_YCbCr, "3x1,1x1,1x1", at_every},
                      layout_case{"ycbcr_1x3", JCS_YCbCr, "1x3,1x1,1x1", at_every},
                      layout_case{"ycbcr_3x2", JCS_YCbCr, "3x2,1x1,1x1", at_every},
                      layout_case{"ycbcr_2x3", JCS_YCbCr, "2x3,1x1,1x1", at_every},
                      layout_case{"ycbcr_2x1_all", JCS_YCbCr, "2x1,2x1,2x1", at_every},
                      layout_case{"ycbcr_2x2_1x2", JCS_YCbCr, "2x2,1x2,1x2", at_every},
                      layout_case{"ycbcr_2x2_2x1", JCS_YCbCr, "2x2,2x1,2x1", at_every},
                      layout_case{"ycbcr_1x1_2x2", JCS_YCbCr, "1x1,2x2,2x2", at_every},
                      layout_case{"ycbcr_4x1_2x1", JCS_YCbCr, "4x1,2x1,2x1", at_every},
                      layout_case{"cmyk", JCS_CMYK, "1x1,1x1,1x1,1x1", at_every},
                      // Outside the table: whole rows at every reduction.
                      layout_case{"grey_2x2", JCS_GRAYSCALE, "2x2", 0},
                      layout_case{"ycck", JCS_YCCK, "2x2,1x1,1x1,2x2", at_every}),
    [](const ::testing::TestParamInfo<layout_case>& p) { return std::string(p.param.name); });

TEST(jpeg_region_header, declares_what_the_file_codes) {
  struct {
    coding c;
    vintrel::jpeg_colour colour;
    int components;
  } cases[] = {{{JCS_YCbCr, 2, 2, false}, vintrel::jpeg_colour::ycbcr, 3},
               {{JCS_GRAYSCALE, 1, 1, true}, vintrel::jpeg_colour::grey, 1},
               {{JCS_CMYK, 1, 1, false}, vintrel::jpeg_colour::cmyk, 4},
               {{JCS_YCCK, 2, 2, true}, vintrel::jpeg_colour::ycck, 4},
               {{JCS_RGB, 1, 1, false}, vintrel::jpeg_colour::rgb, 3}};
  fixtures::temp_dir dir;
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("h" + std::to_string(i++) + ".jpg");
    write_file(path, with_app1(encode_libjpeg(make_photo(70, 30, 1), c.c), orientation_payload(5)));
    const vintrel::jpeg_header h = vintrel::read_jpeg_header(path);
    EXPECT_EQ(h.width, 70) << path;
    EXPECT_EQ(h.height, 30) << path;
    EXPECT_EQ(h.components, c.components) << path;
    EXPECT_EQ(h.colour, c.colour) << path;
    EXPECT_EQ(h.progressive, c.c.progressive) << path;
    EXPECT_EQ(h.orientation, 5) << path;
    EXPECT_EQ(h.oriented_size(), cv::Size(30, 70)) << path;
    EXPECT_EQ(h.oriented_size(8), cv::Size(4, 9)) << path;
  }
}

// ---- Damaged files -------------------------------------------------------------

// A file cut short decodes as far as it goes, the rest filled as imread
// fills it, with libjpeg's warning counted instead of printed.
TEST(jpeg_region_damaged, truncated_file_decodes_like_imread_with_a_warning) {
  for (bool progressive : {false, true}) {
    fixtures::temp_dir dir;
    const std::string path = dir.file("cut.jpg");
    bytes data = encode_libjpeg(make_photo(160, 120, 5), {JCS_YCbCr, 2, 2, progressive});
    data.resize(data.size() * 6 / 10);
    write_file(path, data);
    const std::string what = progressive ? "progressive" : "baseline";
    for (int reduction : {1, 4}) expect_regions_match_imread(path, reduction, what);
    const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, {0, 100, 160, 20}, 1, no_pixel_limit);
    EXPECT_GE(got.warnings, 1) << what;
    EXPECT_NE(got.first_warning.find("Premature end"), std::string::npos) << what << ": " << got.first_warning;
  }
}

TEST(jpeg_region_damaged, sound_file_has_no_warning) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("ok.jpg");
  write_file(path, encode_opencv(make_photo(64, 48, 2)));
  const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, {0, 0, 64, 48}, 1, no_pixel_limit);
  EXPECT_EQ(got.warnings, 0);
  EXPECT_EQ(got.first_warning, "");
}

// Runs `probe` in a child process (a libjpeg that called exit() or crashed
// would end the test program) and returns its exit status, or -1 when it
// did not end within ten seconds or ended by a signal.
int status_in_child(const std::function<int()>& probe) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = probe();
    } catch (...) {
      code = 98;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  for (int waited = 0; waited < 1000; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Exit status 0 when `call` throws std::runtime_error naming `path` and
// containing `words`; 1 when it throws so without them; 2 when it returns.
int fails_naming(const std::string& path, const std::string& words, const std::function<void()>& call) {
  return status_in_child([&] {
    try {
      call();
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      const bool ok = message.rfind(path + ": ", 0) == 0 && message.find(words) != std::string::npos;
      if (!ok) std::fprintf(stderr, "message: %s\n", e.what());
      return ok ? 0 : 1;
    }
    return 2;
  });
}

TEST(jpeg_region_damaged, unreadable_files_throw_naming_the_file) {
  fixtures::temp_dir dir;
  const bytes good = encode_opencv(make_photo(64, 48, 4));
  bytes tables_only = encode_opencv(make_photo(16, 16, 4));
  // Everything before the frame header, then EOI: tables and no image.
  for (std::size_t i = 2; i + 1 < tables_only.size(); ++i) {
    if (tables_only[i] == 0xFF && tables_only[i + 1] == 0xC0) {
      tables_only.resize(i);
      tables_only.insert(tables_only.end(), {0xFF, 0xD9});
      break;
    }
  }
  bytes bad_frame = good;
  for (std::size_t i = 2; i + 8 < bad_frame.size(); ++i) {
    if (bad_frame[i] == 0xFF && bad_frame[i + 1] == 0xC0) {
      bad_frame[i + 5] = 0;  // height 0
      bad_frame[i + 6] = 0;
      break;
    }
  }
  bytes png;
  cv::imencode(".png", make_photo(4, 4, 1), png);
  const struct {
    const char* name;
    bytes data;
    const char* words;
  } cases[] = {{"empty", {}, "empty"},
               {"garbage", bytes(500, 0x5A), "Not a JPEG"},
               {"png", png, "Not a JPEG"},
               {"header cut", bytes(good.begin(), good.begin() + 100), ""},
               {"tables only", tables_only, ""},
               {"zero height", bad_frame, ""}};
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".jpg");
    write_file(path, c.data);
    EXPECT_EQ(fails_naming(path, c.words, [&] { vintrel::read_jpeg_header(path); }), 0) << c.name << " (header)";
    EXPECT_EQ(fails_naming(path, c.words, [&] { vintrel::decode_jpeg_region(path, {0, 0, 4, 4}, 1, no_pixel_limit); }), 0)
        << c.name << " (decode)";
  }
  const std::string missing = dir.file("missing.jpg");
  EXPECT_EQ(fails_naming(missing, "cannot open", [&] { vintrel::read_jpeg_header(missing); }), 0);
}

// Corrupt entropy data inside the image (not at its end) decodes with
// warnings and without a crash, as imread does.
TEST(jpeg_region_damaged, corrupt_scan_data_never_ends_the_process) {
  fixtures::temp_dir dir;
  const bytes good = encode_opencv(make_photo(200, 150, 9));
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    bytes data = good;
    for (int k = 0; k < 8; ++k) data[700 + rng() % (data.size() - 702)] = static_cast<uchar>(rng());
    const std::string path = dir.file("c" + std::to_string(trial) + ".jpg");
    write_file(path, data);
    const int status = status_in_child([&] {
      try {
        vintrel::decode_jpeg_region(path, {30, 40, 100, 90}, 2, no_pixel_limit);
      } catch (const std::runtime_error& e) {
        return std::string(e.what()).rfind(path + ": ", 0) == 0 ? 0 : 1;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "trial " << trial;
  }
}

TEST(jpeg_region_arguments, refused_before_decoding) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("p.jpg");
  write_file(path, with_app1(encode_opencv(make_photo(64, 48, 4)), orientation_payload(6)));
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {0, 0, 8, 8}, 3, no_pixel_limit), std::invalid_argument);
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {0, 0, 8, 8}, 16, no_pixel_limit), std::invalid_argument);
  // Oriented frame: 48 wide, 64 high.
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {48, 0, 8, 8}, 1, no_pixel_limit), std::invalid_argument);
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {0, 0, 0, 8}, 1, no_pixel_limit), std::invalid_argument);
  EXPECT_NO_THROW(vintrel::decode_jpeg_region(path, {40, 60, 8, 8}, 1, no_pixel_limit));
  // A region reaching past the image is clipped to it, without overflow.
  EXPECT_EQ(vintrel::decode_jpeg_region(path, {40, 60, 100, 100}, 1, no_pixel_limit).rect, cv::Rect(40, 60, 8, 4));
  EXPECT_EQ(vintrel::decode_jpeg_region(path, {-10, -10, 20, 20}, 2, no_pixel_limit).rect, cv::Rect(0, 0, 5, 5));
  EXPECT_EQ(vintrel::decode_jpeg_region(path, {1, 2, INT_MAX, INT_MAX}, 1, no_pixel_limit).rect, cv::Rect(1, 2, 47, 62));
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {INT_MAX - 1, 0, 100, 100}, 1, no_pixel_limit), std::invalid_argument);
  EXPECT_THROW(vintrel::decode_jpeg_region(path, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 1, no_pixel_limit),
               std::invalid_argument);
  EXPECT_EQ(fails_naming(path, "more than the limit of 3071",
                         [&] { vintrel::decode_jpeg_region(path, {0, 0, 8, 8}, 1, 64 * 48 - 1); }),
            0);
  EXPECT_NO_THROW(vintrel::decode_jpeg_region(path, {0, 0, 8, 8}, 1, 64 * 48));
}

// ---- EXIF orientation as imread reads it ----------------------------------------

// Decodes the whole of `path` and compares it with imread: the orientation
// read here is the one imread applied (a tiny image that no flip or turn
// leaves unchanged).
void expect_same_orientation_as_imread(const std::string& path, const std::string& what) {
  const cv::Mat reference = cv::imread(path);
  ASSERT_FALSE(reference.empty()) << what;
  const vintrel::jpeg_header h = vintrel::read_jpeg_header(path);
  ASSERT_EQ(h.oriented_size(), reference.size()) << what << ": orientation " << h.orientation;
  const vintrel::jpeg_region got = vintrel::decode_jpeg_region(path, {0, 0, h.oriented_size().width, h.oriented_size().height}, 1, no_pixel_limit);
  EXPECT_EQ(cv::norm(got.pixels, reference, cv::NORM_INF), 0.0) << what << ": orientation " << h.orientation;
}

TEST(jpeg_region_exif, malformed_data_read_as_imread_reads_it) {
  const bytes string_tail = {'P', 'h', 'o', 'n', 'e', 'C', 'o', 0};  // at TIFF offset 8 + 2 + 2*12 + 4 = 38
  const bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', 0};
  bytes bad_mark = orientation_payload(6);
  bad_mark[8] = 43;
  bytes far_ifd = orientation_payload(6);
  far_ifd[10] = 0xF0;
  bytes many_entries = orientation_payload(6);
  many_entries[14] = 0xFF;  // count 0x00FF, one entry present
  bytes other_id = orientation_payload(6);
  other_id[0] = 'A';
  bytes odd_order = orientation_payload(6, false);
  odd_order[6] = odd_order[7] = 'X';  // not "MM": still read big-endian
  bytes cut = orientation_payload(6);
  cut.resize(cut.size() - 10);  // inside the value field
  const struct {
    const char* name;
    std::vector<bytes> app1s;
    int expected;
  } cases[] = {
      {"little endian", {orientation_payload(3)}, 3},
      {"big endian", {orientation_payload(8, false)}, 8},
      {"value 0", {orientation_payload(0)}, 1},
      {"value 9", {orientation_payload(9)}, 1},
      {"value 0x0106 read as 16 bits", {orientation_payload(0x0106)}, 1},
      {"tag mark not 42", {bad_mark}, 1},
      {"IFD beyond the data", {far_ifd}, 1},
      {"count beyond the entries", {many_entries}, 6},
      {"identifier not Exif", {other_id}, 6},
      {"byte order XX", {odd_order}, 6},
      {"cut inside the entry", {cut}, 1},
      {"payload of 6 bytes", {bytes{'E', 'x', 'i', 'f', 0, 0}}, 1},
      {"empty payload", {bytes{}}, 1},
      {"LONG type, little endian", {exif_payload({{0x0112, 4, 1, 6}}, true)}, 6},
      {"LONG type, big endian", {exif_payload({{0x0112, 4, 1, 6}}, false)}, 1},
      {"first of two orientations", {exif_payload({{0x0112, 3, 1, 3}, {0x0112, 3, 1, 6}})}, 3},
      {"after a good string", {exif_payload({{0x010F, 2, 8, 38}, {0x0112, 3, 1, 5}}, true, string_tail)}, 5},
      {"after a string out of bounds", {exif_payload({{0x010F, 2, 8, 4000}, {0x0112, 3, 1, 5}})}, 1},
      {"after a long string count", {exif_payload({{0x0110, 2, 0xFFFFFFF0, 38}, {0x0112, 3, 1, 5}}, true, string_tail)}, 1},
      {"after a rational out of bounds", {exif_payload({{0x011A, 5, 1, 36}, {0x0112, 3, 1, 2}})}, 1},
      {"before a string out of bounds", {exif_payload({{0x0112, 3, 1, 4}, {0x010F, 2, 8, 4000}})}, 4},
      {"after an unknown tag", {exif_payload({{0x9999, 7, 0xFFFFFFFF, 0xFFFFFFFF}, {0x0112, 3, 1, 7}})}, 7},
      {"XMP segment first", {xmp, orientation_payload(6)}, 1},
      {"Exif segment first", {orientation_payload(6), xmp}, 6},
  };
  fixtures::temp_dir dir;
  const bytes plain = encode_opencv(make_photo(24, 16, 8));
  int i = 0;
  for (const auto& c : cases) {
    bytes data = plain;
    for (auto it = c.app1s.rbegin(); it != c.app1s.rend(); ++it) data = with_app1(data, *it);
    const std::string path = dir.file("e" + std::to_string(i++) + ".jpg");
    write_file(path, data);
    EXPECT_EQ(vintrel::read_jpeg_header(path).orientation, c.expected) << c.name;
    expect_same_orientation_as_imread(path, c.name);
  }
}

// Random damage to a well-formed EXIF block (bytes changed, the block cut):
// the orientation read here is always the one imread applies.
TEST(jpeg_region_exif, damaged_exif_agrees_with_imread) {
  const bytes tail = {'P', 'h', 'o', 'n', 'e', 'C', 'o', 0, 72, 0, 0, 0, 1, 0, 0, 0};
  const bytes base = exif_payload({{0x010F, 2, 8, 50}, {0x011A, 5, 1, 58}, {0x0112, 3, 1, 6}, {0x0128, 3, 1, 2}},
                                  true, tail);
  const bytes plain = encode_opencv(make_photo(24, 16, 8));
  fixtures::temp_dir dir;
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 300; ++trial) {
    bytes payload = base;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < changes; ++k) {
      // Mostly the TIFF header and the directory, where the structure is.
      const std::size_t at = 6 + rng() % (trial % 2 == 0 ? 50 : payload.size() - 6);
      payload[at] = static_cast<uchar>(rng() % 4 == 0 ? rng() % 9 : rng());
    }
    if (trial % 7 == 0) payload.resize(6 + rng() % (payload.size() - 6));
    const std::string path = dir.file("m" + std::to_string(trial) + ".jpg");
    write_file(path, with_app1(plain, payload));
    expect_same_orientation_as_imread(path, "trial " + std::to_string(trial));
    if (HasFailure()) break;
  }
}

// ---- Choosing the reduction -------------------------------------------------------

TEST(jpeg_region_reduction, largest_that_keeps_the_output_size) {
  const struct {
    cv::Size region, output;
    int expected;
  } cases[] = {
      {{4032, 3024}, {224, 224}, 8},   // 3024 / 8 = 378 >= 224
      {{1792, 1792}, {224, 224}, 8},   // exactly 8 x
      {{1791, 1792}, {224, 224}, 4},   // one pixel short of 8 x along x
      {{1792, 1791}, {224, 224}, 4},   // ... along y
      {{896, 896}, {224, 224}, 4},
      {{895, 5000}, {224, 224}, 2},
      {{448, 448}, {224, 224}, 2},
      {{447, 448}, {224, 224}, 1},
      {{224, 224}, {224, 224}, 1},
      {{100, 100}, {224, 224}, 1},     // upscaling: never reduce
      {{4032, 300}, {224, 224}, 1},    // wide but short
      {{640, 480}, {320, 60}, 2},      // the smaller ratio decides
      {{0, 480}, {224, 224}, 1},
      {{640, 480}, {0, 224}, 1},
      {{-5, 480}, {224, 224}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vintrel::choose_reduction(c.region, c.output), c.expected)
        << c.region.width << "x" << c.region.height << " -> " << c.output.width << "x" << c.output.height;
  }
}

}  // namespace

// ---- Bytes in memory ---------------------------------------------------------------

// The same bytes decode alike from a file and from memory: the header, and
// every region at every reduction, for an oriented, a progressive and a
// truncated file; a file that is no JPEG fails alike, named by the input.
TEST(jpeg_region_memory, bytes_in_memory_decode_as_the_same_file) {
  bytes cut = encode_libjpeg(make_photo(160, 120, 5), {JCS_YCbCr, 2, 2, true});
  cut.resize(cut.size() * 6 / 10);
  const struct {
    const char* name;
    bytes data;
  } cases[] = {
      {"oriented", with_app1(encode_opencv(make_photo(333, 251, 7)), orientation_payload(6))},
      {"progressive 4:2:2", encode_libjpeg(make_photo(97, 61, 3), {JCS_YCbCr, 2, 1, true})},
      {"truncated", cut},
  };
  fixtures::temp_dir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("m.jpg");
    write_file(path, c.data);
    const std::string_view view(reinterpret_cast<const char*>(c.data.data()), c.data.size());
    const vintrel::image_input memory = vintrel::image_input::in_memory("shard.tar/m.jpg", view);
    const vintrel::jpeg_header from_file = vintrel::read_jpeg_header(path);
    const vintrel::jpeg_header from_memory = vintrel::read_jpeg_header(memory);
    EXPECT_EQ(from_memory.oriented_size(), from_file.oriented_size()) << c.name;
    EXPECT_EQ(from_memory.orientation, from_file.orientation) << c.name;
    EXPECT_EQ(from_memory.sampling, from_file.sampling) << c.name;
    for (int reduction : {1, 2, 8}) {
      for (const cv::Rect& region : regions_of(from_file.oriented_size())) {
        const vintrel::jpeg_region a = vintrel::decode_jpeg_region(path, region, reduction, no_pixel_limit);
        const vintrel::jpeg_region b = vintrel::decode_jpeg_region(memory, region, reduction, no_pixel_limit);
        ASSERT_EQ(a.rect, b.rect) << c.name;
        EXPECT_EQ(cv::norm(a.pixels, b.pixels, cv::NORM_INF), 0.0) << c.name << " at 1/" << reduction;
        EXPECT_EQ(a.warnings, b.warnings) << c.name;
      }
    }
  }
  const std::string text = "no JPEG at all";
  try {
    vintrel::read_jpeg_header(vintrel::image_input::in_memory("shard.tar/x.jpg", text));
    ADD_FAILURE() << "read a header from text";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("shard.tar/x.jpg: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(vintrel::read_jpeg_header(vintrel::image_input::in_memory("empty.jpg", "")), std::runtime_error);
}
