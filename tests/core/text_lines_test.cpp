// Reading a text file line by line.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_lines.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;
using fixtures::write_text;
using vintrel::lines_outcome;

TEST(TextLines, LinesAreKeptExactlyAsWritten) {
  temp_dir dir;
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},  // nothing after a final line feed
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},  // a carriage return stays in its line
      {"\n\nc\n\n", {"", "", "c", ""}},  // empty lines are kept
      {" x \t\n", {" x \t"}},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case, so each read sees only that case's text.
    write_text(dir.file("list.txt"), c.text);
    std::vector<std::string> lines;
    EXPECT_EQ(vintrel::read_text_lines(dir.file("list.txt"), lines), lines_outcome::read) << c.text;
    // PrintToString shows the text with escapes, so a failure names its carriage returns and line
    // feeds visibly.
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(std::string(c.text));
  }
}

TEST(TextLines, LinesAreAppendedOnlyWhenTheFileWasRead) {
  temp_dir dir;
  write_text(dir.file("list.txt"), "b\nc\n");
  std::filesystem::create_directory(dir.file("folder"));
  // lines starts non-empty to show that a read appends after what is there instead of replacing
  // it.
  std::vector<std::string> lines = {"a"};
  EXPECT_EQ(vintrel::read_text_lines(dir.file("list.txt"), lines), lines_outcome::read);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  // A missing path and a folder give different outcomes, and neither changes lines, as the check
  // below shows.
  EXPECT_EQ(vintrel::read_text_lines(dir.file("absent.txt"), lines), lines_outcome::missing);
  EXPECT_EQ(vintrel::read_text_lines(dir.file("folder"), lines), lines_outcome::not_regular);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextLines, AnUnreadableFileCannotBeOpened) {
  // Permission bits do not stop root, so under root chmod 0 would not make the open fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  temp_dir dir;
  write_text(dir.file("secret.txt"), "a\n");
  ASSERT_EQ(chmod(dir.file("secret.txt").c_str(), 0), 0);
  std::vector<std::string> lines;
  EXPECT_EQ(vintrel::read_text_lines(dir.file("secret.txt"), lines), lines_outcome::cannot_open);
  EXPECT_TRUE(lines.empty());
}

TEST(TextLines, AFifoOrADeviceIsRefusedWithoutBeingRead) {
  // The threadsafe style starts each death-test child by re-running the test binary rather than
  // only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // In a child with an alarm: opening the FIFO would wait for a writer for
  // ever, and /dev/zero has no end.
  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero")}) {
    // The child exits 0 only if the path was refused as not_regular with lines left empty; a child
    // stopped by the alarm dies of SIGALRM and so fails ExitedWithCode(0).
    EXPECT_EXIT(
        {
          alarm(10);
          std::vector<std::string> lines;
          std::exit(vintrel::read_text_lines(path, lines) == lines_outcome::not_regular && lines.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << path;
  }
}

}  // namespace
