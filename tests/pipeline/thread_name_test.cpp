// test-labels: threads
#include "pipeline/thread_name.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/worker_pool.h"

using namespace vintrel;  // the pipeline under test

namespace {

// The calling thread's name as the system keeps it.
std::string current_name() {
  char name[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
  return name;
}

// The name a fresh thread has after name_this_thread(given).
std::string name_on_new_thread(const std::string& given) {
  std::string seen;
  std::thread([&] {
    name_this_thread(given.c_str());
    seen = current_name();
  }).join();
  return seen;
}

TEST(ThreadName, KeepsUpTo15CharactersAndCutsLongerNames) {
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"vintrel-work", "vintrel-work"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
      {"a name far longer than any system keeps", "a name far long"},
      {"x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_on_new_thread(c.given), c.kept) << "name \"" << c.given << "\"";
}

TEST(ThreadName, TheSchemeNamesFitWhole) {
  for (const char* name : {loader_thread_name, producer_thread_name, worker_thread_name}) {
    EXPECT_EQ(name_on_new_thread(name), name);
  }
}

TEST(ThreadName, PoolHelpersAreNamedAndTheCallerKeepsItsName) {
  const std::string caller = current_name();
  worker_pool pool(3);
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::map<std::string, int> names;
  // Three indices that wait for each other run on three threads: the two
  // helpers and the caller.
  pool.run(3, [&](int) {
    {
      std::lock_guard<std::mutex> lock(mu);
      names[current_name()]++;
    }
    arrived++;
    while (arrived.load() < 3) std::this_thread::yield();
  });
  const std::map<std::string, int> wanted = {{caller, 1}, {worker_thread_name, 2}};
  EXPECT_EQ(names, wanted);
  EXPECT_EQ(current_name(), caller);
}

}  // namespace
