// Packed samples into tar shards, their DALI indexes and the manifest.

#include "shard_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "source/tar_format.h"

namespace vintrel {

namespace {

// What a sample adds to a shard: two headers and two padded members.
std::uint64_t sample_bytes(const packed_sample& s) {
  // A sample's size in a shard is two tar headers plus its image and label, each padded to whole
  // tar blocks. add uses this to decide when to close the current shard.
  return 2 * tar::block_bytes + tar::padded(s.image.size()) + tar::padded(s.label.size());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error(printable(path) + ": cannot be written: " + std::strerror(errno));
}

}  // namespace

std::string shard_file_name(std::uint64_t number, const char* ending) {
  char name[64];
  // The number is zero-padded to 6 digits. For example, 42 gives "shard-000042.tar", and larger
  // numbers just take more digits.
  std::snprintf(name, sizeof name, "shard-%06llu%s", static_cast<unsigned long long>(number), ending);
  return name;
}

shard_writer::shard_writer(std::string out_dir, std::uint64_t shard_bytes, LABEL_TYPE label_type)
    : out_dir_(std::move(out_dir)), shard_bytes_(shard_bytes), label_type_(label_type) {}

void shard_writer::add(const packed_sample& sample) {
  const std::uint64_t end_blocks = 2 * tar::block_bytes;
  // The shard closes when this sample plus the end-of-archive blocks would pass shard_bytes. A
  // shard with no samples yet always takes the sample, so one oversized sample sits alone in its
  // own shard.
  if (file_ && shard_samples_ > 0 && shard_size_ + sample_bytes(sample) + end_blocks > shard_bytes_) close_current();
  if (!file_) open_next();
  char key[32];
  // The key is the pack-wide sample count, so keys keep rising across shards. For example, sample
  // 42 writes "000000042.jpg" and "000000042.cls".
  std::snprintf(key, sizeof key, "%09llu", static_cast<unsigned long long>(samples_));
  // One index entry per sample. write_member appends the sample's members to this last entry.
  index_.emplace_back();
  write_member(std::string(key) + "." + sample.image_extension, sample.image_extension, sample.image);
  const std::string label = label_type_ == DETECTION ? "json" : "cls";
  write_member(std::string(key) + "." + label, label, sample.label);
  ++samples_;
  ++shard_samples_;
}

void shard_writer::write_member(const std::string& name, const std::string& extension, const std::string& data) {
  write(tar::file_header(name, data.size()));
  // The header is already written, so shard_size_ is now the offset of the member's data and not
  // of its header.
  index_.back().push_back({extension, tar_member{name, shard_size_, data.size()}});
  write(data);
  // Zero padding fills the member out to a whole tar block, keeping the next header aligned.
  write(std::string(tar::padded(data.size()) - data.size(), '\0'));
}

void shard_writer::write(const std::string& bytes) {
  file_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!*file_) throw std::runtime_error(printable(path_) + ": cannot be written: " + std::strerror(errno));
  // Every byte written, end-of-archive included, goes through the hash, so the digest covers the
  // whole shard file.
  hash_->update(bytes);
  shard_size_ += bytes.size();
  bytes_ += bytes.size();
}

void shard_writer::open_next() {
  // listed_ counts the closed shards, so the new shard's number matches the one close_current
  // gives its listing and .idx file.
  const std::string name = shard_file_name(listed_.size(), ".tar");
  path_ = out_dir_ + "/" + name;
  file_ = std::make_unique<std::ofstream>(path_, std::ios::binary | std::ios::trunc);
  if (!*file_) throw std::runtime_error(printable(path_) + ": cannot be created: " + std::strerror(errno));
  hash_ = std::make_unique<sha256>();
  shard_size_ = 0;
  shard_samples_ = 0;
  index_.clear();
  paths_.push_back(path_);
}

void shard_writer::close_current() {
  write(tar::end_of_archive());
  file_->close();
  if (!*file_) throw std::runtime_error(printable(path_) + ": cannot be written: " + std::strerror(errno));
  file_.reset();
  const std::string name = shard_file_name(listed_.size(), ".tar");
  listed_.push_back({name, shard_samples_, shard_size_, hash_->hex_digest()});
  // After the push, listed_.size() - 1 is this shard's number, so the index is named like its tar.
  write_file(out_dir_ + "/" + shard_file_name(listed_.size() - 1, ".idx"), dali_index_text(index_));
}

std::string shard_writer::finish(std::vector<std::string> class_names,
                                 std::vector<std::pair<std::string, std::string>> left_out) {
  // With no sample ever added, no shard exists and the manifest lists none.
  if (file_) close_current();
  shard_manifest manifest;
  manifest.label_type = label_type_;
  manifest.class_names = std::move(class_names);
  manifest.shards = listed_;
  manifest.left_out = std::move(left_out);
  const std::string path = out_dir_ + "/manifest.json";
  write_file(path, shard_manifest_text(manifest));
  return path;
}

}  // namespace vintrel
