// test-labels: threads
// The batch queue on its own: wake-ups reach the kind of waiter they are
// for, starts during a stop, label-type checks of the readers, capacity.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/batch_queue.h"

namespace {

using namespace std::chrono_literals;
using vintrel::batch_queue;
using vintrel::queue_entry;

// Far longer than any wake-up takes; reached only when a wake-up is lost.
constexpr auto lost_wakeup = 20s;

queue_entry entry_of(LABEL_TYPE type) {
  queue_entry entry;
  entry.label_type = type;
  entry.samples.resize(1);
  return entry;
}

TEST(BatchQueue, PushWakesTheTakerEvenWhileAStopperWaits) {
  for (int round = 0; round < 50; ++round) {
    batch_queue queue(6);
    queue.register_producer();
    // The stopper waits for the producer to end; the taker for an entry.
    auto stopper = std::async(std::launch::async, [&] { return queue.stop(lost_wakeup); });
    auto taker = std::async(std::launch::async, [&] {
      queue_entry out;
      return queue.try_take(out, lost_wakeup);
    });
    std::this_thread::sleep_for(1ms);
    queue.push(entry_of(DETECTION));
    ASSERT_TRUE(taker.get()) << "round " << round << ": the push did not reach the taker";
    queue.unregister_producer();
    ASSERT_TRUE(stopper.get()) << "round " << round;
  }
}

TEST(BatchQueue, StartDuringAStopWaitsForItOrFails) {
  batch_queue queue(6);
  queue.register_producer();
  // A stop that times out stays in force until the producer ends.
  EXPECT_FALSE(queue.stop(0ms));
  EXPECT_THROW(queue.register_producer(20ms), std::runtime_error);
  EXPECT_EQ(queue.running(), 1);
  // Once the old producer ends, a waiting start goes ahead and is not stopped.
  auto starter = std::async(std::launch::async, [&] { queue.register_producer(lost_wakeup); });
  std::this_thread::sleep_for(5ms);
  queue.unregister_producer();
  starter.get();
  EXPECT_EQ(queue.running(), 1);
  EXPECT_FALSE(queue.stop_requested());
  EXPECT_TRUE(queue.wait_for_room());
}

TEST(BatchQueue, ReaderOfTheOtherLabelTypeLeavesTheEntryQueued) {
  batch_queue queue(6);
  queue.register_producer();
  queue.push(entry_of(DETECTION));
  queue_entry out;
  try {
    (void)queue.try_take_samples(out, 0ms, CLASSIFICATION);
    FAIL() << "a detection batch was handed to the classification reader";
  } catch (const vintrel::label_type_mismatch& error) {
    // In the queue's own terms: the readers that name the types are the
    // module functions' (their wording is theirs, see test_pipeline.py).
    EXPECT_STREQ(error.what(), "the queued batch holds detection samples, not the classification samples asked for");
    EXPECT_EQ(error.queued, DETECTION);
    EXPECT_EQ(error.expected, CLASSIFICATION);
  }
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_TRUE(queue.try_take_samples(out, 0ms, DETECTION));
  EXPECT_EQ(queue.size(), 0u);
  // An error entry goes to either reader: it names its files itself.
  queue_entry error;
  error.failed = true;
  error.label_type = DETECTION;
  queue.push(error);
  EXPECT_TRUE(queue.try_take_samples(out, 0ms, CLASSIFICATION));
  EXPECT_TRUE(out.failed);
  queue.unregister_producer();
}

// A reader of the other label type lets the lock go before it throws; from
// then on another reader may take the entry, and a take that empties one
// of the queue's blocks of memory frees it. The type the exception names
// must have been read before: ThreadSanitizer reports a read of the entry
// after the lock went. The entry is put at each of the first ten places,
// so that one of them ends a block (libstdc++'s deque keeps 512 bytes a
// block: a few entries). The other reader learns of the throw through a
// relaxed flag, which orders nothing: only the queue's lock orders the two
// threads.
TEST(BatchQueue, ReaderOfTheOtherLabelTypeReadsTheEntryOnlyUnderTheLock) {
  for (int place = 0; place < 10; ++place) {
    batch_queue queue(16);
    queue.register_producer();
    queue_entry out;
    for (int k = 0; k < place; ++k) {
      queue.push(entry_of(DETECTION));
      ASSERT_TRUE(queue.try_take(out, 0ms));
    }
    queue.push(entry_of(DETECTION));
    std::atomic<bool> thrown{false};
    std::thread other([&] {
      while (!thrown.load(std::memory_order_relaxed)) std::this_thread::yield();
      queue_entry taken;
      EXPECT_TRUE(queue.try_take_samples(taken, lost_wakeup, DETECTION)) << "place " << place;
    });
    try {
      (void)queue.try_take_samples(out, 0ms, CLASSIFICATION);
      ADD_FAILURE() << "place " << place << ": a detection batch was handed to the classification reader";
    } catch (const vintrel::label_type_mismatch& error) {
      EXPECT_EQ(error.queued, DETECTION) << "place " << place;
    }
    thrown.store(true, std::memory_order_relaxed);
    other.join();
    queue.unregister_producer();
  }
}

TEST(BatchQueue, RoomIsBelowCapacityAndTakersSeeTheEnd) {
  batch_queue queue(2);
  queue.register_producer();
  EXPECT_TRUE(queue.wait_for_room());
  queue.push(entry_of(DETECTION));
  EXPECT_TRUE(queue.wait_for_room());
  queue.push(entry_of(DETECTION));
  auto producer = std::async(std::launch::async, [&] { return queue.wait_for_room(); });
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout) << "room reported with the queue full";
  queue_entry out;
  ASSERT_TRUE(queue.try_take(out, 0ms));
  EXPECT_TRUE(producer.get());
  queue.unregister_producer();
  ASSERT_TRUE(queue.try_take(out, 0ms));
  EXPECT_THROW((void)queue.try_take(out, lost_wakeup), vintrel::queue_drained);
}

}  // namespace
