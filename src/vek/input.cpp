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

bool readInParallel(int fd, char* into, std::size_t size,
                    const std::function<void(std::size_t at, std::size_t n)>& read) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;  // a multiple of the huge page size
  static_assert(kPiece % kReadStretch == 0);
  std::atomic<bool> whole{true};
  try {
    parallelFor((size + kPiece - 1) / kPiece, availableProcessors(), [&](std::size_t k) {
      const std::size_t end = std::min(size, k * kPiece + kPiece);
      // One stretch at a time when someone looks at them, so that they are still in the cache.
      const std::size_t step = read ? kReadStretch : kPiece;
      for (std::size_t from = k * kPiece; from < end; from += step) {
        const std::size_t stop = std::min(end, from + step);
        for (std::size_t at = from; at < stop;) {
          if (!whole.load(std::memory_order_relaxed)) return;
          const ssize_t got = pread(fd, into + at, stop - at, static_cast<off_t>(at));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            whole = false;
            return;
          }
          at += static_cast<std::size_t>(got);
        }
        if (read) read(from, stop - from);
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  return whole;
}

}  // namespace vek
