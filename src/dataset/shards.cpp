// The shard dataset: samples of tar shards, read by ranges through byte
// sources, each shard indexed once, when one of its samples is first
// loaded (or at opening, without a manifest).

#include "dataset/shards.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>
#include <utility>

#include "core/bounded_file.h"
#include "core/errors.h"
#include "core/mutex.h"
#include "dataset_files.h"
#include "dataset/shard_json.h"
#include "shard_samples.h"
#include "source/byte_source.h"
#include "source/fetch_clock.h"
#include "source/tar_index.h"

namespace vintrel {

namespace {

// The bound on a DALI index beside a shard (256 MiB: millions of samples).
constexpr std::uint64_t max_index_bytes = std::uint64_t{1} << 28;
// Two members of a sample closer than this are read in one range.
constexpr std::uint64_t one_read_gap = 64 * 1024;

// A sample's range, read and charged to this thread's fetch tally.
void fetched_read(const byte_source& source, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const fetch_charge charge(length);
  source.read(offset, static_cast<std::size_t>(length), out);
}

// The whole of a small object, bounded.
std::string read_whole(const byte_source& source, std::uint64_t bound, const char* what) {
  if (source.size() > bound) {
    throw std::invalid_argument(printable(source.url()) + ": " + what + " of " + std::to_string(source.size()) +
                                " bytes is more than the bound of " + std::to_string(bound));
  }
  std::string text;
  fetched_read(source, 0, source.size(), text);
  return text;
}

// The members of the shard `source` at `location`: from DALI's index beside
// it when there is one, else from its headers.
std::vector<tar_member> members_of(const byte_source& source, const std::string& location) {
  const std::string ending = ".tar";
  if (location.size() > ending.size() && location.compare(location.size() - ending.size(), ending.size(), ending) == 0) {
    const std::string index_url = location.substr(0, location.size() - ending.size()) + ".idx";
    std::shared_ptr<const byte_source> index;
    try {
      index = open_byte_source(index_url);
    } catch (const file_missing_error&) {
      // No index beside the shard: its headers say the same.
    }
    if (index) return read_dali_index(read_whole(*index, max_index_bytes, "index"), index_url, source.size());
  }
  return scan_tar(source);
}

// One shard: what the listing says, and once indexed its byte source and
// samples (or why it could not be indexed).
class shard_slot {
 public:
  shard_slot(shard_listing listing, std::string location, bool count_known)
      : listing_(std::move(listing)), location_(std::move(location)), count_known_(count_known) {}

  const shard_listing& listing() const { return listing_; }

  // Opens and indexes the shard now, for a caller that needs its count and
  // size; throws what opening and indexing throw.
  void index_now(LABEL_TYPE label_type) {
    auto [source, samples] = build(label_type);
    listing_.samples = samples->samples.size();
    listing_.bytes = source->size();
    mutex_lock lock(mu_);
    source_ = std::move(source);
    samples_ = std::move(samples);
  }

  // The source and samples, indexing the shard on the first call; throws
  // data_error with the first failure, on this call and every later one.
  std::pair<std::shared_ptr<const byte_source>, std::shared_ptr<const shard_samples>> indexed(LABEL_TYPE label_type) {
    mutex_lock lock(mu_);
    if (!samples_ && failure_.empty()) {
      std::pair<std::shared_ptr<const byte_source>, std::shared_ptr<const shard_samples>> built;
      // Every problem names the shard (or the index beside it) already.
      failure_ = problem_of([&] { built = build(label_type); });
      source_ = std::move(built.first);
      samples_ = std::move(built.second);
    }
    if (!failure_.empty()) throw data_error(failure_);
    return {source_, samples_};
  }

 private:
  // The shard opened and indexed, checked against its listing.
  std::pair<std::shared_ptr<const byte_source>, std::shared_ptr<const shard_samples>> build(
      LABEL_TYPE label_type) const {
    auto source = open_byte_source(location_);
    check_size(*source);
    auto samples = std::make_shared<const shard_samples>(group_samples(members_of(*source, location_), label_type));
    check_count(*samples);
    return {std::move(source), std::move(samples)};
  }

  void check_size(const byte_source& source) const {
    if (listing_.bytes && source.size() != *listing_.bytes) {
      throw data_error(printable(listing_.url) + ": is " + std::to_string(source.size()) +
                       " bytes, the manifest says " + std::to_string(*listing_.bytes) +
                       " (cut short, grown or another file)");
    }
  }
  void check_count(const shard_samples& samples) const {
    if (count_known_ && samples.samples.size() != listing_.samples) {
      throw data_error(printable(listing_.url) + ": holds " + std::to_string(samples.samples.size()) +
                       " samples, the manifest says " + std::to_string(listing_.samples));
    }
  }

