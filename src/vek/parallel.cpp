#include "parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vek {

void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                 std::size_t stackBytes) {
  if (count <= 1 || threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  struct Shared {
    const std::function<void(std::size_t)>* work;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex failed;
    std::exception_ptr error;
    void run() {
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        try {
          (*work)(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(failed);
          if (!error) error = std::current_exception();
        }
      }
    }
  } shared;
  shared.work = &work;
  shared.count = count;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackBytes != 0) pthread_attr_setstacksize(&attr, stackBytes);
  std::vector<pthread_t> helpers;
  const std::size_t extra = std::min<std::size_t>(threads, count) - 1;
  helpers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    pthread_t thread;
    // Fewer threads than hoped for just share the work among fewer.
    if (pthread_create(&thread, &attr, [](void* s) -> void* {
          static_cast<Shared*>(s)->run();
          return nullptr;
        }, &shared) != 0) {
      break;
    }
    helpers.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  shared.run();
  for (pthread_t h : helpers) pthread_join(h, nullptr);
  if (shared.error) std::rethrow_exception(shared.error);
}

unsigned availableProcessors() {
  unsigned n = 0;
#ifdef __linux__  // a WebAssembly build has no affinity to ask about
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<unsigned>(CPU_COUNT(&cpus));
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace vek
