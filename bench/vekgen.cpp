// vekgen SHAPE BYTES [SEED]: writes a generated Vek program to standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "generator.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vekgen SHAPE BYTES [SEED]\nshapes:");
    // A string_view need not end in a null byte, so the precision passes its length.
    for (const auto& s : vekbench::kShapes) std::fprintf(stderr, " %.*s", int(s.name.size()), s.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string shape = argv[1];
  for (const auto& s : vekbench::kShapes) {
    if (s.name != shape) continue;
    std::string out;
    // Without SEED the seed is 1, as in the benchmarks that generate their own source: `ordinary
    // 268435456` writes the program they measure at 256 MiB.
    vekbench::generate(s.shape, std::strtoull(argv[2], nullptr, 10),
                       argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1, out);
    // A short write exits with 1, apart from the 2 of wrong usage.
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
  }
  std::fprintf(stderr, "vekgen: no shape named %s\n", shape.c_str());
  return 2;
}
