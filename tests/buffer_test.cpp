#include "buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

bool allAre(const char* p, std::size_t n, char c) {
  return std::all_of(p, p + n, [c](char x) { return x == c; });
}

// Sizes on both sides of where buffers stop coming from the C allocator and start being
// mapped, and of the huge-page size.
struct Pair {
  std::size_t head, rest;
};
const Pair kPairs[] = {
    {16, 100}, {4 * kKiB, 60 * kKiB}, {100 * kKiB, 200 * kKiB}, {1, 300 * kKiB},
    {800 * kKiB, 6 * kMiB}, {2 * kMiB, 2 * kMiB}, {3 * kMiB + 17, 5 * kMiB + 3},
};

TEST(Buffer, PairReservedTogetherStartsClearAndKeepsItsPartsApart) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::to_string(p.head) + " + " + std::to_string(p.rest));
    vek::Buffer head, rest;
    vek::Buffer::reserveTogether(head, p.head, rest, p.rest);
    ASSERT_GE(head.capacity(), p.head);
    ASSERT_GE(rest.capacity(), p.rest);
    EXPECT_TRUE(allAre(head.data(), head.capacity(), 0));
    EXPECT_TRUE(allAre(rest.data(), rest.capacity(), 0));
    // Every byte of each part is written; neither may reach into the other.
    head.resize(head.capacity());
    std::fill(head.data(), head.data() + head.size(), 'h');
    rest.resize(rest.capacity());
    std::fill(rest.data(), rest.data() + rest.size(), 'r');
    EXPECT_TRUE(allAre(head.data(), head.size(), 'h'));
    // The second part grows on its own, wherever that moves it, and the first stays as it was.
    const std::size_t written = rest.size();
    rest.reserve(3 * written);
    EXPECT_TRUE(allAre(rest.data(), written, 'r'));
    EXPECT_TRUE(allAre(rest.data() + written, rest.capacity() - written, 0));
    EXPECT_TRUE(allAre(head.data(), head.size(), 'h'));
    // So does the first.
    head.append(std::string(2 * head.size() + 1, 'H'));
    EXPECT_TRUE(allAre(rest.data(), written, 'r'));
  }
}

TEST(Buffer, SplitAtAPageKeepsBothPartsApartOrLeavesTheBufferWhole) {
  vek::Buffer b(4 * kMiB);
  b.append("head");
  const std::size_t before = b.capacity();
  // Not on a page boundary, at the start, at or past the end: nothing is given.
  for (const std::size_t at : {std::size_t{100}, std::size_t{0}, before, before + 4 * kKiB}) {
    EXPECT_EQ(b.splitPages(at).capacity(), 0u) << at;
    EXPECT_EQ(b.capacity(), before) << at;
  }
  vek::Buffer fromMalloc(10);
  EXPECT_EQ(fromMalloc.splitPages(0).capacity(), 0u);
  EXPECT_FALSE(b.resident(before));
#ifdef __linux__
  // A page of fresh capacity is in memory once written, not before.
  EXPECT_FALSE(b.resident(3 * kMiB + 5));
  b.data()[3 * kMiB + 5] = 'x';
  EXPECT_TRUE(b.resident(3 * kMiB + 5));
#endif
  vek::Buffer tail = b.splitPages(3 * kMiB + 4 * kKiB);
#ifdef __linux__
  ASSERT_EQ(tail.capacity(), before - (3 * kMiB + 4 * kKiB));
  EXPECT_EQ(b.capacity(), 3 * kMiB + 4 * kKiB);
  EXPECT_EQ(tail.data(), b.data() + b.capacity());
  tail.append(std::string(tail.capacity(), 't'));
  // The head grows past where the tail starts without writing into it, and the tail past its end.
  b.append(std::string(b.capacity(), 'h'));
  tail.append("more");
  EXPECT_TRUE(allAre(b.data() + 4, b.size() - 4, 'h'));
  EXPECT_TRUE(allAre(tail.data(), tail.size() - 4, 't'));
  EXPECT_EQ(b.view().substr(0, 4), "head");
#else
  EXPECT_EQ(tail.capacity(), 0u);
  EXPECT_EQ(b.capacity(), before);
#endif
}

TEST(Buffer, FreshCapacityReadsAsZeroHoweverTheBufferGrew) {
  // From the C allocator (a few bytes, then past what calloc gave), into a mapping, and a read
  // whole that fills its last huge page.
  vek::Buffer b;
  for (const std::size_t size : {std::size_t{10}, std::size_t{200}, 100 * kKiB, 240 * kKiB,
                                 300 * kKiB, 3 * kMiB}) {
    SCOPED_TRACE(size);
    const std::size_t before = b.size();
    b.reserve(size);
    EXPECT_TRUE(allAre(b.data() + before, b.capacity() - before, 0));
    b.resize(size);
    std::fill(b.data() + before, b.data() + size, 'x');
    EXPECT_TRUE(allAre(b.data(), size, 'x'));
  }
  for (const std::size_t size : {std::size_t{1}, 256 * kKiB, 2 * kMiB + 300 * kKiB, 2 * kMiB + 1}) {
    SCOPED_TRACE(size);
    vek::Buffer filled;
    filled.reserveFilled(size);
    ASSERT_GE(filled.capacity(), size);
    EXPECT_TRUE(allAre(filled.data(), filled.capacity(), 0));
  }
}

}  // namespace
