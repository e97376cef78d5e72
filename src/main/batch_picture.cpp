/*
 * Turns a prepared sample image back into an 8-bit picture and draws its labelled boxes on it; the
 * viewer calls to_photo before draw_boxes, so the drawing lands on a copy and not on the sample.
 */
#include "batch_picture.h"

#include <array>

#include <opencv2/imgproc.hpp>

#include "pipeline/sample_chain.h"

namespace {

// Keeps the blue-green-red order of the three floats in the first three Scalar components, so
// multiply and add act channel by channel.
cv::Scalar bgr_scalar(const std::array<float, 3>& bgr) { return cv::Scalar(bgr[0], bgr[1], bgr[2]); }

}  // namespace

cv::Mat to_photo(const cv::Mat& image) {
  if (image.depth() == CV_8U) return image.clone();
  cv::Mat pixels;
  cv::multiply(image, bgr_scalar(vintrel::default_std), pixels);
  cv::add(pixels, bgr_scalar(vintrel::default_mean), pixels);
  cv::Mat photo;
  pixels.convertTo(photo, CV_8U, 255.0);
  return photo;
}

void draw_boxes(cv::Mat& picture, const std::vector<box>& boxes) {
  for (const box& b : boxes) {
    cv::putText(picture, b.name, cv::Point(b.xmin, b.ymin), cv::FONT_HERSHEY_PLAIN, 1.0,
                cv::Scalar(0, 255, 0), 1, cv::LINE_8);
    cv::rectangle(picture, cv::Rect(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin),
                  cv::Scalar(255, 0, 0), 1, cv::LINE_8, 0);
  }
}
