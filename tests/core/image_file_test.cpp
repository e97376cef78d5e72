// Decoding images from files and from bytes in memory: the same bytes give
// the same pixels, frame and refusal either way.

#include "core/image_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/errors.h"
#include "support/fixtures.h"

namespace {

std::string encoded(const std::string& ending, const cv::Mat& image, const std::vector<int>& parameters = {}) {
  std::vector<unsigned char> out;
  if (!cv::imencode(ending, image, out, parameters)) throw std::runtime_error("cannot encode " + ending);
  return std::string(out.begin(), out.end());
}

// The message after "<name>: ", or the whole message when it names another.
std::string problem_after(const std::string& message, const std::string& name) {
  return message.rfind(name + ": ", 0) == 0 ? message.substr(name.size() + 2) : "(unnamed) " + message;
}

// What decode_image does with `input`: the pixels, or the problem it throws.
struct outcome {
  cv::Mat pixels;
  cv::Size whole;
  std::string problem;
};
outcome decode(const vintrel::image_input& input) {
  outcome out;
  try {
    const vintrel::decoded_image decoded = vintrel::decode_image(input);
    out.pixels = decoded.pixels;
    out.whole = decoded.frame.whole;
  } catch (const vintrel::data_error& e) {
    out.problem = problem_after(e.what(), input.name);
  }
  return out;
}

TEST(ImageFile, BytesInMemoryDecodeAndAreRefusedAsTheSameFile) {
  const cv::Mat picture = fixtures::pattern_image(3, 37, 53);
  std::string jpeg = encoded(".jpg", picture);
  std::string cut = jpeg.substr(0, jpeg.size() / 2);
  const std::string progressive = encoded(".jpg", picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::string png = encoded(".png", picture), webp = encoded(".webp", picture);
  std::string huge_png = encoded(".png", picture);
  huge_png[16] = huge_png[20] = 0x7f;  // IHDR width and height: 2^30 and more
  std::string dicom(200, 'x');
  dicom.replace(128, 4, "DICM");
  const struct {
    const char* name;
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"jpeg", jpeg, true},
      {"png", png, true},
      {"webp", webp, true},
      {"bmp", encoded(".bmp", picture), true},
      {"truncated jpeg", cut, true},  // libjpeg decodes what there is, as imread does
      {"truncated progressive jpeg", progressive.substr(0, progressive.size() * 2 / 3), true},
      {"truncated png", png.substr(0, png.size() - 30), false},
      {"truncated webp", webp.substr(0, webp.size() - 30), false},
      {"png over the pixel limit", huge_png, false},
      {"dicom signature", dicom, false},
      {"text", "not an image", false},
      {"empty", "", false},
  };
  fixtures::temp_dir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("image");
    fixtures::write_text(path, c.bytes);
    const outcome from_file = decode(path);
    const outcome from_memory = decode(vintrel::image_input::in_memory("shard.tar/k.img", c.bytes));
    EXPECT_EQ(from_file.problem.empty(), c.decodes) << c.name << ": " << from_file.problem;
    EXPECT_EQ(from_memory.problem, from_file.problem) << c.name;
    EXPECT_EQ(vintrel::refusal_before_decoding(vintrel::image_input::in_memory("m", c.bytes)),
              vintrel::refusal_before_decoding(path))
        << c.name;
    if (!c.decodes) continue;
    EXPECT_EQ(from_memory.whole, from_file.whole) << c.name;
    EXPECT_TRUE(fixtures::same_pixels(from_memory.pixels, from_file.pixels)) << c.name;
  }
}

// A decoder written for files only is handed bytes in memory: it says so
// instead of opening a file of the bytes' name.
class files_only final : public vintrel::image_decoder {
 public:
  vintrel::decoded_image decode(const std::string& path) const override { return vintrel::decode_image(path); }
};

TEST(ImageFile, ADecoderOfFilesOnlyRefusesBytesInMemory) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("a.png");
  fixtures::write_image(path, fixtures::pattern_image(1));
  const files_only decoder;
  const vintrel::image_decoder& through_interface = decoder;
  EXPECT_EQ(through_interface.decode(vintrel::image_input(path)).frame.whole, cv::Size(8, 6));
  const std::string bytes = encoded(".png", fixtures::pattern_image(1));
  EXPECT_THROW(through_interface.decode(vintrel::image_input::in_memory(path, bytes)), std::logic_error);
}

}  // namespace
