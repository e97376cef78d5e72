// The COCO annotation reader and its dataset.

#include "dataset/coco.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data/batch_data_class.h"
#include "core/errors.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;
using vintrel::coco_options;
using fixtures::expect_boxes;
using fixtures::load;

// Images listed out of id order (ids 30, 10, 20, 40), categories out of id
// order (ids 7 "cat", 3 "dog", 5 "bird": classes dog 1, bird 2, cat 3), and
// annotations with fractional, negative and crowd boxes. Image 40 has no
// annotation, image 20 only a crowd one.
const char* const sample_json = R"({
  "info": {"year": 2017, "version": "1.0", "nested": [[1, 2.5e3, -0.0], {"k": null, "t": true}]},
  "licenses": [{"id": 1, "name": "x", "url": "http://example.com/\u00e9"}],
  "images": [
    {"id": 30, "file_name": "c.png", "width": 8, "height": 6, "license": 1},
    {"id": 10, "file_name": "a.png", "width": 8, "height": 6},
    {"id": 20, "file_name": "b.png", "width": 8, "height": 6},
    {"file_name": "d.png", "id": 40}
  ],
  "annotations": [
    {"id": 1, "image_id": 30, "category_id": 7, "bbox": [1.9, 2.5, 3.6, 4.4], "area": 15.84, "iscrowd": 0,
     "segmentation": [[1.9, 2.5, 5.5, 2.5, 5.5, 6.9]]},
    {"id": 2, "image_id": 10, "category_id": 3, "bbox": [0, 0, 8, 6], "iscrowd": 0},
    {"id": 3, "image_id": 30, "category_id": 5, "bbox": [-1.5, -2.7, 1.0, 0.2]},
    {"id": 4, "image_id": 20, "category_id": 3, "bbox": [2, 2, 3, 3], "iscrowd": 1,
     "segmentation": {"counts": [1, 2, 3], "size": [6, 8]}},
    {"image_id": 10, "category_id": 7, "bbox": [4, 1, 0, 0]}
  ],
  "categories": [
    {"id": 7, "name": "cat", "supercategory": "animal"},
    {"id": 3, "name": "dog"},
    {"id": 5, "name": "bird"}
  ]
})";

// Builds a box by aggregate order: xmin, ymin, xmax, ymax, label, name.
box make_box(int xmin, int ymin, int xmax, int ymax, int label, const std::string& name) {
  return box{xmin, ymin, xmax, ymax, label, name};
}

// Each test gets its own temporary folder in dir, which serves both as the image folder and as the
// place where the annotation file is written.
struct coco_dataset_test : testing::Test {
  temp_dir dir;

  // Writes text under name in the temp folder and returns its path. A second call with the same
  // name overwrites the earlier file.
  std::string write_json(const std::string& text, const std::string& name = "instances.json") {
    write_text(dir.file(name), text);
    return dir.file(name);
  }

  // Opens `text` as the annotation file; images are in the temp folder.
  std::shared_ptr<const vintrel::dataset> open(const std::string& text, const coco_options& options = {}) {
    return vintrel::open_coco(dir.str(), write_json(text), options);
  }
};

// Entries come out sorted by image id (10, 20, 30, 40 gives a, b, c, d) whatever the order in the
// JSON. Class labels 1..3 follow ascending category id (3 dog, 5 bird, 7 cat).
TEST_F(coco_dataset_test, ImagesByIdBoxesTruncatedClassesByCategoryId) {
  const auto set = open(sample_json);
  ASSERT_EQ(set->size(), 4u);
  EXPECT_EQ(set->label_type(), DETECTION);
  EXPECT_EQ(set->class_names(), (std::vector<std::string>{"dog", "bird", "cat"}));
  const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png"};
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(set->entry_name(k), names[k]);

  // parse_coco_json works on the text alone, and boxes_of takes an entry index in the same
  // id-sorted order that entry_name uses.
  const auto parsed = vintrel::parse_coco_json(sample_json, "x.json", {});
  // a.png: the boxes in annotation order; [4, 1, 0, 0] is a point.
  expect_boxes(parsed.boxes_of(0), {make_box(0, 0, 8, 6, 1, "dog"), make_box(4, 1, 4, 1, 3, "cat")}, "a.png");
  // b.png: its only annotation is a crowd one.
  expect_boxes(parsed.boxes_of(1), {}, "b.png");
  // c.png: 1.9 + 3.6 = 5.5 -> 5, 2.5 + 4.4 = 6.9 -> 6; -1.5 -> -1 and
  // -2.7 + 0.2 = -2.5 -> -2: truncation toward zero, not the floor.
  expect_boxes(parsed.boxes_of(2), {make_box(1, 2, 5, 6, 3, "cat"), make_box(-1, -2, 0, -2, 2, "bird")}, "c.png");
  // d.png has no annotation at all and no width or height, yet it is still an entry, with an empty
  // box list.
  expect_boxes(parsed.boxes_of(3), {}, "d.png");
}

