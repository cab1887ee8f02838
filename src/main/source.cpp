#include "source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "input.hpp"
#include "parallel.hpp"

namespace vekcli {
namespace {

// Room past the end of the source, so that the tokenizer can pad it without growing the buffer.
constexpr std::size_t kReadSlack = 4096;

// Reads the open file `fd` from its position on into `s`; `size` is what its status gave, 0 for
// anything but a regular file.
void readOpen(Source& s, int fd, std::size_t size, bool again) {
  if (size > 0) {
    s.code.reserveFilled(size + kReadSlack);
    // The read below then only looks for bytes added since.
    if (!again && size >= kParallelBytes) {
      // Only a source cut in pieces on several threads asks where comments stand.
      static_assert(vek::CommentEnds::kStride == vek::kReadStretch);
      std::function<void(std::size_t, std::size_t)> note;
      if (vek::availableProcessors() > 1) {
        vek::CommentEnds& ends = s.ends.emplace(size);
        note = [&ends, bytes = s.code.data()](std::size_t at, std::size_t n) { ends.note(bytes, at, n); };
      }
      if (vek::readInParallel(fd, s.code.data(), size, note) &&
          lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size)) {
        s.code.resize(size);
      } else {
        s.ends.reset();
      }
    }
  }
  s.error = vek::readToEnd(fd, s.code);
}

// Why the tokenizing of a mapped source stopped: the file is no longer what was mapped.
struct SourceChanged {};

}  // namespace

Source::Descriptor::Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Source::Descriptor& Source::Descriptor::operator=(Descriptor&& other) noexcept {
  std::swap(fd, other.fd);
  return *this;
}

Source::Descriptor::~Descriptor() {
  if (fd >= 0) close(fd);
}

Source readSource(const char* path, bool again) {
  Source s;
  int fd = open(path, O_RDONLY | O_CLOEXEC | (again ? O_NONBLOCK : 0));
  if (fd < 0) {
    s.error = errno;
    return s;
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (again && !regular) {
    close(fd);
    s.error = EINVAL;
    return s;
  }
  const std::size_t size = regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // The threads of a parallel read copy faster than one thread maps. A file that holds no blocks
  // is read: one of the kernel's own, as under /sys, may not be memory at all.
  if (!again && size > 0 && st.st_blocks > 0 &&
      (size < kParallelBytes || vek::availableProcessors() == 1)) {
    s.code.reserveFilled(size + kReadSlack);
    // Every page is read right away: mapping them all at once costs less than a fault apiece.
    s.mapped = MappedFile(fd, size, true);
    if (s.mapped.mapped()) {
      s.file.fd = fd;
      s.written = st.st_mtim;
      return s;
    }
  }
  readOpen(s, fd, size, again);
  close(fd);
  return s;
}

vek::TokenList tokenizeSource(Source& source,
                              const std::function<void(std::span<const std::string_view>)>& stripped) {
  if (!source.mapped.mapped()) {
    const vek::Split split = vek::defaultSplit(source.code.size());
    // Bytes added to the file since it was measured leave the states noted about another size.
    return vek::tokenizeSplit(std::move(source.code), split, stripped,
                              source.ends ? &*source.ends : nullptr);
  }
  const std::size_t size = source.mapped.view().size();
  try {
    const vek::Split split = vek::defaultSplit(size);
    vek::TokenList list = vek::tokenizeSplit(
        source.mapped.view(), split,
        [&](std::span<const std::string_view> text) {
          // The mapping is read no more. The file's size and the time it was last written tell
          // whether it is still what was mapped: one that shrank within its last page reads as
          // zeros there without a fault, one that grew has bytes that the usual read would have
          // taken too, and one written over meanwhile may have been read half before and half
          // after.
          struct stat now {};
          if (source.mapped.changed() || fstat(source.file.fd, &now) != 0 ||
              static_cast<std::size_t>(now.st_size) != size ||
              now.st_mtim.tv_sec != source.written.tv_sec ||
              now.st_mtim.tv_nsec != source.written.tv_nsec) {
            throw SourceChanged{};
          }
          // The stripped text is in memory of its own, and the cut reads only that: the mapping
          // is given back before it, so that the file's pages and the token text are never
          // counted together.
          source.mapped = MappedFile();
          source.file = Source::Descriptor();
          stripped(text);
        },
        std::move(source.code));
    return list;
  } catch (const SourceChanged&) {
    Source again;
    struct stat st {};
    if (lseek(source.file.fd, 0, SEEK_SET) != 0 || fstat(source.file.fd, &st) != 0) {
      again.error = errno;
    } else {
      readOpen(again, source.file.fd, static_cast<std::size_t>(st.st_size), false);
    }
    source = std::move(again);
    return tokenizeSource(source, stripped);
  }
}

}  // namespace vekcli
