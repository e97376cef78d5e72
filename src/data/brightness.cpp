// The draw and the offset of the random brightness step.

#include "data/brightness.h"

namespace vintrel {

std::optional<int> draw_brightness(random_source& source) {
  if (!source.fires()) return std::nullopt;
  const int size = (source.draw() % 5) * 20;
  return source.fires() ? -size : size;
}

void apply_brightness(cv::Mat& image, int offset) {
  // convertTo saturates 8-bit values to 0..255; float values are plainly added.
  image.convertTo(image, -1, 1.0, static_cast<double>(offset));
}

}  // namespace vintrel