// Each case's options are {include_crowd, skip_empty}. d.png is dropped whenever skip_empty is
// set. b.png survives skip_empty only when its crowd box is included.
TEST_F(coco_dataset_test, CrowdAndEmptyOptions) {
  struct {
    coco_options options;
    std::vector<std::string> names;
    std::size_t boxes_of_b;
  } cases[] = {
      {{false, false}, {"a.png", "b.png", "c.png", "d.png"}, 0},
      {{true, false}, {"a.png", "b.png", "c.png", "d.png"}, 1},
      {{false, true}, {"a.png", "c.png"}, 0},  // b.png had only a crowd box
      {{true, true}, {"a.png", "b.png", "c.png"}, 1},
  };
  for (const auto& c : cases) {
    const std::string where =
        "include_crowd " + std::to_string(c.options.include_crowd) + " skip_empty " + std::to_string(c.options.skip_empty);
    const auto parsed = vintrel::parse_coco_json(sample_json, "x.json", c.options);
    EXPECT_EQ(parsed.file_names, c.names) << where;
    // Leaving entries out shifts the indices, so b.png's index is looked up in the expected names
    // rather than fixed at 1.
    const auto b = std::find(c.names.begin(), c.names.end(), "b.png");
    if (b != c.names.end()) {
      const std::vector<box> boxes = parsed.boxes_of(static_cast<std::size_t>(b - c.names.begin()));
      EXPECT_EQ(boxes.size(), c.boxes_of_b) << where;
      // The crowd bbox [2, 2, 3, 3] gives corners (2, 2) and (5, 5), because xmax is x + width and
      // ymax is y + height.
      if (!boxes.empty()) expect_boxes({boxes[0]}, {make_box(2, 2, 5, 5, 1, "dog")}, where);
    }
    // Every image keeps its own boxes whatever is left out around it.
    const auto c_png = std::find(c.names.begin(), c.names.end(), "c.png");
    // c.png is in every expected list, so this find always succeeds, and its two boxes must stay
    // attached whichever neighbours are left out.
    EXPECT_EQ(parsed.boxes_of(static_cast<std::size_t>(c_png - c.names.begin())).size(), 2u) << where;
  }
}

TEST_F(coco_dataset_test, LoadDecodesTheImageAndSetsItsBoxes) {
  fixtures::write_image(dir.file("c.png"), fixtures::pattern_image(3, 6, 8));
  // Index 2 is c.png after sorting by id. Only that image is written, so the load must report no
  // problems.
  fixtures::load_result c = load(*open(sample_json), 2);
  EXPECT_TRUE(c.image_problems.empty());
  EXPECT_TRUE(c.label_problems.empty());
  EXPECT_TRUE(fixtures::same_pixels(c.sample.get_src_image(), fixtures::pattern_image(3, 6, 8)));
  // The image name is the folder joined to file_name with a slash.
  EXPECT_EQ(c.sample.get_image_name(), dir.str() + "/c.png");
  EXPECT_EQ(c.sample.get_label_type(), DETECTION);
  expect_boxes(c.sample.get_label_box(), {make_box(1, 2, 5, 6, 3, "cat"), make_box(-1, -2, 0, -2, 2, "bird")},
               "c.png");
}

TEST_F(coco_dataset_test, MissingImageIsAProblemOfTheLoadNotOfTheOpening) {
  // a.png is never written, so opening succeeds and the load reports one image problem naming the
  // full path, with no label problem.
  fixtures::load_result a = load(*open(sample_json), 0);
  fixtures::expect_one_problem_naming(a.image_problems, dir.str() + "/a.png");
  EXPECT_TRUE(a.label_problems.empty());
  // The boxes are set all the same.
  EXPECT_EQ(a.sample.get_label_box().size(), 2u);
}

