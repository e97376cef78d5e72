#pragma once

// Boxes as a loader object delivers them: inside the decoded image. The
// readers keep every box as its file says; annotation files of real datasets
// hold boxes that reach past the image or lie wholly outside it.

#include <memory>
#include <vector>

#include "data/box.h"
#include "dataset/dataset.h"

namespace vintrel {

// Clips every box of `boxes` to a `cols` x `rows` image (corners clamped to
// 0 .. cols and 0 .. rows) and drops the boxes with nothing visible, keeping
// the order of the others. With exclusive corners (COCO, YOLO) a box is
// visible when min(xmax, cols) > max(xmin, 0) and likewise in y, so a box of
// zero width is dropped. With inclusive corners (VOC) a box covers the
// columns xmin .. xmax: it is visible when they meet 0 .. cols (VOC files
// number pixels from 1, many tools from 0; both are taken), so xmin == xmax
// inside the image is a box one pixel wide and is kept. Afterwards every box
// has 0 <= xmin <= xmax <= cols and 0 <= ymin <= ymax <= rows. A box already
// inside is left exactly as it was.
void keep_visible_boxes(std::vector<box>& boxes, int cols, int rows, bool inclusive_corners);

// A dataset that loads as `data` does and then, for a DETECTION sample whose
// image decoded, keeps its visible boxes clipped to the whole picture (the
// size data's load_with returns, whatever size the decoded pixels have;
// keep_visible_boxes with data's inclusive_corners). Everything else is
// `data`'s: entries, names, classes, fingerprint, problems. Loader objects
// read every format through it, once per sample, before the chain's steps
// run. Safe to call concurrently as `data` is.
std::shared_ptr<const dataset> with_visible_boxes(std::shared_ptr<const dataset> data);

}  // namespace vintrel
