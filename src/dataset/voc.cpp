#include "dataset/voc.h"

#include <map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "dataset/voc_files.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

// A list-file dataset in file order: the files read as args_init reads them
// and each entry loaded as its batches load it (dataset/voc_files.h).
// Immutable once built, so concurrent loads of distinct samples are safe.
class voc_dataset final : public dataset {
 public:
  voc_dataset(const voc_paths& paths, LABEL_TYPE label_type)
      : paths_(paths),
        label_type_(label_type),
        image_dir_(paths.image_dir),
        // Which files an entry names: the endings decide the batches too.
        endings_(":image_type=" + vintrel::printable(paths.image_type) +
                 (label_type == DETECTION ? ":label_postfix=" + vintrel::printable(paths.label_postfix) : "")) {
    check_voc_settings(paths_, label_type_);
    read_voc_list(paths_.list_file, names_);
    read_voc_classes(paths_.class_file, label_type_, class_map_);
    // Settles the path endings before any concurrent load.
    normalise_voc_paths(paths_, label_type_);
    classes_by_number_();
  }

  std::size_t size() const override { return names_.size(); }
  std::string entry_name(std::size_t entry) const override { return names_[entry]; }
  LABEL_TYPE label_type() const override { return label_type_; }
  std::vector<std::string> class_names() const override { return classes_; }
  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>& label_problems,
                                       const image_decoder& decoder) const override {
    // The module functions' loader joins any entry to its folders; here an
    // entry that could leave them is refused before anything is opened.
    const std::string& line = names_[entry];
    const std::string name = label_type() == CLASSIFICATION ? line.substr(0, line.find(' ')) : line;
    const std::string outside = outside_folder_problem("list entry", name, image_dir_);
    if (!outside.empty()) {
      image_problems.push_back(outside);
      return std::nullopt;
    }
    return load_voc_entry(paths_, label_type_, class_map_, line, sample, image_problems, label_problems, decoder);
  }
  bool inclusive_corners() const override { return true; }
  std::string fingerprint() const override {
    return std::string(label_type() == DETECTION ? "voc-detection:" : "list-classification:") +
           std::to_string(names_.size()) + ":" + digest_of_names(names_) + endings_;
  }

 private:
  void classes_by_number_() {
    classes_.assign(class_map_.size(), std::string());
    for (const auto& [name, number] : class_map_) {
      if (number >= 1 && static_cast<std::size_t>(number) <= classes_.size()) {
        classes_[static_cast<std::size_t>(number - 1)] = name;
      }
    }
  }

  voc_paths paths_;
  LABEL_TYPE label_type_;
  std::string image_dir_;  // as given, for messages
  std::string endings_;
  std::vector<std::string> names_;
  std::map<std::string, int> class_map_;
  std::vector<std::string> classes_;
};

}  // namespace

std::shared_ptr<const dataset> open_voc(const voc_paths& given, LABEL_TYPE label_type) {
  // Folders name folders here: unlike the module functions' loader, which
  // glues label_dir and the entry together as given, a missing "/" is added.
  voc_paths paths = given;
  paths.label_dir = with_trailing_slash(std::move(paths.label_dir));
  auto data = std::make_shared<voc_dataset>(paths, label_type);
  // After the list and class-name files, which are reported first; the
  // module functions' loader leaves a missing folder to every sample.
  require_directory(given.image_dir, "image folder");
  if (label_type == DETECTION) require_directory(given.label_dir, "annotation folder");
  return data;
}

}  // namespace vintrel
