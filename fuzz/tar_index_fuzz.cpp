// Fuzzes the tar header walk, DALI's index reader and the shards' box JSON
// with any bytes: each must end without a fault, refusing with data_error
// (or the JSON with a problem), and what the walk accepts must lie inside
// the archive: every member's data within it, at a block boundary, in
// order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/box.h"
#include "dataset/shard_json.h"
#include "fuzz_files.h"
#include "source/byte_source.h"
#include "source/tar_index.h"

namespace {

// The fuzzer's bytes as a byte source.
class memory_source final : public vintrel::byte_source {
 public:
  explicit memory_source(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& url() const override { return url_; }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& version() const override { return url_; }
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    FUZZ_CHECK(offset <= bytes_.size() && length <= bytes_.size() - offset);
    out.assign(bytes_, static_cast<std::size_t>(offset), length);
  }

 private:
  std::string url_ = "fuzz.tar";
  std::string bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const memory_source source(bytes);
  try {
    std::uint64_t previous_end = 0;
    for (const vintrel::tar_member& member : vintrel::scan_tar(source)) {
      FUZZ_CHECK(member.offset % 512 == 0 && member.offset >= previous_end + 512);
      FUZZ_CHECK(member.size <= size && member.offset <= size - member.size);
      previous_end = member.offset + member.size;
    }
  } catch (const vintrel::data_error&) {
  }
  try {
    for (const vintrel::tar_member& member : vintrel::read_dali_index(bytes, "fuzz.idx", 1 << 20)) {
      FUZZ_CHECK(member.offset % 512 == 0 && member.offset + member.size <= (1u << 20));
    }
  } catch (const vintrel::data_error&) {
  }
  std::vector<box> boxes;
  const std::string problem = vintrel::read_box_json(bytes, {"a", "b"}, boxes);
  for (const box& b : boxes) FUZZ_CHECK(b.xmin <= b.xmax && b.ymin <= b.ymax && b.label >= 1 && b.label <= 2);
  (void)problem;
  return 0;
}