  shard_listing listing_;
  const std::string location_;
  const bool count_known_;
  mutex mu_;
  std::shared_ptr<const byte_source> source_ GUARDED_BY(mu_);
  std::shared_ptr<const shard_samples> samples_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);
};

// The class number a cls member writes, or a problem.
std::string read_class_number(const std::string& text, int& label) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  const std::string number = text.substr(begin, end - begin);
  const std::size_t digits = !number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0;
  if (number.size() == digits || number.size() > 11 ||
      number.find_first_not_of("0123456789", digits) != std::string::npos) {
    return "\"" + printable(number.substr(0, 40)) + "\" is no class number";
  }
  const long long value = std::stoll(number);
  if (value < INT_MIN || value > INT_MAX) return "class " + number + " is beyond the int range";
  label = static_cast<int>(value);
  return "";
}

class shard_dataset final : public dataset {
 public:
  shard_dataset(std::vector<std::unique_ptr<shard_slot>> slots, LABEL_TYPE label_type,
                std::vector<std::string> class_names)
      : slots_(std::move(slots)), label_type_(label_type), class_names_(std::move(class_names)) {
    first_.push_back(0);
    std::vector<std::string> facts;
    for (const auto& slot : slots_) {
      const shard_listing& s = slot->listing();
      first_.push_back(first_.back() + s.samples);
      facts.push_back(s.url + " " + (s.bytes ? std::to_string(*s.bytes) : "?") + " " + std::to_string(s.samples) +
                      " " + s.sha256);
    }
    fingerprint_ = fingerprint_of(label_type_ == DETECTION ? "shards-detection" : "shards-classification", facts);
  }

  std::size_t size() const override { return static_cast<std::size_t>(first_.back()); }
  LABEL_TYPE label_type() const override { return label_type_; }
  std::vector<std::string> class_names() const override { return class_names_; }
  std::string fingerprint() const override { return fingerprint_; }
  bool inclusive_corners() const override { return true; }

