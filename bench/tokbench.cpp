// What the tokenizer costs alone: strips and cuts FILE into tokens again and again on one thread,
// each time from a fresh copy of the source, and prints the best and the median processor time of
// the thread per cut, with the throughput in MiB of source per second. The copy is made before the
// clock starts; the time includes the kernel's zeroing of the fresh pages of each token list.
//
//   vektokbench FILE [RUNS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tokenizer.hpp"

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vektokbench FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::string source;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::ios_base::failure("cannot open");
    source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::ios_base::failure("cannot read");
  } catch (const std::ios_base::failure&) {
    std::fprintf(stderr, "vektokbench: cannot read %s\n", argv[1]);
    return 1;
  }
  // The whole source as one piece: the split for large sources would hand pieces to other
  // threads, whose time the clock of this one does not see.
  const vek::Split oneThread{source.size() + 1, 1};
  std::vector<double> times;
  std::size_t tokens = 0;
  for (int r = 0; r < runs; ++r) {
    vek::Buffer code = vek::Buffer::copyOf(source);
    const double before = threadSeconds();
    const vek::TokenList list = vek::tokenizeSplit(std::move(code), oneThread,
                                                   [](std::span<const std::string_view>) {});
    times.push_back(threadSeconds() - before);
    tokens = list.size();
  }
  std::sort(times.begin(), times.end());
  const double mib = double(source.size()) / (1 << 20);
  std::printf("%.1f MiB in, %zu tokens: best %.6f s, median %.6f s (%.0f MiB/s)\n", mib, tokens,
              times.front(), times[times.size() / 2], mib / times[times.size() / 2]);
  return 0;
}
