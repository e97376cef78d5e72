// Packing a dataset into shards: samples checked and prepared a chunk at a
// time on a worker pool, written in order by the pack's own thread.

#include "pipeline/shard_pack.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/bounded_file.h"
#include "core/errors.h"
#include "core/image_file.h"
#include "data/box_geometry.h"
#include "dataset/shard_json.h"
#include "dataset/shards.h"
#include "pipeline/process_lifetime.h"
#include "pipeline/thread_name.h"
#include "pipeline/worker_pool.h"
#include "shard_writer.h"
#include "source/byte_source.h"

namespace vintrel {

namespace {

namespace fs = std::filesystem;

// An image decoder that keeps what it decoded: the encoded bytes (read
// once, then decoded from memory) and the pixels. One per sample.
class keeping_decoder final : public image_decoder {
 public:
  // Each call reads the input's bytes once into `bytes` and decodes from that copy, so the kept
  // bytes are the very ones behind the kept pixels. The members are mutable because decode is
  // const; prepare makes one decoder per entry, so no two worker threads share one.
  decoded_image decode(const image_input& input) const override {
    const std::string refusal = refusal_before_decoding(input);
    if (!refusal.empty()) throw data_error(printable(input.name) + ": " + refusal);
    if (input.from_memory) {
      bytes = std::string(input.bytes);
    } else {
      const std::string problem = read_bounded_file(input.name, max_image_member_bytes, bytes);
      if (!problem.empty()) throw data_error(printable(input.name) + ": image file " + problem);
    }
    decoded = decode_image(image_input::in_memory(input.name, bytes));
    return decoded;
  }
  decoded_image decode(const std::string& path) const override { return decode(image_input(path)); }

