#include "input.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include "parallel.hpp"

namespace vek {

int readToEnd(int fd, Buffer& into) {
  // One call reads at most about 1 GiB; the loop takes the rest.
  constexpr std::size_t kMaxRead = std::size_t{1} << 30;
  for (;;) {
    if (into.size() == into.capacity()) into.reserve(into.capacity() + 1);
    const std::size_t room = std::min(into.capacity() - into.size(), kMaxRead);
    const ssize_t got = read(fd, into.data() + into.size(), room);
    if (got < 0) {
      if (errno == EINTR) continue;
      into.resize(0);
      return errno;
    }
    if (got == 0) return 0;
    into.growBy(static_cast<std::size_t>(got));
  }
}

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
