// test-labels: threads
// The producer on real loaders over small generated datasets: pass length
// and order, what the fixed chain leaves in a batch, error entries, the
// depth bound with no consumer, stop requests and reproducible passes.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/fixtures.h"
#include "batch_data/pipeline.h"

using namespace vintrel;  // the pipeline under test

namespace {

using namespace std::chrono_literals;

using fixtures::base_name;

// e000, e001, ... with one "cat" box each; flat grey images for a
// `uniform_value` >= 0.
struct dataset : fixtures::detection_dataset {
  explicit dataset(int entries, int uniform_value = -1) : detection_dataset(entries, "e", uniform_value) {}
};

// Runs one whole pass on this thread and returns what it printed.
std::string run_pass_here(batch_data_class loader) {
  // Registering first lets the pass's own end bring the count to zero, so a consumer later reaches
  // pass_ended. No consumer runs meanwhile, so a pass run this way must fit within the six-batch
  // depth bound or it would block waiting for room.
  register_producer();
  testing::internal::CaptureStdout();
  producer(std::move(loader));
  return testing::internal::GetCapturedStdout();
}

// consumer throws pass_ended only once the queue is empty and no producer is counted, so this
// collects the whole pass.
std::vector<std::vector<data_class>> take_until_pass_ends() {
  std::vector<std::vector<data_class>> batches;
  for (;;) {
    try {
      batches.push_back(consumer());
    } catch (const pass_ended&) {
      return batches;
    }
  }
}

// Polls every 5 ms and returns false once `limit` has passed without the condition holding.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ProducerTest : public ::testing::Test {
 protected:
  // Ends any producer a test launched on another thread, which must finish within 10 s, then
  // empties the shared queue.
  void TearDown() override {
    EXPECT_TRUE(stop_producers(10s));
    fixtures::drain_queue();
  }
};

TEST_F(ProducerTest, PassTakesWholeBatchesInListOrderThenPrintsItsLine) {
  struct {
    int entries;
    int batch_size;
    int batches;
  } cases[] = {{35, 16, 2}, {10, 16, 0}, {6, 3, 2}, {4, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("entries " + std::to_string(c.entries) + ", batch size " + std::to_string(c.batch_size));
    dataset data(c.entries);
    const std::string printed = run_pass_here(data.loader(c.batch_size));
    EXPECT_EQ(printed, "batch_size:" + std::to_string(c.batch_size) + "epoch:" + std::to_string(c.entries) + "\n");

    std::vector<std::vector<data_class>> batches = take_until_pass_ends();
    ASSERT_EQ(static_cast<int>(batches.size()), c.batches);
    for (int b = 0; b < c.batches; ++b) {
      ASSERT_EQ(static_cast<int>(batches[b].size()), c.batch_size);
      for (int s = 0; s < c.batch_size; ++s) {
        // Slot s of batch b must hold list entry b*batch_size+s; for example, batch 1 slot 2 of
        // the 6-entry, size-3 case is entry 5, "e005".
        EXPECT_EQ(base_name(batches[b][s]), data.names[b * c.batch_size + s]) << "batch " << b << " slot " << s;
      }
    }
  }
}

TEST_F(ProducerTest, BatchesLeaveTheChainAsFloatImagesOfTheOutputSizeWithHeatmapsWhenAsked) {
  for (bool heatmap : {true, false}) {
    SCOPED_TRACE(heatmap ? "heatmap on" : "heatmap off");
    dataset data(4);
    run_pass_here(data.loader(4, heatmap));
    std::vector<std::vector<data_class>> batches = take_until_pass_ends();
    ASSERT_EQ(batches.size(), 1u);
    for (data_class& sample : batches[0]) {
      const cv::Mat image = sample.get_image();
      EXPECT_EQ(image.type(), CV_32FC3);
      EXPECT_EQ(image.cols, 16);
      EXPECT_EQ(image.rows, 12);
      EXPECT_FALSE(sample.get_data_type());
      EXPECT_EQ(sample.get_heatmap_(), heatmap);
      std::vector<cv::Mat> maps = sample.get_heatmap();
      // With heatmaps on, each sample carries 5 single-channel float maps of 4x3, a quarter of the
      // 16x12 image each way; with them off, it carries none.
      ASSERT_EQ(maps.size(), heatmap ? 5u : 0u);
      for (const cv::Mat& map : maps) {
        EXPECT_EQ(map.type(), CV_32FC1);
        EXPECT_EQ(map.cols, 4);
        EXPECT_EQ(map.rows, 3);
      }
    }
  }
}

// A flat grey image stays flat through blur, flips and rotations; only the
// brightness step moves it, by a multiple of 20. Undoing the normalisation
// with the blue-green-red mean and std must therefore give one grey level
// for all three channels.
TEST_F(ProducerTest, NormalisationUsesTheBlueGreenRedMeanAndStd) {
  const int grey = 128;
  dataset data(8, grey);
  run_pass_here(data.loader(8, false));
  std::vector<std::vector<data_class>> batches = take_until_pass_ends();
  ASSERT_EQ(batches.size(), 1u);
  const float mean[3] = {0.406f, 0.456f, 0.485f};
  const float std_dev[3] = {0.225f, 0.224f, 0.229f};
  for (data_class& sample : batches[0]) {
    const cv::Vec3f pixel = sample.get_image().at<cv::Vec3f>(5, 7);
    double level[3];
    // Each channel is mapped back from normalised value to a 0 to 255 level. An unshifted grey of
    // 128 must come back as 128 in all three channels.
    for (int c = 0; c < 3; ++c) level[c] = (pixel[c] * std_dev[c] + mean[c]) * 255.0;
    EXPECT_NEAR(level[0], level[1], 1e-2) << base_name(sample);
    EXPECT_NEAR(level[0], level[2], 1e-2) << base_name(sample);
    const double shift = level[0] - grey;
    // The shift must be a whole multiple of 20 no larger than 80 either way: one of -80, -60, ...,
    // 80.
    EXPECT_NEAR(shift, 20.0 * std::round(shift / 20.0), 1e-2) << base_name(sample);
    EXPECT_LE(std::abs(shift), 80.0 + 1e-2) << base_name(sample);
  }
}

TEST_F(ProducerTest, BadBatchBecomesAnErrorEntryAndThePassGoesOn) {
  dataset data(6);
  // At batch size 2, entries 2 and 3 form the second batch. Its error names the missing path and
  // the list range, and the pass goes on with entries 4 and 5.
  const std::string missing = data.dir.file("e003.png");
  std::remove(missing.c_str());
  run_pass_here(data.loader(2));

  std::vector<data_class> first = consumer();
  EXPECT_EQ(base_name(first[0]), "e000");
  try {
    consumer();
    FAIL() << "the batch with a missing image was handed out";
  } catch (const vintrel::data_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("list entries 2 to 3"), std::string::npos) << e.what();
  }
  std::vector<data_class> third = consumer();
  EXPECT_EQ(base_name(third[0]), "e004");
  EXPECT_THROW(consumer(), pass_ended);
}

