// Boxes clipped to the decoded image for loader objects.

#include "dataset/visible_boxes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/image_file.h"
#include "dataset/coco.h"
#include "support/fixtures.h"

namespace {

using fixtures::make_box;

// A 32 x 16 image; every case is one box and what becomes of it, with
// exclusive corners (COCO, YOLO) and with inclusive ones (VOC).
struct clip_case {
  const char* what;
  box source;
  std::vector<int> exclusive;  // corners kept, or {} when dropped
  std::vector<int> inclusive;
};

const clip_case clip_cases[] = {
    {"inside", make_box(2, 3, 10, 8), {2, 3, 10, 8}, {2, 3, 10, 8}},
    {"the whole image", make_box(0, 0, 32, 16), {0, 0, 32, 16}, {0, 0, 32, 16}},
    {"past the right edge", make_box(20, 4, 40, 12), {20, 4, 32, 12}, {20, 4, 32, 12}},
    {"past the top left corner", make_box(-6, -2, 5, 6), {0, 0, 5, 6}, {0, 0, 5, 6}},
    {"beyond every edge", make_box(-50, -50, 90, 90), {0, 0, 32, 16}, {0, 0, 32, 16}},
    {"wholly left", make_box(-19, 2, -13, 6), {}, {}},
    {"wholly right", make_box(33, 2, 40, 6), {}, {}},
    {"wholly above", make_box(2, -9, 10, -1), {}, {}},
    // Its first row is the image's last in VOC's 1-based numbering.
    {"from the bottom edge down", make_box(2, 16, 10, 20), {}, {2, 16, 10, 16}},
    {"up to the left edge", make_box(-5, 2, 0, 6), {}, {0, 2, 0, 6}},
    // One pixel wide in VOC, nothing in the edge formats.
    {"a column", make_box(5, 5, 5, 9), {}, {5, 5, 5, 9}},
    {"a point", make_box(7, 7, 7, 7), {}, {7, 7, 7, 7}},
    {"inverted", make_box(9, 2, 4, 6), {}, {}},
    {"at the coordinate limit", make_box(-(1 << 30), 3, 1 << 30, 5), {0, 3, 32, 5}, {0, 3, 32, 5}},
};

TEST(visible_boxes, ClipsToTheImageAndDropsWhatIsNotVisible) {
  for (const bool inclusive : {false, true}) {
    for (const clip_case& c : clip_cases) {
      const std::string where = std::string(c.what) + (inclusive ? " (inclusive)" : " (exclusive)");
      std::vector<box> boxes = {c.source};
      vintrel::keep_visible_boxes(boxes, 32, 16, inclusive);
      const std::vector<int>& wanted = inclusive ? c.inclusive : c.exclusive;
      if (wanted.empty()) {
        EXPECT_TRUE(boxes.empty()) << where;
        continue;
      }
      ASSERT_EQ(boxes.size(), 1u) << where;
      EXPECT_EQ(fixtures::corners_and_label(boxes[0]), (std::vector<int>{wanted[0], wanted[1], wanted[2], wanted[3], 1}))
          << where;
      EXPECT_EQ(boxes[0].name, "car") << where;
    }
  }
}

TEST(visible_boxes, KeepsTheOrderOfTheBoxesLeft) {
  std::vector<box> boxes = {make_box(1, 1, 4, 4, 1, "a"), make_box(40, 1, 50, 4, 2, "b"),
                            make_box(-3, 1, 4, 4, 3, "c")};
  vintrel::keep_visible_boxes(boxes, 32, 16, false);
  fixtures::expect_boxes(boxes, {make_box(1, 1, 4, 4, 1, "a"), make_box(0, 1, 4, 4, 3, "c")}, "order");
}

TEST(visible_boxes, TheDatasetClipsDecodedSamplesOnly) {
  fixtures::temp_dir dir;
  fixtures::write_image(dir.file("a.png"), fixtures::pattern_image(1, 6, 8));
  fixtures::write_text(dir.file("coco.json"), R"({"images": [{"id": 1, "file_name": "a.png"},
      {"id": 2, "file_name": "gone.png"}], "categories": [{"id": 1, "name": "cat"}],
      "annotations": [{"image_id": 1, "category_id": 1, "bbox": [6, 1, 5, 3]},
                      {"image_id": 1, "category_id": 1, "bbox": [-9, 1, 2, 3]},
                      {"image_id": 2, "category_id": 1, "bbox": [6, 1, 5, 3]}]})");
  const auto raw = vintrel::open_coco(dir.str(), dir.file("coco.json"), {});
  const auto clipped = vintrel::with_visible_boxes(raw);
  EXPECT_EQ(clipped->fingerprint(), raw->fingerprint());
  EXPECT_EQ(clipped->entry_name(1), "gone.png");
  // The reader keeps what the file says; the loader's view is clipped.
  fixtures::expect_boxes(fixtures::load(*raw, 0).sample.get_label_box(),
                         {make_box(6, 1, 11, 4, 1, "cat"), make_box(-9, 1, -7, 4, 1, "cat")}, "raw");
  fixtures::expect_boxes(fixtures::load(*clipped, 0).sample.get_label_box(), {make_box(6, 1, 8, 4, 1, "cat")},
                         "clipped");
  // No decoded image, no size to clip to: the boxes stay as read.
  fixtures::load_result gone = fixtures::load(*clipped, 1);
  EXPECT_EQ(gone.image_problems.size(), 1u);
  EXPECT_EQ(gone.sample.get_label_box().size(), 1u);
}

