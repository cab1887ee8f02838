// Sharing work among the pool's threads: every piece runs once, whoever calls, and work in the
// background finishes however busy the pool is with other calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "parallel.hpp"

namespace {

// Runs `count` pieces through parallelFor and tells whether each ran exactly once.
bool eachOnce(std::size_t count, unsigned threads) {
  std::vector<std::atomic<int>> ran(count);
  vek::parallelFor(count, threads, [&](std::size_t i) { ran[i].fetch_add(1); });
  for (const auto& r : ran) {
    if (r.load() != 1) return false;
  }
  return true;
}

TEST(Parallel, EveryPieceRunsOnceInTheForegroundAndInTheBackground) {
  EXPECT_TRUE(eachOnce(1000, 8));
  {
    vek::BackgroundWork background;
    EXPECT_TRUE(eachOnce(1000, 8));
    EXPECT_TRUE(eachOnce(1, 8));
  }
  EXPECT_TRUE(eachOnce(1000, 8));
}

// A background call from outside the pool waits for its threads, which are all busy with a slow
// call in the foreground at first; background calls from inside the pieces of a call finish
// too, on the pool's threads, which take part in their own calls, and on those that come free.
TEST(Parallel, BackgroundWorkFinishesBesideABusyPool) {
  std::atomic<bool> release{false};
  std::thread busy([&] {
    vek::parallelFor(8, 8, [&](std::size_t) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  std::atomic<bool> done{false};
  std::thread behind([&] {
    vek::BackgroundWork background;
    EXPECT_TRUE(eachOnce(64, 8));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  busy.join();
  behind.join();
  EXPECT_TRUE(done.load());

  std::atomic<int> inner{0};
  vek::parallelFor(8, 8, [&](std::size_t) {
    vek::BackgroundWork background;
    vek::parallelFor(16, 8, [&](std::size_t) { inner.fetch_add(1); });
  });
  EXPECT_EQ(inner.load(), 8 * 16);
}

}  // namespace