// The same annotation file is opened with the folder given with and without a trailing slash. Both
// must join to one single-slash path and find the image.
TEST_F(coco_dataset_test, ImageFolderJoinsWithOrWithoutSlash) {
  const std::string json = write_json(R"({"images": [{"id": 1, "file_name": "sub/x.png"}], "categories": []})");
  std::filesystem::create_directory(dir.file("sub"));
  fixtures::write_image(dir.file("sub/x.png"), fixtures::pattern_image(1));
  for (const std::string& image_dir : {dir.str(), dir.str() + "/"}) {
    fixtures::load_result x = load(*vintrel::open_coco(image_dir, json, {}), 0);
    EXPECT_TRUE(x.image_problems.empty()) << image_dir;
    EXPECT_EQ(x.sample.get_image_name(), dir.str() + "/sub/x.png");
  }
  // "" is the current directory: the file name is the path as written.
  EXPECT_EQ(load(*vintrel::open_coco("", json, {}), 0).sample.get_image_name(), "sub/x.png");
}

// Opening the same text twice must give the same fingerprint. Leaving out the two empty entries
// with skip_empty must change it.
TEST_F(coco_dataset_test, FingerprintFollowsTheEntries) {
  const std::string a = open(sample_json)->fingerprint();
  EXPECT_EQ(open(sample_json)->fingerprint(), a);
  // rfind with position 0 tests that the fingerprint starts with "coco:4:" for the sample set.
  EXPECT_EQ(a.rfind("coco:4:", 0), 0u) << a;
  coco_options skip;
  skip.skip_empty = true;
  EXPECT_NE(open(sample_json, skip)->fingerprint(), a);
}

// The annotation path is checked before reading. A missing path and a directory each raise
// file_missing_error, and the message names the path and the reason.
TEST_F(coco_dataset_test, MissingOrIrregularFileIsFileMissing) {
  const std::string missing = dir.file("none.json");
  try {
    vintrel::open_coco(dir.str(), missing, {});
    FAIL() << "no error";
  } catch (const vintrel::file_missing_error& error) {
    EXPECT_EQ(std::string(error.what()), "COCO annotation file " + missing + ": no such file");
  }
  try {
    vintrel::open_coco(dir.str(), dir.str(), {});
    FAIL() << "no error";
  } catch (const vintrel::file_missing_error& error) {
    EXPECT_EQ(std::string(error.what()), "COCO annotation file " + dir.str() + ": not a regular file");
  }
  // A FIFO is refused before anything reads it (which would block).
  ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  EXPECT_THROW(vintrel::open_coco(dir.str(), dir.file("fifo.json"), {}), vintrel::file_missing_error);
}

