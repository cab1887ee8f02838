#include "mapped.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vekcli {
namespace {

// The mappings the signal handler knows, by address range; a free slot has begin 0.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> changed{false};
};
constexpr int kSlots = 64;
Slot slots[kSlots];
std::uintptr_t pageSize = 4096;
struct sigaction previous {};
std::once_flag installed;

void onBus(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : slots) {
    const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    // The rest of the mapping becomes zero pages; the read that faulted is then retried.
    const std::uintptr_t page = at & ~(pageSize - 1);
    void* zero = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                      MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zero != MAP_FAILED) {
      s.changed.store(true, std::memory_order_release);
      return;
    }
  }
  // Not a mapping of ours: the signal takes its usual course once the read is retried.
  sigaction(SIGBUS, &previous, nullptr);
}

void install() {
  pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = onBus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
}

}  // namespace

MappedFile::MappedFile(int fd, std::size_t size, bool populate) {
  if (size == 0) return;
  std::call_once(installed, install);
  int free = -1;
  for (int k = 0; k < kSlots && free < 0; ++k) {
    std::uintptr_t expected = 0;
    // A slot is claimed with a begin that no mapping has, then given its range.
    if (slots[k].begin.compare_exchange_strong(expected, 1)) free = k;
  }
  if (free < 0) return;
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) {
    slots[free].begin.store(0);
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  slots[free].changed.store(false);
  slots[free].end.store(begin + ((size + pageSize - 1) & ~(pageSize - 1)), std::memory_order_release);
  slots[free].begin.store(begin, std::memory_order_release);
  data_ = static_cast<const char*>(p);
  size_ = size;
  slot_ = free;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), slot_(other.slot_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.slot_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    slot_ = other.slot_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.slot_ = -1;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

bool MappedFile::changed() const {
  return slot_ >= 0 && slots[slot_].changed.load(std::memory_order_acquire);
}

void MappedFile::release() {
  if (data_ == nullptr) return;
  // The slot goes first: once it is free, another mapping may take these addresses.
  slots[slot_].end.store(0);
  slots[slot_].begin.store(0, std::memory_order_release);
  munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  slot_ = -1;
}

}  // namespace vekcli
