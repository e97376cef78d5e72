// The class-folder dataset.

#include "dataset/folders.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;

// Each test gets a fresh temporary directory, so the folders and images one test writes never show
// up in another.
struct folders_test : testing::Test {
  temp_dir dir;

  void folder(const std::string& name) { std::filesystem::create_directories(dir.file(name)); }
  void image(const std::string& name, int id) { fixtures::write_image(dir.file(name), fixtures::pattern_image(id)); }

  // Turns the outcome of open_folders into one string: the caught type's name, then its message,
  // or "(no error)" when the root opens. Any other exception escapes and fails the test.
  std::string open_error(const std::string& root) {
    try {
      vintrel::open_folders(root);
    } catch (const vintrel::file_missing_error& error) {
      return std::string("file_missing_error: ") + error.what();
    } catch (const std::invalid_argument& error) {
      return std::string("invalid_argument: ") + error.what();
    }
    return "(no error)";
  }
};

TEST_F(folders_test, ClassesSortedThenImagesSortedWithinEachClass) {
  folder("dog");
  folder("Cat");  // upper case sorts before lower case
  folder("bird");
  folder("empty");
  folder(".ipynb_checkpoints");
  image(".ipynb_checkpoints/x.png", 9);
  image("dog/b.png", 1);
  image("dog/a.JPG", 2);
  image("dog/._a.jpg", 3);  // hidden: skipped
  write_text(dir.file("dog/readme.txt"), "");
  folder("dog/nested");
  image("dog/nested/z.png", 4);  // nested folders are not entered
  image("Cat/z.png", 5);
  image("bird/m.bmp", 6);
  image("root.png", 7);  // a file in the root is no class
  const auto set = vintrel::open_folders(dir.str());
  EXPECT_EQ(set->label_type(), CLASSIFICATION);
  // Folder names sort by byte value, so "Cat" comes before "bird"; "empty" is a class though it
  // holds no image, and ".ipynb_checkpoints" is not one.
  EXPECT_EQ(set->class_names(), (std::vector<std::string>{"Cat", "bird", "dog", "empty"}));
  // Only the four images directly inside class folders count: the hidden, text, nested and root
  // files are left out, and "a.JPG" sorts before "b.png".
  const std::vector<std::string> expected = {"Cat/z.png", "bird/m.bmp", "dog/a.JPG", "dog/b.png"};
  ASSERT_EQ(set->size(), expected.size());
  for (std::size_t e = 0; e < expected.size(); ++e) EXPECT_EQ(set->entry_name(e), expected[e]);
  // Only the start of the fingerprint is pinned; whatever follows "folders:4:" is not checked.
  EXPECT_EQ(set->fingerprint().rfind("folders:4:", 0), 0u);

  const struct {
    std::size_t entry;
    int label;
    int pixels;
  } loads[] = {{0, 1, 5}, {1, 2, 6}, {2, 3, 2}, {3, 3, 1}};
  for (const auto& l : loads) {
    fixtures::load_result r = fixtures::load(*set, l.entry);
    EXPECT_TRUE(r.image_problems.empty()) << l.entry;
    EXPECT_TRUE(r.label_problems.empty()) << l.entry;
    EXPECT_EQ(r.sample.get_label_class(), std::vector<int>{l.label}) << l.entry;
    EXPECT_EQ(r.sample.get_label_type(), CLASSIFICATION);
    EXPECT_EQ(r.sample.get_image_name(), dir.str() + "/" + expected[l.entry]);
    // JPEG is lossy: compare the size only for dog/a.JPG.
    if (l.entry != 2) {
      EXPECT_TRUE(fixtures::same_pixels(r.sample.get_src_image(), fixtures::pattern_image(l.pixels))) << l.entry;
    } else {
      EXPECT_EQ(r.sample.get_src_image().size(), fixtures::pattern_image(l.pixels).size());
    }
  }
}

TEST_F(folders_test, RootWithOrWithoutSlashAndABrokenImage) {
  folder("a");
  write_text(dir.file("a/x.png"), "broken");
  // Both forms of the root must give the same path in the problem, with a single slash before
  // "a/x.png".
  for (const std::string& root : {dir.str(), dir.str() + "/"}) {
    fixtures::load_result r = fixtures::load(*vintrel::open_folders(root), 0);
    fixtures::expect_one_problem_naming(r.image_problems, dir.str() + "/a/x.png");
    EXPECT_TRUE(r.label_problems.empty());
    // A file that cannot be decoded is an image problem only; the sample still gets its folder's
    // class, 1.
    EXPECT_EQ(r.sample.get_label_class(), std::vector<int>{1});  // set all the same
  }
}

TEST_F(folders_test, OpeningErrorsNameTheRoot) {
  write_text(dir.file("file"), "");
  folder("no_classes");
  write_text(dir.file("no_classes/x.png"), "");
  folder("no_images/a");
  folder("no_images/b");
  write_text(dir.file("no_images/b/notes.txt"), "");
  const struct {
    std::string root;
    std::string message;
  } cases[] = {
      {dir.file("none"), "file_missing_error: class-folder root " + dir.file("none") + ": no such directory"},
      {dir.file("file"), "file_missing_error: class-folder root " + dir.file("file") + ": not a directory"},
      {dir.file("no_classes"), "invalid_argument: class-folder root " + dir.file("no_classes") + " holds no class folder"},
      {dir.file("no_images"),
       "invalid_argument: class-folder root " + dir.file("no_images") + " holds no image in its 2 class folders"},
  };
  // Each case expects the exception type and the whole message naming the root as given; for
  // no_images the 2 counts the class folders a and b, neither holding an image.
  for (const auto& c : cases) EXPECT_EQ(open_error(c.root), c.message) << c.root;
}

}  // namespace
