#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/limits.h"
#include "data/data_class.h"
#include "dataset/voc_files.h"
#include "dataset/voc_reader.h"

// The loader: one dataset (list file, class-name file, image and annotation
// folders) and the batch `data_vec` being prepared from it. The files are
// read, and each entry loaded, by the list-file dataset's functions
// (dataset/voc_files.h); the loader adds the seeded order, the per-sample
// seeds and the batch.
//
// A value type: copies duplicate the index and share pixel buffers of the
// batch records. A loader is used by one thread at a time; only
// `set_batch_data_multi_thread` starts threads of its own, which write
// disjoint slots and only read the index, and it joins them all before it
// returns or throws.
//
// Randomness: the loader owns a 64-bit seed (from std::random_device unless
// set). The shuffled order depends on the seed and the file order only. On
// every load, sample slot of list entry e is reseeded from
// random_source::mix(seed, pass, e): the pass is the one fixed with
// `set_pass_number` (the producer does), otherwise the loader's own count of
// batch loads.
class batch_data_class {
 public:
  // Creates `batch_size` empty records. Throws std::invalid_argument for a
  // negative batch_size (0 is allowed here; configuration refuses it).
  batch_data_class(int batch_size, int out_h, int out_w, bool out_flag);

  // Stores the configuration, reads the list file (shuffled when asked) and
  // the class-name file. Throws file_missing_error for a list file that is
  // missing or not a regular file ("...: not a regular file"; a FIFO or a
  // device is never opened), and for such a class-name file when label_type
  // is DETECTION (for CLASSIFICATION, which does not use it, a line saying
  // so is printed); std::invalid_argument, before reading anything, for
  // batch_size < 1, thread_num < 1, an output size check_output_size
  // refuses, a label_type that is neither CLASSIFICATION nor DETECTION and a
  // path or extension holding a NUL character, and after reading both files
  // for CLASSIFICATION with heatmaps ("classification and heatmap is not
  // match!").
  void set_args(std::string file_name, std::string label_name, std::string image_dir,
                std::string label_dir, bool shuffle, bool _heatmap, int thread_num,
                std::string image_type, LABEL_TYPE label_type, std::string label_postfix);
  // Appends the list file's lines to `image_name_list`, kept exactly as read.
  void get_image_name();
  // Maps every distinct line of the class-name file to 1, 2, ... by first
  // appearance.
  void get_label_map();
  // get_image_name, then a uniform seeded Fisher-Yates shuffle.
  void get_random_image_name();

  // Loads list entries begin .. begin + batch_size - 1 into their slots with
  // `thread_num` worker threads. Throws std::out_of_range (reading nothing)
  // when the batch reaches outside the list, and data_error listing every
  // problem of the batch once all workers have been joined.
  void set_batch_data_multi_thread(int begin);
  // ---- one sample at a time (for callers that spread a batch over threads
  // of their own) ----
  // Checks a batch from list entry `begin` as set_batch_data_multi_thread
  // does (std::out_of_range when it reaches outside the list), settles the
  // paths and returns the pass its samples are seeded with. Call once per
  // batch, before its load_entry calls.
  std::uint64_t prepare_batch_load(int begin);
  // Loads list entry `entry` into `sample`, seeded for `pass`, exactly as a
  // batch load fills that entry's slot; appends one line per problem to
  // `image_problems` (the image) or `label_problems` (the annotation, or a
  // CLASSIFICATION entry without a space and label, named with the list
  // file) instead of throwing. Reads the loader only: after
  // prepare_batch_load, calls for distinct samples may run concurrently.
  void load_entry(int entry, std::uint64_t pass, data_class& sample,
                  std::vector<std::string>& image_problems,
                  std::vector<std::string>& label_problems);
  // Copy of the batch: names and labels duplicated, pixel buffers shared.
  std::vector<data_class> get_batch_data();
  int get_batch_size();
  int get_epoch_size();
  void set_out_flag(bool out_flag);
  bool get_out_flag();
  // read_voc_boxes(label_name, the class map, labels_box).
  void parse_xml_label(std::string label_name, std::vector<box>& labels_box);
  // Loads entries begin .. begin + count - 1 on the calling thread; does
  // nothing for count <= 0. Throws data_error listing every problem.
  void set_batch_data(int begin, int count);

  // ---- batch-wide operations: the per-sample operation on every slot ----
  void create_heatmap(int downscale, float sigma);
  bool get_heatmap_();
  void center_crop(double crop_label_threshold);
  void normalize(std::vector<float> bgr_mean, std::vector<float> bgr_std);
  void transform_data_type();
  void rand_crop(double crop_label_threshold);
  void rand_scale();
  void resize_to_out();
  // The photometric steps (photometric.cpp): each slot draws from its own
  // stream, so every sample of the batch is changed its own way.
  void rand_brightness();
  void rand_blur();
  void gaussian_blur();
  // The flips and turns (geometry.cpp), drawn per slot as above.
  void horizonta_flip();
  void vertical_flip();
  void rand_flip();
  void rand_rotate_90();
  void rand_rotate_angle();

  // ---- seeding ------------------------------------------------------------
  // Sets the seed; re-derives the shuffled order when shuffle is on.
  void set_seed(std::uint64_t seed);
  std::uint64_t get_seed();
  // Fixes the pass number used to seed samples from now on.
  void set_pass_number(std::uint64_t pass);
  int get_thread_num();
  // Copies of the index: the list in its current (possibly shuffled) order
  // and the class map.
  std::vector<std::string> get_image_name_list();
  std::map<std::string, int> get_label_map_num();
  LABEL_TYPE get_label_type();
  int get_out_w();
  int get_out_h();

 private:
  // Loads one share, appending one line per problem instead of throwing.
  void load_share(int begin, int count, std::uint64_t pass, std::vector<std::string>& problems);
  void shuffle_names();
  std::uint64_t pass_for_next_load();

  // As given to set_args; normalised (normalise_voc_paths) before each load.
  vintrel::voc_paths paths_;
  LABEL_TYPE label_type = CLASSIFICATION;
  std::vector<std::string> image_name_list;
  std::map<std::string, int> label_map_num;
  int batch_size = 0;
  int thread_num = 1;
  std::vector<data_class> data_vec;
  bool _heatmap = false;
  int out_w = 0;
  int out_h = 0;
  bool out_flag = false;

  bool shuffle_ = false;
  std::vector<std::string> file_order_;  // the list as read, before shuffling
  std::uint64_t seed_ = 0;
  std::uint64_t fixed_pass_ = 0;
  bool pass_fixed_ = false;
  std::uint64_t load_count_ = 0;
};

namespace vintrel {

// The contiguous part of a batch that worker `worker` of `thread_num` loads:
// entries offset .. offset + count - 1 of the batch, with
// offset = (batch_size * worker) / thread_num (integer division, computed
// without overflow). The shares of workers 0 .. thread_num - 1 cover the batch
// exactly once; 10 entries over 4 workers give counts 2, 3, 2, 3.
// Requires thread_num >= 1 and 0 <= worker < thread_num.
struct worker_share {
  int offset = 0;
  int count = 0;
};
worker_share share_of_worker(int batch_size, int thread_num, int worker);

}  // namespace vintrel
