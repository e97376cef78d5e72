// Filling the loader's batch from disk with worker threads.

#include <stdexcept>
#include <string>

#include "batch_data/batch_data_class.h"
#include "pipeline/worker_pool.h"
#include "data/random_source.h"

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace

vintrel::worker_share vintrel::share_of_worker(int batch_size, int thread_num, int worker) {
  // 64-bit products: batch_size * thread_num may exceed int.
  const long long size = batch_size;
  const long long start = size * worker / thread_num;
  const long long end = size * (worker + 1) / thread_num;
  return {static_cast<int>(start), static_cast<int>(end - start)};
}

void batch_data_class::load_entry(int entry, std::uint64_t pass, data_class& sample,
                                  std::vector<std::string>& image_problems,
                                  std::vector<std::string>& label_problems) {
  // Only reads the index and the (already normalised) paths and writes
  // `sample`, so calls for distinct samples may run concurrently.
  sample.seed_random(vintrel::random_source::mix(seed_, pass, static_cast<std::uint64_t>(entry)));
  vintrel::load_voc_entry(paths_, label_type, label_map_num, image_name_list[static_cast<std::size_t>(entry)], sample,
                          image_problems, label_problems);
}

void batch_data_class::parse_xml_label(std::string label_name, std::vector<box>& labels_box) {
  vintrel::read_voc_boxes(label_name, label_map_num, labels_box);
}

void batch_data_class::load_share(int begin, int count, std::uint64_t pass, std::vector<std::string>& problems) {
  // A share reports its image problems first, then its annotation problems.
  std::vector<std::string> label_problems;
  for (int e = begin; e < begin + count; ++e) {
    load_entry(e, pass, data_vec[static_cast<std::size_t>(e % batch_size)], problems, label_problems);
  }
  problems.insert(problems.end(), label_problems.begin(), label_problems.end());
}

void batch_data_class::set_batch_data(int begin, int count) {
  if (count <= 0) return;
  if (begin < 0 || static_cast<long long>(begin) + count > static_cast<long long>(image_name_list.size())) {
    throw std::out_of_range("set_batch_data: entries " + std::to_string(begin) + " to " +
                            std::to_string(static_cast<long long>(begin) + count - 1) + " reach outside the list of " +
                            std::to_string(image_name_list.size()) + " entries");
  }
  vintrel::normalise_voc_paths(paths_, label_type);
  std::vector<std::string> problems;
  load_share(begin, count, pass_for_next_load(), problems);
  if (!problems.empty()) throw vintrel::data_error(join_lines(problems));
}

std::uint64_t batch_data_class::prepare_batch_load(int begin) {
  if (begin < 0 || static_cast<long long>(begin) + batch_size > static_cast<long long>(image_name_list.size())) {
    throw std::out_of_range("set_batch_data_multi_thread: a batch of " + std::to_string(batch_size) +
                            " entries from " + std::to_string(begin) + " reaches outside the list of " +
                            std::to_string(image_name_list.size()) + " entries");
  }
  // Normalised here, before any worker starts, so workers only read the paths.
  vintrel::normalise_voc_paths(paths_, label_type);
  return pass_for_next_load();
}

void batch_data_class::set_batch_data_multi_thread(int begin) {
  const std::uint64_t pass = prepare_batch_load(begin);
  // The worker pool the producers use, one share of the batch per index and
  // a thread per share. Its run() joins every share and rethrows the first
  // exception one let escape (memory), after all are done.
  std::vector<std::vector<std::string>> problems(static_cast<std::size_t>(thread_num));
  vintrel::worker_pool pool(thread_num);
  pool.run(thread_num, [&](int k) {
    const vintrel::worker_share share = vintrel::share_of_worker(batch_size, thread_num, k);
    load_share(begin + share.offset, share.count, pass, problems[static_cast<std::size_t>(k)]);
  });
  std::vector<std::string> all;
  for (const std::vector<std::string>& lines : problems) all.insert(all.end(), lines.begin(), lines.end());
  if (!all.empty()) throw vintrel::data_error(join_lines(all));
}

std::vector<data_class> batch_data_class::get_batch_data() { return data_vec; }
