// The floor for the benchmark: reads in/simple.vek whole and writes it to standard output twice,
// the least that any translator of the file has to do (the translator prints the stripped source
// and then a translation of about the same size). It reads with one read call after another into
// the kind of buffer the translator uses, and writes as the translator does. Built as
// vekfloor-parallel, it reads a large file with several threads at once, as the translator does.
#include <fcntl.h>
#include <unistd.h>

#include "buffer.hpp"
#include "input.hpp"
#include "output.hpp"

int main() {
  vek::Buffer code;
  int fd = open("in/simple.vek", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  code.reserve(size > 0 ? static_cast<std::size_t>(size) + 1 : 1);
#ifdef VEK_FLOOR_PARALLEL
  if (size > 0 && vek::readInParallel(fd, code.data(), static_cast<std::size_t>(size))) {
    code.resize(static_cast<std::size_t>(size));
    lseek(fd, size, SEEK_SET);
  }
#endif
  for (;;) {
    if (code.size() == code.capacity()) code.reserve(code.capacity() + 1);
    ssize_t got = read(fd, code.data() + code.size(), code.capacity() - code.size());
    if (got <= 0) break;
    code.resize(code.size() + static_cast<std::size_t>(got));
  }
  close(fd);
  vek::writeAll(STDOUT_FILENO, code.view(), code.view());
  return 0;
}