// The image folder is checked at opening. A missing path says "no such directory", and the
// annotation file used as a folder says "not a directory".
TEST_F(coco_dataset_test, MissingImageFolderIsFileMissing) {
  const std::string json = write_json(R"({"images": [], "categories": []})");
  const struct {
    std::string folder;
    std::string message;
  } cases[] = {
      {dir.file("none"), "COCO image folder " + dir.file("none") + ": no such directory"},
      {json, "COCO image folder " + json + ": not a directory"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::open_coco(c.folder, json, {});
      ADD_FAILURE() << "no error for " << c.folder;
    } catch (const vintrel::file_missing_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A file name is refused when its text could leave the image folder; a link
// inside the folder is followed as the file system follows it.
TEST_F(coco_dataset_test, FileNamesThatCouldLeaveTheImageFolderAreRefusedAtLoad) {
  // outside.png sits beside the images folder. "..x.png" only starts with two dots and is not a
  // ".." component. link.png is a symbolic link inside the folder that points outside it.
  std::filesystem::create_directories(dir.file("images/sub"));
  fixtures::write_image(dir.file("outside.png"), fixtures::pattern_image(1));
  fixtures::write_image(dir.file("images/..x.png"), fixtures::pattern_image(2));
  std::filesystem::create_symlink(dir.file("outside.png"), dir.file("images/link.png"));
  // Common tail of every refusal message; it names the image folder with a trailing slash.
  const std::string refused = ", refused: it could name a file outside " + dir.file("images") + "/";
  const struct {
    std::string file_name;
    std::string problem;  // "" when the image loads
  } cases[] = {
      {"../outside.png", "file_name \"../outside.png\": the name has a \"..\" component" + refused},
      {"sub/../../outside.png", "file_name \"sub/../../outside.png\": the name has a \"..\" component" + refused},
      {"sub/..", "file_name \"sub/..\": the name has a \"..\" component" + refused},
      {dir.file("outside.png"), "file_name \"" + dir.file("outside.png") + "\": the name is absolute" + refused},
      {"..x.png", ""},
      {"link.png", ""},
      {"./sub/../link.png", "file_name \"./sub/../link.png\": the name has a \"..\" component" + refused},
  };
  // Case k becomes the image with id k. Since entries are sorted by id and the ids run 0, 1, 2 and
  // so on, entry index k matches case k.
  std::string images;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    images += std::string(k == 0 ? "" : ", ") + R"({"id": )" + std::to_string(k) + R"(, "file_name": ")" +
              cases[k].file_name + R"("})";
  }
  // Only image 0 gets an annotation, so a refused entry can still be shown to carry its box.
  const auto set = vintrel::open_coco(dir.file("images"), write_json(R"({"images": [)" + images + R"(],
      "categories": [{"id": 1, "name": "cat"}], "annotations": [{"image_id": 0, "category_id": 1, "bbox": [1, 1, 2, 2]}]})"), {});
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    fixtures::load_result r = load(*set, k);
    // An empty problem in the table means the load must report no image problem at all.
    const std::vector<std::string> wanted =
        cases[k].problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{cases[k].problem};
    EXPECT_EQ(r.image_problems, wanted) << cases[k].file_name;
    EXPECT_TRUE(r.label_problems.empty()) << cases[k].file_name;
  }
  // A refused entry still has its boxes, as a missing image has.
  EXPECT_EQ(load(*set, 0).sample.get_label_box().size(), 1u);
}

// The message of the std::invalid_argument that opening `text` throws, with
// the "<file>: " prefix checked and removed.
std::string problem_of(coco_dataset_test& test, const std::string& text) {
  // Writes text to the default annotation name in the temp folder and opens it, with the temp
  // folder as the image folder.
  const std::string path = test.write_json(text);
  try {
    vintrel::open_coco(test.dir.str(), path, {});
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    // A message without the expected path prefix is returned marked instead of failing here, so
    // the caller's comparison shows the whole text.
    if (message.rfind(path + ": ", 0) != 0) return "(no file name) " + message;
    return message.substr(path.size() + 2);
  }
  // Reached only when opening threw nothing. The marker never equals an expected problem, so the
  // test fails with a readable value.
  return "(no error)";
}

// {"images": [<images>], "annotations": [<annotations>], "categories": [...]}
// with images 1 "a.png" and 2 "b.png" and categories 1 "dog" and 2 "cat"
// unless replaced.
std::string document(const std::string& annotations, const std::string& images = R"({"id": 1, "file_name": "a.png"},
{"id": 2, "file_name": "b.png"})",
                     const std::string& categories = R"({"id": 1, "name": "dog"}, {"id": 2, "name": "cat"})") {
  // Pastes the three lists into a top-level object. An empty annotations string yields an empty
  // array.
  return R"({"images": [)" + images + R"(], "annotations": [)" + annotations + R"(], "categories": [)" + categories +
         "]}";
}

// Wraps member text in braces to form one annotation object.
std::string annotation(const std::string& fields) { return "{" + fields + "}"; }

