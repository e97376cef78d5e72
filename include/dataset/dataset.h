#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image_file.h"
#include "data/box.h"
#include "data/data_class.h"

namespace vintrel {

// A dataset on disk as a loader object sees it: a fixed list of entries in
// file order, each an image with its labels. The loader decides the order,
// the batches and the seeds; a dataset only indexes and loads.
//
// Contract:
// - Opening (the `open_*` functions) reads every index file once and checks
//   it; a bad index file is reported then, never later. After opening, a
//   dataset is immutable: `load` may run concurrently for distinct samples
//   from any number of threads.
// - `load_with` decodes the image with a caller's image_decoder
//   (core/image_file.h), e.g. only the part a loader's chain keeps, puts it
//   into the sample and sets the labels in the whole picture's frame (the
//   size the decoder returns, whatever size the decoded pixels have), and
//   returns the decoder's frame (that size, and whether the pixels are the
//   decoder's planned output); `load` is load_with with the whole picture decoded
//   (full_image_decoder).
//   It never throws for bad data: each problem becomes one line
//   "<file>: <problem>" in `image_problems` (the image) or `label_problems`
//   (the annotation). Only memory exhaustion may escape. It does not seed
//   the sample's draw stream: the caller does.
// - Boxes are set as the annotation file says, also where they leave the
//   image; loader objects read through with_visible_boxes
//   (dataset/visible_boxes.h), which clips them to the whole picture.
class dataset {
 public:
  virtual ~dataset() = default;

  // Number of entries.
  virtual std::size_t size() const = 0;
  // What a batch reports as the entry's name (the list line, the file name).
  virtual std::string entry_name(std::size_t entry) const = 0;
  // CLASSIFICATION or DETECTION, for every entry.
  virtual LABEL_TYPE label_type() const = 0;
  // Class k (from 1) is class_names()[k - 1]. Empty when the format has no
  // class names (a classification list file).
  virtual std::vector<std::string> class_names() const = 0;
  // Loads entry `entry` (< size()) into `sample`, its image decoded by
  // `decoder`; see the contract above. Returns the decoder's frame when
  // the image decoded, nothing when it did not (an image problem says
  // why).
  virtual std::optional<image_frame> load_with(std::size_t entry, data_class& sample,
                                               std::vector<std::string>& image_problems,
                                               std::vector<std::string>& label_problems,
                                               const image_decoder& decoder) const = 0;
  // load_with, the whole picture decoded at full size.
  void load(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
            std::vector<std::string>& label_problems) const {
    load_with(entry, sample, image_problems, label_problems, full_image_decoder());
  }
  // A short text that changes when the entries or their order change (the
  // format, the number of entries and a digest of their names) or a reader
  // option that changes what an entry loads (COCO's include_crowd and
  // skip_empty, the VOC endings): a saved loader state names it, so it is
  // not restored over another dataset. The class list is the loader's
  // configuration's own key.
  virtual std::string fingerprint() const = 0;
  // True when the format's box corners count pixels inclusively (VOC: a box
  // xmin .. xmax covers both columns, so xmin == xmax is one pixel wide);
  // false when xmax is the right edge (COCO, YOLO: xmin == xmax is empty).
  virtual bool inclusive_corners() const { return false; }
};

// The digest that fingerprints use: 64-bit FNV-1a over every name with its
// length, as 16 hex digits.
std::string digest_of_names(const std::vector<std::string>& names);

}  // namespace vintrel
