// Reading small data files whole, within a bound.

#include "core/bounded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;

TEST(bounded_file, ReadsFilesUpToTheBoundAndRefusesLargerOnes) {
  temp_dir dir;
  const std::size_t bound = 10;
  const struct {
    const char* name;
    std::string content;
    std::string problem;
  } cases[] = {
      {"empty", "", ""},
      {"short", "abc\0def", ""},
      {"at the bound", std::string(10, 'x'), ""},
      {"one byte over", std::string(11, 'x'), "is 11 bytes, more than the bound of 10 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_text(path, c.content);
    std::string text = "left over";
    // The bound is inclusive: 10 bytes are read, and 11 are refused with a message giving both
    // sizes. Either way the prior "left over" content is replaced: by the file's content on
    // success, or by an empty string on refusal.
    EXPECT_EQ(vintrel::read_bounded_file(path, bound, text), c.problem) << c.name;
    EXPECT_EQ(text, c.problem.empty() ? c.content : std::string()) << c.name;
  }
}

TEST(bounded_file, RefusesASparseFileByItsSizeWithoutReadingIt) {
  temp_dir dir;
  const std::string path = dir.file("sparse.txt");
  write_text(path, "0 0.5 0.5 0.5 0.5\n");
  // Extends the file to 268435456 bytes, above max_annotation_bytes. The small capacity afterwards
  // shows the refusal came from the size alone.
  std::filesystem::resize_file(path, std::uintmax_t{256} << 20);  // a hole: 4 KiB on disk
  std::string text;
  EXPECT_EQ(vintrel::read_bounded_file(path, vintrel::max_annotation_bytes, text),
            "is 268435456 bytes, more than the bound of 67108864 bytes");
  EXPECT_TRUE(text.empty());
  EXPECT_LT(text.capacity(), 1024u) << "nothing of the file was read";
}

TEST(bounded_file, OtherFilesAreProblemsNotBlocks) {
  temp_dir dir;
  // A FIFO, a directory and a missing path each give a problem string rather than blocking or
  // throwing. The missing case includes the system's error text.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // opening it for reading must not wait for a writer
  std::filesystem::create_directory(dir.file("folder"));
  const struct {
    const char* name;
    std::string problem;
  } cases[] = {
      {"fifo", "not a regular file"},
      {"folder", "not a regular file"},
      {"missing", "cannot be opened: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(vintrel::read_bounded_file(dir.file(c.name), 64, text), c.problem) << c.name;
  }
}

}  // namespace
