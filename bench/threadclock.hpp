// What the benchmarks of one part of the translator share: the clock of the calling thread, the
// source file read whole, and the best and the median of the times measured.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace vekbench {

// The processor time of the calling thread, in seconds: other work on a busy machine shows less in
// it than in the wall clock.
inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The bytes of the file at `path`, or nothing, with "NAME: cannot read PATH" on standard error.
inline std::optional<std::string> readSource(const char* name, const char* path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::ios_base::failure("cannot open");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::ios_base::failure("cannot read");
    return source;
  } catch (const std::ios_base::failure&) {
    std::fprintf(stderr, "%s: cannot read %s\n", name, path);
    return std::nullopt;
  }
}

struct BestAndMedian {
  double best = 0, median = 0;
};

inline BestAndMedian bestAndMedian(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace vekbench
