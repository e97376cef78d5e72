// Packing datasets into shards: read back, the samples are the source's
// (images, labels, boxes); bad samples are left out and listed; the same
// inputs give the same bytes whatever the threads; shards close at their
// size; shrinking scales boxes; out_dir is refused when it holds anything.
// test-labels: threads

#include "pipeline/shard_pack.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "dataset/folders.h"
#include "dataset/shard_manifest.h"
#include "dataset/shards.h"
#include "dataset/visible_boxes.h"
#include "dataset/voc.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes so that shards, indexes and manifests can be compared byte for
// byte.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Class folders: a/ with a JPEG, a BMP and a file that is no image, b/ with
// a PNG.
void write_folders(const fixtures::temp_dir& dir) {
  fs::create_directories(dir.file("root/a"));
  fs::create_directories(dir.file("root/b"));
  cv::imwrite(dir.file("root/a/1.jpg"), fixtures::pattern_image(1, 30, 40));
  cv::imwrite(dir.file("root/a/2.bmp"), fixtures::pattern_image(2, 20, 10));
  // This file ends in .png but holds only text, so packing must leave it out and give the reason
  // "image format not recognised".
  fixtures::write_text(dir.file("root/a/3.png"), "no picture");
  cv::imwrite(dir.file("root/b/4.png"), fixtures::pattern_image(4, 16, 16));
}

// A VOC detection dataset of `count` images with two boxes each, one of them
// reaching past the picture.
vintrel::voc_paths write_voc(const fixtures::temp_dir& dir, int count, int rows = 40, int cols = 60) {
  std::string list;
  // Every name goes on the list file in order, so entry i of the opened dataset is e<i>.
  for (int i = 0; i < count; ++i) {
    const std::string name = "e" + std::to_string(i);
    list += name + "\n";
    cv::imwrite(dir.file(name + ".jpg"), fixtures::pattern_image(i, rows, cols));
    // For entry i the cat box starts at x = 2 + i % 10 (3 for e1, as in the shrink test). The dog
    // box's right edge is cols + 40, so it always lies past the picture and with_visible_boxes has
    // to clip it.
    fixtures::write_text(dir.file(name + ".xml"),
                         fixtures::voc_xml({{"cat", 2 + i % 10, 3, 20, 30, ""}, {"dog", 10, 5, cols + 40, rows - 1, ""}}));
  }
  fixtures::write_text(dir.file("list.txt"), list);
  fixtures::write_text(dir.file("classes.txt"), "cat\ndog\n");
  vintrel::voc_paths paths;
  paths.list_file = dir.file("list.txt");
  paths.class_file = dir.file("classes.txt");
  // Images and labels share one folder, e<i>.jpg next to e<i>.xml.
  paths.image_dir = dir.str();
  paths.label_dir = dir.str();
  return paths;
}

// Only out_dir and threads are set; every other option keeps its pack_options default.
vintrel::pack_options options_for(const std::string& out_dir, int threads = 2) {
  vintrel::pack_options o;
  o.out_dir = out_dir;
  o.threads = threads;
  return o;
}

// Every sample of `packed` equals the good entries of `source`, in order:
// pixels, frame, labels and boxes.
void expect_same_samples(const vintrel::dataset& source, const vintrel::dataset& packed, const std::string& what) {
  // k counts packed samples and moves on only for good source entries. A source entry with image
  // or label problems has no packed counterpart, and the final check makes sure the pack holds no
  // extra samples.
  std::size_t k = 0;
  for (std::size_t entry = 0; entry < source.size(); ++entry) {
    fixtures::load_result want = fixtures::load(source, entry);
    if (!want.image_problems.empty() || !want.label_problems.empty()) continue;
    ASSERT_LT(k, packed.size()) << what;
    fixtures::load_result got = fixtures::load(packed, k);
    EXPECT_TRUE(got.image_problems.empty() && got.label_problems.empty()) << what << " sample " << k;
    EXPECT_TRUE(fixtures::same_pixels(got.sample.get_src_image(), want.sample.get_src_image())) << what << " " << k;
    EXPECT_EQ(got.sample.get_label_class(), want.sample.get_label_class()) << what << " " << k;
    fixtures::expect_boxes(got.sample.get_label_box(), want.sample.get_label_box(), what + " " + std::to_string(k));
    ++k;
  }
  EXPECT_EQ(k, packed.size()) << what;
}

