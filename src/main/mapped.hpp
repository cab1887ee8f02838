// A regular file's bytes seen through a read-only mapping, at no cost beyond the pages touched.
//
// The translator works on its own copy of a file and changes it in place; the diagnostics need
// the bytes as they were, and reading the file a second time would cost as much as the first
// read. A mapping shows the page cache instead. Its one danger is a file that shrinks meanwhile:
// reading a mapped page past the new end raises SIGBUS. Here that signal replaces the rest of the
// mapping with zero pages and marks it changed, so the reader goes on and the caller learns that
// the bytes it saw are not the file's.
#pragma once

#include <cstddef>
#include <string_view>

namespace vekcli {

class MappedFile {
 public:
  MappedFile() = default;
  // Maps the first `size` bytes of `fd`, a regular file; empty when that fails or there is no slot
  // left for the signal handler to know the mapping by. `populate` maps every page of it at once,
  // for bytes that are all about to be read, where each first read of a few pages would fault.
  MappedFile(int fd, std::size_t size, bool populate = false);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  bool mapped() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, size_}; }
  // Whether some of the bytes could not be read, because the file shrank: those read as zero.
  bool changed() const;

 private:
  void release();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;
};

}  // namespace vekcli
