#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vek {
namespace {

thread_local bool inPool = false;  // the thread is one of the pool's

// One call's pieces of work, shared by the calling thread and the helpers that join it.
struct Job {
  const std::function<void(std::size_t)>* work = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  bool background = false;
  std::mutex failed;
  std::exception_ptr error;
  // Guarded by the pool's mutex:
  unsigned wanted = 0;  // helpers that may still join
  unsigned active = 0;  // helpers that joined and have not left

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
};

// Threads that stay, so that a call costs a wake-up rather than a thread start: a translation
// makes a few calls, and a large source's warnings a dozen more beside them. The calling thread
// always works on its own job too, so a job finishes even when every helper is busy elsewhere,
// and a call from inside a piece of work cannot wait on itself.
class Pool {
 public:
  void run(Job& job, unsigned helpers) {
    bool leave = false;  // the pieces to the pool's threads alone
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (started_ < helpers && started_ < kMostThreads) {
        try {
          std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
          break;  // fewer threads than hoped for just share the work among fewer
        }
        ++started_;
      }
      job.wanted = helpers;
      jobs_.push_back(&job);
      leave = job.background && !inPool && started_ > 0;
    }
    wake_.notify_all();
    if (leave) {
      // Work in the background is left to the waiting threads, which take it when nothing else
      // wants them; the calling thread, which nothing holds back, would compete with that.
      std::unique_lock<std::mutex> lock(mutex_);
      left_.wait(lock, [&] {
        return job.next.load(std::memory_order_relaxed) >= job.count && job.active == 0;
      });
      std::erase(jobs_, &job);
      return;
    }
    job.run();
    std::unique_lock<std::mutex> lock(mutex_);
    // No helper joins once every piece has been taken; those that joined are waited for.
    std::erase(jobs_, &job);
    left_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  static constexpr unsigned kMostThreads = 128;

  void serve() {
    inPool = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      // Work in the background only when nothing else wants a hand.
      auto at = std::find_if(jobs_.begin(), jobs_.end(), [](const Job* j) { return !j->background; });
      if (at == jobs_.end()) at = jobs_.begin();
      Job* job = *at;
      ++job->active;
      if (--job->wanted == 0) jobs_.erase(at);
      lock.unlock();
      job->run();
      lock.lock();
      if (--job->active == 0) left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was added
  std::condition_variable left_;  // a job's last helper left it
  std::deque<Job*> jobs_;         // those that want more helpers
  unsigned started_ = 0;
};

// Never destroyed: its threads wait on it until the process ends.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

thread_local bool inBackground = false;

}  // namespace

BackgroundWork::BackgroundWork() : before_(inBackground) { inBackground = true; }
BackgroundWork::~BackgroundWork() { inBackground = before_; }

void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  if (count <= 1 || threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  Job job;
  job.work = &work;
  job.count = count;
  job.background = inBackground;
  pool().run(job, static_cast<unsigned>(std::min<std::size_t>(threads, count) - 1));
  if (job.error) std::rethrow_exception(job.error);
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
