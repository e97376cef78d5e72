// The loader's dataset index: construction, configuration, the list and
// class-name files, the seeded shuffle and the small accessors.

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "batch_data/batch_data_class.h"
#include "batch_data/limits.h"
#include "data/random_source.h"

namespace {

// What became of reading an index file.
enum class read_outcome { read, missing, not_regular };

// Appends every line of `path` to `lines` exactly as read: split at line
// feeds only (a carriage return stays in its line), empty lines kept, and
// nothing after a final line feed. Appends nothing when the file is missing
// or cannot be opened or read (missing), or when it is anything but a
// regular file (not_regular), which is never opened: opening a FIFO blocks
// until a writer comes, a device such as /dev/zero never ends, and a
// directory opens on Linux and then reads as empty.
read_outcome read_lines(const std::string& path, std::vector<std::string>& lines) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return read_outcome::missing;
  if (!std::filesystem::is_regular_file(status)) return read_outcome::not_regular;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return read_outcome::missing;
  std::vector<std::string> read;
  std::string line;
  while (std::getline(in, line)) read.push_back(line);
  if (in.bad()) return read_outcome::missing;
  lines.insert(lines.end(), read.begin(), read.end());
  return read_outcome::read;
}

// The message for an index file that was not read: "<caller>: <path>. no
// such file" style for a missing one, "<caller>: <path>: not a regular file"
// otherwise.
std::string not_read_message(const std::string& caller, const std::string& path, read_outcome outcome,
                             const char* missing_tail) {
  if (outcome == read_outcome::not_regular) return caller + ": " + vintrel::printable(path) + ": not a regular file";
  return caller + ": " + vintrel::printable(path) + missing_tail;
}

// Refuses a path or extension holding a NUL character: the C library would
// end the text there and open another file than the one named.
void check_no_nul(const char* what, const std::string& value) {
  if (value.find('\0') == std::string::npos) return;
  throw std::invalid_argument(std::string("set_args: ") + what + " " + vintrel::printable(value) +
                              " contains a NUL character");
}

void check_label_type(LABEL_TYPE label_type) {
  if (label_type == CLASSIFICATION || label_type == DETECTION) return;
  throw std::invalid_argument("set_args: label_type " + std::to_string(static_cast<int>(label_type)) +
                              " is neither CLASSIFICATION (0) nor DETECTION (1)");
}

}  // namespace

int vintrel::parse_leading_int(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate the magnitude in a wider type and stop growing it once it is
  // past the int range, so that any number of digits is safe.
  long long magnitude = 0;
  const long long cap = static_cast<long long>(INT_MAX) + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > cap) magnitude = cap;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);  // -cap is exactly INT_MIN
}

batch_data_class::batch_data_class(int batch_size_, int out_h_, int out_w_, bool out_flag_)
    : batch_size(batch_size_), out_w(out_w_), out_h(out_h_), out_flag(out_flag_), seed_(vintrel::random_source::entropy_seed()) {
  if (batch_size_ < 0) {
    throw std::invalid_argument("batch_data_class: batch_size must not be negative, got " +
                                std::to_string(batch_size_));
  }
  data_vec = std::vector<data_class>(static_cast<std::size_t>(batch_size_));
}

void batch_data_class::set_args(std::string file_name_, std::string label_name_, std::string image_dir_,
                                std::string label_dir_, bool shuffle, bool heatmap, int thread_num_,
                                std::string image_type_, LABEL_TYPE label_type_, std::string label_postfix_) {
  // Refused before anything is stored, so a refused call leaves the loader as it was.
  if (batch_size < 1) {
    throw std::invalid_argument("set_args: batch_size must be at least 1, got " + std::to_string(batch_size));
  }
  if (thread_num_ < 1) {
    throw std::invalid_argument("set_args: thread_num must be at least 1, got " + std::to_string(thread_num_));
  }
  vintrel::check_output_size(out_h, out_w);
  check_label_type(label_type_);
  const std::pair<const char*, const std::string*> texts[] = {
      {"file_name", &file_name_}, {"label_name", &label_name_}, {"image_dir", &image_dir_},
      {"label_dir", &label_dir_}, {"image_type", &image_type_}, {"label_postfix", &label_postfix_}};
  for (const auto& [what, text] : texts) check_no_nul(what, *text);
  file_name = std::move(file_name_);
  label_name = std::move(label_name_);
  image_dir = std::move(image_dir_);
  image_type = std::move(image_type_);
  label_dir = std::move(label_dir_);
  label_type = label_type_;
  _heatmap = heatmap;
  label_postfix = std::move(label_postfix_);
  thread_num = thread_num_;
  if (shuffle) {
    get_random_image_name();
  } else {
    get_image_name();
  }
  get_label_map();
  // Checked only now, after both files were read: a missing file is the
  // first thing to report.
  vintrel::check_heatmap_labels(label_type, _heatmap);
}

void batch_data_class::get_image_name() {
  const read_outcome outcome = read_lines(file_name, file_order_);
  if (outcome != read_outcome::read) {
    throw vintrel::file_missing_error(not_read_message("get_image_name", file_name, outcome, ". no such file"));
  }
  image_name_list = file_order_;
  shuffle_ = false;
}

void batch_data_class::get_label_map() {
  std::vector<std::string> names;
  const read_outcome outcome = read_lines(label_name, names);
  if (outcome != read_outcome::read) {
    const std::string message = not_read_message("get_label_map", label_name, outcome, " no such file");
    // Classification labels come from the list file, so the map is unused there.
    if (label_type == DETECTION) throw vintrel::file_missing_error(message);
    std::cout << message << std::endl;
    return;
  }
  int counter = 0;
  for (const std::string& name : names) {
    if (label_map_num.count(name) == 0) label_map_num[name] = ++counter;
  }
}

void batch_data_class::get_random_image_name() {
  get_image_name();
  shuffle_ = true;
  shuffle_names();
}

void batch_data_class::shuffle_names() {
  // One order per seed, drawn as the Loader draws epoch 0's: every pass
  // reads the list in it.
  const std::vector<std::size_t> order = vintrel::shuffled_order(file_order_.size(), seed_, 0);
  image_name_list.clear();
  image_name_list.reserve(order.size());
  for (std::size_t k : order) image_name_list.push_back(file_order_[k]);
}

void batch_data_class::set_seed(std::uint64_t seed) {
  seed_ = seed;
  if (shuffle_) shuffle_names();
}

std::uint64_t batch_data_class::get_seed() { return seed_; }

void batch_data_class::set_pass_number(std::uint64_t pass) {
  fixed_pass_ = pass;
  pass_fixed_ = true;
}

std::uint64_t batch_data_class::pass_for_next_load() {
  // Every load counts, so that unfixed passes never repeat a stream even
  // when a fixed pass was used in between.
  const std::uint64_t own_pass = load_count_++;
  return pass_fixed_ ? fixed_pass_ : own_pass;
}

int batch_data_class::get_batch_size() { return batch_size; }

int batch_data_class::get_epoch_size() { return static_cast<int>(image_name_list.size()); }

void batch_data_class::set_out_flag(bool out_flag_) { out_flag = out_flag_; }

bool batch_data_class::get_out_flag() { return out_flag; }

int batch_data_class::get_thread_num() { return thread_num; }

std::vector<std::string> batch_data_class::get_image_name_list() { return image_name_list; }

std::map<std::string, int> batch_data_class::get_label_map_num() { return label_map_num; }

LABEL_TYPE batch_data_class::get_label_type() { return label_type; }

int batch_data_class::get_out_w() { return out_w; }

int batch_data_class::get_out_h() { return out_h; }
