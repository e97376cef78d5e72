// The COCO dataset: the records of an annotation file become a compact
// index, and the dataset loads the images it names.

#include "dataset/coco.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "coco_document.h"
#include "core/limits.h"
#include "core/regular_file.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

using coco::annotation_record;
using coco::content_error;
using coco::member_name;
using coco::named_record;

// Sorts `records` by id (then by position) and refuses a repeated id.
void sort_by_unique_id(std::vector<named_record>& records, const char* array) {
  std::sort(records.begin(), records.end(), [](const named_record& a, const named_record& b) {
    return a.id != b.id ? a.id < b.id : a.index < b.index;
  });
  for (std::size_t k = 1; k < records.size(); ++k) {
    if (records[k].id == records[k - 1].id) {
      content_error(member_name(array, records[k - 1].index, std::nullopt) + " and " +
                    member_name(array, records[k].index, std::nullopt) + " have the same id " +
                    std::to_string(records[k].id));
    }
  }
}

// The position of the record with `id` in `sorted`, if any.
std::optional<std::size_t> position_of(const std::vector<named_record>& sorted, std::int64_t id) {
  const auto found =
      std::lower_bound(sorted.begin(), sorted.end(), id,
                       [](const named_record& record, std::int64_t wanted) { return record.id < wanted; });
  if (found == sorted.end() || found->id != id) return std::nullopt;
  return static_cast<std::size_t>(found - sorted.begin());
}

std::string annotation_name(const annotation_record& record) {
  return member_name("annotations", record.index, record.has_id ? std::optional<std::int64_t>(record.id) : std::nullopt);
}

// Where an annotation's box goes: the image (its position among the
// sorted images) and the class (from 1).
struct box_target {
  std::uint32_t image = 0;
  std::uint32_t label = 0;
};

// The target of each annotation of `read` (images and categories sorted by
// id), refusing an id that names no image or no category.
std::vector<box_target> resolve_targets(const coco::document& read) {
  std::vector<box_target> targets(read.annotations.size());
  for (std::size_t k = 0; k < read.annotations.size(); ++k) {
    const annotation_record& record = read.annotations[k];
    const auto image = position_of(read.images, record.image_id);
    if (!image) content_error(annotation_name(record) + ": image_id " + std::to_string(record.image_id) + " names no image");
    const auto category = position_of(read.categories, record.category_id);
    if (!category) {
      content_error(annotation_name(record) + ": category_id " + std::to_string(record.category_id) +
                    " names no category");
    }
    targets[k] = {static_cast<std::uint32_t>(*image), static_cast<std::uint32_t>(*category + 1)};
  }
  return targets;
}

bool kept(const annotation_record& record, const coco_options& options) {
  return !record.crowd || options.include_crowd;
}

coco_index build_index(coco::document& read, const coco_options& options) {
  sort_by_unique_id(read.images, "images");
  sort_by_unique_id(read.categories, "categories");
  const std::vector<box_target> targets = resolve_targets(read);
  std::vector<std::uint32_t> counts(read.images.size(), 0);  // kept boxes per image
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (kept(read.annotations[k], options)) ++counts[targets[k].image];
  }
  coco_index index;
  for (named_record& category : read.categories) index.class_names.push_back(std::move(category.text));
  // New positions of the kept images; boxes are placed in file order.
  std::vector<std::uint32_t> next(read.images.size(), 0);
  std::uint32_t total = 0;
  index.first_box.push_back(0);
  for (std::size_t i = 0; i < read.images.size(); ++i) {
    if (options.skip_empty && counts[i] == 0) continue;
    next[i] = total;
    total += counts[i];
    index.file_names.push_back(std::move(read.images[i].text));
    index.first_box.push_back(total);
  }
  index.boxes.resize(total);
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (!kept(read.annotations[k], options)) continue;
    const auto& c = read.annotations[k].corners;
    index.boxes[next[targets[k].image]++] = {c[0], c[1], c[2], c[3], targets[k].label};
  }
  return index;
}

coco_index parse_padded(const simdjson::padded_string& json, const std::string& display_name,
                        const coco_options& options) {
  try {
    coco::document read = coco::read_document(json);
    return build_index(read, options);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(vintrel::printable(display_name) + ": " + error.what());
  }
}

class coco_dataset : public dataset {
 public:
  coco_dataset(std::string image_dir, coco_index index, const coco_options& options)
      : image_dir_(with_trailing_slash(std::move(image_dir))),
        index_(std::move(index)),
        // The options decide which boxes an image has.
        fingerprint_(fingerprint_of("coco", index_.file_names) +
                     ":include_crowd=" + (options.include_crowd ? "true" : "false") +
                     ":skip_empty=" + (options.skip_empty ? "true" : "false")) {}

  std::size_t size() const override { return index_.size(); }
  std::string entry_name(std::size_t entry) const override { return index_.file_names.at(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return index_.class_names; }
  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>&, const image_decoder& decoder) const override {
    // Every box was checked at opening: only the image can fail now.
    const std::string& name = index_.file_names.at(entry);
    const std::string outside = outside_folder_problem("file_name", name, image_dir_);
    std::optional<image_frame> frame;
    if (outside.empty()) {
      frame = decode_collecting(sample, image_dir_ + name, DETECTION, image_problems, decoder);
    } else {
      image_problems.push_back(outside);
    }
    sample.set_label_box(index_.boxes_of(entry));
    return frame;
  }
  std::string fingerprint() const override { return fingerprint_; }

 private:
  std::string image_dir_;
  coco_index index_;
  std::string fingerprint_;
};

}  // namespace

std::vector<box> coco_index::boxes_of(std::size_t image) const {
  std::vector<box> result;
  for (std::uint32_t k = first_box.at(image); k < first_box.at(image + 1); ++k) {
    const compact_box& b = boxes[k];
    result.push_back({b.xmin, b.ymin, b.xmax, b.ymax, static_cast<int>(b.label), class_names[b.label - 1]});
  }
  return result;
}

coco_index parse_coco_json(std::string_view json, const std::string& display_name, const coco_options& options) {
  // simdjson reads a little past the end: the copy carries that padding.
  const simdjson::padded_string padded(json.data(), json.size());
  return parse_padded(padded, display_name, options);
}

std::shared_ptr<const dataset> open_coco(const std::string& image_dir, const std::string& annotation_json,
                                         const coco_options& options) {
  const std::string shown = "COCO annotation file " + vintrel::printable(annotation_json);
  // A FIFO would block the reader for ever.
  const std::string problem = regular_file_problem(annotation_json, "no such file", "not a regular file");
  if (!problem.empty()) throw vintrel::file_missing_error(shown + ": " + problem);
  // Before the parse, which may take seconds: a mistyped folder is told at once.
  require_directory(image_dir, "COCO image folder");
  simdjson::padded_string json;
  if (simdjson::padded_string::load(annotation_json).get(json)) throw vintrel::file_missing_error(shown + ": cannot be read");
  return std::make_shared<const coco_dataset>(image_dir, parse_padded(json, annotation_json, options), options);
}

}  // namespace vintrel
