// Datasets in tar shards: samples grouped by key, labels of both types,
// bad members as sample problems, manifests and their mismatches, DALI
// index files, brace patterns, and concurrent first loads.
// test-labels: threads

#include "dataset/shards.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/errors.h"
#include "dataset/shard_manifest.h"
#include "source/tar_format.h"
#include "support/fixtures.h"

namespace {

using member_list = std::vector<std::pair<std::string, std::string>>;

// Encodes with OpenCV, picking the codec from `ending`, and returns the bytes as a string to use
// as member data; a failed encode throws rather than writing an empty member.
std::string encoded(const std::string& ending, const cv::Mat& image) {
  std::vector<unsigned char> out;
  if (!cv::imencode(ending, image, out)) throw std::runtime_error("cannot encode " + ending);
  return std::string(out.begin(), out.end());
}

// A lossless member for pattern `id`, at the 12, 16 size every image in this file uses, so loads
// can be compared pixel for pixel.
std::string png_of(int id) { return encoded(".png", fixtures::pattern_image(id, 12, 16)); }

// A tar of `members` (name, data) as vintrel's own headers write it.
std::string tar_of(const member_list& members) {
  // Each member is a header from vintrel::tar, its data, then zeros up to padded(size), so the
  // next header starts where a tar reader looks for it; the end-of-archive marker closes the
  // archive.
  std::string out;
  for (const auto& [name, data] : members) {
    out += vintrel::tar::file_header(name, data.size()) + data;
    out += std::string(vintrel::tar::padded(data.size()) - data.size(), '\0');
  }
  return out + vintrel::tar::end_of_archive();
}

// Returns the full path, which the tests need because shards opened by list are named by that path
// in entry names and problems.
std::string write_shard(const fixtures::temp_dir& dir, const std::string& name, const member_list& members) {
  const std::string path = dir.file(name);
  fixtures::write_text(path, tar_of(members));
  return path;
}

// The manifest of shards (file name in `dir`, samples), sizes from the files.
std::string write_manifest(const fixtures::temp_dir& dir, LABEL_TYPE type, std::vector<std::string> classes,
                           const std::vector<std::pair<std::string, std::uint64_t>>& shards) {
  // Byte sizes are read from the files on disk when this runs, so a shard rewritten afterwards no
  // longer matches its manifest entry; the sha256 is left empty.
  vintrel::shard_manifest manifest;
  manifest.label_type = type;
  manifest.class_names = std::move(classes);
  for (const auto& [name, samples] : shards) {
    std::ifstream in(dir.file(name), std::ios::binary | std::ios::ate);
    manifest.shards.push_back({name, samples, static_cast<std::uint64_t>(in.tellg()), ""});
  }
  const std::string path = dir.file("manifest.json");
  fixtures::write_text(path, vintrel::shard_manifest_text(manifest));
  return path;
}

// Unlike expect_one_problem_naming, `words` may appear anywhere in the single problem, not only at
// its start.
void expect_problem(const std::vector<std::string>& problems, const std::string& words, const std::string& where) {
  ASSERT_EQ(problems.size(), 1u) << where;
  EXPECT_NE(problems[0].find(words), std::string::npos) << where << ": " << problems[0];
}

// Members sharing a key (the name up to its extension, here "k/one", "two" and "dir.v2/three")
// form one sample. The dot in "dir.v2" does not split the key, the hidden png makes no sample, and
// the ".meta.txt" member raises no problem.
TEST(Shards, ClassificationSamplesAreGroupedByKeyInArchiveOrder) {
  fixtures::temp_dir dir;
  const std::string a = write_shard(dir, "a.tar", {{"k/one.JPG", encoded(".jpg", fixtures::pattern_image(1, 12, 16))},
                                                   {"k/one.cls", "3\n"},
                                                   {"k/one.meta.txt", "left alone"},
                                                   {"k/.hidden.png", png_of(9)},
                                                   {"two.cls", " -4 "},
                                                   {"two.png", png_of(2)}});
  const std::string b = write_shard(dir, "b.tar", {{"dir.v2/three.webp", encoded(".webp", fixtures::pattern_image(3, 12, 16))},
                                                   {"dir.v2/three.cls", "0"}});
  const auto data = vintrel::open_shard_list({a, b}, CLASSIFICATION);
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ(data->label_type(), CLASSIFICATION);
  EXPECT_TRUE(data->class_names().empty());
  const struct {
    std::string name;
    int label;
    int id;
  } expected[] = {{a + "/k/one", 3, 1}, {a + "/two", -4, 2}, {b + "/dir.v2/three", 0, 3}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(data->entry_name(k), expected[k].name);
    fixtures::load_result got = fixtures::load(*data, k);
    EXPECT_TRUE(got.image_problems.empty() && got.label_problems.empty()) << k;
    EXPECT_EQ(got.sample.get_label_class(), std::vector<int>{expected[k].label}) << k;
    const cv::Mat truth = fixtures::pattern_image(expected[k].id, 12, 16);
    // Only the png sample is compared pixel for pixel; the jpg and webp are lossy, so every sample
    // is checked by size alone.
    if (k == 1) {
      EXPECT_TRUE(fixtures::same_pixels(got.sample.get_src_image(), truth));  // png: lossless
    }
    EXPECT_EQ(got.sample.get_src_image().size(), truth.size()) << k;
  }
}

// Each JSON box is x0, y0, x1, y1, class; the class is 1-based into the manifest's names, so 2
// names "dog" and 1 names "cat". Fractional corners lose their fraction: 0.9, 1.5, 3.7 become 0,
// 1, 3.
TEST(Shards, DetectionBoxesComeFromTheJsonMemberNamedByTheManifestsClasses) {
  fixtures::temp_dir dir;
  write_shard(dir, "s.tar", {{"a.png", png_of(1)},
                             {"a.json", R"({"boxes": [[1, 2, 5, 6, 2], [0.9, 1.5, 3.7, 4, 1]], "note": "x"})"},
                             {"b.png", png_of(2)},
                             {"b.json", R"({"boxes": []})"}});
  const std::string manifest = write_manifest(dir, DETECTION, {"cat", "dog"}, {{"s.tar", 2}});
  const auto data = vintrel::open_shard_manifest(manifest, std::nullopt);
  ASSERT_EQ(data->size(), 2u);
  EXPECT_EQ(data->class_names(), (std::vector<std::string>{"cat", "dog"}));
  EXPECT_TRUE(data->inclusive_corners());
  EXPECT_EQ(data->entry_name(0), "s.tar/a");
  fixtures::load_result got = fixtures::load(*data, 0);
  EXPECT_TRUE(got.image_problems.empty() && got.label_problems.empty());
  fixtures::expect_boxes(got.sample.get_label_box(),
                         {fixtures::make_box(1, 2, 5, 6, 2, "dog"), fixtures::make_box(0, 1, 3, 4, 1, "cat")}, "a");
  EXPECT_TRUE(fixtures::same_pixels(got.sample.get_src_image(), fixtures::pattern_image(1, 12, 16)));
  // An empty "boxes" array is a sample with no boxes, not a problem.
  EXPECT_TRUE(fixtures::load(*data, 1).sample.get_label_box().empty());
  // Asking for classification from a detection manifest is refused at open; with nullopt the
  // manifest's own type is used.
  EXPECT_THROW(vintrel::open_shard_manifest(manifest, CLASSIFICATION), std::invalid_argument);
}

// Undecodable, cut or absent images are image problems; every fault in the JSON member is a label
// problem. Each problem names the member, or the key when no image member exists.
TEST(Shards, BadMembersAreProblemsOfTheirSampleNamingTheMember) {
  fixtures::temp_dir dir;
  std::string cut = png_of(1);
  cut.resize(cut.size() / 2);
  const struct {
    const char* what;
    member_list members;
    bool image_problem;
    std::string words;
  } cases[] = {
      {"undecodable image", {{"k.jpg", "not a picture"}, {"k.json", R"({"boxes": []})"}}, true, "s.tar/k.jpg: "},
      {"cut image", {{"k.png", cut}, {"k.json", R"({"boxes": []})"}}, true, "s.tar/k.png: "},
      {"no image", {{"k.txt", "x"}, {"k.json", R"({"boxes": []})"}}, true, "s.tar/k: no image member"},
      {"no json", {{"k.png", png_of(1)}}, false, "s.tar/k.json: missing"},
      {"json that is not JSON", {{"k.png", png_of(1)}, {"k.json", "{boxes"}}, false, "s.tar/k.json: not JSON"},
      {"no boxes key", {{"k.png", png_of(1)}, {"k.json", "{}"}}, false, "no \"boxes\" array"},
      {"four numbers", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3, 4]]})"}}, false,
       "box 0: not five numbers"},
      {"a string corner", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, "2", 3, 4, 1]]})"}}, false,
       "box 0: not five numbers"},
      {"reversed corners", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3, 4, 1], [5, 2, 3, 4, 1]]})"}},
       false, "box 1: x0 5 exceeds x1 3"},
      {"huge corner", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3e30, 4, 1]]})"}}, false,
       "corner 2 is outside"},
      {"unknown class", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3, 4, 3]]})"}}, false,
       "class 3 is not among the classes 1 .. 2"},
      {"class 0", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3, 4, 0]]})"}}, false,
       "class 0 is not among"},
      {"fractional class", {{"k.png", png_of(1)}, {"k.json", R"({"boxes": [[1, 2, 3, 4, 1.5]]})"}}, false,
       "the class is no whole number"},
  };
  for (const auto& c : cases) {
    // Each case rewrites s.tar and then the manifest, so the manifest's byte count always matches
    // and only the member contents are under test.
    write_shard(dir, "s.tar", c.members);
    const auto data = vintrel::open_shard_manifest(write_manifest(dir, DETECTION, {"cat", "dog"}, {{"s.tar", 1}}),
                                                   DETECTION);
    const fixtures::load_result got = fixtures::load(*data, 0);
    // Exactly one problem on the expected side and none on the other, so a bad label never also
    // spoils the image and the reverse.
    expect_problem(c.image_problem ? got.image_problems : got.label_problems, c.words, c.what);
    EXPECT_EQ((c.image_problem ? got.label_problems : got.image_problems).size(), 0u) << c.what;
  }
  // cls members: a class number, as written, or a problem.
  for (const std::string text : {"", "x", "1.5", "99999999999", "--1"}) {
    write_shard(dir, "c.tar", {{"k.png", png_of(1)}, {"k.cls", text}});
    const fixtures::load_result got = fixtures::load(*vintrel::open_shard_list({dir.file("c.tar")}, CLASSIFICATION), 0);
    ASSERT_EQ(got.label_problems.size(), 1u) << text;
    EXPECT_EQ(got.label_problems[0].rfind(dir.file("c.tar") + "/k.cls: ", 0), 0u) << got.label_problems[0];
  }
}