TEST(ShardPack, ClassFoldersReadBackAsTheSourceWithTheBadSampleListed) {
  fixtures::temp_dir dir;
  write_folders(dir);
  const auto source = vintrel::open_folders(dir.file("root"));
  const vintrel::pack_summary summary = vintrel::pack_shards(source, options_for(dir.file("out")));
  // Four files minus the one that is no image leaves 3 samples.
  EXPECT_EQ(summary.samples, 3u);
  EXPECT_EQ(summary.reencoded, 1u);  // the BMP, as PNG
  ASSERT_EQ(summary.left_out.size(), 1u);
  EXPECT_EQ(summary.left_out[0].first, "a/3.png");
  EXPECT_NE(summary.left_out[0].second.find("3.png: image format not recognised"), std::string::npos)
      << summary.left_out[0].second;
  // Three small pictures fit in one shard, named with a six-digit number starting at zero.
  EXPECT_EQ(summary.shards, std::vector<std::string>{dir.file("out") + "/shard-000000.tar"});
  const auto packed = vintrel::open_shard_manifest(summary.manifest, CLASSIFICATION);
  EXPECT_EQ(packed->class_names(), (std::vector<std::string>{"a", "b"}));
  expect_same_samples(*source, *packed, "folders");
  // The JPEG's bytes are the file's, unchanged; the manifest counts the
  // one left out.
  const vintrel::shard_manifest manifest = vintrel::parse_shard_manifest(contents(summary.manifest), "m");
  ASSERT_EQ(manifest.left_out.size(), 1u);
  // The manifest records each shard's size as an optional byte count, and it must match the file
  // on disk.
  EXPECT_EQ(manifest.shards[0].bytes, std::optional<std::uint64_t>(fs::file_size(summary.shards[0])));
  // The JPEG's file bytes appear unchanged inside the tar, so it was copied rather than
  // re-encoded.
  EXPECT_NE(contents(summary.shards[0]).find(contents(dir.file("root/a/1.jpg"))), std::string::npos);
  // Packed entry names are the shard file name, a slash and a nine-digit sample number.
  EXPECT_EQ(packed->entry_name(0), "shard-000000.tar/000000000");
}

TEST(ShardPack, TheSameInputsGiveTheSameBytesWhateverTheThreads) {
  fixtures::temp_dir dir;
  const auto source = vintrel::with_visible_boxes(vintrel::open_voc(write_voc(dir, 23), DETECTION));
  vintrel::pack_options one = options_for(dir.file("one"), 1), four = options_for(dir.file("four"), 4);
  // A 16 KiB limit on 23 images forces more than two shards, so the byte comparison covers shard
  // boundaries.
  one.shard_bytes = four.shard_bytes = 16 * 1024;
  const vintrel::pack_summary a = vintrel::pack_shards(source, one);
  const vintrel::pack_summary b = vintrel::pack_shards(source, four);
  ASSERT_GT(a.shards.size(), 2u);
  ASSERT_EQ(a.shards.size(), b.shards.size());
  for (std::size_t k = 0; k < a.shards.size(); ++k) {
    EXPECT_EQ(contents(a.shards[k]), contents(b.shards[k])) << k;
    // A shard closes before it would grow past shard_bytes.
    EXPECT_LE(fs::file_size(a.shards[k]), one.shard_bytes) << k;
    // The index path is the shard path with ".tar" swapped for ".idx".
    const std::string idx = a.shards[k].substr(0, a.shards[k].size() - 4) + ".idx";
    EXPECT_EQ(contents(idx), contents(b.shards[k].substr(0, b.shards[k].size() - 4) + ".idx")) << k;
  }
  EXPECT_EQ(contents(a.manifest), contents(b.manifest));
  const auto packed = vintrel::open_shard_manifest(a.manifest, DETECTION);
  // All 23 VOC entries are kept: a box past the edge is clipped, not a reason to leave a sample
  // out.
  EXPECT_EQ(packed->size(), 23u);
  // Read back through the loader's view: the boxes clipped to the picture
  // as the source's, with the class names.
  expect_same_samples(*source, *vintrel::with_visible_boxes(packed), "voc");
  // And through the headers alone, without the DALI indexes.
  for (const std::string& shard : a.shards) fs::remove(shard.substr(0, shard.size() - 4) + ".idx");
  expect_same_samples(*source, *vintrel::with_visible_boxes(vintrel::open_shard_manifest(a.manifest, DETECTION)),
                      "voc without indexes");
}

