/*
 * Builds a loader with the batch and output sizes, then configures it from the paths and options
 * through set_args, whose argument order differs from this function's, and returns the configured
 * loader.
 */
#include <string>
#include <utility>

#include "batch_data/pipeline.h"

batch_data_class args_init(int batch_size, int out_h, int out_w, std::string image_dir,
                           std::string label_dir, std::string file_name, std::string label_name,
                           std::string image_type, LABEL_TYPE label_type,
                           std::string label_postfix, bool heatmap, bool shuffle, int thread_num,
                           bool out_flag) {
  // A negative batch_size throws here; set_args then refuses a batch_size or thread_num below 1
  // before storing anything.
  batch_data_class loader(batch_size, out_h, out_w, out_flag);
  // set_args takes its arguments in an order of its own.
  loader.set_args(std::move(file_name), std::move(label_name), std::move(image_dir),
                  std::move(label_dir), shuffle, heatmap, thread_num, std::move(image_type),
                  label_type, std::move(label_postfix));
  return loader;
}
