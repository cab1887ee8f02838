// Sharing independent pieces of work among threads.
#pragma once

#include <cstddef>
#include <functional>

namespace vek {

// Runs work(0) to work(count - 1) on up to `threads` threads, the calling one included, each
// taking the next piece when it is done with one, and rethrows the first failure of any of them.
// The other threads stay from one call to the next, waiting, so a call costs no thread start.
void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// The number of processors this process may run on.
unsigned availableProcessors();

}  // namespace vek