// Decodes the top left 2 x 2 pixels of a picture it reports as 10 x 6, as
// a planned decode reports the whole picture of the part it decodes.
class corner_decoder final : public vintrel::image_decoder {
 public:
  vintrel::decoded_image decode(const std::string& path) const override {
    const vintrel::decoded_image whole = vintrel::decode_image(path);
    return {whole.pixels(cv::Rect(0, 0, 2, 2)).clone(), {cv::Size(10, 6), true}};
  }
};

TEST(visible_boxes, TheDatasetClipsToTheWholePictureTheDecoderReports) {
  fixtures::temp_dir dir;
  fixtures::write_image(dir.file("a.png"), fixtures::pattern_image(1, 6, 8));
  fixtures::write_text(dir.file("coco.json"), R"({"images": [{"id": 1, "file_name": "a.png"},
      {"id": 2, "file_name": "gone.png"}], "categories": [{"id": 1, "name": "cat"}],
      "annotations": [{"image_id": 1, "category_id": 1, "bbox": [6, 1, 5, 3]},
                      {"image_id": 1, "category_id": 1, "bbox": [1, 1, 12, 9]},
                      {"image_id": 2, "category_id": 1, "bbox": [6, 1, 5, 3]}]})");
  const auto clipped = vintrel::with_visible_boxes(vintrel::open_coco(dir.str(), dir.file("coco.json"), {}));
  const corner_decoder decoder;
  fixtures::load_result part;
  const std::optional<vintrel::image_frame> frame =
      clipped->load_with(0, part.sample, part.image_problems, part.label_problems, decoder);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->whole, cv::Size(10, 6));
  EXPECT_TRUE(frame->planned);  // the decoder's word, handed through
  EXPECT_TRUE(part.image_problems.empty() && part.label_problems.empty());
  // The sample holds what was decoded; its boxes are in the whole picture's frame.
  EXPECT_EQ(part.sample.get_image().size(), cv::Size(2, 2));
  EXPECT_EQ(part.sample.get_image_name(), dir.file("a.png"));
  fixtures::expect_boxes(part.sample.get_label_box(), {make_box(6, 1, 10, 4, 1, "cat"), make_box(1, 1, 10, 6, 1, "cat")},
                         "clipped to 10 x 6");
  // A decode that fails reports no size, leaves the sample no pixels (none
  // of the image it held before) and the boxes as read.
  fixtures::load_result gone;
  gone.sample = fixtures::make_sample(cv::Mat(3, 3, CV_8UC3, cv::Scalar::all(9)), {});
  EXPECT_EQ(clipped->load_with(1, gone.sample, gone.image_problems, gone.label_problems, decoder), std::nullopt);
  ASSERT_EQ(gone.image_problems.size(), 1u);
  EXPECT_NE(gone.image_problems[0].find("gone.png: image file missing"), std::string::npos) << gone.image_problems[0];
  EXPECT_TRUE(gone.sample.get_image().empty());
  EXPECT_TRUE(gone.sample.get_src_image().empty());
  EXPECT_EQ(gone.sample.get_image_name(), dir.file("gone.png"));
  fixtures::expect_boxes(gone.sample.get_label_box(), {make_box(6, 1, 11, 4, 1, "cat")}, "as read");
}

}  // namespace
