#include "buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vek {
namespace {

// Short names for the page sizes of the buffers below, outside the class as inside it.
constexpr std::size_t kPage = Buffer::kPage;
constexpr std::size_t kHugePage = Buffer::kHugePage;
// Below this a buffer is too small for a huge page to matter.
constexpr std::size_t kHugePageWorthwhile = Buffer::kHugePage;
// The smallest mapping worth making: mapped buffers double from here, and smaller ones come from
// the C allocator.
constexpr std::size_t kMinCapacity = 256 * 1024;

void adviseHuge(void* p, std::size_t n) {
  if (n >= kHugePageWorthwhile) madvise(p, n, MADV_HUGEPAGE);  // advice only; failure is harmless
}

// A fresh mapping of `n` bytes. One large enough for huge pages starts on a huge-page boundary:
// otherwise the pages before the first boundary, up to a huge page's worth, fault in one small
// page at a time, which is most of what a source of a few MiB would pay for its buffers.
void* mapFresh(std::size_t n) {
  if (n < kHugePageWorthwhile) {
    return mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  void* p = mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  if (start != at) munmap(p, start - at);
  if (start + n != at + n + kHugePage) munmap(reinterpret_cast<void*>(start + n), at + kHugePage - start);
  return reinterpret_cast<void*>(start);
}

#ifdef __linux__
// `old`, of `size` bytes, grown to `n`. A buffer the kernel moves where it likes lands on any
// small-page boundary, which breaks the huge pages already touched into small ones and leaves
// the new ones to fault in one small page at a time up to the first boundary: a large one moves
// to the same offset within a huge page as before. The bytes past its last huge-page boundary,
// which stand in small pages, are copied rather than moved: moved, they would make the rest of
// the huge page around them fault in small pages too.
void* remapAligned(void* old, std::size_t size, std::size_t n) {
  if (n < kHugePageWorthwhile) return mremap(old, size, n, MREMAP_MAYMOVE);
  void* room = mmap(nullptr, n + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return mremap(old, size, n, MREMAP_MAYMOVE);
  const auto at = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(old) & (kHugePage - 1);
  std::uintptr_t start = (at & ~(kHugePage - 1)) + offset;
  if (start < at) start += kHugePage;
  std::size_t whole = offset == 0 ? size & ~(kHugePage - 1) : size;
  if (whole == 0) whole = size;
  void* p = mremap(old, whole, n, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(start));
  if (p == MAP_FAILED) {
    munmap(room, n + kHugePage);
    return mremap(old, size, n, MREMAP_MAYMOVE);
  }
  if (whole < size) {
    std::memcpy(static_cast<char*>(p) + whole, static_cast<char*>(old) + whole, size - whole);
    munmap(static_cast<char*>(old) + whole, size - whole);
  }
  // What is left of the room on either side.
  if (start != at) munmap(room, start - at);
  if (start + n != at + n + kHugePage) munmap(reinterpret_cast<void*>(start + n), at + kHugePage - start);
  return p;
}
#endif

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      kind_(std::exchange(other.kind_, Kind::kAllocated)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    kind_ = std::exchange(other.kind_, Kind::kAllocated);
  }
  return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() {
  if (kind_ == Kind::kMapped) {
    munmap(data_, capacity_);
  } else if (kind_ == Kind::kAllocated) {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  kind_ = Kind::kAllocated;
}

Buffer Buffer::borrow(char* at, std::size_t capacity) {
  Buffer b;
  b.data_ = at;
  b.capacity_ = capacity;
  b.kind_ = Kind::kBorrowed;
  return b;
}

Buffer Buffer::copyOf(std::string_view text) {
  Buffer b(text.size());
  b.append(text);
  return b;
}

void Buffer::reserveTogether(Buffer& head, std::size_t headBytes, Buffer& rest,
                             std::size_t restBytes) {
  const std::size_t cut = roundToPages(headBytes);
#ifdef __linux__
  const bool apart = restBytes > SIZE_MAX - cut || cut + restBytes < kMinCapacity;
#else  // WebAssembly: a mapping is given back only whole, and two parts of one never are
  const bool apart = true;
#endif
  if (apart) {
    head.reserve(headBytes);
    rest.reserve(restBytes);
    return;
  }
  Buffer both(cut + restBytes);
  head = Buffer();
  head.data_ = both.data_;
  head.capacity_ = cut;
  head.kind_ = Kind::kMapped;
  both.data_ += cut;
  both.capacity_ -= cut;
  rest = std::move(both);
}

Buffer Buffer::splitTail(std::size_t at) {
  // At a huge-page boundary of the address space, so that neither part splits a huge page.
  Buffer tail;
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const std::size_t cut = ((base + at + kHugePage - 1) & ~(kHugePage - 1)) - base;
  // Less than a huge page is not worth a mapping of its own, and this buffer keeps its start.
  if (kind_ != Kind::kMapped || cut == 0 || cut >= capacity_ || capacity_ - cut < kHugePage) {
    return tail;
  }
  tail.data_ = data_ + cut;
  tail.capacity_ = capacity_ - cut;
  tail.kind_ = Kind::kMapped;
  capacity_ = cut;
  return tail;
}

Buffer Buffer::splitPages(std::size_t at) {
  Buffer tail;
#ifdef __linux__
  if (kind_ != Kind::kMapped || at % kPage != 0 || at == 0 || at >= capacity_) return tail;
  tail.data_ = data_ + at;
  tail.capacity_ = capacity_ - at;
  tail.kind_ = Kind::kMapped;
  capacity_ = at;
#else
  (void)at;
#endif
  return tail;
}

bool Buffer::resident(std::size_t at) const {
#ifdef __linux__
  if (at >= capacity_) return false;
  const auto page = reinterpret_cast<std::uintptr_t>(data_ + at) & ~std::uintptr_t{kPage - 1};
  unsigned char in = 0;
  return mincore(reinterpret_cast<void*>(page), kPage, &in) == 0 && (in & 1) != 0;
#else
  (void)at;
  return false;
#endif
}

void Buffer::reserveFilled(std::size_t bytes) {
  // Past this many bytes in small pages, a huge page in their place costs less.
  constexpr std::size_t kSmallPagesWorthAHuge = 256 * 1024;
  const std::size_t tail = bytes & (kHugePage - 1);
  if (tail >= kSmallPagesWorthAHuge && bytes <= SIZE_MAX - kHugePage) {
    bytes += kHugePage - tail;
  }
  reserve(bytes);
}

void Buffer::grow(std::size_t needed) {
  std::size_t target = capacity_ > SIZE_MAX / 2 ? needed : capacity_ * 2;
  if (target < needed) target = needed;
  if (target < kMinCapacity && kind_ == Kind::kAllocated) {
    // Rounded so that a buffer grown a few bytes at a time still doubles.
    target = (target + 63) & ~std::size_t{63};
    void* p = data_ == nullptr ? std::calloc(target, 1) : std::realloc(data_, target);
    if (p == nullptr) throw std::bad_alloc();
    // calloc has cleared what it gives, and knows which of it is fresh memory that needs no
    // clearing: writing zeros over that would touch every page of it.
    if (data_ != nullptr) std::memset(static_cast<char*>(p) + capacity_, 0, target - capacity_);
    data_ = static_cast<char*>(p);
    capacity_ = target;
    return;
  }
  target = roundToPages(target);
  void* p;
  if (data_ == nullptr) {
    p = mapFresh(target);
  } else if (kind_ == Kind::kBorrowed) {
    // Only what it holds: the rest of the memory it borrowed was never its own to read.
    p = mapFresh(target);
    if (p != MAP_FAILED) std::memcpy(p, data_, size_);
  } else if (kind_ == Kind::kAllocated) {
    p = mapFresh(target);
    if (p != MAP_FAILED) {
      std::memcpy(p, data_, capacity_);
      std::free(data_);
    }
  } else {
#ifdef __linux__
    p = remapAligned(data_, capacity_, target);
#else  // WebAssembly: a new mapping and a copy
    p = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      std::memcpy(p, data_, capacity_);
      munmap(data_, capacity_);
    }
#endif
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  adviseHuge(p, target);
  data_ = static_cast<char*>(p);
  capacity_ = target;
  kind_ = Kind::kMapped;
}

}  // namespace vek