  std::string entry_name(std::size_t entry) const override {
    const auto [shard, sample] = locate(entry);
    const std::string& url = slots_[shard]->listing().url;
    try {
      const auto samples = slots_[shard]->indexed(label_type_).second;
      if (sample < samples->samples.size()) return url + "/" + samples->key(sample);
    } catch (const data_error&) {
      // A shard that cannot be indexed: its samples go by their number.
    }
    return url + "/#" + std::to_string(sample);
  }

  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>& label_problems,
                                       const image_decoder& decoder) const override {
    // Named variables: a lambda below uses them (C++17 lambdas cannot
    // capture structured bindings).
    const std::pair<std::size_t, std::size_t> where = locate(entry);
    const std::size_t shard = where.first, index = where.second;
    std::shared_ptr<const byte_source> source;
    std::shared_ptr<const shard_samples> samples;
    std::string problem = problem_of([&] { std::tie(source, samples) = slots_[shard]->indexed(label_type_); });
    if (problem.empty() && index >= samples->samples.size()) problem = entry_name(entry) + ": past the shard's end";
    if (!problem.empty()) {
      image_problems.push_back(std::move(problem));
      return std::nullopt;
    }
    const sample_members& members = samples->samples[index];
    const std::string name = slots_[shard]->listing().url + "/" + samples->key(index);
    if (members.image_extension < 0) {
      image_problems.push_back(printable(name) + ": no image member (jpg, jpeg, png or webp)");
      return std::nullopt;
    }
    std::string bytes;
    std::string_view image, label;
    problem = problem_of([&] { read_members(*source, members, bytes, image, label); }, name);
    if (!problem.empty()) {
      image_problems.push_back(std::move(problem));
      return std::nullopt;
    }
    const std::string image_name = name + "." + shard_image_extensions[static_cast<std::size_t>(members.image_extension)];
    const std::optional<image_frame> frame = decode_collecting(
        sample, image_input::in_memory(image_name, image), label_type_, image_problems, decoder);
    set_labels(members.has_label, label, name + "." + label_extension(label_type_), sample, label_problems);
    return frame;
  }

 private:
  // The shard of `entry` and the sample's number in it.
  std::pair<std::size_t, std::size_t> locate(std::size_t entry) const {
    const auto after = std::upper_bound(first_.begin(), first_.end(), static_cast<std::uint64_t>(entry));
    const std::size_t shard = static_cast<std::size_t>(after - first_.begin()) - 1;
    return {shard, static_cast<std::size_t>(entry - first_[shard])};
  }

  // Reads the sample's image member and its label member, if any: one
  // range when they lie close together, two otherwise. Throws
  // std::runtime_error for a member past its bound, what the source
  // throws for a read.
  static void read_members(const byte_source& source, const sample_members& m, std::string& bytes,
                           std::string_view& image, std::string_view& label) {
    if (m.image_size > max_image_member_bytes) {
      throw std::runtime_error("image member of " + std::to_string(m.image_size) + " bytes is more than the bound of " +
                       std::to_string(max_image_member_bytes));
    }
    if (m.has_label && m.label_size > max_annotation_bytes) {
      throw std::runtime_error("label member of " + std::to_string(m.label_size) + " bytes is more than the bound of " +
                       std::to_string(max_annotation_bytes));
    }
    const bool both = m.has_label;  // the image is there
    const std::uint64_t first = both ? std::min(m.image_offset, m.label_offset) : 0;
    const std::uint64_t last = both ? std::max(m.image_offset + m.image_size, m.label_offset + m.label_size) : 0;
    if (both && last - first <= m.image_size + m.label_size + one_read_gap) {
      fetched_read(source, first, last - first, bytes);
      image = std::string_view(bytes).substr(static_cast<std::size_t>(m.image_offset - first),
                                             static_cast<std::size_t>(m.image_size));
      label = std::string_view(bytes).substr(static_cast<std::size_t>(m.label_offset - first),
                                             static_cast<std::size_t>(m.label_size));
      return;
    }
    // Apart (or no label): the image first, the label after it.
    std::string label_bytes;
    if (m.has_label) fetched_read(source, m.label_offset, m.label_size, label_bytes);
    fetched_read(source, m.image_offset, m.image_size, bytes);
    const std::size_t image_length = bytes.size();
    bytes += label_bytes;
    image = std::string_view(bytes).substr(0, image_length);
    label = std::string_view(bytes).substr(image_length);
  }

  // The sample's labels from its label member `text` (named `name`).
  void set_labels(bool has_label, std::string_view text, const std::string& name, data_class& sample,
                  std::vector<std::string>& label_problems) const {
    std::string problem = has_label ? "" : "missing";
    if (label_type_ == CLASSIFICATION) {
      int label = 0;
      if (problem.empty()) problem = read_class_number(std::string(text), label);
      sample.set_label_class({label});
    } else {
      std::vector<box> boxes;
      if (problem.empty()) problem = read_box_json(text, class_names_, boxes);
      sample.set_label_box(std::move(boxes));
    }
    if (!problem.empty()) label_problems.push_back(printable(name) + ": " + problem);
  }

  std::vector<std::unique_ptr<shard_slot>> slots_;
  LABEL_TYPE label_type_;
  std::vector<std::string> class_names_;
  std::vector<std::uint64_t> first_;  // first entry of each shard, then the total
  std::string fingerprint_;
};

}  // namespace

std::shared_ptr<const dataset> open_shard_manifest(const std::string& manifest_url,
                                                   std::optional<LABEL_TYPE> label_type) {
  const auto source = open_byte_source(manifest_url);
  const shard_manifest manifest =
      parse_shard_manifest(read_whole(*source, max_manifest_bytes, "manifest"), manifest_url);
  if (label_type && *label_type != manifest.label_type) {
    throw std::invalid_argument(printable(manifest_url) + ": holds " +
                                (manifest.label_type == DETECTION ? "detection" : "classification") +
                                " samples, label_type asks for " +
                                (*label_type == DETECTION ? "detection" : "classification"));
  }
  std::vector<std::unique_ptr<shard_slot>> slots;
  for (const shard_listing& shard : manifest.shards) {
    slots.push_back(std::make_unique<shard_slot>(shard, shard_location(manifest_url, shard.url), true));
  }
  return std::make_shared<const shard_dataset>(std::move(slots), manifest.label_type, manifest.class_names);
}

std::shared_ptr<const dataset> open_shard_list(const std::vector<std::string>& urls, LABEL_TYPE label_type) {
  if (urls.empty()) throw std::invalid_argument("no shard to read: the list of shard URLs is empty");
  std::vector<std::unique_ptr<shard_slot>> slots;
  for (const std::string& url : urls) {
    shard_listing listing;
    listing.url = url;
    slots.push_back(std::make_unique<shard_slot>(listing, url, false));
    slots.back()->index_now(label_type);
  }
  return std::make_shared<const shard_dataset>(std::move(slots), label_type, std::vector<std::string>());
}

}  // namespace vintrel
