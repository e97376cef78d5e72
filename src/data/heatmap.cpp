// Centre-point detector targets: a Gaussian centre heatmap and four maps of
// sub-cell offsets and log sizes, on a grid `downscale` times coarser than
// the image.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "values.h"

namespace {

// The five target maps and the coordinate grids they are computed from.
struct heatmap_maps {
  cv::Mat heatmap, center_x_grid, center_y_grid, width_grid, height_grid;
  cv::Mat grid_x, grid_y;

  heatmap_maps(int rows, int cols)
      : heatmap(cv::Mat::zeros(rows, cols, CV_32FC1)),
        center_x_grid(cv::Mat::zeros(rows, cols, CV_32FC1)),
        center_y_grid(cv::Mat::zeros(rows, cols, CV_32FC1)),
        width_grid(cv::Mat::zeros(rows, cols, CV_32FC1)),
        height_grid(cv::Mat::zeros(rows, cols, CV_32FC1)),
        grid_x(rows, cols, CV_32FC1),
        grid_y(rows, cols, CV_32FC1) {
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        grid_x.at<float>(i, j) = static_cast<float>(j);
        grid_y.at<float>(i, j) = static_cast<float>(i);
      }
    }
  }
};

// The cells of a `grid` where a Gaussian centred at (center_x, center_y)
// with exponent factor `q` (= -2 sigma^2) can be above 0 in float. Outside
// it the exponent is below -90, where OpenCV's float exp gives exactly 0,
// which cannot raise map 0 (it is never negative): leaving those cells out
// changes no bit of the maps. The 0.1 % margin covers the float rounding of
// the squared distance and its scaling.
cv::Rect gaussian_window(cv::Size grid, float center_x, float center_y, float q) {
  const double reach = std::sqrt(90.0 * -static_cast<double>(q) * 1.001) + 1.0;
  auto span = [reach](double center, int cells, int& first, int& end) {
    // Clamped in double, so a centre far off the grid casts safely.
    first = static_cast<int>(std::clamp(std::floor(center - reach), 0.0, static_cast<double>(cells)));
    end = static_cast<int>(std::clamp(std::ceil(center + reach) + 1.0, 0.0, static_cast<double>(cells)));
  };
  if (!std::isfinite(center_x) || !std::isfinite(center_y)) return cv::Rect();
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  span(center_x, grid.width, x0, x1);
  span(center_y, grid.height, y0, y1);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

// Raises map 0 to this box's Gaussian wherever that is larger, and writes
// the box's offsets and log sizes at its centre cell when that cell lies on
// the grid.
void add_box(heatmap_maps& maps, const box& b, int downscale, float q) {
  const float xmin = static_cast<float>(b.xmin / downscale);
  const float ymin = static_cast<float>(b.ymin / downscale);
  const float xmax = static_cast<float>(b.xmax / downscale);
  const float ymax = static_cast<float>(b.ymax / downscale);
  // Summed in double: two int corners may add up beyond the int range.
  const float exact_x = static_cast<float>((static_cast<double>(b.xmin) + b.xmax) * 0.5);
  const float exact_y = static_cast<float>((static_cast<double>(b.ymin) + b.ymax) * 0.5);
  const float center_x = (xmin + xmax) * 0.5f;
  const float center_y = (ymin + ymax) * 0.5f;

  const cv::Rect window = gaussian_window(maps.heatmap.size(), center_x, center_y, q);
  if (!window.empty()) {
    cv::Mat dx = maps.grid_x(window) - center_x;
    cv::Mat dy = maps.grid_y(window) - center_y;
    cv::Mat grid_dist = dx.mul(dx) + dy.mul(dy);
    cv::Mat scaled;
    grid_dist.convertTo(scaled, CV_32F, 1.0 / static_cast<double>(q));
    cv::Mat temp_heatmap;
    cv::exp(scaled, temp_heatmap);
    cv::Mat target = maps.heatmap(window);
    cv::max(target, temp_heatmap, target);
  }

  // The centre cell is the centre truncated toward zero (-0.5 lies in cell
  // 0); the range is checked on the float, before a cast that could overflow.
  const bool on_grid = center_y > -1.0f && center_y < static_cast<float>(maps.heatmap.rows) &&
                       center_x > -1.0f && center_x < static_cast<float>(maps.heatmap.cols);
  if (!on_grid) return;
  const int row = static_cast<int>(center_y);
  const int col = static_cast<int>(center_x);
  maps.center_x_grid.at<float>(row, col) = exact_x / static_cast<float>(downscale) - center_x;
  maps.center_y_grid.at<float>(row, col) = exact_y / static_cast<float>(downscale) - center_y;
  // The size in whole grid cells; 0.0001 keeps the log of a box thinner than
  // one cell finite (an inverted box counts as empty). The differences of
  // the integral floats are integral, so no rounding is lost by not casting
  // them to int, which could overflow.
  maps.width_grid.at<float>(row, col) =
      static_cast<float>(std::log(std::max(0.0, static_cast<double>(xmax - xmin)) + 0.0001));
  maps.height_grid.at<float>(row, col) =
      static_cast<float>(std::log(std::max(0.0, static_cast<double>(ymax - ymin)) + 0.0001));
}

}  // namespace

void data_class::create_heatmap(int downscale, float sigma) {
  if (downscale < 1) {
    throw std::invalid_argument("create_heatmap: downscale must be at least 1, got " +
                                std::to_string(downscale));
  }
  const float q = -2 * sigma * sigma;
  // A sigma that is not a positive number, or whose square leaves the float
  // range, makes every target NaN or infinite.
  if (!(sigma > 0) || !std::isfinite(q) || q == 0) {
    throw std::invalid_argument("create_heatmap: sigma must be a finite number above 0 whose square is a "
                                "finite, non-zero float, got " +
                                vintrel::shown_number(sigma));
  }
  heatmap_maps maps(image.rows / downscale, image.cols / downscale);
  // A grid without cells has nothing to add to (and OpenCV refuses
  // arithmetic on empty matrices).
  if (!maps.heatmap.empty()) {
    for (const box& b : label_box) add_box(maps, b, downscale, q);
  }
  heatmap_vec = {maps.heatmap, maps.center_x_grid, maps.center_y_grid, maps.width_grid,
                 maps.height_grid};
}

void vintrel::check_heatmap_labels(LABEL_TYPE label_type, bool heatmap) {
  if (label_type == CLASSIFICATION && heatmap) {
    throw std::invalid_argument("classification and heatmap is not match!");
  }
}