TEST(ShardPack, LargerPicturesAreShrunkToMaxSideWithTheirBoxes) {
  fixtures::temp_dir dir;
  const auto source = vintrel::with_visible_boxes(vintrel::open_voc(write_voc(dir, 2, 40, 60), DETECTION));
  vintrel::pack_options o = options_for(dir.file("out"));
  // The pictures are 60 wide and 40 high, so max_side 30 scales by one half to 30 by 20.
  o.max_side = 30;
  o.quality = 90;
  const vintrel::pack_summary summary = vintrel::pack_shards(source, o);
  // Both pictures are shrunk, so both are re-encoded.
  EXPECT_EQ(summary.reencoded, 2u);
  const auto packed = vintrel::with_visible_boxes(vintrel::open_shard_manifest(summary.manifest, DETECTION));
  fixtures::load_result got = fixtures::load(*packed, 1);
  EXPECT_EQ(got.sample.get_src_image().size(), cv::Size(30, 20));
  // e1's boxes: (3, 3, 20, 30) and (10, 5, 60, 39) clipped, halved.
  fixtures::expect_boxes(got.sample.get_label_box(),
                         {fixtures::make_box(1, 1, 10, 15, 1, "cat"), fixtures::make_box(5, 2, 30, 19, 2, "dog")},
                         "shrunk");
  // Setting overwrite makes sure the refusal comes from quality being given without max_side, not
  // from the non-empty out_dir.
  o.max_side = 0;
  o.overwrite = true;
  EXPECT_THROW(vintrel::pack_shards(source, o), std::invalid_argument);  // quality without max_side
}

TEST(ShardPack, OutDirIsRefusedWhenItHoldsAnythingUnlessOverwriteReplacesAPack) {
  fixtures::temp_dir dir;
  write_folders(dir);
  const auto source = vintrel::open_folders(dir.file("root"));
  vintrel::pack_options o = options_for(dir.file("out"));
  vintrel::pack_shards(source, o);
  // One file looks like a shard of the pack and one does not; overwrite should treat them
  // differently.
  fixtures::write_text(dir.file("out/shard-000007.tar"), "a stale shard of an older pack");
  fixtures::write_text(dir.file("out/notes.txt"), "mine");
  try {
    vintrel::pack_shards(source, o);
    ADD_FAILURE() << "packed into a folder that holds a pack";
  } catch (const std::invalid_argument& e) {
    // The count of 5 is the first pack's output plus the two files written above.
    EXPECT_NE(std::string(e.what()).find("is not empty (5 entries): give overwrite=True"), std::string::npos)
        << e.what();
  }
  o.overwrite = true;
  vintrel::pack_shards(source, o);
  // Overwrite removes shard-named files, even a stale number, but leaves foreign files like
  // notes.txt alone.
  EXPECT_FALSE(fs::exists(dir.file("out/shard-000007.tar")));
  EXPECT_EQ(contents(dir.file("out/notes.txt")), "mine");
  // Each case changes one field of an otherwise valid o, so the refusal can only come from that
  // field: threads 0, max_side -1 or quality 101.
  for (const auto& [field, value] : std::vector<std::pair<std::string, int>>{{"threads", 0}, {"max_side", -1}, {"quality", 101}}) {
    vintrel::pack_options bad = o;
    if (field == "threads") bad.threads = value;
    if (field == "max_side") bad.max_side = value;
    if (field == "quality") bad.quality = value;
    EXPECT_THROW(vintrel::pack_shards(source, bad), std::invalid_argument) << field;
  }
  vintrel::pack_options url = o;
  url.out_dir = "s3://bucket/out";
  EXPECT_THROW(vintrel::pack_shards(source, url), std::invalid_argument);
}

TEST(ShardPack, AStoppedPackLeavesNoManifest) {
  fixtures::temp_dir dir;
  const auto source = vintrel::with_visible_boxes(vintrel::open_voc(write_voc(dir, 40), DETECTION));
  vintrel::shard_packer packer(source, options_for(dir.file("out"), 1));
  // stop() is called right after construction, before the pack can finish.
  packer.stop();
  // wait_for is polled every 100 ms; once the stopped pack ends it throws runtime_error instead of
  // returning true.
  EXPECT_THROW(while (!packer.wait_for(std::chrono::milliseconds(100))) {}, std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.file("out/manifest.json")));
}

}  // namespace
