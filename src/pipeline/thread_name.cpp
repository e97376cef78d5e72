#include "pipeline/thread_name.h"

#include <cstring>

#include <pthread.h>

namespace vintrel {

namespace {

// Linux's limit: 16 bytes with the terminating zero.
constexpr std::size_t longest_name = 15;

static_assert(sizeof(loader_thread_name) - 1 <= longest_name, "thread names are at most 15 characters");
static_assert(sizeof(producer_thread_name) - 1 <= longest_name, "thread names are at most 15 characters");
static_assert(sizeof(worker_thread_name) - 1 <= longest_name, "thread names are at most 15 characters");

}  // namespace

void name_this_thread(const char* name) noexcept {
  char cut[longest_name + 1] = {};
  std::strncpy(cut, name, longest_name);
#if defined(__linux__)
  // A longer name would be refused whole (ERANGE), hence the cut.
  pthread_setname_np(pthread_self(), cut);
#endif
}

}  // namespace vintrel