  // After the last decode, these hold that image's encoded bytes and decoded pixels, which prepare
  // reads once loading is done.
  mutable std::string bytes;
  mutable decoded_image decoded;
};

// The shard extension of encoded `bytes` that shards hold as they are, or
// "" for another format.
std::string kept_extension(const std::string& bytes) {
  // The format comes from the leading signature bytes and not from the file name, so a misnamed
  // file still keeps its bytes when the signature is one shards hold.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0) return "jpg";
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "webp";
  return "";
}

std::string encoded(const cv::Mat& pixels, const std::string& extension, int quality) {
  std::vector<unsigned char> out;
  // Only JPEG takes a quality parameter; PNG is encoded with OpenCV's defaults.
  const std::vector<int> parameters =
      extension == "jpg" ? std::vector<int>{cv::IMWRITE_JPEG_QUALITY, quality} : std::vector<int>{};
  if (!cv::imencode("." + extension, pixels, out, parameters)) {
    throw std::runtime_error("the picture cannot be encoded as " + extension);
  }
  return std::string(out.begin(), out.end());
}

// One entry's outcome: a sample to write, or why it is left out.
struct entry_outcome {
  // `reencoded` is true when the image bytes were produced here rather than copied from the
  // source; run counts these in the summary.
  packed_sample sample;
  bool reencoded = false;
  std::string problem;  // "" when the sample is good
};

// Loads entry `entry` and prepares its members.
entry_outcome prepare(const dataset& data, std::size_t entry, const pack_options& options) {
  entry_outcome out;
  keeping_decoder decoder;
  data_class sample;
  std::vector<std::string> image_problems, label_problems;
  // Image and label problems are joined with "; " into one message, and any problem leaves the
  // entry out before its pixels are touched.
  data.load_with(entry, sample, image_problems, label_problems, decoder);
  image_problems.insert(image_problems.end(), label_problems.begin(), label_problems.end());
  for (const std::string& problem : image_problems) out.problem += (out.problem.empty() ? "" : "; ") + problem;
  if (!out.problem.empty()) return out;
  std::vector<box> boxes = sample.get_label_box();
  const cv::Mat& pixels = decoder.decoded.pixels;
  const std::string extension = kept_extension(decoder.bytes);
  // Shrinking applies only when max_side is set and the longer side exceeds it. For example, 4000
  // x 3000 with max_side 1000 gives scale 0.25 and 1000 x 750.
  const int longer = std::max(pixels.cols, pixels.rows);
  if (options.max_side > 0 && longer > options.max_side) {
    const double scale = static_cast<double>(options.max_side) / longer;
    // Each side is at least 1. For example, 10000 x 2 with max_side 1000 rounds the height 0.2 to
    // 0, which is then raised to 1.
    const cv::Size smaller(std::max(1, static_cast<int>(std::lround(pixels.cols * scale))),
                           std::max(1, static_cast<int>(std::lround(pixels.rows * scale))));
    cv::Mat shrunk;
    cv::resize(pixels, shrunk, smaller, 0, 0, cv::INTER_AREA);
    // The boxes are scaled from the original size to the shrunk size so they stay on the same
    // objects.
    scale_boxes(boxes, pixels.cols, pixels.rows, smaller.width, smaller.height);
    // A shrunk JPEG stays JPEG. PNG, WebP and any other format are written as PNG.
    out.sample.image_extension = extension == "jpg" ? "jpg" : "png";
    out.sample.image = encoded(shrunk, out.sample.image_extension,
                               options.quality > 0 ? options.quality : default_pack_quality);
    out.reencoded = true;
  } else if (extension.empty()) {
    // Shards hold JPEG, PNG and WebP: the same pixels, losslessly.
    out.sample.image_extension = "png";
    out.sample.image = encoded(pixels, "png", 0);
    out.reencoded = true;
  } else {
    out.sample.image_extension = extension;
    // The source bytes go into the shard unchanged, with no decode-and-encode round trip.
    out.sample.image = std::move(decoder.bytes);
  }
  if (data.label_type() == DETECTION) {
    out.sample.label = box_json(boxes);
  } else {
    const std::vector<int> classes = sample.get_label_class();
    // A classification sample with no class is labelled 0.
    out.sample.label = std::to_string(classes.empty() ? 0 : classes.front());
  }
  return out;
}

// Whether `name` is a file a pack writes: manifest.json, shard-*.tar, .idx.
bool written_by_a_pack(const std::string& name) {
  if (name == "manifest.json") return true;
  // A shard name must start with "shard-" and be longer than 10 characters. For example,
  // "shard-000000.tar" is 16 characters ending in ".tar", so it counts. "notes.txt" is not a shard
  // name, its ending stays "", and it does not count.
  const bool shard = name.rfind("shard-", 0) == 0 && name.size() > 10;
  const std::string ending = shard ? name.substr(name.size() - 4) : "";
  return ending == ".tar" || ending == ".idx";
}

void check_options(const pack_options& o) {
  // Smaller shards are refused; shard_writer also lets a single sample overrun the limit, so this
  // only bounds how many shards a pack yields.
  if (o.shard_bytes < 4096) {
    throw std::invalid_argument("shard_bytes must be at least 4096, got " + std::to_string(o.shard_bytes));
  }
  if (o.max_side < 0) throw std::invalid_argument("max_side must be None or at least 1, got " + std::to_string(o.max_side));
  if (o.quality < 0 || o.quality > 100) {
    throw std::invalid_argument("quality must be None or from 1 to 100, got " + std::to_string(o.quality));
  }
  // Quality only affects pictures that max_side shrinks, so a quality given without max_side would
  // have no effect and is refused.
  if (o.quality > 0 && o.max_side == 0) {
    throw std::invalid_argument("quality is the JPEG quality of the pictures max_side shrinks: give max_side too");
  }
  if (o.threads < 1 || o.threads > 1024) {
    throw std::invalid_argument("threads must be from 1 to 1024, got " + std::to_string(o.threads));
  }
  if (!is_local_url(o.out_dir) || o.out_dir.empty()) {
    throw std::invalid_argument("out_dir must be a folder on this machine, got \"" + printable(o.out_dir) + "\"");
  }
}

// Makes out_dir ready: made when missing; refused when it holds anything
// and overwrite is off; a previous pack's files removed when it is on.
void prepare_out_dir(const std::string& dir, bool overwrite) {
  std::error_code error;
  // The error from creating the folder is reported only when the path still is not a folder
  // afterwards; an already existing folder is not a failure.
  fs::create_directories(dir, error);
  if (!fs::is_directory(dir)) {
    throw std::invalid_argument("out_dir \"" + printable(dir) + "\" is not a folder and cannot be made one" +
                                (error ? ": " + error.message() : ""));
  }
  std::vector<fs::path> previous;
  // Every entry counts toward "not empty", including files no pack writes.
  std::size_t entries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    ++entries;
    if (written_by_a_pack(entry.path().filename().string())) previous.push_back(entry.path());
  }
  if (entries == 0) return;
  if (!overwrite) {
    throw std::invalid_argument("out_dir \"" + printable(dir) + "\" is not empty (" + std::to_string(entries) +
                                " entries): give overwrite=True to replace a previous pack's files in it");
  }
  // With overwrite on, only pack-named files are removed, and any other files stay in the folder.
  for (const fs::path& path : previous) fs::remove(path);
}

}  // namespace

