#include "batch_picture.h"

#include <opencv2/imgproc.hpp>

namespace {

// The producer's normalisation, blue channel first.
const cv::Scalar kBgrMean(0.406, 0.456, 0.485);
const cv::Scalar kBgrStd(0.225, 0.224, 0.229);

}  // namespace

cv::Mat to_photo(const cv::Mat& image) {
  if (image.depth() == CV_8U) return image.clone();
  cv::Mat pixels;
  cv::multiply(image, kBgrStd, pixels);
  cv::add(pixels, kBgrMean, pixels);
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
