// vekoptions [MIB] [RUNS]: the cost of the library's options on a generated program of MIB MiB
// (default 256) of ordinary code. Times vek::translate, the entry point that front ends call, with
// warnings off and on and with engine mode off and on, each the median of RUNS runs (default 5)
// taken in turn, on every processor and on one; prints each time and its ratio to the plain
// translation with warnings off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generator.hpp"
#include "translate.hpp"

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string source;
  vekbench::generate(vekbench::Shape::kOrdinary, mib << 20, 1, source);
  struct Setting {
    const char* name;
    vek::Options options;
  };
  for (unsigned threads : {0u, 1u}) {
    const Setting settings[] = {
        {"plain, warnings off", {.engine = false, .warnings = false, .threads = threads}},
        {"plain, warnings on", {.engine = false, .warnings = true, .threads = threads}},
        {"engine, warnings off", {.engine = true, .warnings = false, .threads = threads}},
        {"engine, warnings on", {.engine = true, .warnings = true, .threads = threads}},
    };
    std::vector<std::vector<double>> times(std::size(settings));
    std::vector<std::size_t> diagnostics(std::size(settings));
    for (int run = 0; run < runs; ++run) {
      for (std::size_t s = 0; s < std::size(settings); ++s) {
        const auto start = std::chrono::steady_clock::now();
        const vek::Result r = vek::translate(source, settings[s].options);
        times[s].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r.ok) {
          std::fprintf(stderr, "vekoptions: the program failed: %s\n", r.failure.c_str());
          return 1;
        }
        diagnostics[s] = r.diagnostics.size();
      }
    }
    std::printf("%zu MiB, %s, median of %d:\n", mib,
                threads == 1 ? "one thread" : "every processor", runs);
    double base = 0;
    for (std::size_t s = 0; s < std::size(settings); ++s) {
      std::sort(times[s].begin(), times[s].end());
      const double median = times[s][times[s].size() / 2];
      if (s == 0) base = median;
      std::printf("  %-22s %7.3f s  %5.2fx  %zu diagnostics\n", settings[s].name, median,
                  median / base, diagnostics[s]);
    }
  }
}
