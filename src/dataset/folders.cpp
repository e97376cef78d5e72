// The class-folder dataset: one folder of images per class.

#include "dataset/folders.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

// One image of the dataset: label is the 1-based position of its class in the sorted class list,
// and file is its name inside that class folder.
struct folder_entry {
  int label = 0;  // from 1
  std::string file;
};

class folders_dataset : public dataset {
 public:
  // The fingerprint covers the "class/file" names in entry order, so renaming, adding or moving an
  // image between classes changes it. root_ keeps a trailing slash so that root_ + entry_name is a
  // path; an empty root stays empty, meaning the current directory.
  folders_dataset(const std::string& root, std::vector<std::string> classes, std::vector<folder_entry> entries)
      : root_(with_trailing_slash(root)), classes_(std::move(classes)), entries_(std::move(entries)) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < entries_.size(); ++k) names.push_back(entry_name(k));
    fingerprint_ = fingerprint_of("folders", names);
  }

  std::size_t size() const override { return entries_.size(); }
  std::string entry_name(std::size_t entry) const override {
    const folder_entry& found = entries_.at(entry);
    // at() throws std::out_of_range for an entry past the end; labels start at 1, so label - 1
    // indexes classes_.
    return classes_[static_cast<std::size_t>(found.label - 1)] + "/" + found.file;
  }
  LABEL_TYPE label_type() const override { return CLASSIFICATION; }
  std::vector<std::string> class_names() const override { return classes_; }
  std::string fingerprint() const override { return fingerprint_; }

  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>&, const image_decoder& decoder) const override {
    const std::optional<image_frame> frame =
        decode_collecting(sample, root_ + entry_name(entry), CLASSIFICATION, image_problems, decoder);
    // The label is set even when decoding failed and the problem was collected, so the sample
    // always carries its class.
    sample.set_label_class({entries_.at(entry).label});
    return frame;
  }

 private:
  std::string root_;
  std::vector<std::string> classes_;
  std::vector<folder_entry> entries_;
  std::string fingerprint_;
};

}  // namespace

std::shared_ptr<const dataset> open_folders(const std::string& root) {
  require_directory(root, "class-folder root");
  // Sorted by byte value, so label k + 1 is the k-th folder: "cat" and "dog" give cat 1 and dog 2.
  std::vector<std::string> classes = subfolders_of(root);
  if (classes.empty()) throw std::invalid_argument("class-folder root " + vintrel::printable(root) + " holds no class folder");
  const std::string base = with_trailing_slash(root);
  std::vector<folder_entry> entries;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    // An empty class folder adds no entry but still holds its label number; a folder that cannot
    // be listed throws file_missing_error.
    for (std::string& file : image_files_in(base + classes[k])) {
      entries.push_back({static_cast<int>(k + 1), std::move(file)});
    }
  }
  if (entries.empty()) {
    throw std::invalid_argument("class-folder root " + vintrel::printable(root) + " holds no image in its " +
                                std::to_string(classes.size()) + " class folders");
  }
  return std::make_shared<const folders_dataset>(root, std::move(classes), std::move(entries));
}

}  // namespace vintrel
