// What the tokenizer costs alone: strips and cuts FILE into tokens again and again on one thread,
// each time from a fresh copy of the source, and prints the best and the median processor time of
// the thread per cut, with the throughput in MiB of source per second. The copy is made before the
// clock starts; the time includes the kernel's zeroing of the fresh pages of each token list.
//
//   vektokbench FILE [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "threadclock.hpp"
#include "tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vektokbench FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const std::optional<std::string> read = vekbench::readSource("vektokbench", argv[1]);
  if (!read) return 1;
  const std::string& source = *read;
  // The whole source as one piece: the split for large sources would hand pieces to other
  // threads, whose time the clock of this one does not see.
  const vek::Split oneThread{source.size() + 1, 1};
  std::vector<double> times;
  std::size_t tokens = 0;
  for (int r = 0; r < runs; ++r) {
    vek::Buffer code = vek::Buffer::copyOf(source);
    const double before = vekbench::threadSeconds();
    const vek::TokenList list = vek::tokenizeSplit(std::move(code), oneThread,
                                                   [](std::span<const std::string_view>) {});
    times.push_back(vekbench::threadSeconds() - before);
    tokens = list.size();
  }
  const vekbench::BestAndMedian t = vekbench::bestAndMedian(times);
  const double mib = double(source.size()) / (1 << 20);
  std::printf("%.1f MiB in, %zu tokens: best %.6f s, median %.6f s (%.0f MiB/s)\n", mib, tokens,
              t.best, t.median, mib / t.median);
  return 0;
}
