// The picture and boxes of a mosaic.

#include "data/mosaic.h"

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"

namespace vintrel {

namespace {

std::string rect_text(cv::Rect r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " +
         std::to_string(r.y) + ")";
}

void check_pieces(const std::array<mosaic_piece, 4>& pieces) {
  for (const mosaic_piece& piece : pieces) {
    if (piece.image.empty() || piece.image.depth() != CV_8U || piece.image.type() != pieces[0].image.type()) {
      throw std::invalid_argument("mosaic: the four pictures must be non-empty 8-bit images of one type, got types " +
                                  std::to_string(pieces[0].image.type()) + " and " +
                                  std::to_string(piece.image.type()));
    }
  }
}

// Draws `piece` at `place` into `out` (the canvas's `window`) and appends
// its boxes, clipped to what of it the window shows.
void draw_piece(const mosaic_piece& piece, cv::Rect place, cv::Rect window, cv::Mat& out, std::vector<box>& boxes) {
  const cv::Rect visible = place & window;
  if (visible.empty()) return;
  // A piece decoded already fitted has the place's size (a resize to the
  // same size would only copy it, as cv::resize does).
  cv::Mat resized = piece.image;
  if (resized.size() != place.size()) cv::resize(piece.image, resized, place.size(), 0, 0, cv::INTER_LINEAR);
  resized(visible - place.tl()).copyTo(out(visible - window.tl()));
  std::vector<box> moved = piece.boxes;
  const cv::Size frame = piece.frame_size();
  scale_boxes(moved, frame.width, frame.height, place.width, place.height);
  // First to the picture itself, then to the window in the picture's frame:
  // together the part of the picture the window shows.
  crop_boxes(moved, cv::Rect(cv::Point(0, 0), place.size()), 0.0);
  crop_boxes(moved, window - place.tl(), 0.0);
  boxes.insert(boxes.end(), moved.begin(), moved.end());
}

}  // namespace

cv::Rect mosaic_place(int quadrant, cv::Size size, cv::Point centre) {
  const bool right = quadrant == 1 || quadrant == 3;
  const bool below = quadrant == 2 || quadrant == 3;
  return {right ? centre.x : centre.x - size.width, below ? centre.y : centre.y - size.height, size.width,
          size.height};
}

cv::Mat render_mosaic(const std::array<mosaic_piece, 4>& pieces, cv::Size cell, cv::Point centre, cv::Rect window,
                      const pad_levels& pad, std::vector<box>& boxes) {
  const cv::Rect canvas(0, 0, 2 * cell.width, 2 * cell.height);
  if (window.empty() || (window & canvas) != window) {
    throw std::invalid_argument("mosaic: the window " + rect_text(window) + " is not inside the canvas " +
                                rect_text(canvas));
  }
  check_pieces(pieces);
  cv::Mat out(window.size(), pieces[0].image.type(), pad_scalar(pad));
  boxes.clear();
  for (int q = 0; q < 4; ++q) {
    const mosaic_piece& piece = pieces[static_cast<std::size_t>(q)];
    draw_piece(piece, mosaic_place(q, fit_inside(piece.frame_size(), cell), centre), window, out, boxes);
  }
  return out;
}

}  // namespace vintrel
