// Reading a large file quickly.
#pragma once

#include <cstddef>

#include "buffer.hpp"

namespace vek {

// Appends what `fd` holds from its position to its end to `into`, and returns 0, or the errno
// value of a failed read, which leaves `into` empty. Interrupted reads are retried.
int readToEnd(int fd, Buffer& into);

// Reads the first `size` bytes of the regular file `fd` into `into` with several threads at once:
// copying out of the page cache and the first touch of fresh memory are most of what reading
// costs, and both spread over the processors. False when any piece comes up short or fails, as
// when the file shrinks meanwhile; the caller then reads it the usual way, from the start. The
// file position is left as it was.
bool readInParallel(int fd, char* into, std::size_t size);

}  // namespace vek
