// The cache decorator over a counting in-memory source: one fetch per
// object, the budget, least-recently-used eviction that spares what is in
// use, damaged copies, stale partial files, and a stopped wait.

#include "source/cached_source.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using vintrel::cache_settings;
using vintrel::cached_source;

// An object in memory that counts the bytes read from it.
class memory_source final : public vintrel::byte_source {
 public:
  memory_source(std::string url, std::string bytes, std::string version = "\"v1\"")
      : url_(std::move(url)), bytes_(std::move(bytes)), version_(std::move(version)) {}
  const std::string& url() const override { return url_; }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& version() const override { return version_; }
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    if (offset + length > bytes_.size()) throw vintrel::data_error(url_ + ": past its end");
    bytes_read += length;
    out = bytes_.substr(offset, length);
  }
  mutable std::atomic<std::uint64_t> bytes_read{0};

 private:
  std::string url_, bytes_, version_;
};

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<char>(seed + k * 7);
  return out;
}

std::uint64_t cached_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".data" || ext == ".part") total += entry.file_size();
  }
  return total;
}

std::string read_all(const vintrel::byte_source& source) {
  std::string out;
  source.read(0, source.size(), out);
  return out;
}

TEST(CachedSource, FetchesOnceAndReadsRangesLocally) {
  fixtures::temp_dir dir;
  const auto remote = std::make_shared<memory_source>("http://h/a.tar", pattern(10000, 'a'));
  const auto source = cached_source(remote, {dir.str(), 20000, {}});
  std::string out;
  source->read(100, 50, out);
  EXPECT_EQ(out, pattern(10000, 'a').substr(100, 50));
  source->read(9990, 10, out);
  EXPECT_EQ(out, pattern(10000, 'a').substr(9990, 10));
  // A second source of the same URL (another reader) finds the copy.
  const auto again = cached_source(remote, {dir.str(), 20000, {}});
  EXPECT_EQ(read_all(*again), pattern(10000, 'a'));
  EXPECT_EQ(remote->bytes_read.load(), 10000u);
  EXPECT_EQ(vintrel::cache_usage_of(dir.str()).objects, 1u);
  EXPECT_THROW(source->read(9990, 11, out), vintrel::data_error);
}

TEST(CachedSource, ThreadsReadingTogetherFetchOnce) {
  fixtures::temp_dir dir;
  const auto remote = std::make_shared<memory_source>("s3://b/k", pattern(1 << 20, 'k'));
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      try {
        const auto source = cached_source(remote, {dir.str(), 2 << 20, {}});
        std::string out;
        source->read(static_cast<std::uint64_t>(t) * 1000, 1000, out);
        if (out == pattern(1 << 20, 'k').substr(static_cast<std::size_t>(t) * 1000, 1000)) ++good;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reader " << t << ": " << e.what();
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(remote->bytes_read.load(), 1u << 20);
}

TEST(CachedSource, RefusesABudgetBelowOneObject) {
  fixtures::temp_dir dir;
  const auto remote = std::make_shared<memory_source>("http://h/big.tar?X-Amz-Signature=abc", pattern(100, 'b'));
  try {
    cached_source(remote, {dir.str(), 99, {}});
    ADD_FAILURE() << "a cache of 99 bytes took a 100-byte object";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "http://h/big.tar?X-Amz-Signature=***: cache_bytes 99 is smaller than the object (100 bytes); the "
                 "cache holds whole objects: raise cache_bytes or turn the cache off");
  }
  EXPECT_NO_THROW(cached_source(remote, {dir.str(), 100, {}}));
}

