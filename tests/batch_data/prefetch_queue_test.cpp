// test-labels: threads
// The process-wide queue on its own: order, error entries, end of pass, the
// depth bound, stop requests and several producers. Batches here are
// hand-made samples tagged by their image name; no loader is involved.

#include <chrono>
#include <algorithm>
#include <future>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data/pipeline.h"
#include "support/fixtures.h"

using namespace vintrel;  // the pipeline under test

namespace {

using namespace std::chrono_literals;

std::vector<data_class> tagged_batch(std::string tag) {
  std::vector<data_class> batch(2);
  for (data_class& sample : batch) sample.set_image_name(tag);
  return batch;
}

std::string tag_of(std::vector<data_class>& batch) {
  return batch.empty() ? std::string("<empty batch>") : batch.front().get_image_name();
}

// Counts as one running producer for its lifetime.
struct scoped_producer {
  scoped_producer() { register_producer(); }
  ~scoped_producer() { unregister_producer(); }
  scoped_producer(const scoped_producer&) = delete;
  scoped_producer& operator=(const scoped_producer&) = delete;
};

class PrefetchQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(running_producers(), 0) << "a test left a producer counted";
    fixtures::drain_queue();
  }
};

// Each pushed batch is tagged with its letter, so the order the consumer returns them in can be
// checked against the order they were pushed.
TEST_F(PrefetchQueueTest, BatchesComeOutInPushOrder) {
  scoped_producer running;
  for (const char* tag : {"a", "b", "c"}) push_batch(tagged_batch(tag));
  EXPECT_EQ(queued_batches(), 3);
  for (const char* tag : {"a", "b", "c"}) {
    std::vector<data_class> batch = consumer();
    EXPECT_EQ(tag_of(batch), tag);
    EXPECT_EQ(batch.size(), 2u);
  }
  // Three consumer calls take all three batches, so the queue reports none left.
  EXPECT_EQ(queued_batches(), 0);
}

// The error entry sits between two batches. The consumer call that reaches it throws data_error
// carrying the pushed text unchanged, and the following call returns the third batch.
TEST_F(PrefetchQueueTest, ErrorEntryTakesTheBatchPlaceAndTheFollowingBatchComesNext) {
  scoped_producer running;
  push_batch(tagged_batch("first"));
  push_error("img/b.png: image missing\nann/c.xml: label name cow error!");
  push_batch(tagged_batch("third"));

  std::vector<data_class> first = consumer();
  EXPECT_EQ(tag_of(first), "first");
  try {
    consumer();
    FAIL() << "the error entry was not raised";
  } catch (const vintrel::data_error& e) {
    EXPECT_STREQ(e.what(), "img/b.png: image missing\nann/c.xml: label name cow error!");
  }
  std::vector<data_class> out;
  // try_consume fills `out` and returns true when a batch is available within the time-out.
  ASSERT_TRUE(try_consume(out, 1s));
  EXPECT_EQ(tag_of(out), "third");
}

// With nothing queued and no producer registered, consumer throws pass_ended instead of waiting.
TEST_F(PrefetchQueueTest, EmptyQueueWithoutProducerEndsThePassAtOnce) {
  EXPECT_THROW(consumer(), pass_ended);
  std::vector<data_class> out;
  // Waiting out the time-out would hang the test (CTest ends it): with no
  // producer the end is reported at once, whatever the machine's speed.
  EXPECT_THROW((void)try_consume(out, std::chrono::hours(24)), pass_ended);
}

TEST_F(PrefetchQueueTest, QueuedBatchesOutliveTheirProducer) {
  {
    scoped_producer running;
    push_batch(tagged_batch("left behind"));
    push_error("bad batch");
  }
  // Entries pushed while a producer was counted are still handed out after it unregistered. Only
  // once all of them are taken does the next call report the end of the pass.
  std::vector<data_class> batch = consumer();
  EXPECT_EQ(tag_of(batch), "left behind");
  EXPECT_THROW(consumer(), vintrel::data_error);
  EXPECT_THROW(consumer(), pass_ended);
}

TEST_F(PrefetchQueueTest, TryConsumeTimesOutWhileAProducerRuns) {
  scoped_producer running;
  std::vector<data_class> out = tagged_batch("untouched");
  // While a producer is counted, an empty queue makes try_consume wait out the time-out and return
  // false, leaving `out` as it was.
  EXPECT_FALSE(try_consume(out, 20ms));
  EXPECT_EQ(tag_of(out), "untouched");
}