TEST_F(ProducerTest, WithoutConsumerWaitsAfterTheSixthBatchAndStopsWhenAsked) {
  dataset data(12);
  launch_producer(data.loader(1));
  ASSERT_TRUE(wait_until([] { return queued_batches() == 6; }));
  // Waiting longer shows the count stays at six rather than just passing through it.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(queued_batches(), 6) << "the producer did not wait for room";
  EXPECT_EQ(running_producers(), 1);

  std::vector<data_class> first = consumer();
  EXPECT_EQ(base_name(first[0]), "e000");
  // Taking a batch frees room, and the producer pushes its seventh, bringing the count back to
  // six.
  ASSERT_TRUE(wait_until([] { return queued_batches() == 6; })) << "taking a batch did not resume the producer";

  EXPECT_TRUE(stop_producers(10s));
  EXPECT_EQ(running_producers(), 0);
  // Stopping ends the producer mid-pass but leaves its queued batches in place; TearDown drains
  // them.
  EXPECT_EQ(queued_batches(), 6);
}

TEST_F(ProducerTest, LaunchRefusesAnEmptyBatchSize) {
  // A batch size of 0 is refused by throwing before any producer is counted.
  EXPECT_THROW(launch_producer(batch_data_class(0, 8, 8, false)), std::invalid_argument);
  EXPECT_EQ(running_producers(), 0);
}

bool same_batches(std::vector<data_class>& a, std::vector<data_class>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compares images slot by slot in order; sample names are not compared.
    if (!fixtures::same_pixels(a[i].get_image(), b[i].get_image())) return false;
  }
  return true;
}

std::vector<data_class> one_batch_of_pass(const dataset& data, int thread_num, std::uint64_t pass) {
  // Batch size 8 with heatmaps on, a fixed seed of 42 and the given pass number, so the only
  // differences between calls are thread count and pass.
  batch_data_class loader = data.loader(8, true, thread_num);
  loader.set_seed(42);
  loader.set_pass_number(pass);
  run_pass_here(loader);
  std::vector<std::vector<data_class>> batches = take_until_pass_ends();
  return batches.empty() ? std::vector<data_class>() : batches[0];
}

TEST_F(ProducerTest, SameSeedAndPassGiveIdenticalBatchesWhateverTheThreadCount) {
  dataset data(8);
  // The same seed and pass 9 must give identical pixels with one worker thread or three. Pass 10
  // must change them.
  std::vector<data_class> one_thread = one_batch_of_pass(data, 1, 9);
  std::vector<data_class> three_threads = one_batch_of_pass(data, 3, 9);
  std::vector<data_class> other_pass = one_batch_of_pass(data, 1, 10);
  ASSERT_EQ(one_thread.size(), 8u);
  EXPECT_TRUE(same_batches(one_thread, three_threads));
  EXPECT_FALSE(same_batches(one_thread, other_pass)) << "the pass number did not change the augmentation";
}

TEST_F(ProducerTest, ProducersLaunchedFromOneLoaderAugmentDifferently) {
  dataset data(8);
  batch_data_class loader = data.loader(8);
  loader.set_seed(42);
  // Two producers from the same seeded loader each yield one batch of the same eight entries in
  // order. Their augmented pixels must still differ.
  launch_producer(loader);
  launch_producer(loader);
  std::vector<std::vector<data_class>> batches = take_until_pass_ends();
  ASSERT_EQ(batches.size(), 2u);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(base_name(batches[0][s]), base_name(batches[1][s]));
  EXPECT_FALSE(same_batches(batches[0], batches[1]));
}

}  // namespace
