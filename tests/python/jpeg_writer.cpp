// Writes a JPEG with any sampling layout libjpeg accepts, which neither
// OpenCV's nor Pillow's encoder can set (the Python tests compile it with the
// system compiler and libjpeg, the ones the module is built with).
//
//   jpeg_writer IN.ppm OUT.jpg SAMPLING [QUALITY [progressive] [arithmetic]]
//
// IN.ppm: binary PPM (P6, maxval 255). SAMPLING: every component's factors,
// "4x2,1x1,1x1". Exit status 0 on success; libjpeg's own message and a
// non-zero status otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "jpeg_writer: %s\n", why.c_str());
  std::exit(2);
}

struct picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

picture read_ppm(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) die(std::string("cannot open ") + path);
  picture p;
  int maxval = 0;
  if (std::fscanf(f, "P6 %d %d %d", &p.width, &p.height, &maxval) != 3 || maxval != 255 || std::fgetc(f) == EOF ||
      p.width <= 0 || p.height <= 0) {
    die(std::string(path) + ": not a binary PPM of maxval 255");
  }
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  if (std::fread(p.rgb.data(), 1, p.rgb.size(), f) != p.rgb.size()) die(std::string(path) + ": pixels cut short");
  std::fclose(f);
  return p;
}

void set_sampling(jpeg_compress_struct& info, const std::string& sampling) {
  std::size_t at = 0;
  for (int c = 0; c < info.num_components; ++c) {
    int h = 0, v = 0, used = 0;
    if (at >= sampling.size() || std::sscanf(sampling.c_str() + at, "%dx%d%n", &h, &v, &used) != 2) {
      die("sampling " + sampling + ": expected " + std::to_string(info.num_components) + " HxV factors");
    }
    info.comp_info[c].h_samp_factor = h;
    info.comp_info[c].v_samp_factor = v;
    at += static_cast<std::size_t>(used);
    if (at < sampling.size() && sampling[at] == ',') ++at;
  }
  if (at != sampling.size()) die("sampling " + sampling + ": too many factors");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: jpeg_writer IN.ppm OUT.jpg SAMPLING [QUALITY [progressive] [arithmetic]]");
  const picture p = read_ppm(argv[1]);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) die(std::string("cannot write ") + argv[2]);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);  // prints libjpeg's message and exits
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(p.width);
  info.image_height = static_cast<JDIMENSION>(p.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, argc > 4 ? std::atoi(argv[4]) : 90, TRUE);
  set_sampling(info, argv[3]);
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "progressive") == 0) jpeg_simple_progression(&info);
    else if (std::strcmp(argv[i], "arithmetic") == 0) info.arith_code = TRUE;
    else die(std::string("unknown option ") + argv[i]);
  }
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < p.height; ++y) {
    JSAMPROW row = const_cast<unsigned char*>(&p.rgb[static_cast<std::size_t>(y) * p.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(out) == 0 ? 0 : 2;
}
