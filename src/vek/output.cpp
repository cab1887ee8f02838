#include "output.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>

namespace vek {

void writeAll(int fd, std::string_view first, std::string_view second) {
  // The kernel writes at most about 2 GiB per call; larger pieces go through in several calls.
  constexpr std::size_t kMaxPerCall = std::size_t{1} << 30;
  std::string_view parts[2] = {first, second};
  int at = 0;
  while (at < 2) {
    if (parts[at].empty()) {
      ++at;
      continue;
    }
    iovec iov[2];
    int count = 0;
    for (int k = at; k < 2; ++k) {
      if (parts[k].empty()) continue;
      std::size_t len = parts[k].size() < kMaxPerCall ? parts[k].size() : kMaxPerCall;
      iov[count++] = {const_cast<char*>(parts[k].data()), len};
      // The rest of a piece cut short here must go out before the next piece does.
      if (len < parts[k].size()) break;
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
    while (at < 2 && left > 0) {
      std::size_t take = left < parts[at].size() ? left : parts[at].size();
      parts[at].remove_prefix(take);
      left -= take;
      if (parts[at].empty()) ++at;
    }
  }
}

}  // namespace vek
