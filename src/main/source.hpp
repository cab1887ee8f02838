// The source of the run without arguments: in/simple.vek read whole, and cut into tokens.
//
// A regular file that is read on one thread is mapped rather than read: the first pass of the
// tokenizer reads its bytes from the page cache and writes them stripped into fresh memory, where
// a read would have copied them first. A file that shrinks meanwhile reads as zeros past its
// new end rather than raising SIGBUS (see MappedFile), and one that shrinks, grows or is written
// is then read again the usual way, so that what is printed and translated is one reading of the
// file. The mapping is given back once the bytes are stripped.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "buffer.hpp"
#include "mapped.hpp"
#include "tokenizer.hpp"

namespace vekcli {

// Below a few MiB, starting threads costs more than they save.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

// The whole file, or nothing: a file that cannot be read translates as empty input. `error` keeps
// the reason for the diagnostics.
struct Source {
  // The file's bytes; for a mapped file, the room they are stripped into, taken before the file is
  // read at all, so that a file too large for memory fails as soon as when it is read.
  vek::Buffer code;
  int error = 0;
  // For a large file, the comment states of its stretches, found as it was read.
  std::optional<vek::CommentEnds> ends;
  MappedFile mapped;
  // The mapped file, open until its bytes are stripped, and when it was last written as it was
  // mapped.
  timespec written{};
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
  } file;
};

// `again` is the read after a failure, which only a regular file can answer: a pipe or a terminal
// would wait for new input forever (or hand over different bytes), so they are refused at once;
// it never maps the file.
Source readSource(const char* path, bool again = false);

// Cuts `source`, which it takes the bytes of, into tokens; `stripped` is called once with the
// stripped text, as by tokenizeSplit. A mapped file that changed before its bytes were all
// stripped is read again and cut instead, and only that is handed to `stripped`.
vek::TokenList tokenizeSource(Source& source,
                              const std::function<void(std::span<const std::string_view>)>& stripped);

}  // namespace vekcli