// Where the element has an id, the message adds "(id N)" after its index, as in annotations[0] (id
// 10). Elements without one, such as annotations[1], get only the index.
TEST_F(coco_dataset_test, ContentProblemsNameTheMember) {
  const std::string good = R"("image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4])";
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"[]", "the JSON root is not an object"},
      {R"({"categories": []})", R"("images" is missing)"},
      {R"({"images": []})", R"("categories" is missing)"},
      {R"({"images": {}, "categories": []})", R"("images" is not an array)"},
      {R"({"images": [], "categories": [], "annotations": 3})", R"("annotations" is not an array)"},
      {R"({"images": [], "images": [], "categories": []})", R"("images" appears twice)"},
      {R"({"images": [1], "categories": []})", "images[0] is not an object"},
      {document("", R"({"file_name": "a.png"})"), R"(images[0]: "id" is missing)"},
      {document("", R"({"id": 1, "file_name": "a.png"}, {"id": 2})"), R"(images[1] (id 2): "file_name" is missing)"},
      {document("", R"({"id": 1.0, "file_name": "a.png"})"), R"(images[0]: "id" is not an integer of 64 bits)"},
      {document("", R"({"id": 9223372036854775808, "file_name": "a.png"})"),
       R"(images[0]: "id" is not an integer of 64 bits)"},
      {document("", R"({"id": "1", "file_name": "a.png"})"), R"(images[0]: "id" is not an integer of 64 bits)"},
      {document("", R"({"file_name": ["a.png"], "id": 4})"), R"(images[0] (id 4): "file_name" is not a string)"},
      {document("", R"({"id": 4, "file_name": "a\u0000b.png"})"), R"(images[0] (id 4): "file_name" holds a NUL byte)"},
      {document("", R"({"id": 3, "file_name": "a"}, {"id": 5, "file_name": "b"}, {"id": 3, "file_name": "c"})"),
       "images[0] and images[2] have the same id 3"},
      {document("", R"({"id": 1, "file_name": "a"})", R"({"id": 1, "name": "dog"}, {"id": 1, "name": "cat"})"),
       "categories[0] and categories[1] have the same id 1"},
      {document("", R"({"id": 1, "file_name": "a"})", R"({"id": 1, "name": "dog"}, {"id": 2})"),
       R"(categories[1] (id 2): "name" is missing)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1)")), R"(annotations[0] (id 10): "bbox" is missing)"},
      {document(annotation(good) + "," + annotation(R"("category_id": 1, "bbox": [1, 2, 3, 4])")),
       R"(annotations[1]: "image_id" is missing)"},
      {document(annotation(R"("id": 10, "image_id": 1, "bbox": [1, 2, 3, 4])")),
       R"(annotations[0] (id 10): "category_id" is missing)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3])")),
       R"(annotations[0] (id 10): "bbox" is not an array of 4 numbers)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4, 5])")),
       R"(annotations[0] (id 10): "bbox" is not an array of 4 numbers)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1, "2", 3, 4])")),
       R"(annotations[0] (id 10): "bbox" is not an array of 4 numbers)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": {"x": 1})")),
       R"(annotations[0] (id 10): "bbox" is not an array of 4 numbers)"},
      {document(annotation(R"("image_id": 1, "category_id": 1, "bbox": [1, 2, -2, 4], "id": 10)")),
       R"(annotations[0] (id 10): "bbox" width -2 is negative or not finite)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1, 2, 2, -0.5])")),
       R"(annotations[0] (id 10): "bbox" height -0.5 is negative or not finite)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1048577, 0, 0, 0])")),
       R"(annotations[0] (id 10): "bbox" corner x = 1048577 is outside -1048576 .. 1048576)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [0, -1048577.5, 0, 0])")),
       R"(annotations[0] (id 10): "bbox" corner y = -1048577.5 is outside -1048576 .. 1048576)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1048576, 0, 1, 0])")),
       R"(annotations[0] (id 10): "bbox" corner x + width = 1048577 is outside -1048576 .. 1048576)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1.7e308])")),
       R"(annotations[0] (id 10): "bbox" corner y + height = 1.7e+308 is outside -1048576 .. 1048576)"},
      {document(annotation(R"("id": 10, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 2)")),
       R"(annotations[0] (id 10): "iscrowd" is 2, not 0 or 1)"},
      {document(annotation(R"("id": 10, "image_id": 99, "category_id": 1, "bbox": [1, 2, 3, 4])")),
       "annotations[0] (id 10): image_id 99 names no image"},
      {document(annotation(good) + "," + annotation(R"("image_id": 2, "category_id": 42, "bbox": [1, 2, 3, 4])")),
       "annotations[1]: category_id 42 names no category"},
      // A crowd annotation is checked like any other before it is left out.
      {document(annotation(R"("id": 7, "image_id": 5, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 1)")),
       "annotations[0] (id 7): image_id 5 names no image"},
      {R"({"images": [], "categories": [], "deep": )" + std::string(300, '[') + std::string(300, ']') + "}",
       "values nested deeper than 256 levels"},
  };
  // Each text must fail to open with exactly its listed message once the file-name prefix is
  // removed.
  for (const auto& c : cases) EXPECT_EQ(problem_of(*this, c.text), c.problem) << c.text;
}

