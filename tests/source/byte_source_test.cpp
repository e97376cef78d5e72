// Local files read by ranges through the byte-source interface.

#include "source/byte_source.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fixtures.h"

namespace {

using vintrel::open_byte_source;

TEST(ByteSource, ReadsRangesOfAFileByPathAndFileUrl) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("a b.tar");
  fixtures::write_text(path, "0123456789");
  for (const std::string& url : {path, "file://" + dir.str() + "/a%20b.tar", "file://localhost" + path}) {
    const auto source = open_byte_source(url);
    EXPECT_EQ(source->url(), url);
    EXPECT_EQ(source->size(), 10u) << url;
    std::string out = "left over";
    source->read(3, 4, out);
    EXPECT_EQ(out, "3456") << url;
    source->read(10, 0, out);
    EXPECT_EQ(out, "") << url;
  }
}

TEST(ByteSource, RefusesWhatItCannotReadNamingTheUrl) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("s.tar");
  fixtures::write_text(path, "abc");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string url;
    std::string words;
  } cases[] = {
      {dir.file("gone.tar"), "gone.tar: no such file"},
      {dir.str(), ": not a regular file"},
      {dir.file("fifo"), "fifo: not a regular file"},
      {"ftp://host/x.tar", "unsupported URL scheme 'ftp'"},
      {"file://elsewhere/x.tar", "a file URL must name a path on this machine"},
      {"file:///x%2.tar", "malformed percent escape"},
  };
  for (const auto& c : cases) {
    try {
      open_byte_source(c.url);
      ADD_FAILURE() << c.url << " opened";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.url << ": " << e.what();
    }
  }
  const auto source = open_byte_source(path);
  std::string out;
  try {
    source->read(2, 2, out);
    ADD_FAILURE() << "read past the end";
  } catch (const vintrel::data_error& e) {
    EXPECT_NE(std::string(e.what()).find("past its end"), std::string::npos) << e.what();
  }
}

TEST(ByteSource, AFileRewrittenAfterOpeningIsAnErrorNotAMix) {
  fixtures::temp_dir dir;
  const std::string path = dir.file("s.tar");
  fixtures::write_text(path, "first version");
  const auto source = open_byte_source(path);
  std::string out;
  source->read(0, 5, out);
  EXPECT_EQ(out, "first");
  fixtures::write_text(path, "second, longer version");
  try {
    source->read(0, 5, out);
    ADD_FAILURE() << "read a rewritten file as the one opened";
  } catch (const vintrel::data_error& e) {
    EXPECT_NE(std::string(e.what()).find("changed while it was being read"), std::string::npos) << e.what();
  }
}

}  // namespace
