/*
 * Holds one sample's pictures, labels, name and heatmaps behind plain setters and getters. It also
 * keeps the random stream its augmentation steps draw from. own_image gives in-place steps a
 * private copy of the image first.
 */
#include "data/data_class.h"

// Shares the caller's buffer, unlike set_image, which clones so later in-place edits never reach
// the caller's Mat.
void data_class::set_src_image(cv::Mat& src_image_) { src_image = src_image_; }

void data_class::set_image(cv::Mat& image_) { image = image_.clone(); }

void data_class::set_label_class(std::vector<int> label_class_) { label_class = std::move(label_class_); }

void data_class::set_label_box(std::vector<box> label_box_) { label_box = std::move(label_box_); }

void data_class::set_label_type(LABEL_TYPE label_type_) { label_type = label_type_; }

void data_class::set_image_name(std::string& image_name_) { image_name = image_name_; }

void data_class::set_heatmap_(bool heatmap) { _heatmap = heatmap; }

bool data_class::get_heatmap_() { return _heatmap; }

void data_class::set_data_type(bool data_type_) { data_type = data_type_; }

bool data_class::get_data_type() { return data_type; }

std::string data_class::get_image_name() { return image_name; }

cv::Mat data_class::get_src_image() { return src_image; }

// Returns a header sharing the stored buffer, so writes through it change this object's image.
cv::Mat data_class::get_image() { return image; }

std::vector<int> data_class::get_label_class() { return label_class; }

std::vector<box> data_class::get_label_box() { return label_box; }

LABEL_TYPE data_class::get_label_type() { return label_type; }

std::vector<cv::Mat> data_class::get_heatmap() { return heatmap_vec; }

void data_class::clear_heatmap() {
  // Clearing also turns the heatmap flag off, so the flag never claims heatmaps that are gone.
  heatmap_vec.clear();
  _heatmap = false;
}

// Called before steps that write pixels in place, so a buffer seen through another header is never
// changed; when u is null, nothing is cloned.
void data_class::own_image() {
  // refcount counts every header of the buffer, views (crop windows)
  // included; a view shared with nobody is written where it lies.
  if (image.u != nullptr && image.u->refcount > 1) image = image.clone();
}

void data_class::seed_random(std::uint64_t seed) { rng.reseed(seed); }

// Returns a reference, so draws made through it advance the same stream the augmentation steps
// use.
vintrel::random_source& data_class::random() { return rng; }
