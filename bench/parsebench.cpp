// What the parser costs alone: cuts FILE into tokens once, on one thread, then parses the token
// list again and again and prints the best and the median processor time per parse, with the
// parser's throughput in MiB of source per second. The time is the thread's own, so that other
// work on a busy machine shows less in it than in the wall clock; it includes the kernel's zeroing
// of the fresh pages that each translation is written to.
//
//   vekparsebench FILE [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "parser.hpp"
#include "threadclock.hpp"
#include "tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vekparsebench FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const std::optional<std::string> read = vekbench::readSource("vekparsebench", argv[1]);
  if (!read) return 1;
  const std::string& source = *read;
  const vek::TokenList tokens = vek::tokenizeSplit(
      vek::Buffer::copyOf(source), vek::Split{source.size() + 1, 1},
      [](std::span<const std::string_view>) {});
  std::vector<double> times;
  std::size_t outBytes = 0;
  for (int r = 0; r < runs; ++r) {
    const double before = vekbench::threadSeconds();
    try {
      outBytes = vek::Parse(tokens).size();
    } catch (const vek::Failure& f) {
      std::fprintf(stderr, "parse failed: %s\n", f.message.c_str());
      return 1;
    }
    times.push_back(vekbench::threadSeconds() - before);
  }
  const vekbench::BestAndMedian t = vekbench::bestAndMedian(times);
  const double mib = double(source.size()) / (1 << 20);
  std::printf("%.1f MiB in, %.1f MiB out: best %.5f s, median %.5f s (%.0f MiB/s)\n", mib,
              double(outBytes) / (1 << 20), t.best, t.median, mib / t.median);
  return 0;
}
