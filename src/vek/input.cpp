#include "input.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include "parallel.hpp"

namespace vek {

bool readInParallel(int fd, char* into, std::size_t size) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;  // a multiple of the huge page size
  std::atomic<bool> whole{true};
  try {
    parallelFor((size + kPiece - 1) / kPiece, availableProcessors(), [&](std::size_t k) {
      std::size_t at = k * kPiece;
      const std::size_t end = std::min(size, at + kPiece);
      while (at < end && whole.load(std::memory_order_relaxed)) {
        const ssize_t got = pread(fd, into + at, end - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          whole = false;
          return;
        }
        at += static_cast<std::size_t>(got);
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  return whole;
}

}  // namespace vek
