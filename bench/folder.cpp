// vekfolder DIR FILES BYTES: writes a project tree of FILES generated Vek programs holding about
// BYTES in all below DIR, 50 files to a folder and folders two deep, sizes varying from a fifth to
// nearly twice the mean as script files do.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "generator.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vekfolder DIR FILES BYTES\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t files = std::strtoull(argv[2], nullptr, 10);
  const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
  if (files == 0) return 2;
  std::size_t total = 0;
  std::uint64_t seed = 1;
  std::string program, item;
  for (std::size_t i = 0; i < files; ++i) {
    // Sizes from 0.2 to 1.8 times the mean still wanted, in a fixed order that averages to 1. A
    // file is whole generated programs of one top-level item each, put together while that comes
    // nearer to its size, so that it is valid code however it is cut.
    const double left = bytes > total ? double(bytes - total) / double(files - i) : 0;
    const double want = left * (0.2 + 1.6 * double((i * 7919) % 100) / 99.0);
    program.clear();
    do {
      item.clear();
      vekbench::generate(vekbench::Shape::kOrdinary, 1, seed++, item);
      program.append(item);
    } while (double(program.size()) + double(item.size()) / 2 < want);
    const std::filesystem::path folder =
        dir / ("part" + std::to_string(i / 500)) / ("unit" + std::to_string(i / 50 % 10));
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / ("script" + std::to_string(i) + ".vek"), std::ios::binary);
    out.write(program.data(), static_cast<std::streamsize>(program.size()));
    if (!out) return 1;
    total += program.size();
  }
  std::printf("%zu files, %zu bytes\n", files, total);
  return 0;
}