// Truncation toward zero turns -1048576.99 into -1048576 and 1048576.99 into 1048576, both within
// the range. Zero width and height make the second corner equal the first.
TEST_F(coco_dataset_test, ValidBoundaryValuesAreAccepted) {
  // The largest corners that truncate into the range, and ids at the ends
  // of the 64-bit range.
  const std::string text = document(
      annotation(R"("image_id": -9223372036854775808, "category_id": 9223372036854775807,
                    "bbox": [-1048576.99, 1048576.99, 0, 0], "iscrowd": 0)"),
      R"({"id": -9223372036854775808, "file_name": "a"})", R"({"id": 9223372036854775807, "name": ""})");
  const auto parsed = vintrel::parse_coco_json(text, "x", {});
  // The single category gets label 1 even with the largest 64-bit id, and an empty name is kept as
  // written.
  expect_boxes(parsed.boxes_of(0), {make_box(-1048576, 1048576, -1048576, 1048576, 1, "")}, "boundary");
}

// Offsets count from byte 0 of the text. After the 31-byte head, byte 31 is the closing brace, so
// in "} x" the stray x sits at byte 33.
TEST_F(coco_dataset_test, SyntaxErrorsGiveTheByteOffset) {
  const std::string head = R"({"images": [], "categories": [])";  // 31 bytes
  ASSERT_EQ(head.size(), 31u);
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"", "JSON syntax error at byte 0: no JSON value"},
      {" \n ", "JSON syntax error at byte 0: no JSON value"},
      {head, "JSON syntax error at byte 31: the text ends inside an object or array"},
      {head + "} x", "JSON syntax error at byte 33: content after the end of the JSON value"},
      {head + "}}", "JSON syntax error at byte 32: content after the end of the JSON value"},
      {head + R"( "x": 1})",
       "JSON syntax error at byte 32: unexpected character (a comma, colon, bracket or brace is missing or extra)"},
      {head + R"(, "x": 01})", "JSON syntax error at byte 38: malformed number, or one beyond the range of a double"},
      {head + R"(, "x": 1e400})", "JSON syntax error at byte 38: malformed number, or one beyond the range of a double"},
      {head + R"(, "x": [1, 2,]})",
       "JSON syntax error at byte 44: unexpected character (a comma, colon, bracket or brace is missing or extra)"},
      {head + R"(, "x": tru})", "JSON syntax error at byte 38: malformed value"},
      {head + R"(, "x": nul})", "JSON syntax error at byte 38: malformed value"},
      {head + R"(, "x": "a\qb"})", "JSON syntax error at byte 38: malformed escape in a string"},
      {head + R"(, "x": "abc)", "JSON syntax error at byte 38: string never closed"},
      {head + ", \"x\": \"a\xff\"}", "JSON syntax error at byte 40: byte that is not UTF-8"},
      {head + ", \"x\": \"a\xed\xa0\x80\"}", "JSON syntax error at byte 40: byte that is not UTF-8"},  // a surrogate
      {head + ", \"x\": \"a\tb\"}", "JSON syntax error at byte 40: control character inside a string"},
      {"]", "JSON syntax error at byte 0: closing bracket without an opening one"},
      {head + R"(, "x": \"a"})", "JSON syntax error at byte 38: backslash outside a string"},
      // In a member the reader uses, too.
      {R"({"images": [{"id": 1 "file_name": "a"}], "categories": []})",
       "JSON syntax error at byte 21: unexpected character (a comma, colon, bracket or brace is missing or extra)"},
      {R"({"images": [{"id": 1, "file_name": "a"}], "categories": [{"id": 1, "name": "x", "n\x": 1}]})",
       "JSON syntax error at byte 80: malformed escape in a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_of(*this, c.text), c.problem) << c.text;
}

}  // namespace