// Both shards start identical, and bad.tar is only changed after the manifest records its size and
// sample count, so each case is a shard that differs from what the manifest lists.
TEST(Shards, AShardThatIsNotTheOneListedMakesEachOfItsSamplesBad) {
  fixtures::temp_dir dir;
  const member_list two = {{"a.png", png_of(1)}, {"a.cls", "1"}, {"b.png", png_of(2)}, {"b.cls", "2"}};
  write_shard(dir, "good.tar", two);
  write_shard(dir, "bad.tar", two);
  const std::string manifest = write_manifest(dir, CLASSIFICATION, {}, {{"good.tar", 2}, {"bad.tar", 2}});
  const struct {
    const char* what;
    std::string bad_tar;  // what bad.tar holds once the manifest is written
    std::string words;
  } cases[] = {
      {"cut short", tar_of(two).substr(0, 2048), "bad.tar: is 2048 bytes, the manifest says"},
      {"another count", tar_of({{"a.png", png_of(1)}, {"a.cls", "1"}, {"b.png", png_of(2)}, {"c.cls", "2"}}),
       "bad.tar: holds 3 samples, the manifest says 2"},
      {"missing", "", "bad.tar: no such file"},
  };
  for (const auto& c : cases) {
    if (c.bad_tar.empty()) {
      std::remove(dir.file("bad.tar").c_str());
    } else {
      fixtures::write_text(dir.file("bad.tar"), c.bad_tar);
    }
    const auto data = vintrel::open_shard_manifest(manifest, std::nullopt);
    // The count comes from the manifest, so opening succeeds and the mismatch only shows when
    // bad.tar's samples are loaded.
    ASSERT_EQ(data->size(), 4u) << c.what;  // the manifest's count, whatever the shards hold
    for (std::size_t k = 0; k < 2; ++k) {
      fixtures::load_result good = fixtures::load(*data, k);
      EXPECT_TRUE(good.image_problems.empty()) << c.what;
      EXPECT_EQ(good.sample.get_label_class(), std::vector<int>{static_cast<int>(k) + 1});
      // Every sample of the bad shard carries the same image problem, while good.tar's samples
      // still load with labels 1 and 2.
      expect_problem(fixtures::load(*data, k + 2).image_problems, c.words, c.what);
      // Entries of the bad shard are named by position, "#0" and "#1", because their keys cannot
      // be read from it.
      EXPECT_EQ(data->entry_name(k + 2), "bad.tar/#" + std::to_string(k)) << c.what;
    }
  }
}

