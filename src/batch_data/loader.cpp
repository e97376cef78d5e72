// The loader's dataset index: construction, configuration, the list and
// class-name files, the seeded shuffle and the small accessors.

#include <stdexcept>
#include <utility>

#include "batch_data/batch_data_class.h"
#include "core/limits.h"
#include "data/random_source.h"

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
  vintrel::voc_paths paths{std::move(file_name_), std::move(label_name_), std::move(image_dir_),
                           std::move(label_dir_), std::move(image_type_), std::move(label_postfix_)};
  vintrel::check_voc_settings(paths, label_type_);
  paths_ = std::move(paths);
  label_type = label_type_;
  _heatmap = heatmap;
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
  vintrel::read_voc_list(paths_.list_file, file_order_);
  image_name_list = file_order_;
  shuffle_ = false;
}

void batch_data_class::get_label_map() { vintrel::read_voc_classes(paths_.class_file, label_type, label_map_num); }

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
