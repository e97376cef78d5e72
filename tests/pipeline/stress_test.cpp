// test-labels: threads stress
// The pipeline under load, written to be run under ThreadSanitizer as well as
// normally: several real producers and a consumer on the process-wide queue
// with bad files among the entries, many threads pushing and taking at once,
// and stop requests while producers wait for room or are mid-batch.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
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
using dataset = fixtures::detection_dataset;

// A batch of one sample whose image name is `name`.
std::vector<data_class> named_batch(std::string name) {
  data_class sample;
  sample.set_image_name(name);
  return {sample};
}

class PipelineStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(running_producers(), 0);
    fixtures::drain_queue();
  }
  void TearDown() override {
    EXPECT_TRUE(stop_producers(30s));
    fixtures::drain_queue();
  }
};

TEST_F(PipelineStress, FourProducersAndOneConsumerDeliverEveryBatchExactlyOnce) {
  // Producer p has 6 batches of 3; its entries 4 and 13 have no image, so its
  // batches 1 and 4 become error entries naming that file.
  constexpr int producers = 4, batch_size = 3, entries = 18;
  std::vector<std::unique_ptr<dataset>> data;
  for (int p = 0; p < producers; ++p) {
    data.push_back(std::make_unique<dataset>(entries, "p" + std::to_string(p) + "e", -1, std::set<int>{4, 13}));
  }
  testing::internal::CaptureStdout();
  for (int p = 0; p < producers; ++p) launch_producer(data[p]->loader(batch_size, true, 1 + p % 3));

  std::map<std::string, int> delivered;  // base name -> times seen
  std::vector<std::string> errors;
  for (;;) {
    try {
      std::vector<data_class> batch = consumer();
      ASSERT_EQ(batch.size(), static_cast<std::size_t>(batch_size));
      // A batch holds consecutive entries of one producer, in list order.
      const std::string first = base_name(batch[0]);
      const int p = std::stoi(first.substr(1, first.find('e') - 1));
      const int entry = std::stoi(first.substr(first.find('e') + 1));
      ASSERT_TRUE(p >= 0 && p < producers && entry % batch_size == 0) << first;
      for (int k = 0; k < batch_size; ++k) {
        EXPECT_EQ(base_name(batch[k]), data[p]->names[entry + k]);
        ++delivered[base_name(batch[k])];
        EXPECT_EQ(batch[k].get_image().size(), cv::Size(16, 12)) << base_name(batch[k]);
      }
    } catch (const vintrel::data_error& error) {
      errors.push_back(error.what());
    } catch (const pass_ended&) {
      break;
    }
  }
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(running_producers(), 0);
  EXPECT_EQ(queued_batches(), 0);
  std::map<std::string, int> expected;
  for (int p = 0; p < producers; ++p) {
    for (int i = 0; i < entries; ++i) {
      if (i / batch_size != 1 && i / batch_size != 4) expected[data[p]->names[i]] = 1;
    }
  }
  EXPECT_EQ(delivered, expected);
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(2 * producers));
  for (int p = 0; p < producers; ++p) {
    for (int bad : {4, 13}) {
      const std::string file = data[p]->dir.file(data[p]->names[bad] + ".png") + ": image file missing";
      int found = 0;
      for (const std::string& error : errors) found += error.find(file) != std::string::npos;
      EXPECT_EQ(found, 1) << file;
    }
  }
  // Nothing is left after the end of the pass.
  EXPECT_THROW(consumer(), pass_ended);
}

TEST_F(PipelineStress, ManyPushersAndTakersExchangeEveryEntryExactlyOnce) {
  // Pushers stand in for producers (counted, honouring the depth bound);
  // every fifth entry is an error entry. Takers use both consumer calls.
  constexpr int pushers = 4, takers = 3, per_pusher = 400;
  for (int p = 0; p < pushers; ++p) register_producer();
  std::vector<std::thread> threads;
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([p] {
      for (int i = 0; i < per_pusher; ++i) {
        if (!wait_for_room()) break;
        const std::string name = std::to_string(p) + ":" + std::to_string(i);
        if (i % 5 == 4) {
          push_error(name);
        } else {
          push_batch(named_batch(name));
        }
      }
      unregister_producer();
    });
  }
  std::vector<std::vector<std::string>> taken(takers);
  std::atomic<int> after_end{0};
  for (int t = 0; t < takers; ++t) {
    threads.emplace_back([t, &taken, &after_end] {
      for (;;) {
        try {
          std::vector<data_class> batch;
          if (t % 2 == 0) {
            batch = consumer();
          } else if (!try_consume(batch, 1ms)) {
            continue;
          }
          taken[t].push_back(batch.at(0).get_image_name());
        } catch (const vintrel::data_error& error) {
          taken[t].push_back(error.what());
        } catch (const pass_ended&) {
          // Once the pass has ended for this taker, no entry may follow.
          try {
            std::vector<data_class> late;
            if (try_consume(late, 0ms)) ++after_end;
          } catch (const pass_ended&) {
          }
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(after_end.load(), 0);
  std::multiset<std::string> all;
  for (const auto& names : taken) all.insert(names.begin(), names.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(pushers * per_pusher));
  for (int p = 0; p < pushers; ++p) {
    for (int i = 0; i < per_pusher; ++i) {
      EXPECT_EQ(all.count(std::to_string(p) + ":" + std::to_string(i)), 1u) << p << ":" << i;
    }
  }
  EXPECT_EQ(queued_batches(), 0);
}

TEST_F(PipelineStress, StopEndsProducersWaitingForRoomAndMidBatchWhileAConsumerTakes) {
  // Three long passes; a slow consumer keeps the queue near its bound, so at
  // the stop some producers wait for room and others are preparing a batch.
  const dataset data(60, "s");
  testing::internal::CaptureStdout();
  for (int p = 0; p < 3; ++p) launch_producer(data.loader(2, true, 2));
  std::atomic<bool> ended{false};
  std::atomic<int> batches{0};
  std::thread taker([&] {
    for (;;) {
      try {
        std::vector<data_class> batch;
        if (try_consume(batch, 20ms)) ++batches;
        std::this_thread::sleep_for(2ms);
      } catch (const vintrel::data_error&) {
      } catch (const pass_ended&) {
        ended = true;
        return;
      }
    }
  });
  while (batches.load() < 8) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stop_producers(30s));
  EXPECT_EQ(running_producers(), 0);
  taker.join();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended.load());
  // The passes were cut short: fewer than all 90 batches came out.
  EXPECT_LT(batches.load(), 90);
  EXPECT_EQ(queued_batches(), 0);
  // A later pass runs normally again.
  const dataset next(4, "n");
  testing::internal::CaptureStdout();
  launch_producer(next.loader(2, true, 1));
  EXPECT_EQ(consumer().size(), 2u);
  EXPECT_EQ(consumer().size(), 2u);
  EXPECT_THROW(consumer(), pass_ended);
  testing::internal::GetCapturedStdout();
}

}  // namespace
