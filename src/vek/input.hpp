// Reading a large file quickly.
#pragma once

#include <cstddef>
#include <functional>

#include "buffer.hpp"

namespace vek {

// Appends what `fd` holds from its position to its end to `into`, and returns 0, or the errno
// value of a failed read, which leaves `into` empty. Interrupted reads are retried.
int readToEnd(int fd, Buffer& into);

// Reads the first `size` bytes of the regular file `fd` into `into` with several threads at once:
// copying out of the page cache and the first touch of fresh memory are most of what reading
// costs, and both spread over the processors. False when any piece comes up short or fails, as
// when the file shrinks meanwhile; the caller then reads it the usual way, from the start. The
// file position is left as it was. `read`, when given, is called on the thread that read them
// with each stretch of bytes as soon as it is in, while they are still in the processor's cache:
// stretches of kReadStretch bytes from a multiple of it, the last one shorter.
constexpr std::size_t kReadStretch = std::size_t{256} << 10;
bool readInParallel(int fd, char* into, std::size_t size,
                    const std::function<void(std::size_t at, std::size_t n)>& read = {});

}  // namespace vek
