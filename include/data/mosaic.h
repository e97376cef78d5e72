#pragma once

// The picture and boxes of a mosaic: four pictures placed around a centre on
// a canvas twice the output size, as operations on images and box lists
// alone (the mosaic step of a chain draws the centre and the pictures and
// calls these).

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"
#include "data/pad_levels.h"

namespace vintrel {

// One picture of a mosaic with its boxes.
struct mosaic_piece {
  cv::Mat image;  // 8-bit; all four pieces have the same number of channels
  std::vector<box> boxes;
  // The size of the picture the boxes count in and the piece is fitted
  // from; empty: the image's own. A picture decoded already fitted (its
  // image of fit_inside(frame, cell)) keeps its boxes in the whole
  // picture's frame, so they are scaled as the whole picture's would be.
  cv::Size frame = cv::Size();
  cv::Size frame_size() const { return frame.empty() ? image.size() : frame; }
};

// Where a picture of `size` lies on the canvas in `quadrant` (0 top-left,
// 1 top-right, 2 bottom-left, 3 bottom-right): the corner that faces the
// centre at `centre` (the top-left picture's bottom-right corner, the
// top-right picture's bottom-left corner, ...). The rectangle may reach
// beyond the canvas; what does is cut.
cv::Rect mosaic_place(int quadrant, cv::Size size, cv::Point centre);

// The part `window` of the mosaic of `pieces` (in quadrant order) on a
// canvas of 2 cell.width x 2 cell.height around `centre`: each piece is
// placed by mosaic_place at the size fit_inside(its frame_size(), cell)
// (box_geometry.h), its image resized bilinearly to that size unless it has
// it already; what no piece covers is `pad` (per channel). Returns the
// window's picture (a new matrix of window's size) and sets `boxes` to the
// boxes of every piece in quadrant order, scaled from the frame_size() to
// the placed size (scale_boxes),
// moved into the window's frame and clipped to the part of their piece
// that is visible in the window; a box with nothing visible is dropped.
// Class labels and names are kept. `window` must lie inside the canvas;
// throws std::invalid_argument naming it otherwise, and for pieces whose
// type differs or is not 8-bit.
cv::Mat render_mosaic(const std::array<mosaic_piece, 4>& pieces, cv::Size cell, cv::Point centre, cv::Rect window,
                      const pad_levels& pad, std::vector<box>& boxes);

}  // namespace vintrel
