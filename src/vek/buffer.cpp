#include "buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vek {
namespace {

constexpr std::size_t kPage = 4096;
// Below this a buffer is too small for a huge page to matter.
constexpr std::size_t kHugePageWorthwhile = std::size_t{2} << 20;
// The smallest mapping worth making: buffers double from here.
constexpr std::size_t kMinCapacity = 64 * 1024;

std::size_t roundToPages(std::size_t n) {
  if (n > SIZE_MAX - kPage) throw std::bad_alloc();
  return (n + kPage - 1) & ~(kPage - 1);
}

void adviseHuge(void* p, std::size_t n) {
  if (n >= kHugePageWorthwhile) madvise(p, n, MADV_HUGEPAGE);  // advice only; failure is harmless
}

// Small mappings freed on a thread are kept for its next buffers. A front end that translates
// thousands of small files on every processor would otherwise map and unmap several buffers per
// file, and every unmapping takes the address space's lock and flushes the other processors'
// address caches, so that the threads spend their time waiting on each other.
class MappingCache {
 public:
  // Mappings above this size are rare and large enough to pay for their own mapping.
  static constexpr std::size_t kLargest = std::size_t{1} << 20;
  ~MappingCache() {
    for (std::size_t i = 0; i < count_; ++i) munmap(kept_[i].data, kept_[i].capacity);
    count_ = 0;
    // Buffers of the thread that are destroyed after the cache unmap their memory themselves.
    closed_ = true;
  }
  bool keep(char* data, std::size_t capacity) {
    if (closed_ || capacity > kLargest || count_ == kSlots) return false;
    kept_[count_++] = {data, capacity};
    return true;
  }
  // The smallest kept mapping of at least `capacity` bytes, cleared to zero as a fresh one reads,
  // or null.
  char* take(std::size_t capacity, std::size_t& got) {
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].capacity >= capacity && (best == count_ || kept_[i].capacity < kept_[best].capacity)) best = i;
    }
    if (best == count_) return nullptr;
    char* data = kept_[best].data;
    got = kept_[best].capacity;
    kept_[best] = kept_[--count_];
    std::memset(data, 0, got);
    return data;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct Kept {
    char* data;
    std::size_t capacity;
  };
  Kept kept_[kSlots];
  std::size_t count_ = 0;
  bool closed_ = false;
};

thread_local MappingCache mappingCache;

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() {
  if (data_ != nullptr && !mappingCache.keep(data_, capacity_)) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

Buffer Buffer::copyOf(std::string_view text) {
  Buffer b(text.size());
  b.append(text);
  return b;
}

Buffer Buffer::splitTail(std::size_t at) {
  // At a huge-page boundary of the address space, so that neither part splits a huge page.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  Buffer tail;
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const std::size_t cut = ((base + at + kHugePage - 1) & ~(kHugePage - 1)) - base;
  // Less than a huge page is not worth a mapping of its own, and this buffer keeps its start.
  if (data_ == nullptr || cut == 0 || cut >= capacity_ || capacity_ - cut < kHugePage) return tail;
  tail.data_ = data_ + cut;
  tail.capacity_ = capacity_ - cut;
  capacity_ = cut;
  return tail;
}

void Buffer::grow(std::size_t needed) {
  std::size_t target = capacity_ > SIZE_MAX / 2 ? needed : capacity_ * 2;
  if (target < needed) target = needed;
  if (target < kMinCapacity) target = kMinCapacity;
  target = roundToPages(target);
  void* p;
  if (data_ == nullptr) {
    std::size_t kept = 0;
    if (char* reused = mappingCache.take(target, kept)) {
      data_ = reused;
      capacity_ = kept;
      return;
    }
    p = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
#ifdef __linux__
    p = mremap(data_, capacity_, target, MREMAP_MAYMOVE);
#else  // WebAssembly: a new mapping and a copy
    p = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      std::memcpy(p, data_, size_);
      munmap(data_, capacity_);
    }
#endif
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  adviseHuge(p, target);
  data_ = static_cast<char*>(p);
  capacity_ = target;
}

}  // namespace vek
