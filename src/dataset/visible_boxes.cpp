// Clipping the boxes a loader object delivers to the decoded image.

#include "dataset/visible_boxes.h"

#include <algorithm>
#include <utility>

namespace vintrel {

namespace {

// Whether the span low .. high meets 0 .. side: as pixel columns both ends
// included, or as edges (an empty span meets nothing).
bool meets(int low, int high, int side, bool inclusive) {
  if (inclusive) return high >= 0 && low <= side && low <= high;
  return std::min(high, side) > std::max(low, 0);
}

class visible_boxes_dataset final : public dataset {
 public:
  explicit visible_boxes_dataset(std::shared_ptr<const dataset> data) : data_(std::move(data)) {}

  std::size_t size() const override { return data_->size(); }
  std::string entry_name(std::size_t entry) const override { return data_->entry_name(entry); }
  LABEL_TYPE label_type() const override { return data_->label_type(); }
  std::vector<std::string> class_names() const override { return data_->class_names(); }
  std::string fingerprint() const override { return data_->fingerprint(); }
  bool inclusive_corners() const override { return data_->inclusive_corners(); }

  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>& label_problems,
                                       const image_decoder& decoder) const override {
    // The whole picture's size, not the decoded pixels': a planned decode
    // holds only part of it.
    const std::optional<image_frame> frame = data_->load_with(entry, sample, image_problems, label_problems, decoder);
    if (data_->label_type() != DETECTION || !frame || frame->whole.empty()) return frame;
    std::vector<box> boxes = sample.get_label_box();
    keep_visible_boxes(boxes, frame->whole.width, frame->whole.height, data_->inclusive_corners());
    sample.set_label_box(std::move(boxes));
    return frame;
  }

 private:
  std::shared_ptr<const dataset> data_;
};

}  // namespace

void keep_visible_boxes(std::vector<box>& boxes, int cols, int rows, bool inclusive_corners) {
  std::vector<box> kept;
  kept.reserve(boxes.size());
  for (box& b : boxes) {
    if (!meets(b.xmin, b.xmax, cols, inclusive_corners) || !meets(b.ymin, b.ymax, rows, inclusive_corners)) continue;
    b.xmin = std::clamp(b.xmin, 0, cols);
    b.xmax = std::clamp(b.xmax, 0, cols);
    b.ymin = std::clamp(b.ymin, 0, rows);
    b.ymax = std::clamp(b.ymax, 0, rows);
    kept.push_back(std::move(b));
  }
  boxes = std::move(kept);
}

std::shared_ptr<const dataset> with_visible_boxes(std::shared_ptr<const dataset> data) {
  return std::make_shared<const visible_boxes_dataset>(std::move(data));
}

}  // namespace vintrel
