// What warnings cost: one generated program translated through vek::translate on every
// processor, with warnings and without, alternately; prints the median of each and their ratio.
//
//   vekwarnbench [MiB] [runs] [shape]     (defaults: 256 MiB, 5 runs, ordinary)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generator.hpp"
#include "translate.hpp"
#include "warnings.hpp"

namespace {

double seconds(const std::string& program, bool warnings, std::size_t& found) {
  vek::Options options;
  options.warnings = warnings;
  options.threads = 0;
  const auto start = std::chrono::steady_clock::now();
  const vek::Result result = vek::translate(program, options);
  const auto stop = std::chrono::steady_clock::now();
  if (!result.ok) {
    std::fprintf(stderr, "the program did not translate: %s\n", result.failure.c_str());
    std::exit(1);
  }
  found = result.diagnostics.size();
  return std::chrono::duration<double>(stop - start).count();
}

// The same through the entry point that takes the source in a buffer, as the command line calls
// it; the copy into the buffer is not timed, as the command line reads the file into it.
double bufferSeconds(const std::string& program, bool warnings) {
  vek::Options options;
  options.warnings = warnings;
  options.threads = 0;
  vek::Buffer source = vek::Buffer::copyOf(program);
  const auto start = std::chrono::steady_clock::now();
  const vek::Result result = vek::translate(std::move(source), options, "<input>",
                                            [&] { return std::string_view(program); });
  const auto stop = std::chrono::steady_clock::now();
  if (!result.ok) std::exit(1);
  return std::chrono::duration<double>(stop - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string_view shapeName = argc > 3 ? argv[3] : "ordinary";
  const vekbench::ShapeInfo* shape = nullptr;
  for (const vekbench::ShapeInfo& s : vekbench::kShapes) {
    if (s.name == shapeName) shape = &s;
  }
  if (shape == nullptr || mib == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: vekwarnbench [MiB] [runs] [shape]\n");
    return 2;
  }
  std::string program;
  vekbench::generate(shape->shape, mib << 20, 1, program);
  const double size = static_cast<double>(program.size()) / (1 << 20);

  std::size_t found = 0, none = 0;
  seconds(program, true, found);  // one untimed run each, so that both start warm
  seconds(program, false, none);
  std::vector<double> on, off;
  for (int i = 0; i < runs; ++i) {
    on.push_back(seconds(program, true, found));
    off.push_back(seconds(program, false, none));
  }
  const double withWarnings = median(on), without = median(off);
  std::vector<double> bufferOn, bufferOff;
  for (int i = 0; i < runs; ++i) {
    bufferOn.push_back(bufferSeconds(program, true));
    bufferOff.push_back(bufferSeconds(program, false));
  }
  // The warning pass alone, on every processor and on one.
  std::vector<double> alone, single;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const std::size_t n = vek::findWarnings(program, 0).size();
    auto t1 = std::chrono::steady_clock::now();
    alone.push_back(std::chrono::duration<double>(t1 - t0).count());
    // The translation also reports the warnings that need the parser, so it can only have more.
    if (n > found) std::fprintf(stderr, "the warning pass found more: %zu and %zu\n", n, found);
  }
  {
    auto t0 = std::chrono::steady_clock::now();
    vek::findWarnings(program, 1);
    auto t1 = std::chrono::steady_clock::now();
    single.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%s, %.1f MiB, median of %d runs, %zu warnings\n", std::string(shape->name).c_str(),
              size, runs, found);
  std::printf("translate, warnings on:  %.3f s (%.0f MiB/s)\n", withWarnings, size / withWarnings);
  std::printf("translate, warnings off: %.3f s (%.0f MiB/s)\n", without, size / without);
  std::printf("warnings alone: %.3f s on every processor, %.3f s on one (%.0f MiB/s)\n",
              median(alone), single[0], size / single[0]);
  std::printf("ratio on/off: %.3f (target: at most 1.15)\n", withWarnings / without);
  std::printf("from a buffer, as the command line: warnings on %.3f s, off %.3f s, ratio %.3f\n",
              median(bufferOn), median(bufferOff), median(bufferOn) / median(bufferOff));
  return 0;
}
