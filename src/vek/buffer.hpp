// A growable byte string for the translator's large texts: the source, the token texts, the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace vek {

// Large buffers are backed by anonymous memory mappings rather than the C++ allocator. Large inputs
// pay mostly for the first touch of each fresh page, so big buffers ask for transparent huge pages,
// grow with mremap (which moves page-table entries instead of copying bytes), and reserving
// capacity that is never written costs nothing. Small ones come from the C allocator, whose memory
// is already in place: a mapping costs two system calls and a fault per page, more than a small
// translation. Either way fresh capacity reads as zero; contents past size() are whatever was last
// written there.
class Buffer {
 public:
  // The sizes of a small page and of a huge page, to which mapped buffers are aligned.
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // `n` rounded up to whole small pages; std::bad_alloc when that overflows.
  static constexpr std::size_t roundToPages(std::size_t n) {
    if (n > SIZE_MAX - kPage) throw std::bad_alloc();
    return (n + kPage - 1) & ~(kPage - 1);
  }

  Buffer() = default;
  explicit Buffer(std::size_t capacity) { reserve(capacity); }
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  static Buffer copyOf(std::string_view text);
  // An empty buffer in the `capacity` bytes at `at`, memory that something else owns and that
  // outlives it: it never frees them, and moves out of them, copying what it holds, when it has to
  // grow. For a translation written where pages are in memory already.
  static Buffer borrow(char* at, std::size_t capacity);
  bool borrowed() const { return kind_ == Kind::kBorrowed; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for at least `capacity` bytes; throws std::bad_alloc when the system refuses.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  // Makes room for `bytes` that are all about to be written, such as a file read whole. A large
  // one gets the rest of its last huge page too when the bytes past that page's start would
  // otherwise fault in as many small pages: one huge page costs about as much as fifty small ones.
  void reserveFilled(std::size_t bytes);
  // Sets the size; new bytes up to `size` keep whatever the memory held.
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }

  // Room for `headBytes` in `head` and `restBytes` in `rest`, both empty: a large pair in one
  // mapping, the head first, so that the two share its huge pages and a small head costs no fresh
  // pages of its own; a small pair from the C allocator, as two.
  static void reserveTogether(Buffer& head, std::size_t headBytes, Buffer& rest,
                              std::size_t restBytes);

  // Gives the capacity from `at` on, rounded up to a huge page, to a new empty buffer, when that
  // leaves it a huge page or more; this one keeps the rest. Pages that were already touched stay
  // in memory and cost the new owner no fresh faults. `at` must not be below size().
  Buffer splitTail(std::size_t at);
  // Gives the capacity from `at` on, a multiple of the page size, to a new empty buffer, where a
  // part of a mapping can be given back on its own (not in the WebAssembly build); this one keeps
  // the rest. Empty, and this one unchanged, when that cannot be done. `at` must not be below
  // size().
  Buffer splitPages(std::size_t at);
  // Whether the page that holds byte `at` of the capacity is in memory already, so that writing
  // it costs no fault; false where that cannot be told.
  bool resident(std::size_t at) const;

  void append(std::string_view text) {
    if (capacity_ - size_ < text.size()) grow(size_ + text.size());
    // Short pieces are the common case (" = ", ";\n", one-letter names); a plain loop beats a
    // call into the C library for them.
    if (text.size() <= 16) {
      for (std::size_t i = 0; i < text.size(); ++i) data_[size_ + i] = text[i];
    } else {
      std::memcpy(data_ + size_, text.data(), text.size());
    }
    size_ += text.size();
  }
  // Room for at least `n` more bytes at the end, to be written directly and then taken with
  // `growBy`: for loops that append several pieces at a time.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  void growBy(std::size_t n) { size_ += n; }

  // The same for text that can be read for kPaddedRead bytes past its end: a short piece is copied
  // as one block of that size, whatever its length, which saves a branch on the length.
  static constexpr std::size_t kPaddedRead = 32;
  void appendPadded(std::string_view text) {
    if (text.size() <= kPaddedRead && capacity_ - size_ >= kPaddedRead) {
      std::memcpy(data_ + size_, text.data(), kPaddedRead);
      size_ += text.size();
    } else {
      append(text);
    }
  }

 private:
  void grow(std::size_t needed);
  void release();

  enum class Kind : unsigned char {
    kAllocated,  // from the C allocator
    kMapped,     // from mmap
    kBorrowed,   // owned elsewhere
  };
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  Kind kind_ = Kind::kAllocated;
};

}  // namespace vek
