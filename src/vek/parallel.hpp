// Sharing independent pieces of work among threads.
#pragma once

#include <cstddef>
#include <functional>

namespace vek {

// Runs work(0) to work(count - 1) on up to `threads` threads, the calling one included, each
// taking the next piece when it is done with one, and rethrows the first failure of any of them.
// The other threads stay from one call to the next, waiting, so a call costs no thread start.
void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// Within its scope, the parallelFor calls of the thread that made it are work in the background:
// the waiting threads take their pieces only when no other call wants them, so that they fill
// the time that other calls leave processors idle. A call made from outside the pool leaves all
// its pieces to them and waits, so that it does not compete with their other work; one made from
// a piece of work in the pool works on its own pieces too. So a piece of work in the pool must
// never wait for a call in the background made elsewhere: the pool's threads may all be such
// pieces, and none would be left to take it.
class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

 private:
  bool before_;
};

// The number of processors this process may run on.
unsigned availableProcessors();

}  // namespace vek
