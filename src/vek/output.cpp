#include "output.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>

namespace vek {

void writeAll(int fd, std::span<const std::string_view> pieces) {
  // The kernel writes at most about 2 GiB per call; larger pieces go through in several calls.
  constexpr std::size_t kMaxPerCall = std::size_t{1} << 30;
  constexpr std::size_t kMaxPieces = 64;  // per call; well below every system's IOV_MAX
  std::size_t at = 0;                     // the first piece not yet written whole
  std::string_view head;                  // what is left of pieces[at]
  if (!pieces.empty()) head = pieces[0];
  while (at < pieces.size()) {
    if (head.empty()) {
      if (++at < pieces.size()) head = pieces[at];
      continue;
    }
    iovec iov[kMaxPieces];
    int count = 0;
    std::size_t total = 0;
    for (std::size_t k = at; k < pieces.size() && count < static_cast<int>(kMaxPieces); ++k) {
      const std::string_view piece = k == at ? head : pieces[k];
      if (piece.empty()) continue;
      const std::size_t len = piece.size() < kMaxPerCall - total ? piece.size() : kMaxPerCall - total;
      iov[count++] = {const_cast<char*>(piece.data()), len};
      total += len;
      // The rest of a piece cut short here must go out before the next piece does.
      if (len < piece.size() || total == kMaxPerCall) break;
    }
    ssize_t written = writev(fd, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A descriptor that whoever opened it left non-blocking: wait until it takes more. A reader
      // that has gone shows at the next write.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      throw WriteError{errno};
    }
    if (written == 0) throw WriteError{EIO};  // no progress would mean looping forever
    auto left = static_cast<std::size_t>(written);
    while (at < pieces.size() && left > 0) {
      const std::size_t take = left < head.size() ? left : head.size();
      head.remove_prefix(take);
      left -= take;
      if (head.empty() && ++at < pieces.size()) head = pieces[at];
    }
  }
}

void writeAll(int fd, std::string_view first, std::string_view second) {
  const std::string_view pieces[2] = {first, second};
  writeAll(fd, pieces);
}

}  // namespace vek
