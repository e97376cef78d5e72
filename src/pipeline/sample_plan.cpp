// Planned decoding: draw the steps, decode the region they keep at a DCT
// reduction, resample it once.

#include "pipeline/sample_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/decode_clock.h"
#include "core/errors.h"
#include "core/image_header.h"
#include "data/box_geometry.h"

namespace vintrel {

namespace {

// The per-output-index source taps of one axis of a separable resampling.
struct axis_taps {
  int taps = 0;                // taps per output index
  std::vector<int> index;      // out * taps source indices, inside the source
  std::vector<float> weights;  // out * taps weights, summing to 1 per output index
};

// Taps for `out` output pixels where output pixel i covers the source's edge
// coordinates [start + i * step, start + (i + 1) * step) of `size` pixels.
// Area-averaging when step exceeds 2, so nothing aliases; bilinear between
// the two nearest pixel centres otherwise (OpenCV's INTER_LINEAR mapping).
// Indices past the source's ends are clamped (its edge pixels repeat).
axis_taps make_taps(int out, int size, double start, double step) {
  axis_taps t;
  const bool area = step > 2.0;
  t.taps = area ? static_cast<int>(std::ceil(step)) + 1 : 2;
  t.index.resize(static_cast<std::size_t>(out) * t.taps);
  t.weights.assign(t.index.size(), 0.0f);
  for (int i = 0; i < out; ++i) {
    int* index = &t.index[static_cast<std::size_t>(i) * t.taps];
    float* weight = &t.weights[static_cast<std::size_t>(i) * t.taps];
    if (area) {
      const double low = start + i * step;
      const double high = low + step;
      const int first = static_cast<int>(std::floor(low));
      for (int k = 0; k < t.taps; ++k) {
        const double overlap = std::min(high, first + k + 1.0) - std::max(low, first + k + 0.0);
        index[k] = std::clamp(first + k, 0, size - 1);
        weight[k] = static_cast<float>(std::max(0.0, overlap) / step);
      }
    } else {
      const double centre = start + (i + 0.5) * step - 0.5;
      const int first = static_cast<int>(std::floor(centre));
      const double fraction = centre - first;
      index[0] = std::clamp(first, 0, size - 1);
      index[1] = std::clamp(first + 1, 0, size - 1);
      weight[0] = static_cast<float>(1.0 - fraction);
      weight[1] = static_cast<float>(fraction);
    }
  }
  return t;
}

// `pixels` (8-bit, 3 channels) resampled by the taps of each axis.
cv::Mat resample(const cv::Mat& pixels, const axis_taps& xs, const axis_taps& ys, cv::Size output) {
  // Rows first: each source row the vertical taps use, resampled across.
  const int lowest = *std::min_element(ys.index.begin(), ys.index.end());
  const int highest = *std::max_element(ys.index.begin(), ys.index.end());
  const int values = output.width * 3;
  cv::Mat across(highest - lowest + 1, values, CV_32F);
  for (int y = lowest; y <= highest; ++y) {
    const unsigned char* src = pixels.ptr<unsigned char>(y);
    float* dst = across.ptr<float>(y - lowest);
    for (int x = 0; x < output.width; ++x) {
      const int* index = &xs.index[static_cast<std::size_t>(x) * xs.taps];
      const float* weight = &xs.weights[static_cast<std::size_t>(x) * xs.taps];
      float b = 0, g = 0, r = 0;
      for (int k = 0; k < xs.taps; ++k) {
        const unsigned char* p = src + 3 * index[k];
        b += weight[k] * p[0];
        g += weight[k] * p[1];
        r += weight[k] * p[2];
      }
      dst[3 * x] = b;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = r;
    }
  }
  cv::Mat result(output, CV_8UC3);
  std::vector<float> sum(static_cast<std::size_t>(values));
  for (int y = 0; y < output.height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (int k = 0; k < ys.taps; ++k) {
      const std::size_t tap = static_cast<std::size_t>(y) * ys.taps + k;
      const float weight = ys.weights[tap];
      if (weight == 0.0f) continue;
      const float* row = across.ptr<float>(ys.index[tap] - lowest);
      for (int v = 0; v < values; ++v) sum[static_cast<std::size_t>(v)] += weight * row[v];
    }
    unsigned char* dst = result.ptr<unsigned char>(y);
    for (int v = 0; v < values; ++v) dst[v] = cv::saturate_cast<unsigned char>(sum[static_cast<std::size_t>(v)]);
  }
  return result;
}

// A size of the moved frame before the plan's moves: its sides swapped
// when they turn the region by an odd number of quarter turns.
cv::Size unmoved_size(const sample_plan& plan, cv::Size moved) {
  return plan.turned() ? cv::Size(moved.height, moved.width) : moved;
}

bool is_turn(plan_move move) { return move == plan_move::turn_clockwise || move == plan_move::turn_counter_clockwise; }

// `rect` of the frame after `move` carried back to the frame before it,
// which is `before` in size (see the box turns of data/box_geometry.h).
cv::Rect unmoved_rect(plan_move move, cv::Rect rect, cv::Size before) {
  const cv::Size after = is_turn(move) ? cv::Size(before.height, before.width) : before;
  switch (move) {
    case plan_move::mirror_x: return {after.width - rect.x - rect.width, rect.y, rect.width, rect.height};
    case plan_move::mirror_y: return {rect.x, after.height - rect.y - rect.height, rect.width, rect.height};
    case plan_move::turn_180:
      return {after.width - rect.x - rect.width, after.height - rect.y - rect.height, rect.width, rect.height};
    case plan_move::turn_clockwise:  // (x, y) came from (y, before.height - x)
      return {rect.y, before.height - rect.x - rect.width, rect.height, rect.width};
    case plan_move::turn_counter_clockwise:  // (x, y) came from (before.width - y, x)
      return {before.width - rect.y - rect.height, rect.x, rect.height, rect.width};
  }
  return rect;
}

// True when the full path's operations can be repeated as they are: the
// region decoded at full size and shrunk by at most 2 along each axis.
bool as_full_path(const jpeg_region& decoded, cv::Rect region, cv::Size unmoved) {
  return decoded.reduction == 1 && region.width <= 2 * unmoved.width && region.height <= 2 * unmoved.height;
}

// The plan's flips and quarter turns on `image`, in step order (as
// data_class's flips and rand_rotate_90 make them).
void apply_moves(const sample_plan& plan, cv::Mat& image) {
  for (const plan_move move : plan.moves) {
    cv::Mat moved;
    switch (move) {
      case plan_move::mirror_x: cv::flip(image, moved, 1); break;
      case plan_move::mirror_y: cv::flip(image, moved, 0); break;
      case plan_move::turn_clockwise: cv::rotate(image, moved, cv::ROTATE_90_CLOCKWISE); break;
      case plan_move::turn_180: cv::rotate(image, moved, cv::ROTATE_180); break;
      case plan_move::turn_counter_clockwise: cv::rotate(image, moved, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    }
    image = moved;
  }
}

// The plan's brightness offsets on `image` in place, each saturating as
// data_class::rand_brightness does.
void apply_brightness(const sample_plan& plan, cv::Mat& image) {
  for (const int offset : plan.brightness) image.convertTo(image, -1, 1.0, static_cast<double>(offset));
}

// The boxes' moves in the frame of the cut region, as the steps move them.
void move_boxes(const sample_plan& plan, std::vector<box>& boxes, cv::Size& frame) {
  for (const plan_move move : plan.moves) {
    switch (move) {
      case plan_move::mirror_x: mirror_boxes_in_x(boxes, frame.width); break;
      case plan_move::mirror_y: mirror_boxes_in_y(boxes, frame.height); break;
      case plan_move::turn_clockwise:
        turn_boxes_clockwise(boxes, frame.height);
        frame = cv::Size(frame.height, frame.width);
        break;
      case plan_move::turn_180:
        mirror_boxes_in_x(boxes, frame.width);
        mirror_boxes_in_y(boxes, frame.height);
        break;
      case plan_move::turn_counter_clockwise:
        turn_boxes_counter_clockwise(boxes, frame.width);
        frame = cv::Size(frame.height, frame.width);
        break;
    }
  }
}

// What a step does to a plan, drawing as the step draws.
void plan_step(const chain_step& step, std::size_t position, cv::Size whole, random_source& source,
               sample_plan& plan) {
  const std::string& name = step.name;
  if (name == "random_resized_crop" && position == 0) {
    plan.region = draw_resized_crop(whole.width, whole.height, step.ranges, source);
    plan.cropped = true;
  } else if (name == "random_horizontal_flip") {
    if (source.fires()) plan.moves.push_back(plan_move::mirror_x);
  } else if (name == "random_vertical_flip") {
    if (source.fires()) plan.moves.push_back(plan_move::mirror_y);
  } else if (name == "random_flip") {
    // data_class::rand_flip: the choice, then each chosen flip's own draw.
    const int choice = source.draw() % 5;
    if ((choice == 0 || choice == 2) && source.fires()) plan.moves.push_back(plan_move::mirror_y);
    if ((choice == 1 || choice == 2) && source.fires()) plan.moves.push_back(plan_move::mirror_x);
  } else if (name == "random_rotate_90") {
    // data_class::rand_rotate_90: draw % 6, 3 .. 5 turn.
    const int code = source.draw() % 6;
    if (code == 3) plan.moves.push_back(plan_move::turn_clockwise);
    if (code == 4) plan.moves.push_back(plan_move::turn_180);
    if (code == 5) plan.moves.push_back(plan_move::turn_counter_clockwise);
  } else if (name == "random_brightness") {
    // data_class::rand_brightness: fires, then the size, then the sign.
    if (!source.fires()) return;
    const int size = (source.draw() % 5) * 20;
    plan.brightness.push_back(source.fires() ? -size : size);
  } else {
    throw std::logic_error("draw_plan: step " + name + " cannot be planned here");
  }
}

}  // namespace

bool sample_plan::turned() const {
  int quarter_turns = 0;
  for (const plan_move move : moves) quarter_turns += is_turn(move);
  return quarter_turns % 2 == 1;
}

cv::Size sample_plan::moved_size() const {
  return turned() ? cv::Size(region.height, region.width) : region.size();
}

cv::Rect sample_plan::shown() const {
  // The frame before each move, then the region carried back move by move.
  std::vector<cv::Size> before;
  cv::Size frame = region.size();
  for (const plan_move move : moves) {
    before.push_back(frame);
    if (is_turn(move)) frame = cv::Size(frame.height, frame.width);
  }
  cv::Rect rect = fit.region;
  for (std::size_t k = moves.size(); k-- > 0;) rect = unmoved_rect(moves[k], rect, before[k]);
  return rect;
}

bool chain_is_plannable(const chain_settings& chain) {
  if (chain.exact) return false;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const std::string& name = chain.steps[i].name;
    const bool anywhere = name == "random_horizontal_flip" || name == "random_vertical_flip" ||
                          name == "random_flip" || name == "random_rotate_90" || name == "random_brightness";
    if (!anywhere && !(name == "random_resized_crop" && i == 0)) return false;
  }
  return true;
}

sample_plan draw_plan(const chain_settings& chain, cv::Size whole, random_source& source) {
  sample_plan plan;
  plan.region = cv::Rect(cv::Point(0, 0), whole);
  for (std::size_t i = 0; i < chain.steps.size(); ++i) plan_step(chain.steps[i], i, whole, source, plan);
  plan.whole = whole;
  plan.fit = fit_output(chain, plan.moved_size());
  return plan;
}

cv::Mat resample_region(const jpeg_region& decoded, cv::Rect region, cv::Size output) {
  const double r = decoded.reduction;
  const axis_taps xs = make_taps(output.width, decoded.rect.width, region.x / r + decoded.origin.x - decoded.rect.x,
                                 region.width / (r * output.width));
  const axis_taps ys = make_taps(output.height, decoded.rect.height, region.y / r + decoded.origin.y - decoded.rect.y,
                                 region.height / (r * output.height));
  return resample(decoded.pixels, xs, ys, output);
}

cv::Size plan_step_boxes(const sample_plan& plan, std::vector<box>& boxes) {
  // The order of the full path: the crop step, then the flips on the crop
  // (see data_class::random_resized_crop and the flips), through the same
  // box arithmetic.
  if (plan.cropped) crop_boxes(boxes, plan.region, 0.0);
  cv::Size frame = plan.region.size();
  move_boxes(plan, boxes, frame);
  return frame;
}

void plan_boxes(const sample_plan& plan, std::vector<box>& boxes, cv::Size output) {
  // The steps, then the final resize as resize_to_out or the fit moves them.
  const cv::Size frame = plan_step_boxes(plan, boxes);
  if (plan.fit.inner.area() > 0) {
    fit_boxes(plan.fit, boxes);
  } else {
    scale_boxes(boxes, frame.width, frame.height, output.width, output.height);
  }
}

decoded_image planned_decoder::decode(const std::string& path) const {
  plan_.reset();
  if (!refusal_before_decoding(path).empty()) return full_image_decoder().decode(path);
  // The header, the region and the resample are this sample's decode; a
  // fallback to the full decoder charges its own.
  std::optional<decode_charge> charge(std::in_place);
  jpeg_header header;
  try {
    header = read_jpeg_header(path);
  } catch (const std::runtime_error&) {
    // Not a JPEG, or one this reader refuses: OpenCV decodes it as before.
    charge->hand_on();
    charge.reset();
    return full_image_decoder().decode(path);
  }
  const cv::Size whole = header.oriented_size();
  const cv::Size output(chain_.out_w, chain_.out_h);
  random_source source(seed_);
  sample_plan plan = draw_plan(chain_, whole, source);
  // Only what the output shows (cover: the centred part), resampled into
  // the inner rectangle (letterbox: the rest is pad), before the moves.
  const cv::Rect shown = plan.shown() + plan.region.tl();
  const cv::Size inner = plan.fit.inner.size();
  const cv::Size unmoved = unmoved_size(plan, inner);
  jpeg_region decoded;
  try {
    decoded = decode_jpeg_region(path, shown, choose_reduction(shown.size(), unmoved), max_image_pixels);
  } catch (const std::runtime_error& error) {
    // OpenCV decides, as on the full path: a file the region decoder gives
    // up on but imread decodes is a sample; when imread gives up too,
    // libjpeg's reason says why.
    charge->hand_on();
    charge.reset();
    try {
      return full_image_decoder().decode(path);
    } catch (const data_error&) {
      std::string reason = error.what();
      if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
      throw data_error(printable(path) + ": image cannot be decoded (" + printable(reason) + ")");
    }
  }
  // Pointwise, so before the resample as on the full path (where each
  // pixel saturates on its own); the decoded pixels are this call's own.
  apply_brightness(plan, decoded.pixels);
  cv::Mat image;
  if (as_full_path(decoded, shown, unmoved)) {
    // The region at full size is the full path's crop: move it and resize it
    // as that path does, for the same bytes.
    image = decoded.pixels;
    apply_moves(plan, image);
    cv::resize(image, image, inner, 0, 0, cv::INTER_LINEAR);
  } else {
    image = resample_region(decoded, shown, unmoved);
    apply_moves(plan, image);
  }
  image = pad_to_output(image, plan.fit, output, chain_.pad);
  charge.reset();
  plan_ = plan;
  return {image, whole};
}

}  // namespace vintrel