// Without a manifest each listed shard is indexed while opening, so a truncated tar fails the open
// with a data_error naming the file and the offset, instead of failing per sample.
TEST(Shards, WithoutAManifestEveryShardIsIndexedAtOnce) {
  fixtures::temp_dir dir;
  const std::string whole = tar_of({{"a.png", png_of(1)}, {"a.cls", "1"}, {"b.png", png_of(2)}, {"b.cls", "2"}});
  fixtures::write_text(dir.file("cut.tar"), whole.substr(0, 1800));
  try {
    vintrel::open_shard_list({dir.file("cut.tar")}, CLASSIFICATION);
    ADD_FAILURE() << "opened a truncated shard";
  } catch (const vintrel::data_error& e) {
    EXPECT_NE(std::string(e.what()).find("cut.tar: truncated tar: "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(" at offset "), std::string::npos) << e.what();
  }
  EXPECT_THROW(vintrel::open_shard_list({dir.file("gone.tar")}, CLASSIFICATION), vintrel::file_missing_error);
  // A missing file is a file_missing_error and an empty list an invalid_argument.
  EXPECT_THROW(vintrel::open_shard_list({}, CLASSIFICATION), std::invalid_argument);
  // The same shards give the same fingerprint; another order another.
  fixtures::write_text(dir.file("x.tar"), whole);
  fixtures::write_text(dir.file("y.tar"), whole);
  const auto xy = vintrel::open_shard_list({dir.file("x.tar"), dir.file("y.tar")}, CLASSIFICATION);
  // x.tar and y.tar hold the same bytes, so the fingerprint must depend on the shard paths and
  // their order, not only on contents.
  EXPECT_EQ(xy->fingerprint(), vintrel::open_shard_list({dir.file("x.tar"), dir.file("y.tar")}, CLASSIFICATION)->fingerprint());
  EXPECT_NE(xy->fingerprint(), vintrel::open_shard_list({dir.file("y.tar"), dir.file("x.tar")}, CLASSIFICATION)->fingerprint());
}

TEST(Shards, ADaliIndexBesideTheShardIsWhereItsMembersAreFound) {
  fixtures::temp_dir dir;
  // Members at 512 (a.png), 512 + padded + 512 (a.cls), ...
  const std::string one = png_of(1), two = png_of(2);
  write_shard(dir, "s.tar", {{"a.png", one}, {"a.cls", "1"}, {"b.png", two}, {"b.cls", "2"}});
  // Each header takes 512 bytes: a.png's data starts at 512, and a.cls's after a.png's padded data
  // and its own header.
  const std::uint64_t a_png = 512, a_cls = a_png + vintrel::tar::padded(one.size()) + 512;
  // a.cls's one byte of data pads to 512, then b.png's header adds 512 more; b.cls follows b.png's
  // padded data and its header in the same way.
  const std::uint64_t b_png = a_cls + 512 + 512, b_cls = b_png + vintrel::tar::padded(two.size()) + 512;
  // An index that gives sample "a" the other picture: read, not the headers.
  fixtures::write_text(dir.file("s.idx"), "v1.2 2\npng " + std::to_string(b_png) + " " + std::to_string(two.size()) +
                                              " a.png cls " + std::to_string(a_cls) + " 1 a.cls\npng " +
                                              std::to_string(b_png) + " " + std::to_string(two.size()) +
                                              " b.png cls " + std::to_string(b_cls) + " 1 b.cls\n");
  const auto data = vintrel::open_shard_list({dir.file("s.tar")}, CLASSIFICATION);
  ASSERT_EQ(data->size(), 2u);
  fixtures::load_result got = fixtures::load(*data, 0);
  EXPECT_TRUE(fixtures::same_pixels(got.sample.get_src_image(), fixtures::pattern_image(2, 12, 16)));
  EXPECT_EQ(got.sample.get_label_class(), std::vector<int>{1});
  // An index with a version the reader does not accept makes the open fail with a data_error, not
  // a fall back to the headers.
  fixtures::write_text(dir.file("s.idx"), "v9 1\n");
  EXPECT_THROW(vintrel::open_shard_list({dir.file("s.tar")}, CLASSIFICATION), vintrel::data_error);
}

// Each case must throw invalid_argument whose message contains its words; the name passed to
// parse_shard_manifest is the one messages use, as in "m.json: not JSON".
TEST(Shards, ManifestsThatCannotBeReadAreRefusedNamingTheProblem) {
  const struct {
    const char* what;
    std::string text;
    std::string words;
  } cases[] = {
      {"not JSON", "{", "m.json: not JSON"},
      {"an array", "[]", "no JSON object"},
      {"version", R"({"version": 2, "label_type": "detection", "shards": []})", "manifest version 2 is not version 1"},
      {"no label type", R"({"shards": []})", "\"label_type\" is missing"},
      {"label type", R"({"label_type": "segmentation", "shards": []})", "label_type must be"},
      {"no shards", R"({"label_type": "detection"})", "\"shards\" is missing"},
      {"shard without url", R"({"label_type": "detection", "shards": [{"samples": 1}]})", "shard 0: \"url\" is missing"},
      {"negative count", R"({"label_type": "detection", "shards": [{"url": "a.tar", "samples": -1}]})",
       "shard 0: \"samples\" is no whole number"},
      {"fractional bytes", R"({"label_type": "detection", "shards": [{"url": "a.tar", "samples": 1, "bytes": 1.5}]})",
       "shard 0: \"bytes\" is no whole number"},
      {"short sha", R"({"label_type": "detection", "shards": [{"url": "a.tar", "samples": 1, "sha256": "ab"}]})",
       "64 lower-case hex digits"},
      {"total", R"({"label_type": "detection", "samples": 3, "shards": [{"url": "a.tar", "samples": 1}]})",
       "\"samples\" says 3, the shards hold 1"},
      {"class name", R"({"label_type": "detection", "class_names": ["a", 2], "shards": []})", "class name 2 is no string"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::parse_shard_manifest(c.text, "m.json");
      ADD_FAILURE() << c.what << ": read";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // What is written is read back.
  vintrel::shard_manifest m;
  m.label_type = CLASSIFICATION;
  m.class_names = {"a \"quoted\" name", "ünï\n"};
  m.shards = {{"s0.tar", 3, 100, std::string(64, 'a')}, {"sub/s1.tar", 0, std::nullopt, ""}};
  m.left_out = {{"x.jpg", "image cannot be decoded"}};
  // A round trip through shard_manifest_text must keep quotes, non-ASCII text and a newline in
  // class names, and keep an absent byte count absent rather than turning it into a number.
  const vintrel::shard_manifest back = vintrel::parse_shard_manifest(vintrel::shard_manifest_text(m), "m");
  EXPECT_EQ(back.label_type, CLASSIFICATION);
  EXPECT_EQ(back.class_names, m.class_names);
  ASSERT_EQ(back.shards.size(), 2u);
  EXPECT_EQ(back.shards[0].url, "s0.tar");
  EXPECT_EQ(back.shards[0].bytes, std::optional<std::uint64_t>(100));
  EXPECT_EQ(back.shards[0].sha256, std::string(64, 'a'));
  EXPECT_FALSE(back.shards[1].bytes.has_value());
  // A relative url resolves against the manifest's directory, for paths and http URLs alike; an
  // absolute path or a URL with a scheme is kept; a manifest with no directory leaves the url
  // unchanged.
  EXPECT_EQ(vintrel::shard_location("/d/m.json", "s.tar"), "/d/s.tar");
  EXPECT_EQ(vintrel::shard_location("http://h/d/m.json", "sub/s.tar"), "http://h/d/sub/s.tar");
  EXPECT_EQ(vintrel::shard_location("/d/m.json", "/e/s.tar"), "/e/s.tar");
  EXPECT_EQ(vintrel::shard_location("m.json", "s.tar"), "s.tar");
  EXPECT_EQ(vintrel::shard_location("/d/m.json", "s3://b/s.tar"), "s3://b/s.tar");
}

TEST(Shards, BracePatternsNameTheirUrlsInOrder) {
  // A name without braces expands to itself.
  EXPECT_EQ(vintrel::expand_brace_pattern("a.tar"), std::vector<std::string>{"a.tar"});
  // The range keeps the zero-padded width of its bounds, 000 through 002.
  EXPECT_EQ(vintrel::expand_brace_pattern("t-{000..002}.tar"),
            (std::vector<std::string>{"t-000.tar", "t-001.tar", "t-002.tar"}));
  // Groups expand left to right with the leftmost varying slowest, and unpadded bounds give
  // unpadded numbers, so 8..10 yields 8, 9, 10.
  EXPECT_EQ(vintrel::expand_brace_pattern("{a,b}/{8..10}"),
            (std::vector<std::string>{"a/8", "a/9", "a/10", "b/8", "b/9", "b/10"}));
  EXPECT_EQ(vintrel::expand_brace_pattern("x{7..7}"), std::vector<std::string>{"x7"});
  // Refused: an unclosed brace, a stray closing brace, nesting, a descending range, non-numeric
  // bounds, and patterns naming 10,000,000 and 1,000,001 urls.
  for (const std::string bad : {"a{1..2", "a}", "a{1..{2}}", "a{3..1}", "a{x..y}", "a{0..999999}{0..9}",
                                "a{0..1000000}"}) {
    EXPECT_THROW(vintrel::expand_brace_pattern(bad), std::invalid_argument) << bad;
  }
}

// Threads loading a shard's samples for the first time at once: each
// shard is indexed once and every load sees the samples a lone load sees.
TEST(Shards, ConcurrentFirstLoadsIndexEachShardOnceAndAgree) {
  fixtures::temp_dir dir;
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  // Three shards of six samples each; sample k of shard s has key "s<s>k<k>", and both its pattern
  // id and its class are s * 6 + k, which is also its entry number.
  for (int s = 0; s < 3; ++s) {
    member_list members;
    for (int k = 0; k < 6; ++k) {
      const std::string key = "s" + std::to_string(s) + "k" + std::to_string(k);
      members.push_back({key + ".png", png_of(s * 6 + k)});
      members.push_back({key + ".cls", std::to_string(s * 6 + k)});
    }
    write_shard(dir, "s" + std::to_string(s) + ".tar", members);
    listed.push_back({"s" + std::to_string(s) + ".tar", 6});
  }
  const std::string manifest = write_manifest(dir, CLASSIFICATION, {}, listed);
  const auto data = vintrel::open_shard_manifest(manifest, std::nullopt);
  // Every slot starts at -1 and is filled only by a load whose image decoded and matched, so a
  // failed or mixed-up load leaves -1 and fails the final check.
  std::vector<std::vector<int>> labels(4, std::vector<int>(18, -1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < 18; ++k) {
        // Stepping by 7, which shares no factor with 18, makes each thread visit all 18 entries
        // once, each from a different start; thread 1 goes 1, 8, 15, 4 and so on, so first loads
        // of a shard collide across threads.
        const std::size_t entry = (k * 7 + static_cast<std::size_t>(t)) % 18;
        fixtures::load_result got = fixtures::load(*data, entry);
        if (got.image_problems.empty() && fixtures::same_pixels(got.sample.get_src_image(),
                                                                fixtures::pattern_image(static_cast<int>(entry), 12, 16))) {
          labels[static_cast<std::size_t>(t)][entry] = got.sample.get_label_class().front();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    // Entry k must have label k in every thread, as a single-threaded load would give.
    for (int k = 0; k < 18; ++k) EXPECT_EQ(labels[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)], k) << t;
  }
}

}  // namespace