TEST(CachedSource, EvictsTheLeastRecentlyUsedAndSparesWhatIsInUse) {
  fixtures::temp_dir dir;
  std::vector<std::shared_ptr<memory_source>> remotes;
  std::vector<std::shared_ptr<const vintrel::byte_source>> sources;
  for (char name = 'a'; name <= 'd'; ++name) {
    remotes.push_back(std::make_shared<memory_source>(std::string("http://h/") + name, pattern(1000, name)));
    sources.push_back(cached_source(remotes.back(), {dir.str(), 2500, {}}));
  }
  std::string out;
  sources[0]->read(0, 1, out);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sources[1]->read(0, 1, out);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sources[0]->read(0, 1, out);  // a is now more recent than b
  sources[2]->read(0, 1, out);  // b goes
  EXPECT_LE(cached_bytes(dir.str()), 2500u);
  sources[0]->read(0, 1000, out);
  EXPECT_EQ(out, pattern(1000, 'a'));
  EXPECT_EQ(remotes[0]->bytes_read.load(), 1000u);
  sources[1]->read(0, 1, out);
  EXPECT_EQ(remotes[1]->bytes_read.load(), 2000u);  // b was fetched again

  // Hold every cached object's lock, as readers in other processes would:
  // nothing can be evicted, so d is read from the remote, uncached, and the
  // budget still holds.
  std::vector<int> held;
  for (const auto& entry : fs::directory_iterator(dir.str())) {
    if (entry.path().extension() != ".lock" || entry.path().filename() == ".budget.lock") continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    held.push_back(fd);
  }
  sources[3]->read(10, 20, out);
  EXPECT_EQ(out, pattern(1000, 'd').substr(10, 20));
  EXPECT_EQ(remotes[3]->bytes_read.load(), 20u);
  EXPECT_LE(cached_bytes(dir.str()), 2500u);
  for (const int fd : held) ::close(fd);
  sources[3]->read(0, 1000, out);
  EXPECT_EQ(remotes[3]->bytes_read.load(), 1020u);  // now cached
}

TEST(CachedSource, FetchesADamagedOrOutdatedCopyAgain) {
  fixtures::temp_dir dir;
  const auto remote = std::make_shared<memory_source>("http://h/x", pattern(500, 'x'));
  read_all(*cached_source(remote, {dir.str(), 1000, {}}));
  std::string data_file;
  for (const auto& entry : fs::directory_iterator(dir.str())) {
    if (entry.path().extension() == ".data") data_file = entry.path().string();
  }
  ASSERT_FALSE(data_file.empty());
  fs::resize_file(data_file, 499);
  EXPECT_EQ(read_all(*cached_source(remote, {dir.str(), 1000, {}})), pattern(500, 'x'));
  EXPECT_EQ(remote->bytes_read.load(), 1000u);
  // The object changed remotely: its new version is fetched, not the copy used.
  const auto replaced = std::make_shared<memory_source>("http://h/x", pattern(500, 'y'), "\"v2\"");
  EXPECT_EQ(read_all(*cached_source(replaced, {dir.str(), 1000, {}})), pattern(500, 'y'));
  EXPECT_EQ(replaced->bytes_read.load(), 500u);
  EXPECT_EQ(cached_bytes(dir.str()), 500u);
}

TEST(CachedSource, DeletesAPartialFileWhoseFetchDied) {
  fixtures::temp_dir dir;
  fixtures::write_text(dir.file("0123456789abcdef.part"), std::string(900, 'z'));
  const auto remote = std::make_shared<memory_source>("http://h/p", pattern(500, 'p'));
  EXPECT_EQ(read_all(*cached_source(remote, {dir.str(), 1000, {}})), pattern(500, 'p'));
  EXPECT_FALSE(fs::exists(dir.file("0123456789abcdef.part")));
  EXPECT_EQ(cached_bytes(dir.str()), 500u);
}

TEST(CachedSource, AWaitForAnotherReaderStopsWhenAsked) {
  fixtures::temp_dir dir;
  const auto remote = std::make_shared<memory_source>("http://h/s", pattern(100, 's'));
  std::atomic<bool> stop{false};
  const auto source = cached_source(remote, {dir.str(), 1000, [&] { return stop.load(); }});
  read_all(*source);
  std::string lock_file;
  for (const auto& entry : fs::directory_iterator(dir.str())) {
    if (entry.path().extension() == ".lock" && entry.path().filename() != ".budget.lock") lock_file = entry.path();
  }
  // Another process fetching it holds the lock exclusively.
  const int fd = ::open(lock_file.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  std::string out;
  EXPECT_THROW(source->read(0, 1, out), vintrel::source_stopped);
  stopper.join();
  ::close(fd);
}

}  // namespace
