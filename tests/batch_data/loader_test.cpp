// The loader's index: construction, configuration, list and class-name
// files, the seeded shuffle and the leading-integer conversion.

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data/batch_data_class.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;

// A dataset folder with a list file and a class-name file.
struct index_files {
  // Declared first so it is constructed before the list and classes initialisers call dir.file;
  // members initialise in declaration order.
  temp_dir dir;
  std::string list = dir.file("list.txt");
  std::string classes = dir.file("classes.txt");

  // Runs after the member initialisers, so both paths exist; write_text throws if either file
  // cannot be written.
  index_files(const std::string& list_text, const std::string& class_text) {
    write_text(list, list_text);
    write_text(classes, class_text);
  }

  // Configures `loader` over these files (no shuffle unless asked).
  void configure(batch_data_class& loader, LABEL_TYPE kind = DETECTION, bool shuffle = false,
                 bool heatmap = false) const {
    // The folder goes in bare and again with a trailing "/" as the label directory, with two
    // threads, .png images and .xml labels.
    loader.set_args(list, classes, dir.str(), dir.str() + "/", shuffle, heatmap, 2, ".png", kind, ".xml");
  }
};

// An unshuffled loader over the same text gives the entries in file order, which other tests
// compare shuffled results against.
std::vector<std::string> entries_of(const std::string& text) {
  index_files files(text, "a\n");
  batch_data_class loader(1, 4, 4, false);
  files.configure(loader);
  return loader.get_image_name_list();
}

// One "imgN" line per entry; n = 0 gives an empty list file.
std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "img" + std::to_string(i) + "\n";
  return text;
}

// Before set_args, the batch already holds batch_size default records: empty image, empty name,
// data type false. The epoch size is 0.
TEST(LoaderConstruction, SizesTheBatchWithNewRecords) {
  batch_data_class loader(3, 40, 50, true);
  EXPECT_EQ(loader.get_batch_size(), 3);
  EXPECT_EQ(loader.get_out_h(), 40);
  EXPECT_EQ(loader.get_out_w(), 50);
  EXPECT_TRUE(loader.get_out_flag());
  loader.set_out_flag(false);
  EXPECT_FALSE(loader.get_out_flag());
  EXPECT_EQ(loader.get_epoch_size(), 0);
  std::vector<data_class> batch = loader.get_batch_data();
  ASSERT_EQ(batch.size(), 3u);
  for (data_class& sample : batch) {
    EXPECT_TRUE(sample.get_image().empty());
    EXPECT_TRUE(sample.get_image_name().empty());
    EXPECT_FALSE(sample.get_data_type());
  }
}

// Construction accepts 0, which set_args refuses later. A negative size must throw with the value
// in the message.
TEST(LoaderConstruction, RefusesOnlyANegativeBatchSize) {
  EXPECT_NO_THROW(batch_data_class(0, 4, 4, false));
  try {
    batch_data_class loader(-1, 4, 4, false);
    FAIL() << "a negative batch_size was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("-1"), std::string::npos) << error.what();
  }
}