shard_packer::shard_packer(std::shared_ptr<const dataset> data, pack_options options)
    : data_(std::move(data)), options_(std::move(options)) {
  // The options are checked and the folder prepared before the thread starts, so these errors are
  // thrown to the caller and never go through failure_.
  check_options(options_);
  prepare_out_dir(local_path_of(options_.out_dir), options_.overwrite);
  {
    mutex_lock lock(mu_);
    // The total is set before the thread exists, so progress() never reports an unset total.
    progress_.total = data_->size();
  }
  check_new_threads_allowed("vintrel.pack");
  // The thread starts last because run reads data_ and options_, which must be initialized first.
  thread_ = std::thread([this] { run(); });
}

shard_packer::~shard_packer() {
  // run checks stop_ only between chunks, so the join waits for the chunk in flight and run then
  // ends with a "stopped" failure.
  stop();
  if (thread_.joinable()) thread_.join();
}

void shard_packer::stop() { stop_.store(true); }

pack_progress shard_packer::progress() const {
  mutex_lock lock(mu_);
  return progress_;
}

bool shard_packer::wait_for(std::chrono::milliseconds timeout) {
  mutex_lock lock(mu_);
  // Returns false on timeout. Once done_ is set, every later call rethrows a stored failure again.
  if (!mu_.wait_for(ended_, timeout, [this]() REQUIRES(mu_) { return done_; })) return false;
  if (failure_) std::rethrow_exception(failure_);
  return true;
}

void shard_packer::run() {
  name_this_thread("vintrel-pack");
  std::exception_ptr failure;
  try {
    const std::string dir = local_path_of(options_.out_dir);
    shard_writer writer(dir, options_.shard_bytes, data_->label_type());
    worker_pool pool(options_.threads);
    const std::size_t total = data_->size();
    // Enough samples a chunk to keep every thread busy, few enough to
    // bound the memory they hold.
    const std::size_t chunk = static_cast<std::size_t>(options_.threads) * 8;
    // For example, 4 threads give chunks of 32, so 100 entries run as 32, 32, 32 and 4.
    for (std::size_t first = 0; first < total; first += chunk) {
      // Stopping throws before the manifest is written, so shards already written stay without
      // one.
      if (stop_.load()) throw std::runtime_error("the pack was stopped before its end: out_dir holds no manifest");
      // One slot per entry of the chunk. Each task writes only its own slot k, so the workers need
      // no lock between them.
      std::vector<entry_outcome> outcomes(std::min(chunk, total - first));
      pool.run(static_cast<int>(outcomes.size()), [&](int k) {
        const std::size_t entry = first + static_cast<std::size_t>(k);
        // A non-empty result from problem_of replaces the slot's problem, and the entry is then
        // left out like one with load problems.
        std::string problem = problem_of([&] { outcomes[static_cast<std::size_t>(k)] = prepare(*data_, entry, options_); });
        if (!problem.empty()) outcomes[static_cast<std::size_t>(k)].problem = std::move(problem);
      });
      // Writing happens on this thread in entry order, so shard order follows dataset order
      // whatever order the workers finished in.
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        entry_outcome& outcome = outcomes[k];
        if (outcome.problem.empty()) {
          writer.add(outcome.sample);
          summary_.reencoded += outcome.reencoded ? 1 : 0;
        } else {
          summary_.left_out.emplace_back(data_->entry_name(first + k), std::move(outcome.problem));
        }
      }
      // Progress is published under the lock once per chunk, after every write of that chunk.
      mutex_lock lock(mu_);
      progress_.done = first + outcomes.size();
      progress_.packed = writer.samples();
      progress_.shards = writer.shard_paths().size();
      progress_.bytes = writer.bytes();
    }
    // The manifest is written only after every chunk, with the left-out entries and their reasons.
    summary_.manifest = writer.finish(data_->class_names(), summary_.left_out);
    summary_.samples = writer.samples();
    summary_.bytes = writer.bytes();
    summary_.shards = writer.shard_paths();
  } catch (...) {
    failure = std::current_exception();
  }
  // done_ and failure_ are set under the lock before notify_all, so a waiter in wait_for sees both
  // together.
  mutex_lock lock(mu_);
  failure_ = failure;
  done_ = true;
  ended_.notify_all();
}

pack_summary pack_shards(std::shared_ptr<const dataset> data, pack_options options) {
  shard_packer packer(std::move(data), std::move(options));
  // Polls every 100 ms until the pack ends. wait_for rethrows the pack's failure, so this function
  // throws it too.
  while (!packer.wait_for(std::chrono::milliseconds(100))) {
  }
  return packer.summary();
}

}  // namespace vintrel
