// Local files read by ranges through the byte-source interface.

#include "source/byte_source.h"

#include <sys/stat.h>

#include <chrono>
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

TEST(ByteSource, MessagesShowUrlsWithoutTheirSecrets) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"s3://bucket/a b.tar", "s3://bucket/a b.tar"},
      {"https://user:pa55@host:8080/x.tar", "https://user:***@host:8080/x.tar"},
      {"https://user@host/x.tar", "https://user@host/x.tar"},
      {"https://host/x.tar?X-Amz-Signature=abc&X-Amz-Security-Token=tok&flag",
       "https://host/x.tar?X-Amz-Signature=***&X-Amz-Security-Token=***&flag"},
      {"http://host/p@q:r/x.tar", "http://host/p@q:r/x.tar"},
      {"/data/a\nb.tar", "/data/a\\nb.tar"},
      {"file:///x@y:z", "file:///x@y:z"},
  };
  for (const auto& c : cases) EXPECT_EQ(vintrel::url_for_messages(c.url), c.shown) << c.url;
}

TEST(ByteSource, RemoteUrlsThatCannotBeOpenedSayWhy) {
  vintrel::source_options options;
  options.retry_time = std::chrono::milliseconds(300);
  options.first_retry_wait = std::chrono::milliseconds(10);
  const struct {
    std::string url;
    std::string words;
  } cases[] = {
      // Port 1 on loopback: nothing listens; retried, then given up on.
      {"http://127.0.0.1:1/x.tar", "http://127.0.0.1:1/x.tar: gave up after "},
      {"s3://only-a-bucket", "an S3 URL is s3://bucket/key"},
      {"gopher://host/x", "unsupported URL scheme 'gopher'"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::open_byte_source(c.url, options);
      ADD_FAILURE() << c.url << " opened";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.url << ": " << e.what();
    }
  }
  // A stop hook that is already set ends the open at once.
  options.stop = [] { return true; };
  EXPECT_THROW(vintrel::open_byte_source("http://127.0.0.1:1/x.tar", options), vintrel::source_stopped);
}

}  // namespace
