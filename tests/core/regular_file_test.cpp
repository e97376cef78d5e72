// Whether a path names a regular file, decided without opening it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/regular_file.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;
using vintrel::file_kind;

TEST(RegularFile, KindsOfPaths) {
  temp_dir dir;
  write_text(dir.file("file.txt"), "a\n");
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.file("file.txt"), dir.file("link-to-file"));
  std::filesystem::create_symlink(dir.file("folder"), dir.file("link-to-folder"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
  const struct {
    std::string path;
    file_kind kind;
  } cases[] = {
      {dir.file("file.txt"), file_kind::regular},
      {dir.file("link-to-file"), file_kind::regular},  // links are followed
      {dir.file("absent"), file_kind::missing},
      {dir.file("dangling"), file_kind::missing},
      {dir.file("file.txt/below"), file_kind::missing},  // a file is no folder
      {"", file_kind::missing},
      {dir.file("folder"), file_kind::other},
      {dir.file("link-to-folder"), file_kind::other},
      {dir.file("fifo"), file_kind::other},
      {"/dev/zero", file_kind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vintrel::kind_of_file(c.path), c.kind) << c.path;
    // The caller's own words, one for each way a path is no regular file.
    const std::string expected = c.kind == file_kind::regular   ? ""
                                 : c.kind == file_kind::missing ? "gone"
                                                                : "not a file";
    EXPECT_EQ(vintrel::regular_file_problem(c.path, "gone", "not a file"), expected) << c.path;
  }
}

}  // namespace
