#include "dataset/voc.h"

#include <map>
#include <utility>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "dataset_files.h"
#include "core/errors.h"

namespace vintrel {

namespace {

// The list-file loader of the module functions, in file order, used only
// through its per-entry loading. load_entry reads the loader and writes the
// sample only, so concurrent loads of distinct samples are safe; it is not
// declared const, hence the mutable member.
class voc_dataset final : public dataset {
 public:
  voc_dataset(const voc_paths& paths, LABEL_TYPE label_type)
      : loader_(1, 1, 1, false),
        image_dir_(paths.image_dir),
        // Which files an entry names: the endings decide the batches too.
        endings_(":image_type=" + vintrel::printable(paths.image_type) +
                 (label_type == DETECTION ? ":label_postfix=" + vintrel::printable(paths.label_postfix) : "")) {
    loader_.set_args(paths.list_file, paths.class_file, paths.image_dir, paths.label_dir,
                     /*shuffle=*/false, /*heatmap=*/false, /*thread_num=*/1, paths.image_type, label_type,
                     paths.label_postfix);
    names_ = loader_.get_image_name_list();
    // Settles the path endings before any concurrent load.
    if (!names_.empty()) loader_.prepare_batch_load(0);
    classes_by_number_(loader_.get_label_map_num());
  }

  std::size_t size() const override { return names_.size(); }
  std::string entry_name(std::size_t entry) const override { return names_[entry]; }
  LABEL_TYPE label_type() const override { return loader_.get_label_type(); }
  std::vector<std::string> class_names() const override { return classes_; }
  void load(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
            std::vector<std::string>& label_problems) const override {
    // The module functions' loader joins any entry to its folders; here an
    // entry that could leave them is refused before anything is opened.
    const std::string& line = names_[entry];
    const std::string name = label_type() == CLASSIFICATION ? line.substr(0, line.find(' ')) : line;
    const std::string outside = outside_folder_problem("list entry", name, image_dir_);
    if (!outside.empty()) {
      image_problems.push_back(outside);
      return;
    }
    loader_.load_entry(static_cast<int>(entry), 0, sample, image_problems, label_problems);
  }
  bool inclusive_corners() const override { return true; }
  std::string fingerprint() const override {
    return std::string(label_type() == DETECTION ? "voc-detection:" : "list-classification:") +
           std::to_string(names_.size()) + ":" + digest_of_names(names_) + endings_;
  }

 private:
  void classes_by_number_(const std::map<std::string, int>& map) {
    classes_.assign(map.size(), std::string());
    for (const auto& [name, number] : map) {
      if (number >= 1 && static_cast<std::size_t>(number) <= classes_.size()) {
        classes_[static_cast<std::size_t>(number - 1)] = name;
      }
    }
  }

  mutable batch_data_class loader_;
  std::string image_dir_;
  std::string endings_;
  std::vector<std::string> names_;
  std::vector<std::string> classes_;
};

}  // namespace

std::shared_ptr<const dataset> open_voc(const voc_paths& given, LABEL_TYPE label_type) {
  // Folders name folders here: unlike the module functions' loader, which
  // glues label_dir and the entry together as given, a missing "/" is added.
  voc_paths paths = given;
  if (!paths.label_dir.empty() && paths.label_dir.back() != '/') paths.label_dir += '/';
  auto data = std::make_shared<voc_dataset>(paths, label_type);
  // After the list and class-name files, which are reported first; the
  // module functions' loader leaves a missing folder to every sample.
  require_directory(given.image_dir, "image folder");
  if (label_type == DETECTION) require_directory(given.label_dir, "annotation folder");
  return data;
}

}  // namespace vintrel
