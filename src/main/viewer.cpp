// vintrel-viewer: runs the prefetch producer over a Pascal VOC detection
// dataset and shows the first image of every prepared batch with its boxes
// and class names, printing the time taken to get each batch.
//
//   vintrel-viewer [ROOT] [--delay MS] [--save DIR]
//
// Without ROOT it reads the sample dataset in data/sample/ of the working
// directory; when that is missing too it prints how to make it and exits
// with status 2. It stops after the last batch of one pass. Without a
// display it can only save the pictures (--save); with neither it says so
// and exits with status 1.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "batch_data/batch_data_class.h"
#include "batch_picture.h"
#include "batch_data/pipeline.h"
#include "viewer_options.h"

namespace {

// At most this many batches are shown, even when a pass holds more.
constexpr int kMaxBatches = 1000;
const char* const kWindow = "dst";

bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The viewer's fixed loader settings over the VOC dataset under `root`.
batch_data_class make_loader(const std::filesystem::path& root) {
  const std::filesystem::path devkit = root / "VOCdevkit";
  const std::filesystem::path voc = devkit / "VOC2012";
  const std::string file_name = (voc / "ImageSets/Main/train.txt").string();
  const std::string label_name = (devkit / "class.txt").string();
  // The loader appends file names to the folders: they keep their trailing '/'.
  const std::string image_dir = (voc / "JPEGImages/").string();
  const std::string label_dir = (voc / "Annotations/").string();
  return args_init(16, 640, 640, image_dir, label_dir, file_name, label_name, ".jpg", DETECTION,
                   "xml", true, true, 4, false);
}

std::string picture_path(const std::string& save_dir, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "batch_%04d.png", index);
  return (std::filesystem::path(save_dir) / name).string();
}

// Seconds of processor time between two clock() readings.
double seconds(std::clock_t start, std::clock_t end) {
  return static_cast<double>(end - start) / 1000000.0;
}

class viewer {
 public:
  viewer(viewer_options options, bool show) : options_(std::move(options)), show_(show) {}

  // Shows batches until the pass ends, kMaxBatches were shown or the user
  // quits; returns the number shown.
  int run() {
    int shown = 0;
    while (shown < kMaxBatches) {
      std::clock_t start = std::clock();
      std::vector<data_class> temp_data;
      try {
        temp_data = consumer();
      } catch (const vintrel::pass_ended&) {
        break;
      } catch (const vintrel::data_error& e) {
        std::cout << "bad batch skipped: " << e.what() << std::endl;
        continue;
      }
      std::clock_t end = std::clock();
      std::cout << "get_batch time:" << seconds(start, end) << std::endl;

      const bool quit = present(temp_data.front(), shown);

      // Heatmaps are built by the producer, so nothing lies between these two.
      start = std::clock();
      end = std::clock();
      std::cout << "create_heatmap time:" << seconds(start, end) << std::endl;
      std::cout << "i:" << shown << std::endl;
      ++shown;
      if (quit) break;
    }
    return shown;
  }

  // True when the user is there to press keys: a window waiting for them.
  bool attended() const { return show_ && options_.delay_ms == 0; }

 private:
  // Draws the sample, saves and shows it; true when the user asked to quit.
  bool present(data_class& sample, int index) {
    cv::Mat image = to_photo(sample.get_image());
    std::vector<box> boxes = sample.get_label_box();
    draw_boxes(image, boxes);
    if (!options_.save_dir.empty()) {
      const std::string path = picture_path(options_.save_dir, index);
      if (!cv::imwrite(path, image)) throw std::runtime_error("cannot write " + path);
    }
    if (!show_) return false;
    try {
      cv::imshow(kWindow, image);
    } catch (const cv::Exception& e) {
      if (options_.save_dir.empty()) throw std::runtime_error("cannot open a window: " + e.msg);
      std::cout << "vintrel-viewer: cannot open a window (" << e.msg << "); only saving" << std::endl;
      show_ = false;
      return false;
    }
    const int key = cv::waitKey(options_.delay_ms) & 0xff;
    return key == 'q' || key == 27;
  }

  viewer_options options_;
  bool show_;
};

int run(const viewer_options& options, bool show) {
  if (!options.save_dir.empty()) std::filesystem::create_directories(options.save_dir);
  batch_data_class batch_data = make_loader(options.root);
  vintrel::launch_producer(batch_data);

  viewer v(options, show);
  const int shown = v.run();
  // Stops a producer still running after an early quit, so the process
  // never exits under a thread that is still decoding.
  vintrel::stop_producers(std::chrono::seconds(10));
  std::cout << "vintrel-viewer: " << shown << " batches shown" << std::endl;
  if (v.attended() && isatty(STDIN_FILENO)) {
    std::cout << "press Enter to exit" << std::endl;
    std::getchar();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  viewer_options options;
  try {
    options = parse_viewer_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cout << "vintrel-viewer: " << e.what() << "\n" << viewer_usage() << std::endl;
    return 2;
  }
  if (options.help) {
    std::cout << viewer_usage() << std::endl;
    return 0;
  }
  if (options.root.empty()) {
    const std::optional<std::string> sample = sample_dataset_root();
    if (!sample) {
      std::cout << missing_sample_advice() << std::endl;
      return 2;
    }
    options.root = *sample;
  }
  const bool show = has_display();
  if (!show && options.save_dir.empty()) {
    std::cout << "vintrel-viewer: no display (DISPLAY is not set); give --save DIR to write "
                 "the batches as PNG files instead"
              << std::endl;
    return 1;
  }
  try {
    return run(options, show);
  } catch (const std::exception& e) {
    std::cout << "vintrel-viewer: " << e.what() << std::endl;
    return 1;
  }
}