// Validation comes before any file is read: with valid list and class files present, the epoch
// size stays 0 and the label map stays empty.
TEST(LoaderConfiguration, RefusesBatchSizeAndThreadNumBelowOneBeforeReadingAnything) {
  index_files files("img0\n", "a\n");
  struct {
    int batch_size;
    int thread_num;
    const char* message;
  } cases[] = {
      {0, 2, "set_args: batch_size must be at least 1, got 0"},
      {2, 0, "set_args: thread_num must be at least 1, got 0"},
      {2, -3, "set_args: thread_num must be at least 1, got -3"},
  };
  for (const auto& c : cases) {
    batch_data_class loader(c.batch_size, 4, 4, false);
    try {
      loader.set_args(files.list, files.classes, "", "", false, false, c.thread_num, ".png", DETECTION, ".xml");
      ADD_FAILURE() << "accepted batch_size " << c.batch_size << ", thread_num " << c.thread_num;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(loader.get_epoch_size(), 0) << c.message;
    EXPECT_TRUE(loader.get_label_map_num().empty()) << c.message;
  }
}

// A thread count of 5 is kept as given, and heatmaps with DETECTION are accepted.
TEST(LoaderConfiguration, StoresTheOptions) {
  index_files files("img0\n", "a\n");
  batch_data_class loader(2, 4, 4, false);
  loader.set_args(files.list, files.classes, "", "", false, true, 5, ".png", DETECTION, ".xml");
  EXPECT_EQ(loader.get_thread_num(), 5);
  EXPECT_EQ(loader.get_label_type(), DETECTION);
}

// This check runs only after both files are read: the two list entries and one class are already
// stored when it throws.
TEST(LoaderConfiguration, RefusesClassificationWithHeatmapsAfterReadingBothFiles) {
  index_files files("img0 1\nimg1 2\n", "a\n");
  batch_data_class loader(2, 4, 4, false);
  try {
    files.configure(loader, CLASSIFICATION, false, true);
    FAIL() << "classification with heatmaps was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "classification and heatmap is not match!");
  }
  EXPECT_EQ(loader.get_epoch_size(), 2);
  EXPECT_EQ(loader.get_label_map_num().size(), 1u);

  // A missing list file is reported first.
  batch_data_class other(2, 4, 4, false);
  // The list file is checked before the classification-with-heatmap combination, so
  // file_missing_error wins over invalid_argument.
  EXPECT_THROW(other.set_args(files.dir.file("absent.txt"), files.classes, "", "", false, true, 1, ".png",
                              CLASSIFICATION, ".xml"),
               vintrel::file_missing_error);
}

// Lines split on "\n" only, with nothing trimmed, merged or dropped, except for the empty piece
// after a final line feed.
TEST(ListFile, EntriesAreKeptExactlyAsRead) {
  struct {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {"a\nb\nc", {"a", "b", "c"}},              // last line without line feed
      {"a\nb\n", {"a", "b"}},                    // nothing after a final line feed
      {"a\n\nb\n", {"a", "", "b"}},              // an empty line is an empty entry
      {"a\r\nb\r\n", {"a\r", "b\r"}},            // carriage returns stay
      {"", {}},
      {"\n", {""}},
      {" a b \n\tc\n", {" a b ", "\tc"}},        // no trimming
      {"dup\ndup\n", {"dup", "dup"}},            // duplicates stay
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries = entries_of(c.text);
    EXPECT_EQ(entries, c.entries) << "list text: " << testing::PrintToString(std::string(c.text));
  }
}

// An absent file's message ends ". no such file"; a non-regular one ends ": not a regular file".
// Either way nothing is indexed.
TEST(ListFile, MissingFileOrOneThatIsNotRegularIsAnError) {
  // A directory opens on Linux and reads as empty; /dev/null reads as an
  // empty list; a FIFO would block and /dev/zero never end (those two are
  // run in a subprocess by tests/python/test_hardening.py). None is opened.
  temp_dir dir;
  write_text(dir.file("classes.txt"), "a\n");
  const struct {
    std::string list;
    std::string message;
  } cases[] = {
      {dir.file("absent.txt"), "get_image_name: " + dir.file("absent.txt") + ". no such file"},
      {dir.str(), "get_image_name: " + dir.str() + ": not a regular file"},
      {"/dev/null", "get_image_name: /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    batch_data_class loader(1, 4, 4, false);
    try {
      loader.set_args(c.list, dir.file("classes.txt"), "", "", false, false, 1, ".png", CLASSIFICATION, ".xml");
      ADD_FAILURE() << "no error for list file " << c.list;
    } catch (const vintrel::file_missing_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(loader.get_epoch_size(), 0);
  }
}

// The same non-regular class file throws for detection. For classification it is printed to stdout
// with a line feed, and the list is still read.
TEST(ClassFile, OneThatIsNotRegularIsRefusedForDetectionAndOnlyReportedForClassification) {
  index_files files("img0 1\n", "a\n");
  for (const std::string& classes : {std::string("/dev/null"), files.dir.str()}) {
    const std::string message = "get_label_map: " + classes + ": not a regular file";
    batch_data_class detection(1, 4, 4, false);
    try {
      detection.set_args(files.list, classes, "", "", false, false, 1, ".png", DETECTION, ".xml");
      ADD_FAILURE() << "accepted class file " << classes;
    } catch (const vintrel::file_missing_error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    batch_data_class classification(1, 4, 4, false);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(classification.set_args(files.list, classes, "", "", false, false, 1, ".png", CLASSIFICATION,
                                            ".xml"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), message + "\n");
    EXPECT_EQ(classification.get_epoch_size(), 1);
  }
}

// 16384 × 8192 is 134217728 pixels, above 67108864, although each side is within 1 .. 32768. NUL
// bytes appear escaped as \x00 in the messages.
TEST(LoaderConfiguration, RefusesValuesNoBatchCanUseBeforeReadingAnything) {
  index_files files("img0\n", "a\n");
  struct {
    int out_h, out_w;
    int label_type;
    std::string image_type, label_dir;
    std::string message;
  } cases[] = {
      {0, 4, DETECTION, ".png", "", "output size 0 x 4 (out_h x out_w): each side must be 1 .. 32768"},
      {4, 32769, DETECTION, ".png", "", "output size 4 x 32769 (out_h x out_w): each side must be 1 .. 32768"},
      {16384, 8192, DETECTION, ".png", "",
       "output size 16384 x 8192 (out_h x out_w) has more than 67108864 pixels"},
      {4, 4, 7, ".png", "", "set_args: label_type 7 is neither CLASSIFICATION (0) nor DETECTION (1)"},
      {4, 4, -1, ".png", "", "set_args: label_type -1 is neither CLASSIFICATION (0) nor DETECTION (1)"},
      {4, 4, DETECTION, std::string(".png\0.txt", 9), "", "set_args: image_type .png\\x00.txt contains a NUL character"},
      {4, 4, DETECTION, ".png", std::string("ann\0/", 5), "set_args: label_dir ann\\x00/ contains a NUL character"},
  };
  for (const auto& c : cases) {
    batch_data_class loader(1, c.out_h, c.out_w, false);
    try {
      // The cast lets out-of-range values such as 7 and -1 reach the label_type check.
      loader.set_args(files.list, files.classes, "", c.label_dir, false, false, 1, c.image_type,
                      static_cast<LABEL_TYPE>(c.label_type), ".xml");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(loader.get_epoch_size(), 0) << c.message;
  }
  // Every path and extension is checked.
  const std::string nul("a\0b", 3);
  // Fields 0 to 5 are the list, class file, two directories, image extension and label extension.
  // Each, replaced by "a\0b", must throw invalid_argument.
  for (int field = 0; field < 6; ++field) {
    std::vector<std::string> texts = {files.list, files.classes, "", "", ".png", ".xml"};
    texts[static_cast<std::size_t>(field)] = nul;
    batch_data_class loader(1, 4, 4, false);
    EXPECT_THROW(loader.set_args(texts[0], texts[1], texts[2], texts[3], false, false, 1, texts[4], DETECTION,
                                 texts[5]),
                 std::invalid_argument)
        << "field " << field;
  }
}

// Indices start at 1 in order of first appearance; a repeated name keeps its first index. An empty
// line becomes the class "", so "a\n\nb\n\n" gives a → 1, "" → 2, b → 3.
TEST(ClassFile, IndicesFollowFirstAppearanceFromOne) {
  struct {
    const char* text;
    std::map<std::string, int> map;
  } cases[] = {
      {"person\ncar\nperson\ndog\n", {{"person", 1}, {"car", 2}, {"dog", 3}}},
      {"person\ncar", {{"person", 1}, {"car", 2}}},
      {"a\r\nb\r\na\r\n", {{"a\r", 1}, {"b\r", 2}}},
      {"a\n\nb\n\n", {{"a", 1}, {"", 2}, {"b", 3}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    index_files files("img0\n", c.text);
    batch_data_class loader(1, 4, 4, false);
    files.configure(loader);
    EXPECT_EQ(loader.get_label_map_num(), c.map) << "class text: " << testing::PrintToString(std::string(c.text));
  }
}

// Unlike the list-file message, this one has no "." or ":" before "no such file".
TEST(ClassFile, MissingFileIsAnErrorForDetection) {
  index_files files("img0\n", "a\n");
  const std::string absent = files.dir.file("absent.txt");
  batch_data_class loader(1, 4, 4, false);
  try {
    loader.set_args(files.list, absent, "", "", false, false, 1, ".png", DETECTION, ".xml");
    FAIL() << "a missing class-name file was accepted for detection";
  } catch (const vintrel::file_missing_error& error) {
    EXPECT_EQ(std::string(error.what()), "get_label_map: " + absent + " no such file");
  }
}

// For classification a missing class file is only printed, so both list entries load and the map
// stays empty.
TEST(ClassFile, MissingFileIsOnlyReportedForClassification) {
  index_files files("img0 1\nimg1 2\n", "a\n");
  const std::string absent = files.dir.file("absent.txt");
  batch_data_class loader(1, 4, 4, false);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(loader.set_args(files.list, absent, "", "", false, false, 1, ".png", CLASSIFICATION, ".xml"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_label_map: " + absent + " no such file\n");
  EXPECT_EQ(loader.get_epoch_size(), 2);
  EXPECT_TRUE(loader.get_label_map_num().empty());
}

// Orders of a 3- and a 4-entry list over many seeds: every permutation must
// occur, with counts a uniform shuffle makes plausible. The seeds are fixed,
// so the test is deterministic.
TEST(Shuffle, AllOrdersOccurEquallyOften) {
  // There are 3! = 6 and 4! = 24 orders, so 6000 and 24000 seeds are tried with 1000 expected per
  // order. This gives 5 and 23 degrees of freedom.
  for (int n : {3, 4}) {
    index_files files(lines(n), "a\n");
    batch_data_class loader(1, 4, 4, false);
    files.configure(loader, DETECTION, true);
    const std::vector<std::string> file_order = entries_of(lines(n));
    int permutations = 1;
    for (int i = 2; i <= n; ++i) permutations *= i;
    const int per_permutation = 1000;
    std::map<std::vector<std::string>, int> counts;
    for (int seed = 0; seed < permutations * per_permutation; ++seed) {
      // set_seed reshuffles the already configured loader, so one loader serves every seed.
      loader.set_seed(static_cast<std::uint64_t>(seed));
      ++counts[loader.get_image_name_list()];
    }
    // Every order must appear at least once; a missing order would make the map smaller.
    ASSERT_EQ(static_cast<int>(counts.size()), permutations) << "n = " << n;
    EXPECT_GT(counts[file_order], 0) << "the identity never occurred, n = " << n;
    // Pearson's statistic sums (observed − expected)² / expected; a count of 1030 adds 900 / 1000
    // = 0.9.
    double chi_square = 0;
    for (const auto& entry : counts) {
      const double diff = entry.second - per_permutation;
      chi_square += diff * diff / per_permutation;
    }
    // Critical values at p = 0.001: 20.5 for 5 and 49.7 for 23 degrees of freedom.
    EXPECT_LT(chi_square, n == 3 ? 20.5 : 49.7) << "n = " << n;
  }
}

TEST(Shuffle, OrderIsAPermutationFixedByTheSeed) {
  index_files files(lines(20), "a\n");
  // The seed is set before set_args, so the shuffle done while configuring uses it, and get_seed
  // reports it back.
  auto shuffled_with = [&](std::uint64_t seed) {
    batch_data_class loader(1, 4, 4, false);
    loader.set_seed(seed);
    files.configure(loader, DETECTION, true);
    EXPECT_EQ(loader.get_seed(), seed);
    return loader.get_image_name_list();
  };
  const std::vector<std::string> first = shuffled_with(7);
  EXPECT_EQ(shuffled_with(7), first);
  EXPECT_NE(shuffled_with(8), first);
  // Sorting both sides shows the shuffled list holds exactly the file's entries, each once.
  std::vector<std::string> sorted = first;
  std::vector<std::string> file_order = entries_of(lines(20));
  std::sort(sorted.begin(), sorted.end());
  std::sort(file_order.begin(), file_order.end());
  EXPECT_EQ(sorted, file_order);
}

// The reference is seeded with 11 from the start. The second loader reaches the same order by
// switching from 3 to 11 afterwards, so set_seed shuffles the file order rather than the current
// one.
TEST(Shuffle, SetSeedRederivesTheOrderFromTheFileOrder) {
  index_files files(lines(20), "a\n");
  batch_data_class reference(1, 4, 4, false);
  reference.set_seed(11);
  files.configure(reference, DETECTION, true);

  batch_data_class loader(1, 4, 4, false);
  loader.set_seed(3);
  files.configure(loader, DETECTION, true);
  const std::vector<std::string> with_3 = loader.get_image_name_list();
  loader.set_seed(11);
  EXPECT_EQ(loader.get_image_name_list(), reference.get_image_name_list());
  EXPECT_NE(loader.get_image_name_list(), with_3);
  // Going back to 3 restores the first order, which a shuffle of the current order would not.
  loader.set_seed(3);
  EXPECT_EQ(loader.get_image_name_list(), with_3);
}

// With shuffling off, a later set_seed leaves the file order untouched.
TEST(Shuffle, OffKeepsTheFileOrderWhateverTheSeed) {
  index_files files(lines(20), "a\n");
  batch_data_class loader(1, 4, 4, false);
  files.configure(loader);
  loader.set_seed(5);
  EXPECT_EQ(loader.get_image_name_list(), entries_of(lines(20)));
}

TEST(Shuffle, ShortListsStayAsTheyAre) {
  // Empty and one-entry lists have a single order, so shuffling cannot change them.
  for (int n : {0, 1}) {
    index_files files(lines(n), "a\n");
    batch_data_class loader(1, 4, 4, false);
    files.configure(loader, DETECTION, true);
    EXPECT_EQ(loader.get_image_name_list(), entries_of(lines(n)));
  }
}

TEST(Shuffle, NewLoadersDrawTheirOwnSeeds) {
  std::set<std::uint64_t> seeds;
  // Four fresh loaders must report four different seeds.
  for (int i = 0; i < 4; ++i) seeds.insert(batch_data_class(1, 4, 4, false).get_seed());
  EXPECT_EQ(seeds.size(), 4u);
}

// Leading C whitespace and one sign are skipped, then digits are read until the first non-digit.
// No digits give 0, as in "- 5" and "+-5". Values past the int range clamp to INT_MAX or INT_MIN
// instead of overflowing.
TEST(ParseLeadingInt, ConvertsLikeAtoiAndClampsOverflow) {
  struct {
    const char* text;
    int value;
  } cases[] = {
      {"48", 48},
      {"48.7", 48},
      {"273.5", 273},
      {"-3", -3},
      {"-5", -5},
      {" 12", 12},
      {"\t\n\v\f\r 7", 7},
      {"+9", 9},
      {"007", 7},
      {"12 5", 12},
      {"12abc", 12},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    // PrintToString shows hidden whitespace in the failing text.
    EXPECT_EQ(vintrel::parse_leading_int(c.text), c.value) << "text: " << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
