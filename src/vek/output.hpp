// Writing whole texts to a file descriptor, with failures reported instead of lost.
#pragma once

#include <span>
#include <string_view>

namespace vek {

// A write to standard output failed (a full disk, a closed reader): the run has not produced its
// output, so it must not end as a success. `error` is the errno value.
struct WriteError {
  int error;
};

// Writes the pieces completely and in order, in as few system calls as the kernel allows; retries
// interrupted and partial writes, and waits on a descriptor that is not ready. Throws WriteError
// on any other failure.
void writeAll(int fd, std::span<const std::string_view> pieces);
void writeAll(int fd, std::string_view first, std::string_view second = {});

}  // namespace vek