TEST_F(PrefetchQueueTest, WaitingConsumerGetsTheFirstPushedBatch) {
  scoped_producer running;
  auto waiting = std::async(std::launch::async, [] {
    std::vector<data_class> batch = consumer();
    return tag_of(batch);
  });
  // The sleep lets the async consumer block on the empty queue first, so the push is what wakes
  // it.
  std::this_thread::sleep_for(30ms);
  push_batch(tagged_batch("late"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "late");
}

TEST_F(PrefetchQueueTest, WaitingConsumerLearnsWhenTheLastProducerEnds) {
  auto producer_a = std::make_unique<scoped_producer>();
  auto producer_b = std::make_unique<scoped_producer>();
  auto waiting = std::async(std::launch::async, [] {
    try {
      consumer();
      return std::string("got a batch");
    } catch (const pass_ended&) {
      return std::string("pass ended");
    }
  });
  std::this_thread::sleep_for(30ms);
  producer_a.reset();
  // Unregistering one of two producers must not end the pass, so the consumer is still blocked
  // when the 100 ms wait runs out. Only the second unregistration wakes it, with pass_ended.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "ended while a producer still runs";
  producer_b.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "pass ended");
}

TEST_F(PrefetchQueueTest, RoomForAnotherBatchOnlyWhileAtMostFiveAreQueued) {
  scoped_producer running;
  for (int i = 0; i < 5; ++i) push_batch(tagged_batch("b" + std::to_string(i)));
  // With five queued, wait_for_room returns true at once. After a sixth is pushed it blocks until
  // a consumer call brings the count back to five.
  auto with_five = std::async(std::launch::async, [] { return wait_for_room(); });
  ASSERT_EQ(with_five.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(with_five.get());

  push_batch(tagged_batch("b5"));
  auto with_six = std::async(std::launch::async, [] { return wait_for_room(); });
  EXPECT_EQ(with_six.wait_for(100ms), std::future_status::timeout) << "room reported with 6 queued";
  consumer();
  ASSERT_EQ(with_six.wait_for(5s), std::future_status::ready) << "taking a batch did not wake the producer";
  EXPECT_TRUE(with_six.get());
}

TEST_F(PrefetchQueueTest, StopWakesProducersWaitingForRoomAndLastsUntilTheLastEnds) {
  auto slow_producer = std::make_unique<scoped_producer>();
  register_producer();  // the waiting producer below, counted before it starts
  for (int i = 0; i < 6; ++i) push_batch(tagged_batch("full"));
  auto waiting_producer = std::async(std::launch::async, [] {
    bool room = wait_for_room();
    unregister_producer();
    return room;
  });

  // The stop request wakes the producer blocked in wait_for_room, which returns false and
  // unregisters. stop_producers still returns false after 200 ms because the slow producer stays
  // counted.
  EXPECT_FALSE(stop_producers(200ms)) << "reported stopped while a producer still runs";
  ASSERT_EQ(waiting_producer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting_producer.get()) << "a stopped producer was given room";
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(running_producers(), 1);

  // Once the last producer unregisters, the stop request is cleared. stop_producers then returns
  // true at once with a zero wait.
  slow_producer.reset();
  EXPECT_FALSE(stop_requested()) << "the stop outlived the last producer";
  EXPECT_TRUE(stop_producers(0ms));
  // The batches stay queued for whoever still wants them.
  EXPECT_EQ(queued_batches(), 6);
}

TEST_F(PrefetchQueueTest, SeveralProducersKeepTheirOwnOrderWithinTheDepthBound) {
  constexpr int producers = 3;
  constexpr int batches_each = 20;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread is registered on the main thread before it starts. Without that, the consumer
    // loop could find zero producers and see pass_ended before any thread ran.
    register_producer();
    threads.emplace_back([p] {
      for (int i = 0; i < batches_each; ++i) {
        if (!wait_for_room()) break;
        push_batch(tagged_batch(std::to_string(p) + ":" + std::to_string(i)));
      }
      unregister_producer();
    });
  }

  // Maps producer number to the next index expected from it; operator[] starts an unseen producer
  // at 0.
  std::map<int, int> next_expected;
  int received = 0;
  int deepest = 0;
  for (;;) {
    deepest = std::max(deepest, queued_batches());
    std::vector<data_class> batch;
    try {
      batch = consumer();
    } catch (const pass_ended&) {
      break;
    }
    const std::string tag = tag_of(batch);
    // Splits a tag such as "2:13" into producer 2 and batch index 13.
    const int p = std::stoi(tag.substr(0, tag.find(':')));
    const int i = std::stoi(tag.substr(tag.find(':') + 1));
    EXPECT_EQ(i, next_expected[p]) << "producer " << p << " out of order at " << tag;
    next_expected[p] = i + 1;
    ++received;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(received, producers * batches_each);
  // Each producer can pass wait_for_room while five are queued before any of them pushes. So up to
  // 5 + producers can be queued at once: with 3 producers, all seeing 5 and all pushing, the count
  // reaches 8.
  EXPECT_LE(deepest, 5 + producers);
}

// Other tests may already have drawn pass numbers, so only the step of one between calls is
// checked, not the starting value.
TEST(PassNumberTest, EachCallTakesTheNextValue) {
  const std::uint64_t first = next_pass_number();
  EXPECT_EQ(next_pass_number(), first + 1);
  EXPECT_EQ(next_pass_number(), first + 2);
}

}  // namespace
