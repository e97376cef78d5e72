// The draws and the blend of a mixup.

#include "data/mixup.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/resized_crop.h"

namespace vintrel {

namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

// A uniform draw from (0, 1]: its logarithm is finite.
double open_uniform(random_source& source) { return 1.0 - uniform_between(source, 0.0, 1.0); }

// One standard normal draw (Box-Muller, the cosine half).
double draw_normal(random_source& source) {
  const double radius = std::sqrt(-2.0 * std::log(open_uniform(source)));
  return radius * std::cos(two_pi * uniform_between(source, 0.0, 1.0));
}

// log of a Gamma(shape) draw for shape >= 1 (Marsaglia and Tsang).
double log_gamma_draw_at_least_one(random_source& source, double shape) {
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = draw_normal(source);
    const double root = 1.0 + c * x;
    if (root <= 0) continue;
    const double v = root * root * root;
    const double u = open_uniform(source);
    if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return std::log(d) + std::log(v);
  }
}

// log of a Gamma(shape) draw, shape > 0.
double log_gamma_draw(random_source& source, double shape) {
  if (shape >= 1.0) return log_gamma_draw_at_least_one(source, shape);
  // Gamma(shape) = Gamma(shape + 1) * U^(1/shape); in logarithms it cannot
  // underflow to 0 for a tiny shape.
  const double boosted = log_gamma_draw_at_least_one(source, shape + 1.0);
  return boosted + std::log(open_uniform(source)) / shape;
}

}  // namespace

double draw_beta(random_source& source, double a, double b) {
  const double log_x = log_gamma_draw(source, a);
  const double log_y = log_gamma_draw(source, b);
  const double difference = log_y - log_x;
  // Both -inf (shapes so small that both draws underflow even as
  // logarithms): call it X's draw.
  if (std::isnan(difference)) return 1.0;
  // X / (X + Y) = 1 / (1 + exp(log Y - log X)); exp may overflow to inf,
  // which gives 0 as it should.
  return 1.0 / (1.0 + std::exp(difference));
}

void blend_pictures(cv::Mat& first, std::vector<box>& first_boxes, const cv::Mat& second,
                    std::vector<box> second_boxes, double weight) {
  blend_pictures(first, first_boxes, first.size(), second, std::move(second_boxes), second.size(), weight);
}

void blend_pictures(cv::Mat& first, std::vector<box>& first_boxes, cv::Size first_frame, const cv::Mat& second,
                    std::vector<box> second_boxes, cv::Size second_frame, double weight) {
  if (first.empty() || second.empty() || first.depth() != CV_8U || first.type() != second.type()) {
    throw std::invalid_argument("mixup: the two pictures must be non-empty 8-bit images of one type, got types " +
                                std::to_string(first.type()) + " and " + std::to_string(second.type()));
  }
  if (first_frame.empty()) first_frame = first.size();
  if (second_frame.empty()) second_frame = second.size();
  cv::Mat partner = second;
  if (second.size() != first.size()) cv::resize(second, partner, first.size(), 0, 0, cv::INTER_LINEAR);
  if (second_frame != first_frame) {
    scale_boxes(second_boxes, second_frame.width, second_frame.height, first_frame.width, first_frame.height);
  }
  cv::Mat mixed;
  // addWeighted rounds to the nearest integer and saturates for 8-bit output.
  cv::addWeighted(first, weight, partner, 1.0 - weight, 0.0, mixed);
  first = mixed;
  first_boxes.insert(first_boxes.end(), second_boxes.begin(), second_boxes.end());
}

}  // namespace vintrel
