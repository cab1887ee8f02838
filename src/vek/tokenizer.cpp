#include "tokenizer.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <thread>

#include "cutting.hpp"
#include "output.hpp"
#include "parallel.hpp"

namespace vek {

const std::string_view delimiter = cutting::kDelimiterBytes;
const std::string_view whitespace = cutting::kWhitespaceBytes;
const std::vector<std::string_view> keywords(cutting::kKeywordList.begin(),
                                             cutting::kKeywordList.end());

bool byteArrayContains(std::string_view haystack, char needle) {
  for (char c : haystack) {
    if (c == needle) return true;
  }
  return false;
}

bool stringArrayContains(const std::vector<std::string_view>& haystack, std::string_view needle) {
  for (std::string_view s : haystack) {
    if (s.size() == needle.size() && std::memcmp(s.data(), needle.data(), s.size()) == 0) return true;
  }
  return false;
}

std::size_t skipSingleLineComment(std::string_view code, std::size_t i) {
  if (i >= code.size()) return code.size();
  const void* nl = std::memchr(code.data() + i, '\n', code.size() - i);
  return nl != nullptr ? static_cast<const char*>(nl) - code.data() : code.size();
}

std::size_t skipMultiLineComment(std::string_view code, std::size_t i) {
  if (i < code.size()) {
    const void* close = memmem(code.data() + i, code.size() - i, "*/", 2);
    if (close != nullptr) return static_cast<const char*>(close) - code.data() + 1;
  }
  return code.size() + 1;
}

namespace {

// What stripping a stretch of source left: its new length, where it ended, and how many of the
// bytes that survived lie from 0x80 up.
struct Stripped {
  std::size_t length = 0;
  InComment endsIn = InComment::kNone;
  std::size_t high = 0;
};

// The comment rules as a walk over runs. The text only shrinks, so it is compacted in place: each
// surviving run moves down whole, onto bytes that have already been read.
Stripped stripByRuns(char* p, std::size_t n, InComment in) {
  Stripped s;
  s.endsIn = walkComments(p, n, in, [&](std::size_t from, std::size_t to) {
    if (s.length != from) std::memmove(p + s.length, p + from, to - from);
    for (std::size_t i = s.length; i < s.length + (to - from); ++i) {
      s.high += static_cast<unsigned char>(p[i]) >> 7;
    }
    s.length += to - from;
    return true;
  });
  return s;
}

// A population count that needs no instruction beyond the base x86-64 set; a call to the
// compiler's library routine would cost more than the count.
inline int countBits(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

#ifdef VEK_CUTTING_AVX2
[[gnu::target("popcnt")]] std::size_t countWordsPopcnt(const std::uint64_t* words, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    count += static_cast<std::size_t>(__builtin_popcountll(words[i]));
  }
  return count;
}
#endif

// The set bits of `n` words; with the instruction for it on every machine that has AVX2.
std::size_t countWords(const std::uint64_t* words, std::size_t n) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return countWordsPopcnt(words, n);
#endif
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += static_cast<std::size_t>(countBits(words[i]));
  return count;
}

inline void mark(std::uint64_t* bits, std::size_t at) {
  bits[at >> 6] |= std::uint64_t{1} << (at & 63);
}

#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2")]] inline std::uint64_t equalBytes(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)))}
             << 32;
}

// Bits [from, to) of a word; from < 64, to <= 64.
inline std::uint64_t bitRange(std::size_t from, std::size_t to) {
  const std::uint64_t below = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return below & (~std::uint64_t{0} << from);
}

// The comment rules for the 64-byte block at `base` of [p, p + n) whose '/' bytes are `slash`, from
// byte `at` of the block (0 or 1: a marker that ended in the block before may have taken the first
// byte) in state `state`: the bits of the bytes that survive. Moves `at` and `state` on; `at` may
// end one past the block. Kept out of the block loop, which most blocks pass with one test.
[[gnu::target("avx2")]] [[gnu::noinline]] std::uint64_t commentsInBlock(
    const char* p, std::size_t n, std::size_t base, __m256i lo, __m256i hi, std::uint64_t slash,
    std::size_t& at, InComment& state) {
  const std::size_t len = n - base < 64 ? n - base : 64;
  const std::uint64_t star = equalBytes(lo, hi, '*');
  const std::uint64_t newline = equalBytes(lo, hi, '\n');
  // The byte after byte i of the block, or '0' past the end, which is neither '/' nor '*'.
  auto after = [&](std::size_t i) { return base + i + 1 < n ? p[base + i + 1] : '0'; };
  std::uint64_t keep = 0;
  std::size_t i = at;
  while (i < len) {
    if (state == InComment::kNone) {
      std::uint64_t m = slash & (~std::uint64_t{0} << i);
      std::size_t open = 64;
      for (; m != 0; m &= m - 1) {
        const auto j = static_cast<std::size_t>(__builtin_ctzll(m));
        const char next = after(j);
        if (next == '/' || next == '*') {
          open = j;
          break;
        }
      }
      if (open == 64) {
        keep |= bitRange(i, len);
        i = len;
        break;
      }
      if (open > i) keep |= bitRange(i, open);
      if (after(open) == '/') {
        state = InComment::kLine;
        i = open + 2;
      } else {
        state = InComment::kBlock;
        i = open + 1;  // the search for the end starts at the '*' that opened it
      }
    } else if (state == InComment::kLine) {
      const std::uint64_t m = newline & (~std::uint64_t{0} << i);
      if (m == 0) {
        i = len;
      } else {
        i = static_cast<std::size_t>(__builtin_ctzll(m)) + 1;  // the newline goes too
        state = InComment::kNone;
      }
    } else {
      std::uint64_t m = star & (~std::uint64_t{0} << i);
      i = len;
      for (; m != 0; m &= m - 1) {
        const auto j = static_cast<std::size_t>(__builtin_ctzll(m));
        if (after(j) == '/') {
          i = j + 2;
          state = InComment::kNone;
          break;
        }
      }
    }
  }
  at = i;
  return keep;
}

// For each 8-bit mask, the byte shuffle that moves the bytes it marks among 8 to the front, in
// order; `kHigh` for the second 8 of 16.
template <bool kHigh>
constexpr std::array<std::uint64_t, 256> kPackShuffle = [] {
  std::array<std::uint64_t, 256> shuffles{};
  for (std::size_t k = 0; k < 256; ++k) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      if ((k >> i) & 1) shuffles[k] |= std::uint64_t{i + (kHigh ? 8 : 0)} << (8 * j++);
    }
  }
  return shuffles;
}();

// Packs the bytes of the 64 at `from` whose bits are set in `keep` to `to`, 16 at a time, in two
// writes of 8 bytes each; each write lands at or before the bytes it was packed from, and after
// the 16 that hold them were read, so `to` may be `from` or lie before it. Returns the number
// packed.
[[gnu::target("avx2,bmi2,popcnt")]] inline std::size_t packBytes(const unsigned char* from,
                                                                 std::uint64_t keep,
                                                                 unsigned char* to) {
  std::size_t w = 0;
  for (int g = 0; g < 64; g += 16) {
    const std::uint64_t low = (keep >> g) & 0xFF, high = (keep >> (g + 8)) & 0xFF;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g));
    const __m128i shuffle = _mm_set_epi64x(static_cast<long long>(kPackShuffle<true>[high]),
                                           static_cast<long long>(kPackShuffle<false>[low]));
    const __m128i packed = _mm_shuffle_epi8(bytes, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + w), packed);
    w += static_cast<std::size_t>(__builtin_popcountll(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + w), _mm_unpackhi_epi64(packed, packed));
    w += static_cast<std::size_t>(__builtin_popcountll(high));
  }
  return w;
}

// packBytes with one compression, where the processor has AVX-512 with byte compression; writes
// the 64 bytes at `to`, so that all of them must be free to take anything.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi2")]] [[gnu::noinline]] void compressBytes(
    const unsigned char* from, std::uint64_t keep, unsigned char* to) {
  _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(keep, _mm512_loadu_si512(from)));
}

// Nibble tables for a quick test of whether two bytes may begin a keyword. Each keyword's second
// letter gets a class by its low nibble; the table of first bytes holds, for each low nibble, the
// classes that may follow a first letter with it, and the table of second bytes the class of each
// low nibble. Letters that share a low nibble share their entries, so the test lets a few pairs
// through that begin no keyword, but never misses one that does.
struct PairTables {
  std::array<unsigned char, 16> first{};
  std::array<unsigned char, 16> second{};
  int classes = 0;
};
constexpr PairTables kPairTables = [] {
  PairTables t;
  std::array<int, 16> classOf{};
  for (int& c : classOf) c = -1;
  for (std::string_view w : cutting::kKeywordList) {
    const int low = w[1] & 15;
    if (classOf[low] < 0) classOf[low] = t.classes++;
    const auto bit = static_cast<unsigned char>(1 << (classOf[low] & 7));
    t.first[w[0] & 15] |= bit;
    t.second[low] |= bit;
  }
  return t;
}();
static_assert(kPairTables.classes <= 8, "the classes fit in a byte");

// For each pair of lower case letters, the keyword that a word beginning with them spells first,
// if any: a word is cut by the shortest keyword it begins with, so `sqfstart` never is. The text
// is in the first bytes of `text`, as eight bytes of the word read at once, with the case bit set.
// The keywords stand in a short table, first an empty entry that never matches a word (its case
// bits are set), and the pairs in a table of their places in it, indexed by the low five bits of
// the two bytes, which tell the letters apart; other bytes that share them fail the comparison
// with the text. Both fit in a few cache lines.
struct FirstKeyword {
  std::uint64_t text = 0;
  std::uint64_t mask = ~std::uint64_t{0};
  std::size_t length = 0;  // 0: the empty entry
};
struct KeywordTables {
  static constexpr std::size_t kEntries = 16;
  static_assert(cutting::kKeywordList.size() < kEntries);
  // Each entry's fields in arrays of their own, which the walk reads with one index.
  std::array<std::uint64_t, kEntries> text{};
  std::array<std::uint64_t, kEntries> mask{};
  std::array<std::uint64_t, kEntries> length{};
  // By the low five bits of the second byte, then of the first; and the length of the entry
  // there, read beside it rather than after it.
  std::array<unsigned char, 32 * 32> byPair{};
  std::array<unsigned char, 32 * 32> lengthByPair{};

  constexpr FirstKeyword at(std::size_t i) const { return {text[i], mask[i], length[i]}; }
};
constexpr KeywordTables kKeywordTables = [] {
  KeywordTables t;
  for (std::uint64_t& m : t.mask) m = ~std::uint64_t{0};
  std::size_t count = 1;
  for (std::string_view w : cutting::kKeywordList) {
    unsigned char& at = t.byPair[static_cast<std::size_t>((w[1] & 31) * 32 + (w[0] & 31))];
    if (at != 0 && t.length[at] < w.size()) continue;
    if (at == 0) at = static_cast<unsigned char>(count++);
    t.text[at] = 0;
    t.mask[at] = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      t.text[at] |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
      t.mask[at] |= std::uint64_t{0xFF} << (8 * i);
    }
    t.length[at] = w.size();
  }
  for (std::size_t i = 0; i < t.byPair.size(); ++i) {
    t.lengthByPair[i] = static_cast<unsigned char>(t.length[t.byPair[i]]);
  }
  return t;
}();

// The place in kKeywordTables of the keyword that a word beginning with the eight bytes `x`, case
// bits set, may spell: 0, the empty entry, when there is none.
inline std::size_t keywordIndex(std::uint64_t x) {
  return kKeywordTables.byPair[(x & 31) | ((x >> 3) & (31 << 5))];
}
// The place in the tables by pair of a word beginning with the eight bytes `x`.
[[gnu::target("bmi2")]] inline std::size_t pairIndexBmi2(std::uint64_t x) {
  return static_cast<std::size_t>(_pext_u64(x, 0x1F1F));
}
// Two keywords that begin alike must be one the beginning of the other, or the table would keep
// only one of them.
constexpr bool keywordsThatBeginAlikeNest() {
  for (std::string_view a : cutting::kKeywordList) {
    for (std::string_view b : cutting::kKeywordList) {
      if (a[0] == b[0] && a[1] == b[1] && a.size() <= b.size() && b.substr(0, a.size()) != a) {
        return false;
      }
    }
  }
  return true;
}
static_assert(keywordsThatBeginAlikeNest());
// How far past a word start the keyword rule reads: the eight bytes of the keyword test, and
// then the byte after the keyword, its second half and the byte after that.
constexpr std::size_t kKeywordReachBytes = [] {
  std::size_t longest = 0;
  for (std::uint64_t length : kKeywordTables.length) longest = length > longest ? length : longest;
  return (longest > 8 ? longest : 8) + 3;
}();
// How far behind the end of the text written the keyword rule stays: further than it reads, so
// that what it reads has left the store buffer.
constexpr std::size_t kKeywordReach = 256;
static_assert(kKeywordReach >= kKeywordReachBytes);
// The keyword rule waits for several windows of 64 bytes, and takes them at once.
constexpr std::size_t kBatchWindows = 64;
constexpr std::size_t kCutBatch = 64 * kBatchWindows + kKeywordReach;

// The keyword that the word at `p` begins with, letters in either case, if any; `p` is readable
// for 8 bytes.
inline std::optional<FirstKeyword> keywordAt(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  x |= 0x2020202020202020ull;
  const FirstKeyword k = kKeywordTables.at(keywordIndex(x));
  if (((x ^ k.text) & k.mask) != 0) return std::nullopt;
  return k;
}

// The classes of the bytes of `v` by their low nibble in `table`, for bytes from 0x40 to 0x7F.
[[gnu::target("avx2")]] inline __m256i pairClasses(__m256i table, __m256i rowTable, __m256i nibble,
                                                   __m256i v) {
  return _mm256_and_si256(
      _mm256_shuffle_epi8(table, _mm256_and_si256(v, nibble)),
      _mm256_shuffle_epi8(rowTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// Bit i is set when bytes i and i + 1 of the 65 at `p` may begin a keyword, letters in either
// case; it is always set when they do. A letter's low nibble is the same in both cases, so the
// tables above need no folding. The second byte's high nibble is looked up in a third table, which
// lets only bytes from 0x40 to 0x7F pass; the first byte's is not tested, since keywordAt tests it
// anyway, and the few word starts it lets through cost less than the test on every byte.
[[gnu::target("avx2")]] inline std::uint64_t keywordPairs(const unsigned char* p) {
  const __m256i firstTable = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPairTables.first.data())));
  const __m256i secondTable = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPairTables.second.data())));
  const __m256i rowTable = _mm256_setr_epi8(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::uint64_t none = 0;
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    const __m256i second =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half + 1));
    const __m256i both =
        _mm256_and_si256(_mm256_shuffle_epi8(firstTable, _mm256_and_si256(first, nibble)),
                         pairClasses(secondTable, rowTable, nibble, second));
    none |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(both, _mm256_setzero_si256())))}
            << (32 * half);
  }
  return ~none;
}

// Bits [from, from + n) of the bit array, n <= 64, as the low bits of a word.
inline std::uint64_t readBits(const std::uint64_t* bits, std::size_t from, std::size_t n) {
  const std::size_t word = from >> 6, bit = from & 63;
  std::uint64_t v = bits[word] >> bit;
  if (bit != 0 && bit + n > 64) v |= bits[word + 1] << (64 - bit);
  return n == 64 ? v : v & ((std::uint64_t{1} << n) - 1);
}

// Sets bits [at, at + n) of the bit array, n <= 64, to the low bits of `x`.
inline void writeBits(std::uint64_t* bits, std::size_t at, std::size_t n, std::uint64_t x) {
  const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  const std::size_t word = at >> 6, bit = at & 63;
  bits[word] = (bits[word] & ~(mask << bit)) | (x & mask) << bit;
  if (bit != 0 && bit + n > 64) {
    bits[word + 1] = (bits[word + 1] & ~(mask >> (64 - bit))) | (x & mask) >> (64 - bit);
  }
}

// Moves bits [from, from + n) down to [to, to + n), to < from, 64 at a time: each write lands
// before the bits still to be read.
inline void moveBitsDown(std::uint64_t* bits, std::size_t from, std::size_t to, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 64) {
    const std::size_t k = n - i < 64 ? n - i : 64;
    writeBits(bits, to + i, k, readBits(bits, from + i, k));
  }
}

// ORs the 64 bits of `x` into the bit array `to` at bit `at`. The word after the one at `at` is
// always written, with nothing when `at` is a multiple of 64, which saves a branch: every bit
// array here has room for it.
inline void orBits(std::uint64_t* to, std::size_t at, std::uint64_t x) {
  const std::size_t word = at >> 6, bit = at & 63;
  to[word] |= x << bit;
  to[word + 1] |= (x >> 1) >> (63 - bit);
}
// orBits at bit `bit` of the word at `to`, where no bit from there on is set yet: the word after
// it is written whole.
inline void appendBits(std::uint64_t* to, std::size_t bit, std::uint64_t x) {
  to[0] |= x << bit;
  to[1] = (x >> 1) >> (63 - bit);
}

// What the block loops write for a block's token bytes, one bit per byte of the block in: which
// bytes are token bytes (kept and no whitespace), and, packed to one bit per token byte, which
// had whitespace before them and which are delimiters or start a word. `spaceCarry` (the last byte
// kept was whitespace) and `tokenEnded` (the last token byte was a delimiter, or there was none)
// go on from block to block. With `kWhole` every byte of the block is kept.
struct TokenMarks {
  std::uint64_t tokenBytes, before, marks;
  std::size_t count;  // of token bytes
};
template <bool kWhole>
[[gnu::target("bmi2,popcnt")]] [[gnu::always_inline]] inline TokenMarks markTokens(
    std::uint64_t keep, std::uint64_t spaces, std::uint64_t delimiters, std::uint64_t& spaceCarry,
    std::uint64_t& tokenEnded) {
  TokenMarks m;
  m.tokenBytes = (kWhole ? ~std::uint64_t{0} : keep) & ~spaces;
  m.count = static_cast<std::size_t>(__builtin_popcountll(m.tokenBytes));
  if constexpr (kWhole) {
    m.before = _pext_u64(spaces << 1 | spaceCarry, m.tokenBytes);
    spaceCarry = spaces >> 63;
  } else {
    // Whitespace in the order the kept bytes stand in.
    const std::uint64_t spaceKept = keep == ~std::uint64_t{0} ? spaces : _pext_u64(spaces, keep);
    const auto k = static_cast<std::size_t>(__builtin_popcountll(keep));
    m.before = _pext_u64(spaceKept << 1 | spaceCarry, ~spaceKept & bitRange(0, k));
    if (k != 0) spaceCarry = (spaceKept >> (k - 1)) & 1;
  }
  const std::uint64_t d = _pext_u64(kWhole ? delimiters : delimiters & keep, m.tokenBytes);
  const std::uint64_t starts =
      _bzhi_u64((d << 1 | tokenEnded) & ~d, static_cast<unsigned>(m.count));
  if (m.count != 0) tokenEnded = (d >> (m.count - 1)) & 1;
  m.marks = d | starts;
  return m;
}

// The text on its way to tokens, without comments and whitespace, as the block pass below writes
// it: the texts of the tokens, with the marks of the delimiters and of the words that follow them.
// Whitespace never ends a word, so that leaves the words as they will stand, except where a
// keyword ends one. That is found a little behind the end of what was written, only for the words
// that begin like a keyword; for it, each byte written has a bit telling whether whitespace stood
// before it, kept for the last few thousand bytes only. A keyword followed by a byte that was not
// whitespace drops that byte, and the bytes written after it move down once the batch of the
// keyword rule that found it is done.
struct Compacted {
  // Room for twice the source's bytes and TokenList::kPadding; cut in place, where the text has
  // no bytes from 0x80 up, the source's own bytes and that padding.
  unsigned char* text;
  std::uint64_t* bits;  // the token start bits, clear at first
  std::size_t length = 0;   // of the token text, once the pass is done
  std::size_t written = 0;  // of the text written, with a word left pending at its end

  // Bit i of the window: whitespace stood before text[spaceBase + i].
  static constexpr std::size_t kSpaceWords = 80;
  static_assert(kSpaceWords * 64 >= kCutBatch + 64 + 128 + 64);
  std::uint64_t space[kSpaceWords] = {};
  std::size_t spaceBase = 0;  // a multiple of 64
  std::size_t next = 0;       // every word start before this has had the keyword rule
  std::size_t cutEnd = 0;     // where the text after the last keyword cut starts

  Compacted(unsigned char* t, std::uint64_t* b) : text(t), bits(b) {}

  // Moves the window on to `next`: the keyword rule reads nothing before it. Called after each
  // batch of windows, which keeps the window from filling: the text grows by less than a batch and
  // a block before the next one.
  void moveSpaceWindow() {
    const std::size_t words = ((next & ~std::size_t{63}) - spaceBase) / 64;
    if (words == 0) return;
    std::memmove(space, space + words, (kSpaceWords - words) * sizeof space[0]);
    std::memset(space + kSpaceWords - words, 0, words * sizeof space[0]);
    spaceBase += words * 64;
  }
  void noteSpace(std::size_t at, std::uint64_t before) { orBits(space, at - spaceBase, before); }

  // Applies the keyword rule to the word starts far enough behind `end`, the end of the text
  // written so far, or to all of them once `done`: the text is final then, and its end ends the
  // last word. Returns the end, which dropped bytes move down.
  std::size_t cut(std::size_t end, bool done) {
    if (done || (next & ~std::size_t{63}) + kCutBatch <= end) return cutWindows(end, done);
    return end;
  }

  // The keyword rule, a batch of windows of 64 bytes of text at a time (cutBatch).
  [[gnu::target("avx2,bmi2,popcnt")]] [[gnu::noinline]] std::size_t cutWindows(std::size_t end,
                                                                                bool done) {
    for (;;) {
      const std::size_t w = next & ~std::size_t{63};
      std::size_t ready = 0;  // windows from `w` on that the rule may take now
      if (done) {
        ready = end > w ? (end - w + 63) / 64 : 0;
      } else if (w + 64 + kKeywordReach <= end) {
        ready = (end - w - 64 - kKeywordReach) / 64 + 1;
      }
      if (ready == 0) {
        moveSpaceWindow();
        return end;
      }
      const std::size_t windows = std::min(ready, kBatchWindows);
      end = done ? cutBatch<true>(w, windows, end) : cutBatch<false>(w, windows, end);
      moveSpaceWindow();
      if (ready == windows) return end;
    }
  }

  // The keyword rule for the `windows` windows from `w` of the text that ends at `end`; returns the
  // new end. Whether a start begins a keyword, and whether whitespace or a delimiter follows it, is
  // as good as random in ordinary code, and so is the number of starts that pass the pair test in a
  // window: every start that passes it in the batch goes into one list, and the list is taken
  // without a branch on any of them. A start that a cut makes is taken after them when it passes
  // the test too. The rule reads the text as it stood before the batch, and what one start does
  // changes nothing that another reads, so the order in which they are taken changes nothing
  // either. A keyword followed by a byte that was not whitespace drops that byte: the few that do
  // are taken after each round, and the dropped bytes go in one sweep after the batch.
  // `kDone`: the text ends at `end`.
  template <bool kDone>
  [[gnu::target("avx2,bmi,bmi2,popcnt")]] std::size_t cutBatch(std::size_t w, std::size_t windows,
                                                               std::size_t end) {
    const unsigned char* const t = text + w;
    std::uint64_t* const b = bits + (w >> 6);
    // The whitespace window from `w` on; `w` is a multiple of 64 at or after its start.
    const std::uint64_t* const sp = space + ((w - spaceBase) >> 6);
    const std::size_t limit = end - w;
    std::uint64_t pairs[kBatchWindows + 1];  // one word more, clear, for starts past the batch
    // Room for every byte of the batch, and for the four that listBits may write past the last.
    std::uint16_t list[kBatchWindows * 64 + 4];
    // Inside a long word there are no starts to look for. The pairs of such a window are not
    // looked for either: a start that a cut makes there joins the list whatever its pair is, and
    // the keyword test judges it.
    std::size_t n = 0;
    if (cutting::kHaveAvx512) {
      n = listCandidatesAvx512(t, b, next - w, windows, pairs, list);
    } else {
      for (std::size_t k = 0; k < windows; ++k) {
        const std::uint64_t starts = k == 0 ? b[0] & (~std::uint64_t{0} << (next - w)) : b[k];
        if (starts == 0) {
          pairs[k] = ~std::uint64_t{0};
          continue;
        }
        pairs[k] = keywordPairs(t + 64 * k);
        n += listBits(starts & pairs[k], 64 * k, list + n);
      }
    }
    pairs[windows] = 0;
    std::size_t last = cutEnd;
    // The bytes dropped, a bit for each byte of the text as it stood from `w` on: every start taken
    // lies in the batch, and a keyword and the bytes it drops end in the window after it at most.
    std::uint64_t dropped[kBatchWindows + 1] = {};
    bool anyDropped = false;
    // Round by round: the places where the starts of one round cut a word go into a list of their
    // own, which nothing in the round reads, and get their start bits after it; those of them that
    // pass the pair test are the next round's starts. So no start waits for the one before it.
    // The place of each cut, with the top bit set where the keyword drops the byte there.
    std::uint16_t cuts[kBatchWindows * 64];
    constexpr std::uint16_t kDrops = 0x8000;
    static_assert(kBatchWindows * 64 + 64 < kDrops);
    while (n != 0) {
      std::size_t c = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = list[i];
        std::uint64_t x;
        std::memcpy(&x, t + a, 8);
        x |= 0x2020202020202020ull;
        const std::size_t pair = pairIndexBmi2(x);
        const std::size_t e = kKeywordTables.byPair[pair];
        const std::uint64_t keyword = ((x ^ kKeywordTables.text[e]) & kKeywordTables.mask[e]) == 0;
        const std::size_t q = a + kKeywordTables.lengthByPair[pair];
        // A keyword that the end or a delimiter ends anyway: nothing to cut. The byte after a
        // keyword's letters has a start bit only where it is a delimiter: a cut there would need a
        // second keyword that ends there too, and one of the two would then begin within the
        // other's letters, where no word starts.
        std::uint64_t open = keyword & ~(b[q >> 6] >> (q & 63));
        if constexpr (kDone) open &= static_cast<std::uint64_t>(q < limit);
        const std::uint64_t spaced = (sp[q >> 6] >> (q & 63)) & 1;
        // Whitespace was the byte that ended the keyword: the word goes on at `q`.
        cuts[c] = static_cast<std::uint16_t>(q | (spaced ^ 1) << 15);
        c += open;
      }
      // These cuts stand in order: the last is the one furthest on.
      if (c != 0) last = std::max(last, w + (cuts[c - 1] & (kDrops - 1)));
      n = 0;
      for (std::size_t j = 0; j < c; ++j) {
        std::size_t q = cuts[j];
        if (q >= kDrops) {
          // The byte after the keyword goes; one from 0x80 up stands as two. The word goes on
          // after it, unless a delimiter or the end follows.
          q -= kDrops;
          if (t[q] >= 0xC0) mark(dropped, q++);
          mark(dropped, q++);
          anyDropped = true;
          last = std::max(last, w + q);
          if ((kDone && q >= limit) || cutting::kClass[t[q]] == cutting::kDelimiter) continue;
        }
        b[q >> 6] |= std::uint64_t{1} << (q & 63);
        list[n] = static_cast<std::uint16_t>(q);
        n += (pairs[q >> 6] >> (q & 63)) & 1;
      }
    }
    cutEnd = last;
    next = w + 64 * windows;
    if (!anyDropped) return end;
    // The places for the sweep, in order, in the list: a later round's starts lie after those of
    // the round before them, but the bytes they drop may lie before bytes dropped in it.
    std::size_t count = 0;
    for (std::size_t k = 0; k <= windows; ++k) {
      for (std::uint64_t m = dropped[k]; m != 0; m &= m - 1) {
        list[count++] = static_cast<std::uint16_t>(64 * k + static_cast<std::size_t>(__builtin_ctzll(m)));
      }
    }
    return sweep(w, list, count, end);
  }

  // The list of cutBatch for the `windows` windows of text at `t`, whose start bits are at `b`, from
  // bit `skip` of the first on, with 64-byte vectors: the pairs of a window from one pair of loads,
  // and its starts that pass them listed by two compressions of their places. Fills `pairs` as
  // that loop does, and `list`, which has room for 64 places for each window, and returns the
  // number listed.
  [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,popcnt")]] [[gnu::noinline]] static std::size_t
  listCandidatesAvx512(const unsigned char* t, const std::uint64_t* b, std::size_t skip,
                       std::size_t windows, std::uint64_t* pairs, std::uint16_t* list) {
    const __m512i firstTable = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPairTables.first.data())));
    const __m512i secondTable = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPairTables.second.data())));
    const __m512i rowTable = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_setr_epi8(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    // The places of the first 32 bytes of a window, and the 32 to add for the others.
    __m512i places = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                      16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i half = _mm512_set1_epi16(32);
    std::size_t n = 0;
    for (std::size_t k = 0; k < windows; ++k, places = _mm512_add_epi16(places, _mm512_add_epi16(half, half))) {
      const std::uint64_t starts = k == 0 ? b[0] & (~std::uint64_t{0} << skip) : b[k];
      if (starts == 0) {
        pairs[k] = ~std::uint64_t{0};
        continue;
      }
      const __m512i first = _mm512_loadu_si512(t + 64 * k);
      const __m512i second = _mm512_loadu_si512(t + 64 * k + 1);
      const __m512i both = _mm512_and_si512(
          _mm512_shuffle_epi8(firstTable, _mm512_and_si512(first, nibble)),
          _mm512_and_si512(
              _mm512_shuffle_epi8(secondTable, _mm512_and_si512(second, nibble)),
              _mm512_shuffle_epi8(rowTable,
                                  _mm512_and_si512(_mm512_srli_epi16(second, 4), nibble))));
      pairs[k] = _mm512_test_epi8_mask(both, both);
      const std::uint64_t c = starts & pairs[k];
      const auto low = static_cast<std::uint32_t>(c), high = static_cast<std::uint32_t>(c >> 32);
      _mm512_storeu_si512(list + n, _mm512_maskz_compress_epi16(low, places));
      n += static_cast<std::size_t>(__builtin_popcount(low));
      _mm512_storeu_si512(list + n, _mm512_maskz_compress_epi16(high, _mm512_add_epi16(places, half)));
      n += static_cast<std::size_t>(__builtin_popcount(high));
    }
    return n;
  }

  // Writes the places of the bits of `c`, plus `base`, to `to`, which has room for 4 more than
  // there are, and returns their number. The first four go without a branch on how many there
  // are.
  [[gnu::target("bmi,popcnt")]] static std::size_t listBits(std::uint64_t c, std::size_t base,
                                                            std::uint16_t* to) {
    const auto n = static_cast<std::size_t>(__builtin_popcountll(c));
    for (int i = 0; i < 4; ++i) {
      to[i] = static_cast<std::uint16_t>(base + _tzcnt_u64(c));
      c = _blsr_u64(c);
    }
    for (std::size_t i = 4; c != 0; ++i) {
      to[i] = static_cast<std::uint16_t>(base + _tzcnt_u64(c));
      c = _blsr_u64(c);
    }
    return n;
  }

  // Takes the `count` bytes at `base` plus `dropped`, which are in order, out of the text that ends
  // at `end`, and returns the new end. Each stretch between two of them moves down by the number
  // dropped before it.
  std::size_t sweep(std::size_t base, const std::uint16_t* dropped, std::size_t count,
                    std::size_t end) {
    if (count == 0) return end;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t from = base + dropped[j] + 1;
      const std::size_t to = j + 1 < count ? base + dropped[j + 1] : end;
      if (to > from) {
        std::memmove(text + from - (j + 1), text + from, to - from);
        moveBitsDown(bits, from, from - (j + 1), to - from);
        moveBitsDown(space, from - spaceBase, from - (j + 1) - spaceBase, to - from);
      }
    }
    for (std::size_t q = end - count; q < end; q += 64) {
      const std::size_t n = end - q < 64 ? end - q : 64;
      writeBits(bits, q, n, 0);
      writeBits(space, q - spaceBase, n, 0);
    }
    auto moved = [&](std::size_t at) {
      if (at <= base) return at;
      return at - static_cast<std::size_t>(
                      std::lower_bound(dropped, dropped + count, at - base) - dropped);
    };
    next = moved(next);
    cutEnd = moved(cutEnd);
    return end - count;
  }

  // Where the word after the last delimiter in the text from `from` to `end` starts, or `from`
  // when there is none. Looked for once at the end, 32 bytes at a time from the end back.
  [[gnu::target("avx2")]] std::size_t afterLastDelimiter(std::size_t from, std::size_t end) const {
    const cutting::ClassTables tables;
    std::size_t e = end;
    for (; e >= from + 32; e -= 32) {
      std::uint32_t delimiters, space;
      tables.classify(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + e - 32)),
                      delimiters, space);
      if (delimiters != 0) return e - static_cast<std::size_t>(__builtin_clz(delimiters));
    }
    for (; e > from; --e) {
      if (cutting::kClass[text[e - 1]] == cutting::kDelimiter) return e;
    }
    return from;
  }

  // The length of the token text that ends at `end`, once every word start has had the keyword
  // rule. The word after the last delimiter is still pending at the end: whatever follows its last
  // keyword cut is no token, unless it spells a keyword and whitespace ended the text, which cuts
  // it.
  [[gnu::target("avx2")]] std::size_t finish(std::size_t end, bool endsInSpace) {
    written = end;
    const std::size_t last = afterLastDelimiter(cutEnd, end);
    if (last >= end) return end;
    if (endsInSpace && end - last <= 8) {
      const std::optional<FirstKeyword> k = keywordAt(text + last);
      if (k && k->length == end - last) return end;
    }
    bits[last >> 6] &= ~(std::uint64_t{1} << (last & 63));
    return last;
  }
};

// The bits of `x`, one per token byte, moved to the first bytes of their pairs, `firsts`, and
// packed by `keep`.
[[gnu::target("bmi2")]] inline std::uint64_t spreadBits(std::uint64_t x, std::uint64_t firsts,
                                                        std::uint64_t keep) {
  return _pext_u64(_pdep_u64(x, firsts), keep);
}

// Appends the token bytes of a block that holds bytes from 0x80 up to `out` at `tw`, each of those
// as two bytes of UTF-8, with their marks: `tokenBytes` and `high` have one bit per byte of the
// block, `before` and `marks` one per token byte. The second byte of a pair is never after
// whitespace, so its bits are clear. Every byte is first laid out as a pair,
// itself or the first byte of its UTF-8 form and then the second, and the pairs are packed by a
// mask that keeps the first byte of every token byte and the second of those from 0x80 up; the
// marks are spread and packed the same way. Returns the new end.
[[gnu::target("avx2,bmi2,popcnt")]] [[gnu::noinline]] std::size_t compactHigh(
    const unsigned char* block, std::uint64_t tokenBytes, std::uint64_t high, std::uint64_t before,
    std::uint64_t marks, Compacted& out, std::size_t tw) {
  alignas(32) unsigned char pairs[128];
  const __m128i sixBits = _mm_set1_epi8(0x3F);
  const __m128i twoBits = _mm_set1_epi8(0x03);
  const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i leading = _mm_set1_epi8(static_cast<char>(0xC0));
  for (std::size_t j = 0; j < 64; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + j));
    const __m128i isHigh = _mm_cmplt_epi8(v, _mm_setzero_si128());
    const __m128i lead = _mm_or_si128(leading, _mm_and_si128(_mm_srli_epi16(v, 6), twoBits));
    const __m128i first = _mm_blendv_epi8(v, lead, isHigh);
    const __m128i second = _mm_or_si128(continuation, _mm_and_si128(v, sixBits));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 2 * j), _mm_unpacklo_epi8(first, second));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 2 * j + 16),
                    _mm_unpackhi_epi8(first, second));
  }
  constexpr std::uint64_t kFirsts = 0x5555555555555555ull, kSeconds = ~kFirsts;
  std::size_t done = 0;  // token bytes of the block before this half
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t tokens = (tokenBytes >> (32 * half)) & 0xFFFFFFFFull;
    if (tokens == 0) continue;
    const std::uint64_t firsts = _pdep_u64(tokens, kFirsts);
    const std::uint64_t keep = firsts | _pdep_u64((high >> (32 * half)) & tokens, kSeconds);
    const auto n = static_cast<std::size_t>(__builtin_popcountll(tokens));
    const std::uint64_t own = (std::uint64_t{1} << n) - 1;
    out.noteSpace(tw, spreadBits((before >> done) & own, firsts, keep));
    orBits(out.bits, tw, spreadBits((marks >> done) & own, firsts, keep));
    tw += packBytes(pairs + 64 * half, keep, out.text + tw);
    done += n;
  }
  return tw;
}

// The comment rules over a whole block from the masks of its markers, as commentsInBlock walks
// them, with every byte test done: `opens` has the '/' of each "//" and "/*" and `lineOpens` that of
// each "//" (the byte after the block counts for its last byte), `closes` the '*' of each "*/",
// `newlines` the newlines. From byte `at` (0 or 1) in state `state`: the bits of the bytes that
// survive. Moves `state` on, and `at` to where the walk goes on in the next block.
[[gnu::target("bmi")]] [[gnu::always_inline]] inline std::uint64_t walkMarkers(
    std::uint64_t opens, std::uint64_t lineOpens, std::uint64_t closes, std::uint64_t newlines,
    std::size_t& at, InComment& state) {
  std::uint64_t keep = 0;
  std::size_t i = at;
  while (i < 64) {
    const std::uint64_t from = ~std::uint64_t{0} << i;
    if (state == InComment::kNone) {
      const std::uint64_t m = opens & from;
      if (m == 0) {
        keep |= from;
        break;
      }
      const auto j = static_cast<std::size_t>(_tzcnt_u64(m));
      keep |= from & _blsmsk_u64(m) >> 1;
      if ((lineOpens >> j) & 1) {
        state = InComment::kLine;
        i = j + 2;
      } else {
        state = InComment::kBlock;
        i = j + 1;  // the search for the end starts at the '*' that opened it
      }
    } else {
      // A line comment's newline goes too.
      const std::uint64_t m = (state == InComment::kLine ? newlines : closes) & from;
      if (m == 0) break;
      i = static_cast<std::size_t>(_tzcnt_u64(m)) + (state == InComment::kLine ? 1 : 2);
      state = InComment::kNone;
    }
  }
  at = i > 64 ? i - 64 : 0;
  return keep;
}

// How far ahead of the block they read the block loops ask for the source: a large source
// streams in from memory, and the processor's own prefetching alone falls behind a loop that also
// writes where it reads. A hint never faults, even past the end; its address is reckoned as a
// number, since a pointer may not be moved that far past the end of what it points into.
constexpr std::size_t kPrefetchAhead = 2048;
inline void prefetchAhead(const unsigned char* block) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(block) + kPrefetchAhead),
               _MM_HINT_T0);
}

// The delimiters and the whitespace of the 64 bytes of `v` from the classes of ClassTables, whose
// tables `low` and `high` stand in each 16 bytes: a delimiter has one of bits 4 to 6, whitespace
// one of bits 0 and 1 and none of those, and any other byte none of them.
[[gnu::target("avx512f,avx512bw")]] [[gnu::always_inline]] inline void classifyAvx512(
    __m512i v, __m512i low, __m512i high, __m512i nibble, std::uint64_t& delimiters,
    std::uint64_t& spaces) {
  const __m512i classes =
      _mm512_and_si512(_mm512_shuffle_epi8(low, _mm512_and_si512(v, nibble)),
                       _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble)));
  delimiters = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x70));
  spaces = _mm512_mask_test_epi8_mask(~delimiters, classes, classes);
}

// Appends the token bytes of the block `v`, none of which widens, with their marks `m`, to the
// text that ends at `tw`, and returns the new end. `spaceAt` is the whitespace window as if it
// started at the text's first byte: the word of text byte i is at spaceAt + (i >> 6) * 8, a place
// reckoned as a number, since it may lie before the window.
[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] [[gnu::always_inline]] inline std::size_t
appendAvx512(__m512i v, const TokenMarks& m, unsigned char* text, std::uint64_t* bits,
             std::uintptr_t spaceAt, std::size_t tw) {
  // No bit of either array is set from the end of the text written on, so the word after the one
  // at `tw` is written whole, without a read; the word and the shifts serve both arrays.
  const std::size_t word = tw >> 6, bit = tw & 63;
  appendBits(reinterpret_cast<std::uint64_t*>(spaceAt + word * sizeof(std::uint64_t)), bit,
             m.before);
  // Inside a long word nothing is written: the bits start out clear, and pages of them never
  // written cost nothing.
  if (m.marks != 0) appendBits(bits + word, bit, m.marks);
  _mm512_storeu_si512(text + tw, _mm512_maskz_compress_epi8(m.tokenBytes, v));
  return tw + m.count;
}

// Where the block loop of compactBlocks stands, handed to and back from its run of whole blocks.
struct BlockRun {
  std::size_t base, w, tw, highKept;
  std::uint64_t spaceCarry, tokenEnded;
  InComment state;
  std::size_t at;
};

// The block loop of compactBlocks below for its whole blocks from `r.base` on, with 64-byte
// vectors and their byte masks where the processor has them: each block is loaded and classified
// once, and what it keeps is packed by one compression and one write. Blocks within or around
// comments are walked as there, and blocks with bytes from 0x80 up widened as there, so that the
// run stops only before a block that does not end within the bytes, or after the block that makes
// the next batch of the keyword rule due (`kCut`: the cut goes to `out`), and leaves everything
// as that loop would. The 64 bytes written at `text + tw` land on bytes already read when the
// text is the source, and so do those written where the stripped text goes.
template <bool kStrip, bool kWrite, bool kCut>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi2,avx2,bmi,bmi2,popcnt")]] [[gnu::noinline]] void
blocksAvx512(const char* src, char* p, std::size_t n, BlockRun& r, Compacted* out,
             std::size_t spaceBase, std::size_t cutAt) {
  std::size_t w = r.w, tw = r.tw, highKept = r.highKept, at = r.at;
  std::uint64_t spaceCarry = r.spaceCarry, tokenEnded = r.tokenEnded;
  InComment state = r.state;
  unsigned char* const text = kCut ? out->text : nullptr;
  std::uint64_t* const bits = kCut ? out->bits : nullptr;
  // The whitespace window as appendAvx512 takes it.
  const std::uintptr_t spaceAt =
      kCut ? reinterpret_cast<std::uintptr_t>(out->space) - (spaceBase >> 6) * sizeof(std::uint64_t) : 0;
  const auto* const start = reinterpret_cast<const unsigned char*>(src);
  const unsigned char* block = start + r.base;
  const unsigned char* const last = start + n - 64;  // the last whole block; the caller has one
  const cutting::ClassTables tables;
  const __m512i low = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm256_castsi256_si128(tables.low));
  const __m512i high = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm256_castsi256_si128(tables.high));
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  for (; block <= last; block += 64) {
    prefetchAhead(block);
    const __m512i v = _mm512_loadu_si512(block);
    const std::uint64_t highBytes = _mm512_movepi8_mask(v);
    bool walk = false;
    __mmask64 lineOpens = 0, blockOpens = 0;
    __m512i after = v;
    if constexpr (kStrip) {
      const __mmask64 slash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('/'));
      // The byte after each, from a second load, which leaves out the byte past the end: a '/'
      // that opens no comment, as in a division, costs no branch, and only blocks with a comment
      // in or around them leave the straight path. A block that a marker's last byte begins is
      // walked too.
      after = block < last ? _mm512_loadu_si512(block + 1)
                           : _mm512_maskz_loadu_epi8(~std::uint64_t{0} >> 1, block + 1);
      lineOpens = _mm512_mask_cmpeq_epi8_mask(slash, after, _mm512_set1_epi8('/'));
      blockOpens = _mm512_mask_cmpeq_epi8_mask(slash, after, _mm512_set1_epi8('*'));
      walk = (static_cast<std::size_t>(state) | at) != 0 || !_kortestz_mask64_u8(lineOpens, blockOpens);
    }
    // The straight path: a block kept whole, which for the cut holds no byte from 0x80 up either.
    if (!walk && (!kCut || highBytes == 0)) [[likely]] {
      if constexpr (kCut) {
        std::uint64_t delimiters, spaces;
        classifyAvx512(v, low, high, nibble, delimiters, spaces);
        tw = appendAvx512(v, markTokens<true>(~std::uint64_t{0}, spaces, delimiters, spaceCarry,
                                              tokenEnded),
                          text, bits, spaceAt, tw);
      } else if (highBytes != 0) [[unlikely]] {
        highKept += static_cast<std::size_t>(__builtin_popcountll(highBytes));
      }
      if constexpr (kStrip && kWrite) {
        if (p + w != reinterpret_cast<const char*>(block)) _mm512_storeu_si512(p + w, v);
      }
      w += 64;
    } else {
      std::uint64_t keep = ~std::uint64_t{0};
      if (walk) {
        const __mmask64 star = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('*'));
        keep = walkMarkers(lineOpens | blockOpens, lineOpens,
                           _mm512_mask_cmpeq_epi8_mask(star, after, _mm512_set1_epi8('/')),
                           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')), at, state);
      }
      if (highBytes != 0) highKept += static_cast<std::size_t>(__builtin_popcountll(highBytes & keep));
      if constexpr (kCut) {
        std::uint64_t delimiters, spaces;
        classifyAvx512(v, low, high, nibble, delimiters, spaces);
        const TokenMarks m = markTokens<false>(keep, spaces, delimiters, spaceCarry, tokenEnded);
        if ((highBytes & m.tokenBytes) == 0) {
          tw = appendAvx512(v, m, text, bits, spaceAt, tw);
        } else {
          tw = compactHigh(block, m.tokenBytes, highBytes, m.before, m.marks, *out, tw);
        }
      }
      if constexpr (kStrip && kWrite) {
        if (keep == ~std::uint64_t{0}) {
          if (p + w != reinterpret_cast<const char*>(block)) _mm512_storeu_si512(p + w, v);
          w += 64;
        } else {
          _mm512_storeu_si512(p + w, _mm512_maskz_compress_epi8(keep, v));
          w += static_cast<std::size_t>(__builtin_popcountll(keep));
        }
      } else if constexpr (kStrip) {
        w += static_cast<std::size_t>(__builtin_popcountll(keep));
      } else {
        w += 64;
      }
    }
    if (kCut && tw >= cutAt) {
      block += 64;
      break;
    }
  }
  r = {static_cast<std::size_t>(block - start), w, tw, highKept, spaceCarry, tokenEnded, state, at};
}

// The comment rules a block at a time: a block outside any comment without a '/' that opens one
// is kept whole, and only the others are walked marker by marker. Reads [src, src + n) and writes
// what survives from `p` on, which is `src` itself for a source stripped in place; never reads or
// writes outside those bytes. With `kStrip` false the text has no comments to strip and is left as
// it is. With `out`, the same pass cuts what survives into tokens there.
// With `kWrite` false, it only finds the state at the end and the length, and writes nothing.
template <bool kStrip, bool kWrite = kStrip>
[[gnu::target("avx2,bmi2,popcnt")]] Stripped compactBlocks(const char* src, char* p, std::size_t n,
                                                           InComment in, Compacted* out) {
  Stripped s;
  InComment state = in;
  std::size_t w = 0;   // end of the text kept so far
  std::size_t at = 0;  // where the walk goes on in the current block
  std::size_t highKept = 0;
  const cutting::ClassTables tables;
  std::size_t tw = 0;             // end of the compacted text
  std::uint64_t spaceCarry = 0;   // whether the last byte kept was whitespace
  std::uint64_t tokenEnded = 1;   // whether the last compacted byte was a delimiter, or none is
  // What the block loop needs of `out`, held here between the keyword rule's batches, which are
  // the only other code that changes it.
  unsigned char* text = nullptr;
  std::uint64_t* bits = nullptr;
  std::uint64_t* space = nullptr;  // the window of `out`, from `spaceBase` on
  std::size_t spaceBase = 0;
  std::size_t cutAt = ~std::size_t{0};  // the end of the text that makes the next batch due
  auto load = [&] {
    spaceBase = out->spaceBase;
    cutAt = (out->next & ~std::size_t{63}) + kCutBatch;
  };
  if (out != nullptr) {
    text = out->text;
    bits = out->bits;
    space = out->space;
    load();
  }
  // Most blocks lie outside any comment, open none, hold no byte from 0x80 up and leave the
  // keyword rule to a later block: this loop takes runs of them with nothing but the work they
  // need, and hands every other block to the one below it.
  std::size_t base = 0;
  while (base < n) {
    if (cutting::kHaveAvx512) {
      if (base + 64 <= n) {
        BlockRun r{base, w, tw, highKept, spaceCarry, tokenEnded, state, at};
        if (out == nullptr) {
          blocksAvx512<kStrip, kWrite, false>(src, p, n, r, out, spaceBase, cutAt);
        } else {
          blocksAvx512<kStrip, kWrite, true>(src, p, n, r, out, spaceBase, cutAt);
        }
        base = r.base;
        w = r.w;
        tw = r.tw;
        highKept = r.highKept;
        spaceCarry = r.spaceCarry;
        tokenEnded = r.tokenEnded;
        state = r.state;
        at = r.at;
        if (tw >= cutAt) {
          tw = out->cutWindows(tw, false);
          load();
          continue;
        }
      }
      if (base >= n) break;
    } else if (state == InComment::kNone && at == 0) {
      for (; base + 64 <= n; base += 64) {
        const auto* block = reinterpret_cast<const unsigned char*>(src) + base;
        prefetchAhead(block);
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        if constexpr (kStrip) {
          const std::uint64_t slash = equalBytes(lo, hi, '/');
          if (slash != 0) {
            std::uint64_t opens = slash & ((slash | equalBytes(lo, hi, '*')) >> 1);
            if ((slash >> 63) != 0 && base + 64 < n &&
                (src[base + 64] == '/' || src[base + 64] == '*')) {
              opens |= std::uint64_t{1} << 63;
            }
            if (opens != 0) break;
          }
        }
        // Bytes from 0x80 up are rare: one test for the block, and a count only where it has one.
        const bool anyHigh = _mm256_movemask_epi8(_mm256_or_si256(lo, hi)) != 0;
        if (out == nullptr) {
          if (anyHigh) {
            highKept += static_cast<std::size_t>(
                __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) +
                __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))));
          }
        } else {
          if (anyHigh) break;
          std::uint32_t delimiters0, space0, delimiters1, space1;
          tables.classify(lo, delimiters0, space0);
          tables.classify(hi, delimiters1, space1);
          const TokenMarks m = markTokens<true>(
              ~std::uint64_t{0}, space0 | std::uint64_t{space1} << 32,
              delimiters0 | std::uint64_t{delimiters1} << 32, spaceCarry, tokenEnded);
          orBits(space, tw - spaceBase, m.before);
          if (m.marks != 0) orBits(bits, tw, m.marks);
          packBytes(block, m.tokenBytes, text + tw);
          tw += m.count;
        }
        if constexpr (kStrip && kWrite) {
          if (p + w != src + base) {
            auto* to = reinterpret_cast<unsigned char*>(p) + w;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), hi);
          }
        }
        w += 64;
        if (tw >= cutAt) {
          base += 64;
          break;
        }
      }
      if (tw >= cutAt) {
        tw = out->cutWindows(tw, false);
        load();
        continue;
      }
      if (base >= n) break;
    }
    const std::size_t len = n - base < 64 ? n - base : 64;
    alignas(32) unsigned char tail[64];
    const unsigned char* block = reinterpret_cast<const unsigned char*>(src) + base;
    if (len < 64) {  // the last block, copied so that no read goes past the end
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, len);
      block = tail;
    }
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    std::uint64_t keep = bitRange(0, len);
    if constexpr (kStrip) {
      const std::uint64_t slash = equalBytes(lo, hi, '/') & keep;
      bool whole = state == InComment::kNone && (slash >> at) == 0;
      if (!whole && state == InComment::kNone) {
        // A '/' that opens no comment, as in a division, needs no walk.
        std::uint64_t opens = slash & ((slash | equalBytes(lo, hi, '*')) >> 1);
        if ((slash >> 63) != 0 && base + 64 < n && (src[base + 64] == '/' || src[base + 64] == '*')) {
          opens |= std::uint64_t{1} << 63;
        }
        whole = (opens >> at) == 0;
      }
      if (whole) {
        keep = bitRange(at, len);
        at = 0;
      } else {
        keep = commentsInBlock(src, n, base, lo, hi, slash, at, state);
        at = at > 64 ? at - 64 : 0;
      }
    }
    const std::uint64_t high =
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    highKept += static_cast<std::size_t>(__builtin_popcountll(high & keep));
    if (out != nullptr) {
      std::uint32_t delimiters0, space0, delimiters1, space1;
      tables.classify(lo, delimiters0, space0);
      tables.classify(hi, delimiters1, space1);
      const TokenMarks m =
          markTokens<false>(keep, space0 | std::uint64_t{space1} << 32,
                            delimiters0 | std::uint64_t{delimiters1} << 32, spaceCarry, tokenEnded);
      if ((high & m.tokenBytes) == 0) {
        orBits(space, tw - spaceBase, m.before);
        // Inside a long word nothing is written: the bits start out clear, and pages of them
        // never written cost nothing.
        if (m.marks != 0) orBits(bits, tw, m.marks);
        if (cutting::kHaveAvx512) {
          compressBytes(block, m.tokenBytes, text + tw);
        } else {
          packBytes(block, m.tokenBytes, text + tw);
        }
        tw += m.count;
      } else {
        tw = compactHigh(block, m.tokenBytes, high, m.before, m.marks, *out, tw);
      }
      if (tw >= cutAt) {
        tw = out->cutWindows(tw, false);
        load();
      }
    }
    if constexpr (kStrip && !kWrite) {
      w += static_cast<std::size_t>(__builtin_popcountll(keep));
    } else if constexpr (kStrip) {
      auto* to = reinterpret_cast<unsigned char*>(p) + w;
      if (keep == ~std::uint64_t{0}) {
        if (p + w != src + base) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), lo);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), hi);
        }
        w += 64;
      } else if (len == 64) {
        // A comment within the block mostly leaves a prefix and a suffix of it, which two copies
        // move where a packing would cost more. They write 64 bytes each, so they are used only
        // where all they write lies at least a block behind the bytes still to be read.
        const auto a = static_cast<std::size_t>(__builtin_ctzll(~keep));
        const std::uint64_t rest = keep >> a;
        const std::size_t b = rest == 0 ? 64 : a + static_cast<std::size_t>(__builtin_ctzll(rest));
        const std::uint64_t suffix = b < 64 ? ~std::uint64_t{0} << b : 0;
        if (w + 64 <= base && keep == (bitRange(0, a) | suffix) && (b == 64 || base + b + 64 <= n)) {
          if (b < 64) {
            const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + b));
            const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + b + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), hi);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + a), s0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + a + 32), s1);
          } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), hi);
          }
          w += a + (64 - b);
        } else {
          w += packBytes(block, keep, to);
        }
      } else {
        alignas(32) unsigned char packed[72];
        const std::size_t k = packBytes(block, keep, packed);
        std::memcpy(to, packed, k);
        w += k;
      }
    } else {
      w += len;
    }
    base += 64;
  }
  if (out != nullptr) {
    tw = out->cut(tw, true);
    out->length = out->finish(tw, spaceCarry != 0);
  }
  s.high = highKept;
  s.length = w;
  s.endsIn = state;
  return s;
}

// Cuts `n` bytes of comment-free text at `src`, readable for TokenList::kPadding bytes past the
// end, into token texts at `t` and their start bits; returns the length of the text.
[[gnu::target("avx2,bmi2,popcnt")]] std::size_t cutCompacted(const unsigned char* src,
                                                             std::size_t n, unsigned char* t,
                                                             std::uint64_t* bits) {
  Compacted compacted(t, bits);
  // Without stripping, the source is only read.
  const auto* text = reinterpret_cast<const char*>(src);
  compactBlocks<false>(text, const_cast<char*>(text), n, InComment::kNone, &compacted);
  return compacted.length;
}
#endif

#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2")]] inline __m256i bytesEqual(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

[[gnu::target("avx2")]] inline std::uint32_t byteMask(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

[[gnu::target("avx2")]] inline __m256i load32(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The byte masks of two vectors as one word.
[[gnu::target("avx2")]] inline std::uint64_t maskWord(__m256i lo, __m256i hi) {
  return byteMask(lo) | std::uint64_t{byteMask(hi)} << 32;
}

// The bytes of the 32 at `at` that are a '/' followed by a '/' or a '*'; reads byte at + 32.
[[gnu::target("avx2")]] inline __m256i opensAt(const unsigned char* at) {
  const __m256i after = load32(at + 1);
  return _mm256_and_si256(bytesEqual(load32(at), '/'),
                          _mm256_or_si256(bytesEqual(after, '/'), bytesEqual(after, '*')));
}

// The bytes of the 32 at `at` that are the '*' of a "*/"; reads byte at + 32.
[[gnu::target("avx2")]] inline __m256i closesAt(const unsigned char* at) {
  return _mm256_and_si256(bytesEqual(load32(at), '*'), bytesEqual(load32(at + 1), '/'));
}

// The comment rules over the 64 bytes at `u` (the byte after them is read too) from their first,
// in state `state`: every marker in them is taken from their bit masks at once. Returns how far the
// walk went, 64 or one past when a marker ends on the byte after them; `moved` says whether any
// marker was met.
[[gnu::target("avx2,bmi")]] inline std::size_t walkWindow(const unsigned char* u, InComment& state,
                                                         bool& moved) {
  const __m256i lo = load32(u), hi = load32(u + 32);
  const std::uint64_t slash = equalBytes(lo, hi, '/');
  const std::uint64_t star = equalBytes(lo, hi, '*');
  // Bit i: byte i + 1 is a '/', or a '*'.
  const std::uint64_t slashAfter = slash >> 1 | std::uint64_t{u[64] == '/'} << 63;
  const std::uint64_t starAfter = star >> 1 | std::uint64_t{u[64] == '*'} << 63;
  const std::uint64_t opens = slash & (slashAfter | starAfter);
  const std::uint64_t closes = star & slashAfter;
  std::uint64_t newline = 0;
  bool newlines = false;  // found yet
  std::size_t at = 0;
  while (at < 64) {
    const std::uint64_t from = ~std::uint64_t{0} << at;
    if (state == InComment::kNone) {
      const std::uint64_t m = opens & from;
      if (m == 0) break;
      const auto i = static_cast<std::size_t>(__builtin_ctzll(m));
      if ((slashAfter >> i) & 1) {
        state = InComment::kLine;
        at = i + 2;
      } else {
        state = InComment::kBlock;
        at = i + 1;  // the search for the end starts at the '*' that opened it
      }
    } else if (state == InComment::kLine) {
      if (!newlines) {
        newline = equalBytes(lo, hi, '\n');
        newlines = true;
      }
      const std::uint64_t m = newline & from;
      if (m == 0) break;
      at = static_cast<std::size_t>(__builtin_ctzll(m)) + 1;  // the newline ends the comment
      state = InComment::kNone;
    } else {
      const std::uint64_t m = closes & from;
      if (m == 0) break;
      at = static_cast<std::size_t>(__builtin_ctzll(m)) + 2;
      state = InComment::kNone;
    }
  }
  moved = at != 0;
  return at > 64 ? at : 64;
}

// The state at the end of [p, p + n), which starts in state `in`, from the markers alone, never
// reading past the end. From where the walk stands it looks for the next marker that changes its
// state, 32 or 64 bytes at a time; a comment found outside any is taken with the markers of the
// 64 bytes from it at once, and so on window after window while they hold markers, since comments
// come in runs. Nothing about the bytes kept is counted.
[[gnu::target("avx2,bmi")]] InComment endStateAvx2(const char* p, std::size_t n, InComment state) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  for (;;) {
    // Vectors while the byte after them is in the text, then byte by byte; k is the marker found.
    std::size_t k = n;
    if (state == InComment::kNone) {
      for (; i + 33 <= n; i += 32) {
        if (const std::uint32_t m = byteMask(opensAt(u + i))) {
          k = i + static_cast<std::size_t>(__builtin_ctz(m));
          break;
        }
      }
      if (k == n) {
        for (; i + 1 < n && !(p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '*')); ++i) {}
        if (i + 1 >= n) return InComment::kNone;
        k = i;
      }
      if (k + 65 <= n) {
        bool moved = true;
        for (i = k; moved && i + 65 <= n;) i += walkWindow(u + i, state, moved);
      } else if (p[k + 1] == '/') {
        state = InComment::kLine;
        i = k + 2;
      } else {
        state = InComment::kBlock;
        i = k + 1;
      }
    } else if (state == InComment::kLine) {
      for (; i + 64 <= n; i += 64) {
        const __m256i a = bytesEqual(load32(u + i), '\n'), b = bytesEqual(load32(u + i + 32), '\n');
        const __m256i any = _mm256_or_si256(a, b);
        if (_mm256_testz_si256(any, any)) continue;
        k = i + static_cast<std::size_t>(__builtin_ctzll(maskWord(a, b)));
        break;
      }
      if (k == n) {
        for (; i < n && p[i] != '\n'; ++i) {}
        if (i == n) return InComment::kLine;
        k = i;
      }
      i = k + 1;
      state = InComment::kNone;
    } else {
      for (; i + 65 <= n; i += 64) {
        const __m256i a = closesAt(u + i), b = closesAt(u + i + 32);
        const __m256i any = _mm256_or_si256(a, b);
        if (_mm256_testz_si256(any, any)) continue;
        k = i + static_cast<std::size_t>(__builtin_ctzll(maskWord(a, b)));
        break;
      }
      if (k == n) {
        for (; i + 1 < n && !(p[i] == '*' && p[i + 1] == '/'); ++i) {}
        if (i + 1 >= n) return InComment::kBlock;
        k = i;
      }
      i = k + 2;
      state = InComment::kNone;
    }
  }
}
#endif

// The state at the end of [p, p + n), which starts in state `in`; nothing is written.
InComment endState(const char* p, std::size_t n, InComment in) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return endStateAvx2(p, n, in);
#endif
  return walkComments(p, n, in, [](std::size_t, std::size_t) { return true; });
}

// The state at each of `starts`, offsets of `p` that follow no '/' nor '*', from the states the
// reader noted: the true state at the start of each stretch follows from the one before, walked
// again only when it starts inside a comment or a marker may stand across its start; from the
// nearest stretch start that follows no marker byte, a short walk reaches each offset.
std::vector<InComment> statesAt(const char* p, const CommentEnds& ends,
                                const std::vector<std::size_t>& starts, unsigned threads) {
  constexpr std::size_t kStride = CommentEnds::kStride;
  const std::size_t n = ends.size, count = ends.endsIn.size();
  // Whether the state at the start of stretch j is known: it follows no '/' nor '*'.
  auto clean = [&](std::size_t j) {
    return j == 0 || j >= count || (p[j * kStride - 1] != '/' && p[j * kStride - 1] != '*');
  };
  std::vector<InComment> at(count + 1, InComment::kNone);
  for (std::size_t j = 0; j < count;) {
    std::size_t k = j + 1;
    while (!clean(k)) ++k;
    if (k == j + 1 && at[j] == InComment::kNone) {
      at[k] = ends.endsIn[j];
    } else {
      at[k] = endState(p + j * kStride, std::min(n, k * kStride) - j * kStride, at[j]);
    }
    j = k;
  }
  std::vector<InComment> out(starts.size());
  parallelFor(starts.size(), threads, [&](std::size_t i) {
    std::size_t j = std::min(starts[i], n) / kStride;
    while (!clean(j)) --j;
    out[i] = endState(p + j * kStride, starts[i] - j * kStride, at[j]);
  });
  return out;
}

}  // namespace

void CommentEnds::note(const char* source, std::size_t from, std::size_t n) {
  for (std::size_t at = from; at < from + n; at += kStride) {
    endsIn[at / kStride] = endState(source + at, std::min(kStride, from + n - at), InComment::kNone);
  }
}

namespace {

// Strips the comments of [from, from + n), which starts in state `in`, into `p`, which is `from`
// itself or n bytes that do not overlap it.
Stripped strip(const char* from, char* p, std::size_t n, InComment in) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2 && cutting::kHaveBmi2) return compactBlocks<true>(from, p, n, in, nullptr);
#endif
  if (from != p) std::memcpy(p, from, n);
  return stripByRuns(p, n, in);
}

// The same in place.
Stripped strip(char* p, std::size_t n, InComment in) { return strip(p, p, n, in); }

}  // namespace

std::size_t removeComments(char* code, std::size_t length) {
  return strip(code, length, InComment::kNone).length;
}

std::string removeComments(std::string_view code) {
  std::string copy(code);
  copy.resize(removeComments(copy.data(), copy.size()));
  return copy;
}

namespace {

// The 64-byte block masks of the source, computed when a walk first needs a block. Bytes past the
// end count as special and not as whitespace, so no search runs past it.
class BlockScanner {
 public:
  BlockScanner(const unsigned char* src, std::size_t n) : src_(src), n_(n) {}

  // The first byte at or after `r` that is not plain ASCII, or the end.
  std::size_t nextSpecial(std::size_t r) {
    for (;;) {
      if (r >= n_) return n_;
      load(r);
      const std::uint64_t m = masks_.special & (~std::uint64_t{0} << (r & 63));
      if (m != 0) return base_ + static_cast<std::size_t>(__builtin_ctzll(m));
      r = base_ + 64;
    }
  }
  // The first byte at or after `r` that is not whitespace, or the end.
  std::size_t nextNonSpace(std::size_t r) {
    for (;;) {
      if (r >= n_) return n_;
      load(r);
      const std::uint64_t m = ~masks_.space & (~std::uint64_t{0} << (r & 63));
      if (m != 0) return base_ + static_cast<std::size_t>(__builtin_ctzll(m));
      r = base_ + 64;
    }
  }

 private:
  void load(std::size_t r) {
    const std::size_t base = r & ~std::size_t{63};
    if (base == base_) return;
    base_ = base;
    masks_ = cutting::classify(src_ + base);  // the caller pads the text by a block
    if (n_ - base < 64) {
      const std::uint64_t past = ~std::uint64_t{0} << (n_ - base);
      masks_.special |= past;
      masks_.space &= ~past;
    }
  }

  const unsigned char* src_;
  std::size_t n_;
  std::size_t base_ = ~std::size_t{0};
  cutting::BlockMasks masks_{};
};

// Copies `len` bytes between two different buffers in 16-byte chunks, the last one reaching past
// the end; both must have room for that.
inline void copyRun(unsigned char* to, const unsigned char* from, std::size_t len) {
  for (std::size_t k = 0; k < len; k += 16) std::memcpy(to + k, from + k, 16);
}

// Both ways of cutting read the `n` bytes at `src`, comment-free and readable for
// TokenList::kPadding bytes past the end, and write the token texts from `dst` on, which has room
// for the bytes, one more for each from 0x80 up, and the padding. A token that starts at dst[i]
// gets bit i of `bits`, whose words start out clear. They return the length of the text: a word
// still pending at the end never becomes a token. The fast way is cutCompacted above, a pass over
// 64-byte blocks with few branches.

// The general way, for any bytes: one pass that takes runs of plain bytes at a time.
std::size_t cutGeneral(const unsigned char* src, std::size_t n, unsigned char* dst,
                       std::uint64_t* bits) {
  BlockScanner scan(src, n);
  std::size_t w = 0;      // end of the text written so far
  std::size_t start = 0;  // where the pending word starts
  std::size_t r = 0;      // the byte being read
  auto appendHigh = [&](unsigned char c) {
    dst[w++] = static_cast<unsigned char>(0xC0 | (c >> 6));
    dst[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  };
  auto delimiterToken = [&](unsigned char c) {
    mark(bits, w);
    dst[w] = c;
    start = ++w;
  };
  while (r < n) {
    // Here no word is pending.
    unsigned char c = src[r];
    const unsigned char cls = cutting::kClass[c];
    if (cls == cutting::kWhitespace) {
      r = scan.nextNonSpace(r + 1);
      continue;
    }
    if (cls == cutting::kDelimiter) {
      delimiterToken(c);
      ++r;
      continue;
    }
    unsigned char state = cutting::kStart;
    if (c >= 0x80 || cutting::kKeywords.next[cutting::kStart][c] == cutting::kDead) {
      // The usual case: the first byte already rules out every keyword.
      if (c < 0x80) {
        dst[w++] = c;
      } else {
        appendHigh(c);
      }
      ++r;
    } else {
      // The word may still spell a keyword: walk it byte by byte until it cannot.
      bool ended = false;
      while (r < n) {
        c = src[r];
        if (cutting::kClass[c] == cutting::kWhitespace && !cutting::kKeywords.keyword[state]) {
          r = scan.nextNonSpace(r + 1);  // dropped, and the state stays as it is
          continue;
        }
        ++r;
        const cutting::Step s = cutting::step(state, c);
        if (s == cutting::Step::kDelimiter) {
          if (w != start) mark(bits, start);
          delimiterToken(c);
          ended = true;
          break;
        }
        if (s == cutting::Step::kKeyword) {
          mark(bits, start);
          start = w;
          ended = true;
          break;
        }
        if (c < 0x80) {
          dst[w++] = c;  // kAppend: whitespace here is the byte that follows no keyword
        } else {
          appendHigh(c);
        }
        if (state == cutting::kDead) break;
      }
      if (ended || r >= n) continue;
    }
    // A word that can no longer be a keyword: it takes plain bytes as they stand, a whole run at a
    // time, until a delimiter ends it.
    while (r < n) {
      const std::size_t stop = scan.nextSpecial(r);
      copyRun(dst + w, src + r, stop - r);
      w += stop - r;
      r = stop;
      if (r >= n) break;
      c = src[r];
      const cutting::Step s = cutting::stepDead(c);
      if (s == cutting::Step::kSkip) {
        r = scan.nextNonSpace(r + 1);
      } else if (s == cutting::Step::kAppend) {
        appendHigh(c);  // plain ASCII would have been part of the run
        ++r;
      } else {
        mark(bits, start);  // not empty: the word got this far
        delimiterToken(c);
        ++r;
        break;
      }
    }
  }
  return start;
}

std::size_t countHigh(const unsigned char* p, std::size_t n) {
  std::size_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, p + i, 8);
    // The top bits moved down to the bottom of each byte and summed by one multiplication.
    high += static_cast<std::size_t>(((eight >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull >> 56);
  }
  for (; i < n; ++i) high += p[i] >> 7;
  return high;
}

// Cuts one piece of comment-free source with the best way the text and the machine allow.
std::size_t cutPiece(const unsigned char* src, std::size_t n, std::size_t high, unsigned char* dst,
                     std::uint64_t* bits) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2 && cutting::kHaveBmi2) return cutCompacted(src, n, dst, bits);
#endif
  (void)high;
  return cutGeneral(src, n, dst, bits);
}

// One piece of the source on its way to becoming a group of tokens.
struct Piece {
  std::size_t begin = 0;   // in the source
  std::size_t length = 0;  // of the source, then of its comment-free text
  InComment endsIn = InComment::kNone;  // when it starts outside a comment
  std::size_t high = 0;    // bytes from 0x80 up in the comment-free text
};

#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2")]] std::size_t wholeBlocksWithoutDelimiter(const unsigned char* p,
                                                               std::size_t i, std::size_t n) {
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t d = cutting::delimitersAvx2(p + i);
    if (d != 0) return i + static_cast<std::size_t>(__builtin_ctzll(d));
  }
  return i;
}
#endif

// The first delimiter in [from, n), or n - 1 when there is none.
std::size_t nextDelimiter(const char* text, std::size_t from, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = from;
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) i = wholeBlocksWithoutDelimiter(p, i, n);
#endif
  for (; i < n; ++i) {
    if (cutting::kClass[p[i]] == cutting::kDelimiter) return i;
  }
  return n - 1;
}

// nextDelimiter, with the text past its first MiB searched in shares on `threads` threads: a
// long word has no delimiter for many MiB, and nothing decides anything there.
std::size_t nextDelimiterShared(const char* text, std::size_t from, std::size_t n, unsigned threads) {
  constexpr std::size_t kAlone = std::size_t{1} << 20;
  if (threads <= 1 || n - from <= 2 * kAlone) return nextDelimiter(text, from, n);
  const std::size_t near = nextDelimiter(text, from, from + kAlone);
  if (near + 1 < from + kAlone || cutting::kClass[static_cast<unsigned char>(text[near])] ==
                                       cutting::kDelimiter) {
    return near;
  }
  const std::size_t rest = from + kAlone, shares = std::size_t{2} * threads;
  std::vector<std::size_t> found(shares);
  parallelFor(shares, threads, [&](std::size_t k) {
    const std::size_t begin = rest + (n - rest) / shares * k;
    const std::size_t end = k + 1 == shares ? n : rest + (n - rest) / shares * (k + 1);
    const std::size_t at = nextDelimiter(text, begin, end);
    found[k] = cutting::kClass[static_cast<unsigned char>(text[at])] == cutting::kDelimiter ? at : n;
  });
  for (std::size_t at : found) {
    if (at < n) return at;
  }
  return n - 1;
}

// The piece boundaries: each piece ends just after a delimiter, near a multiple of `chunk`.
std::vector<Piece> choosePieces(const char* p, std::size_t n, std::size_t chunk, unsigned threads) {
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  while (begin < n) {
    std::size_t cut = n;
    if (n - begin > chunk + chunk / 2) cut = nextDelimiterShared(p, begin + chunk, n, threads) + 1;
    // A short rest, such as the line end after the last delimiter, goes with the piece before it.
    if (n - cut < chunk / 2) cut = n;
    pieces.push_back({begin, cut - begin});
    begin = cut;
  }
  return pieces;
}

}  // namespace

// Builds a token list out of pieces cut on their own.
class TokenListAssembly {
 public:
  // The text of each piece gets room for twice its bytes, a group begins on a bit word of its own,
  // and the padding keeps every group's reads and writes off the next one: the last block of a
  // group may be written with a store of 64 bytes.
  static std::size_t roomFor(std::size_t length, std::size_t high) {
    return (length + high + 2 * TokenList::kPadding + 63) & ~std::size_t{63};
  }

  static std::size_t bitBytesFor(std::size_t room) { return room / 8 + 2 * sizeof(std::uint64_t); }

  explicit TokenListAssembly(std::size_t room) {
    // The bits stand before the text in one mapping, within the huge pages that the text's
    // first bytes take anyway, rather than in small pages of their own.
    Buffer::reserveTogether(list_.bitBuffer_, bitBytesFor(room), list_.text_,
                            room + TokenList::kPadding);
    // Fresh memory reads as zero: every bit starts out clear.
    list_.bits_ = reinterpret_cast<const std::uint64_t*>(list_.bitBuffer_.data());
  }
  // The bits go into `bits`, which holds bitBytesFor(room) bytes, of which the first `dirty` may
  // hold anything and the rest read as zero, and the text into `text` when that holds room +
  // TokenList::kPadding bytes, or else into fresh memory of its own.
  TokenListAssembly(std::size_t room, Buffer bits, Buffer text, std::size_t dirty) {
    list_.bitBuffer_ = std::move(bits);
    std::memset(list_.bitBuffer_.data(), 0, std::min(dirty, bitBytesFor(room)));
    list_.text_ = std::move(text);
    // A mapping below a huge page stands in small pages, each faulting in on its own: past a
    // MiB of room, the text written is likely to fill more of them than one huge page costs.
    const std::size_t bytes = room + TokenList::kPadding;
    const bool fresh = list_.text_.capacity() == 0;
    list_.text_.reserve(fresh && bytes >= (Buffer::kHugePage >> 1) && bytes < Buffer::kHugePage ? Buffer::kHugePage : bytes);
    list_.bits_ = reinterpret_cast<const std::uint64_t*>(list_.bitBuffer_.data());
  }
  // The text goes into `text`, which holds `room` bytes that may be overwritten and can be read
  // for TokenList::kPadding bytes past them.
  TokenListAssembly(Buffer text, std::size_t room) {
    list_.text_ = std::move(text);
    list_.bitBuffer_.reserve(bitBytesFor(room));
    list_.bits_ = reinterpret_cast<const std::uint64_t*>(list_.bitBuffer_.data());
  }
  unsigned char* text(std::size_t at) { return reinterpret_cast<unsigned char*>(list_.text_.data()) + at; }
  // The capacity of the text buffer past `at`, where no token text stands, as a buffer of its own,
  // when that is worth one.
  Buffer textTail(std::size_t at) {
    list_.text_.resize(0);
    return list_.text_.splitTail(at);
  }
  std::uint64_t* bits(std::size_t at) {
    return reinterpret_cast<std::uint64_t*>(list_.bitBuffer_.data()) + at / 64;
  }
  // A group that was cut, with the number of its tokens.
  void addGroup(std::size_t begin, std::size_t length, std::size_t tokens) {
    list_.groups_.push_back({begin, begin + length, count_});
    count_ += tokens;
  }
  // The number of tokens cut in the group at `begin` of `length` bytes; for each group at once.
  std::size_t countTokens(std::size_t begin, std::size_t length) {
    return countWords(bits(begin), (length + 63) / 64);
  }

  // `unused` are stretches of the text buffer that no group needs, each [begin, end).
  TokenList finish(Buffer spare, std::vector<std::pair<std::size_t, std::size_t>> unused = {}) {
    TokenList& l = list_;
    if (l.groups_.empty()) l.groups_.push_back({0, 0, 0});
    l.end_ = l.groups_.back().end;
    l.count_ = count_;
    mark(reinterpret_cast<std::uint64_t*>(l.bitBuffer_.data()), l.end_);
    l.spare_ = std::make_unique<TokenList::Spare>();
    l.spare_->buffer = std::move(spare);
    l.spare_->unused = std::move(unused);
    return std::move(l);
  }

 private:
  TokenList list_;
  std::size_t count_ = 0;
};

TokenList cutTokens(Buffer code) {
  const std::size_t n = code.size();
  code.reserve(n + TokenList::kPadding);
  const auto* src = reinterpret_cast<const unsigned char*>(code.data());
  const std::size_t high = countHigh(src, n);
  TokenListAssembly list(TokenListAssembly::roomFor(n, high));
  const std::size_t length = cutPiece(src, n, high, list.text(0), list.bits(0));
  list.addGroup(0, length, list.countTokens(0, length));
  code.resize(0);
  return list.finish(std::move(code));
}

Split defaultSplit(std::size_t sourceBytes) {
  // Below a few MiB, starting threads costs more than they save.
  constexpr std::size_t kSmall = std::size_t{4} << 20;
  if (sourceBytes < kSmall) return {sourceBytes + 1, 1};
  unsigned threads = availableProcessors();
  if (threads == 1) return {sourceBytes + 1, 1};
  if (threads > 64) threads = 64;
  // Two pieces per thread even out pieces that take longer than others.
  std::size_t chunk = sourceBytes / (2 * threads) + 1;
  if (chunk < (std::size_t{1} << 20)) chunk = std::size_t{1} << 20;
  return {chunk, threads};
}

namespace {

#ifdef VEK_CUTTING_AVX2
// From this size on, a source without bytes from 0x80 up is cut in place, in a second pass over
// its stripped text, once that has been handed out: its token text is never longer, and fresh
// memory for it would cost more than the pass. The rest of the source's memory then holds the
// translation. Smaller sources are stripped and cut in one pass.
constexpr std::size_t kCutInPlaceBytes = std::size_t{16} << 20;

// A word that goes on this far without a delimiter, with blanks among its bytes, is cut apart
// from the text around it: from where no keyword can end it any more, nothing in it is left to
// decide, and taking its blanks out costs a fraction of what the block loop spends on each byte.
// A shorter word would save too little to pay for the look.
constexpr std::size_t kLongWord = std::size_t{1} << 20;
// How many bytes past the delimiter before it a long word may take to rule out every keyword,
// the words that keywords cut off its beginning included; one that takes longer is cut as any
// other text.
constexpr std::size_t kSettleBytes = 4096;

// Where the word after the last delimiter before `at`, a multiple of 64, begins: one past that
// delimiter, or 0.
[[gnu::target("avx2")]] std::size_t afterLastDelimiterBefore(const unsigned char* p, std::size_t at) {
  for (std::size_t b = at; b >= 64; b -= 64) {
    const std::uint64_t d = cutting::delimitersAvx2(p + b - 64);
    if (d != 0) return b - static_cast<std::size_t>(__builtin_clzll(d));
  }
  return 0;
}

// The whitespace among the bytes [from, to) of text without bytes from 0x80 up, or ~0 when a
// delimiter stands among them.
[[gnu::target("avx2,popcnt")]] std::size_t blanksWithoutDelimiter(const unsigned char* p,
                                                                  std::size_t from, std::size_t to) {
  std::size_t blanks = 0;
  std::size_t i = from;
  for (; i + 64 <= to; i += 64) {
    const cutting::BlockMasks m = cutting::classifyAvx2(p + i);
    if ((m.special & ~m.space) != 0) return ~std::size_t{0};
    blanks += static_cast<std::size_t>(__builtin_popcountll(m.space));
  }
  for (; i < to; ++i) {
    const unsigned char cls = cutting::kClass[p[i]];
    if (cls == cutting::kDelimiter) return ~std::size_t{0};
    blanks += cls == cutting::kWhitespace ? 1 : 0;
  }
  return blanks;
}

// Where the `n` bytes of stripped text at `p`, which hold no byte from 0x80 up, can be cut apart
// around a long word that covers the place `probe`: the text up to `from`, a multiple of 64, ends
// in that word, pending and past every keyword, which goes on without a delimiter for at least
// kLongWord bytes from there, and at least 64 blanks stand in that stretch. 0 when there is no
// such word. The rules are walked a byte at a time from the delimiter before the word, as the
// cutters apply them, until the word can no longer spell a keyword.
std::size_t longWordAt(const unsigned char* p, std::size_t n, std::size_t probe) {
  if (n < 2 * kLongWord) return 0;
  const std::size_t at = std::min(probe, n / 2) & ~std::size_t{63};
  std::size_t i = afterLastDelimiterBefore(p, at);
  const std::size_t settled = std::min(at, i + kSettleBytes);
  unsigned char state = cutting::kStart;
  while (i < settled && state != cutting::kDead) cutting::step(state, p[i++]);
  if (state != cutting::kDead) return 0;
  const std::size_t from = (i + 64 + 63) & ~std::size_t{63};
  if (from + kLongWord > n) return 0;
  const std::size_t blanks = blanksWithoutDelimiter(p, std::min(from, at), from + kLongWord);
  return blanks != ~std::size_t{0} && blanks >= 64 ? from : 0;
}

// longWordAt for a word that covers `probe`, looked for near the start of the text first: a long
// word there, as one huge literal, is found without searching back over MiBs of it.
std::size_t findLongWord(const unsigned char* p, std::size_t n, std::size_t probe) {
  constexpr std::size_t kNearStart = std::size_t{64} << 10;
  if (probe > 2 * kNearStart) {
    if (const std::size_t from = longWordAt(p, n, kNearStart)) return from;
  }
  return longWordAt(p, n, probe);
}

// What squeezeBlanks did: where it stopped reading, at the first delimiter or the end, and how
// much it wrote.
struct Squeezed {
  std::size_t stop, length;
};

// Writes the bytes of the `n` at `src` that are no whitespace, up to the first delimiter, to
// `dst`: a word's text without its blanks. The text holds no byte from 0x80 up. `dst` is at or
// before `src`, or has room for 64 bytes more than `n`; nothing is written past what the bytes
// kept take.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt")]] Squeezed squeezeBlanksAvx512(
    const unsigned char* src, std::size_t n, unsigned char* dst) {
  const cutting::ClassTables tables;
  const __m512i low = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm256_castsi256_si128(tables.low));
  const __m512i high = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm256_castsi256_si128(tables.high));
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; i += 64) {
    const std::uint64_t inside = n - i >= 64 ? ~std::uint64_t{0} : bitRange(0, n - i);
    prefetchAhead(src + i);
    const __m512i v = _mm512_maskz_loadu_epi8(inside, src + i);
    const __m512i classes = _mm512_and_si512(
        _mm512_shuffle_epi8(low, _mm512_and_si512(v, nibble)),
        _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble)));
    const std::uint64_t delimiters = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x70)) & inside;
    const std::uint64_t spaces = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x03)) & ~delimiters;
    if (delimiters != 0 || inside != ~std::uint64_t{0}) {
      // The last block: only the bytes before the delimiter or the end are written.
      const std::size_t k =
          delimiters != 0 ? static_cast<std::size_t>(__builtin_ctzll(delimiters)) : n - i;
      const std::uint64_t keep = ~spaces & bitRange(0, k);
      const auto c = static_cast<std::size_t>(__builtin_popcountll(keep));
      _mm512_mask_storeu_epi8(dst + w, bitRange(0, c), _mm512_maskz_compress_epi8(keep, v));
      return {i + k, w + c};
    }
    // In place, this lands on bytes already read, as the block loops' stores do.
    _mm512_storeu_si512(dst + w, _mm512_maskz_compress_epi8(~spaces, v));
    w += static_cast<std::size_t>(__builtin_popcountll(~spaces));
  }
  return {n, w};
}

[[gnu::target("avx2,bmi2,popcnt")]] Squeezed squeezeBlanksAvx2(const unsigned char* src,
                                                              std::size_t n, unsigned char* dst) {
  std::size_t i = 0, w = 0;
  for (; i + 64 <= n; i += 64) {
    const cutting::BlockMasks m = cutting::classifyAvx2(src + i);
    if ((m.special & ~m.space) != 0) break;
    w += packBytes(src + i, ~m.space, dst + w);
  }
  for (; i < n; ++i) {
    const unsigned char cls = cutting::kClass[src[i]];
    if (cls == cutting::kDelimiter) return {i, w};
    if (cls != cutting::kWhitespace) dst[w++] = src[i];
  }
  return {n, w};
}

Squeezed squeezeBlanks(const unsigned char* src, std::size_t n, unsigned char* dst) {
  return cutting::kHaveAvx512 ? squeezeBlanksAvx512(src, n, dst) : squeezeBlanksAvx2(src, n, dst);
}

// Stores the `n` bytes at `from`, a multiple of 64, to `to`, which is aligned to 64, straight to
// memory, without reading in the lines they fill first.
[[gnu::target("avx512f")]] void streamBlocks(unsigned char* to, const unsigned char* from,
                                             std::size_t n) {
  for (std::size_t i = 0; i < n; i += 64) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to + i), _mm512_loadu_si512(from + i));
  }
  _mm_sfence();
}

// Copies `n` bytes to `to`, where nothing reads them soon: where the processor has AVX-512, the
// whole 64-byte lines go straight to memory.
void copyToMemory(unsigned char* to, const unsigned char* from, std::size_t n) {
  const std::size_t head = (64 - (reinterpret_cast<std::uintptr_t>(to) & 63)) & 63;
  if (!cutting::kHaveAvx512 || n < head + 64) {
    std::memcpy(to, from, n);
    return;
  }
  const std::size_t lines = (n - head) & ~std::size_t{63};
  std::memcpy(to, from, head);
  streamBlocks(to + head, from + head, lines);
  std::memcpy(to + head + lines, from + head + lines, n - head - lines);
}

// squeezeBlanks for the bytes [from, n) of `p`, in place, to `to`, at or before `from`, on up to
// `threads` threads: where it stopped reading, and where the text written ends. One thread alone
// is held back by how fast it streams the bytes through, so the text is taken in segments, all
// squeezed at once into room of their own; then, once where each one's text goes is known, all
// are copied into place at once. Every byte has been read by then, so what is written lands on
// bytes that are free, and the threads wait for each other twice, however many segments there
// are: a thread that loses its processor holds the others up once, not at every segment.
struct SqueezedText {
  std::size_t stop, end;
};
SqueezedText squeezeBlanksShared(unsigned char* p, std::size_t from, std::size_t n, std::size_t to,
                                 unsigned threads) {
  constexpr std::size_t kSegment = std::size_t{128} << 10;
  if (threads <= 1 || n - from < 8 * kSegment) {
    const Squeezed s = squeezeBlanks(p + from, n - from, p + to);
    return {from + s.stop, to + s.length};
  }
  const std::size_t count = (n - from + kSegment - 1) / kSegment;
  // Each segment's room holds the 64 bytes that a squeeze may write past its text.
  constexpr std::size_t kRoom = kSegment + 64;
  Buffer memory;
  memory.reserve(count * kRoom + 64);
  unsigned char* const room = reinterpret_cast<unsigned char*>(memory.data()) +
                              (-reinterpret_cast<std::uintptr_t>(memory.data()) & 63);
  std::vector<Squeezed> own(count, Squeezed{0, 0});
  std::atomic<std::size_t> firstStop{n};  // the first delimiter found so far, or n
  parallelFor(count, threads, [&](std::size_t s) {
    const std::size_t a = from + s * kSegment, b = std::min(n, a + kSegment);
    // Past a delimiter found already, nothing is read: a segment before this one stops.
    if (firstStop.load(std::memory_order_relaxed) < a) return;
    own[s] = squeezeBlanks(p + a, b - a, room + s * kRoom);
    if (a + own[s].stop < b) {
      std::size_t known = firstStop.load(std::memory_order_relaxed);
      while (a + own[s].stop < known &&
             !firstStop.compare_exchange_weak(known, a + own[s].stop, std::memory_order_relaxed)) {
      }
    }
  });
  // In order, where each segment's text goes, up to the first that stops at a delimiter.
  std::vector<std::size_t> at(count);
  SqueezedText result{n, to};
  std::size_t taken = count;
  for (std::size_t s = 0, end = to; s < count; ++s) {
    const std::size_t a = from + s * kSegment, b = std::min(n, a + kSegment);
    at[s] = end;
    end += own[s].length;
    if (a + own[s].stop < b || s + 1 == count) {
      result = {a + own[s].stop, end};
      taken = s + 1;
      break;
    }
  }
  parallelFor(taken, threads,
              [&](std::size_t s) { copyToMemory(p + at[s], room + s * kRoom, own[s].length); });
  return result;
}

// Cuts the `length` bytes of stripped text at the start of `code`, which hold no byte from 0x80 up,
// where they stand, and hands the rest of the memory on to the list. A long word that covers the
// place `probe` is cut apart: the text before it by the block loop, the word by taking its blanks
// out, on up to `threads` threads, and what follows from the delimiter that ends it by the block
// loop again, written from the next multiple of 64 on and moved down to the word's end.
TokenList cutInPlace(Buffer code, std::size_t length, std::size_t probe, unsigned threads) {
  auto* const p = reinterpret_cast<unsigned char*>(code.data());
  const std::size_t from = findLongWord(p, length, probe);
  TokenListAssembly list(std::move(code), length);
  Compacted compacted(list.text(0), list.bits(0));
  // Each byte written lands on one already read, since without bytes from 0x80 up none widens.
  char* const text = reinterpret_cast<char*>(p);
  compactBlocks<false>(text, text, from == 0 ? length : from, InComment::kNone, &compacted);
  std::size_t cut = compacted.length;
  std::size_t tokens = 0;
  if (from != 0) {
    // The word was pending where the text before it ended, so it is no token yet.
    const std::size_t start = compacted.length;
    const SqueezedText word = squeezeBlanksShared(p, from, length, compacted.written, threads);
    // Without a delimiter after it, the word is still pending at the end, and never a token.
    if (word.stop < length) {
      mark(list.bits(0), start);
      // At least 64 blanks went before the delimiter, so the text after it is written no
      // further on than it is read.
      const std::size_t at = (word.end + 63) & ~std::size_t{63};
      Compacted rest(list.text(at), list.bits(at));
      compactBlocks<false>(text + word.stop, text + word.stop, length - word.stop, InComment::kNone,
                           &rest);
      std::memmove(p + word.end, p + at, rest.length);
      moveBitsDown(list.bits(0), at, word.end, rest.length);
      writeBits(list.bits(0), word.end + rest.length, at - word.end, 0);
      cut = word.end + rest.length;
      // No bits stand inside the word, whose pages of them were never written. A word whose text
      // ends in the block where it starts has no such pages, and its block is counted once.
      const std::size_t tail = word.end & ~std::size_t{63};
      tokens = (start >> 6) < (tail >> 6)
                   ? list.countTokens(0, start + 1) + list.countTokens(tail, cut - tail)
                   : list.countTokens(0, cut);
    }
  }
  if (tokens == 0) tokens = list.countTokens(0, cut);
  list.addGroup(0, cut, tokens);
  Buffer spare = list.textTail(cut + TokenList::kPadding);
  return list.finish(std::move(spare));
}

// strip from outside any comment, in shares on `threads` threads: each share is walked as if it
// started outside a comment, then, in order, again from where the one before ends when that is
// inside one; then all are stripped at once and moved together. A share never starts just after a
// '/' or a '*', so no comment marker spans two of them. With the states that the reader noted,
// `ends`, a short walk from one of them finds where each share starts instead. The source is read
// at `from` and stripped into `p`, which is `from` itself or n bytes of their own.
Stripped stripShared(const char* from, char* p, std::size_t n, unsigned threads,
                     const CommentEnds* ends) {
  constexpr std::size_t kAlone = std::size_t{4} << 20;
  if (threads <= 1 || n < 2 * kAlone) return strip(from, p, n, InComment::kNone);
  const std::size_t count = std::size_t{2} * threads;
  std::vector<std::size_t> begins(count + 1, n);
  begins[0] = 0;
  for (std::size_t k = 1; k < count; ++k) {
    std::size_t b = std::max(n / count * k, begins[k - 1]);
    while (b < n && (from[b - 1] == '/' || from[b - 1] == '*')) ++b;
    begins[k] = b;
  }
  std::vector<InComment> startsIn(count, InComment::kNone);
  if (ends != nullptr && ends->size == n) {
    startsIn = statesAt(from, *ends, std::vector<std::size_t>(begins.begin(), begins.end() - 1), threads);
  } else {
    std::vector<InComment> endsIn(count);
    parallelFor(count, threads, [&](std::size_t k) {
      endsIn[k] = endState(from + begins[k], begins[k + 1] - begins[k], InComment::kNone);
    });
    for (std::size_t k = 1; k < count; ++k) {
      startsIn[k] = endsIn[k - 1];
      if (startsIn[k] != InComment::kNone) {
        endsIn[k] = endState(from + begins[k], begins[k + 1] - begins[k], startsIn[k]);
      }
    }
  }
  std::vector<Stripped> parts(count);
  parallelFor(count, threads, [&](std::size_t k) {
    parts[k] = strip(from + begins[k], p + begins[k], begins[k + 1] - begins[k], startsIn[k]);
  });
  Stripped s;
  for (std::size_t k = 0; k < count; ++k) {
    if (s.length != begins[k]) std::memmove(p + s.length, p + begins[k], parts[k].length);
    s.length += parts[k].length;
    s.high += parts[k].high;
    s.endsIn = parts[k].endsIn;
  }
  return s;
}

// A source of at least kCutInPlaceBytes, stripped and cut in two passes, without fresh memory for
// the token text. `code` is padded. `probe` and `threads` as for cutInPlace.
TokenList tokenizeInPlace(Buffer code,
                          const std::function<void(std::span<const std::string_view>)>& stripped,
                          const Stripped& s, std::size_t probe, unsigned threads) {
  char* const p = code.data();
  {
    const std::string_view text(p, s.length);
    stripped(std::span<const std::string_view>(&text, s.length != 0 ? 1 : 0));
  }
  return cutInPlace(std::move(code), s.length, probe, threads);
}

// How many bytes of the capacity of `code` past its bytes and their padding, from where that
// room starts, stand in the huge page that the source's last bytes stand in, when that page is
// in memory: what is written there costs no fault, where a mapping of its own would fault in
// fresh pages. Zero otherwise, as when the system gives no huge page: the pages past the bytes
// are then fresh ones.
std::size_t roomInPlace(const Buffer& code) {
  const std::size_t at = Buffer::roundToPages(code.size() + TokenList::kPadding);
  if (code.capacity() < Buffer::kHugePage || code.capacity() <= at) return 0;
  const auto base = reinterpret_cast<std::uintptr_t>(code.data());
  const std::uintptr_t lastHuge = (base + code.size() + Buffer::kHugePage - 1) & ~(Buffer::kHugePage - 1);
  const std::size_t room = std::min<std::size_t>(code.capacity(), lastHuge - base);
  if (room <= at || !code.resident(room - 1)) return 0;
  return room - at;
}

// Where the one pass over `code` puts the bits and the text of its tokens, which take `room`:
// the room past the source's bytes, where that is in memory already, holds the bits, and the text
// too when it fits; the translation is then written over the source, in front of them. Where
// only the bits of a text no longer than the source fit there, and the buffer ends there, it
// grows for the rest of their room, which is fresh and clear. `clear` says that the capacity past
// the source's bytes reads as zero, as fresh memory does, so that the bits need no clearing.
TokenListAssembly assemblyBeside(Buffer& code, std::size_t room, bool clear) {
  const std::size_t n = code.size();
  const std::size_t at = Buffer::roundToPages(n + TokenList::kPadding);
  const std::size_t bitBytes = Buffer::roundToPages(TokenListAssembly::bitBytesFor(room));
  const std::size_t inPlace = roomInPlace(code);
  if (inPlace == 0 || code.borrowed()) return TokenListAssembly(room);
  // Where the text does not fit there either, bits and text in a mapping of their own take one
  // huge page, and no more, as long as it holds the bits' room and a text as long as the source:
  // the bits would save nothing by standing apart, and their room would have to be cleared.
  const bool textInPlace = bitBytes + room + TokenList::kPadding <= inPlace;
  if (!textInPlace && bitBytes + room + TokenList::kPadding >= Buffer::kHugePage && bitBytes + n <= Buffer::kHugePage) {
    return TokenListAssembly(room);
  }
  std::size_t dirty = clear ? 0 : bitBytes;
  if (inPlace < bitBytes) {
    const std::size_t plain = TokenListAssembly::bitBytesFor(TokenListAssembly::roomFor(n, 0));
    if (inPlace < plain || inPlace != code.capacity() - at) return TokenListAssembly(room);
    dirty = clear ? 0 : inPlace;
    code.reserve(at + bitBytes);
  }
  Buffer bits = code.splitPages(at);
  if (bits.capacity() == 0) return TokenListAssembly(room);
  Buffer text;
  if (textInPlace) text = bits.splitPages(bitBytes);
  return TokenListAssembly(room, std::move(bits), std::move(text), dirty);
}

// The source as one piece, in one pass that strips the comments, leaving the stripped text in
// place, and cuts what is left into tokens. `code` is padded. The source is read at `from`, or in
// `code` itself when that is null; `from` is not read after `stripped` is called. With `from`,
// `code` is fresh memory, which reads as zero. A large one is cut in place, apart around a long
// word that covers the place `probe` of its stripped text, or its middle; `ends` as for
// tokenizeSplit.
TokenList tokenizeWhole(Buffer code, const char* from,
                        const std::function<void(std::span<const std::string_view>)>& stripped,
                        unsigned threads = 1, std::size_t probe = ~std::size_t{0},
                        const CommentEnds* ends = nullptr) {
  const std::size_t n = code.size();
  if (n >= kCutInPlaceBytes) {
    char* const p = code.data();
    const Stripped s = stripShared(from != nullptr ? from : p, p, n, threads, ends);
    if (s.high == 0) return tokenizeInPlace(std::move(code), stripped, s, probe, threads);
    // Too late for one pass: the stripped text is cut on its own, into fresh memory.
    TokenListAssembly list(TokenListAssembly::roomFor(s.length, s.high));
    const std::string_view text(p, s.length);
    stripped(std::span<const std::string_view>(&text, s.length != 0 ? 1 : 0));
    const std::size_t length = cutCompacted(reinterpret_cast<const unsigned char*>(p), s.length,
                                            list.text(0), list.bits(0));
    list.addGroup(0, length, list.countTokens(0, length));
    code.resize(0);
    return list.finish(std::move(code));
  }
  // The stripped text goes where the source is read into otherwise, so that the room past it is
  // set up the same way: the last page it takes is touched first, as a read would have.
  if (from != nullptr && n != 0) code.data()[n - 1] = 0;
  // Room for every byte to stand as two; what is never written costs nothing.
  TokenListAssembly list = assemblyBeside(code, TokenListAssembly::roomFor(n, n), from != nullptr);
  char* const p = code.data();  // where the source stands once the room is set up
  if (from == nullptr) from = p;
  Compacted compacted(list.text(0), list.bits(0));
  const Stripped s = compactBlocks<true>(from, p, n, InComment::kNone, &compacted);
  const std::string_view text(p, s.length);
  stripped(std::span<const std::string_view>(&text, s.length != 0 ? 1 : 0));
  const std::size_t length = compacted.length;
  list.addGroup(0, length, list.countTokens(0, length));
  code.resize(0);
  return list.finish(std::move(code));
}

// A group of stripped text on its way to being cut where it stands: its text is at `source`, and
// its tokens go from the 64-byte boundary at or before it on. A group that holds bytes from 0x80
// up, each of which its tokens take as two, has its text moved `shift` bytes on first, into the
// room that its comments left behind it, so that what is written never overtakes what is read.
struct InPlace {
  std::size_t source = 0, length = 0, high = 0, shift = 0;
  std::size_t at() const { return source & ~std::size_t{63}; }
};

// How far ahead of what is written the reading of a group with bytes from 0x80 up stays, beyond
// one byte for each of those: the block loops write a block's tokens with stores of 64 bytes,
// up to two for a block whose bytes all widen.
constexpr std::size_t kWideningLead = 512;

// Whether every group of a source of `n` stripped bytes can be cut where it stands, and how far
// the text of each with bytes from 0x80 up moves first: between each group's text, so moved, and
// where the next group's tokens begin there must be room for the reads past its end. The groups
// are in order.
bool cutsInPlace(std::vector<InPlace>& groups, std::size_t n) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].shift = groups[g].high == 0 ? 0 : groups[g].high + kWideningLead;
    const std::size_t next = g + 1 < groups.size() ? groups[g + 1].at() : n + TokenList::kPadding;
    if (groups[g].source + groups[g].length + groups[g].shift + TokenList::kPadding > next) return false;
  }
  return true;
}

// The groups cut into tokens in the source's own memory, all at once, as cutInPlace does with one:
// no fresh memory holds the token text. What the comments and blanks of each group leave free
// behind its tokens goes to the list for the translation, and so does the rest of the memory.
TokenList cutGroupsInPlace(Buffer code, const std::vector<InPlace>& groups, unsigned threads) {
  const std::size_t n = code.size();
  const char* const p = code.data();
  TokenListAssembly list(std::move(code), n + TokenList::kPadding);
  std::vector<std::size_t> lengths(groups.size()), tokenCounts(groups.size());
  parallelFor(groups.size(), threads, [&](std::size_t g) {
    Compacted compacted(list.text(groups[g].at()), list.bits(groups[g].at()));
    char* const text = const_cast<char*>(p) + groups[g].source + groups[g].shift;
    if (groups[g].shift != 0) std::memmove(text, p + groups[g].source, groups[g].length);
    // Each byte written lands on one already read, or in the few bytes before the group's text
    // that the group before leaves alone.
    compactBlocks<false>(text, text, groups[g].length, InComment::kNone, &compacted);
    lengths[g] = compacted.length;
    tokenCounts[g] = list.countTokens(groups[g].at(), lengths[g]);
  });
  std::vector<std::pair<std::size_t, std::size_t>> unused;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    list.addGroup(groups[g].at(), lengths[g], tokenCounts[g]);
    if (g + 1 < groups.size()) {
      unused.emplace_back(groups[g].at() + lengths[g] + TokenList::kPadding, groups[g + 1].at());
    }
  }
  Buffer spare = list.textTail(groups.back().at() + lengths.back() + TokenList::kPadding);
  return list.finish(std::move(spare), std::move(unused));
}
#endif

}  // namespace

namespace {

// tokenizeSplit for a source in `code`, or at `from` when that is given: `code` then is fresh
// memory of the source's size, which the source is stripped into.
TokenList tokenizeBuffer(Buffer code, const char* from, const Split& split,
                         const std::function<void(std::span<const std::string_view>)>& stripped,
                         const CommentEnds* ends) {
  const std::size_t n = code.size();
  code.reserve(n + TokenList::kPadding);
  const std::size_t chunk = split.chunkBytes == 0 ? 1 : split.chunkBytes;
#ifdef VEK_CUTTING_AVX2
  // What the pieces below come to when there is only one.
  if (n <= chunk + chunk / 2 && cutting::kHaveAvx2 && cutting::kHaveBmi2) {
    return tokenizeWhole(std::move(code), from, stripped);
  }
#endif
  // The pieces are stripped where they stand.
  if (from != nullptr && n != 0) std::memcpy(code.data(), from, n);
  char* const p = code.data();
  std::vector<Piece> pieces = choosePieces(p, n, chunk, split.threads);
  const std::size_t count = pieces.size();
#ifdef VEK_CUTTING_AVX2
  // No delimiter to cut at from the first chunk on, as in one long word: one piece, cut on one
  // thread anyway, and where it stands when it is large, that word apart from the first chunk on.
  if (count == 1 && cutting::kHaveAvx2 && cutting::kHaveBmi2) {
    return tokenizeWhole(std::move(code), nullptr, stripped, split.threads, chunk, ends);
  }
#endif

  auto stripPiece = [&](std::size_t k, InComment in) {
    const Stripped s = strip(p + pieces[k].begin, pieces[k].length, in);
    pieces[k].length = s.length;
    pieces[k].high = s.high;
    return s.endsIn;
  };
  if (count == 1 || split.threads <= 1) {
    InComment in = InComment::kNone;
    for (std::size_t k = 0; k < count; ++k) in = stripPiece(k, in);
  } else {
    // Each piece is walked as if it started outside a comment, all at once; then, in order, a
    // piece that in fact starts inside one is walked again from there; then each is stripped.
    std::vector<InComment> startsIn(count, InComment::kNone);
    if (ends != nullptr && ends->size == n) {
      // The reader noted the states of its stretches: a short walk from one of them finds each.
      std::vector<std::size_t> begins(count);
      for (std::size_t k = 0; k < count; ++k) begins[k] = pieces[k].begin;
      startsIn = statesAt(p, *ends, begins, split.threads);
    } else {
      parallelFor(count, split.threads, [&](std::size_t k) {
        pieces[k].endsIn = endState(p + pieces[k].begin, pieces[k].length, InComment::kNone);
      });
      for (std::size_t k = 1; k < count; ++k) {
        const InComment before = pieces[k - 1].endsIn;  // right, since piece k - 1 is
        startsIn[k] = before;
        if (before != InComment::kNone) {
          pieces[k].endsIn = endState(p + pieces[k].begin, pieces[k].length, before);
        }
      }
    }
    parallelFor(count, split.threads, [&](std::size_t k) { stripPiece(k, startsIn[k]); });
  }
  {
    std::vector<std::string_view> text;
    text.reserve(count);
    for (const Piece& piece : pieces) {
      if (piece.length != 0) text.emplace_back(p + piece.begin, piece.length);
    }
    stripped(text);
  }

  // A piece whose text ends in a delimiter, after any whitespace, leaves no word pending, so the
  // next one can be cut on its own. Otherwise the two form one group, moved together.
  struct GroupPlan {
    std::size_t first, last;  // pieces
    std::size_t length = 0, high = 0, at = 0;
  };
  std::vector<GroupPlan> groups;
  for (std::size_t k = 0; k < count; ++k) {
    bool joins = false;
    if (k > 0) {
      const Piece& before = pieces[k - 1];
      std::size_t i = before.length;
      const char* text = p + before.begin;
      while (i > 0 && cutting::kClass[static_cast<unsigned char>(text[i - 1])] == cutting::kWhitespace) --i;
      joins = i == 0 || cutting::kClass[static_cast<unsigned char>(text[i - 1])] != cutting::kDelimiter;
    }
    if (!joins) groups.push_back({k, k});
    groups.back().last = k;
  }
  std::size_t room = 0;
  for (GroupPlan& g : groups) {
    for (std::size_t k = g.first; k <= g.last; ++k) {
      g.length += pieces[k].length;
      g.high += pieces[k].high;
    }
    g.at = room;
    room += TokenListAssembly::roomFor(g.length, g.high);
  }
  // The pieces of a group are moved together first, all groups at once; only then is any group
  // cut, since a cut reads a little past its group's end.
  parallelFor(groups.size(), split.threads, [&](std::size_t g) {
    std::size_t w = pieces[groups[g].first].begin + pieces[groups[g].first].length;
    for (std::size_t k = groups[g].first + 1; k <= groups[g].last; ++k) {
      std::memmove(p + w, p + pieces[k].begin, pieces[k].length);
      w += pieces[k].length;
    }
  });
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2 && cutting::kHaveBmi2) {
    std::vector<InPlace> places(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      places[g] = {pieces[groups[g].first].begin, groups[g].length, groups[g].high};
    }
    if (cutsInPlace(places, n)) return cutGroupsInPlace(std::move(code), places, split.threads);
  }
#endif
  TokenListAssembly list(room);
  std::vector<std::size_t> lengths(groups.size()), tokenCounts(groups.size());
  parallelFor(groups.size(), split.threads, [&](std::size_t g) {
    const auto* src = reinterpret_cast<const unsigned char*>(p + pieces[groups[g].first].begin);
    lengths[g] = cutPiece(src, groups[g].length, groups[g].high, list.text(groups[g].at),
                          list.bits(groups[g].at));
    tokenCounts[g] = list.countTokens(groups[g].at, lengths[g]);
  });
  for (std::size_t g = 0; g < groups.size(); ++g) list.addGroup(groups[g].at, lengths[g], tokenCounts[g]);
  code.resize(0);
  return list.finish(std::move(code));
}

}  // namespace

TokenList tokenizeSplit(Buffer code, const Split& split,
                        const std::function<void(std::span<const std::string_view>)>& stripped,
                        const CommentEnds* ends) {
  return tokenizeBuffer(std::move(code), nullptr, split, stripped, ends);
}

TokenList tokenizeSplit(std::string_view source, const Split& split,
                        const std::function<void(std::span<const std::string_view>)>& stripped,
                        Buffer room) {
  Buffer code = std::move(room);
  // As much as a read of the source would take, so that the room past it is the same.
  if (code.size() != 0 || code.capacity() < source.size() + 4096) {
    code = Buffer();
    code.reserveFilled(source.size() + 4096);
  }
  code.resize(source.size());
  return tokenizeBuffer(std::move(code), source.data(), split, stripped, nullptr);
}

namespace {

// Whether stripped text may leave a word pending at its end: unless it ends in a delimiter, after
// any whitespace. Text of whitespace alone leaves things as they were before it, `before`.
bool mayEndInWord(const unsigned char* text, std::size_t length, bool before = false) {
  std::size_t i = length;
  while (i > 0 && cutting::kClass[text[i - 1]] == cutting::kWhitespace) --i;
  return i == 0 ? before : cutting::kClass[text[i - 1]] != cutting::kDelimiter;
}

// Memory for bytes that is not cleared first: only the pages written are ever touched.
struct Bytes {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t capacity = 0;

  unsigned char* data() const { return bytes.get(); }
  std::size_t size() const { return capacity; }
  // Room for `n` bytes, with the first `keep` kept.
  void resize(std::size_t n, std::size_t keep = 0) {
    if (n <= capacity) return;
    n = std::max(n, capacity + capacity / 2);
    std::unique_ptr<unsigned char[]> more(new unsigned char[n]);
    if (keep != 0) std::memcpy(more.get(), bytes.get(), keep);
    bytes = std::move(more);
    capacity = n;
  }
};

// A stretch of stripped text cut into tokens, in memory used again for the next.
struct CutText {
  Bytes text;
  std::vector<std::uint64_t> bits;
  std::size_t length = 0;
  std::size_t tokens = 0;

  // `src` is readable for TokenList::kPadding bytes past `n`.
  void cut(const unsigned char* src, std::size_t n, std::size_t high) {
    const std::size_t room = TokenListAssembly::roomFor(n, high);
    text.resize(room);
    const std::size_t words = room / 64 + 2;
    if (bits.size() < words) bits.resize(words);
    std::fill(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(words), 0);
    length = cutPiece(src, n, high, text.data(), bits.data());
    count();
  }

  // Strips the `n` bytes of source at `p`, which starts in state `in`, in place, and cuts what is
  // left, in one pass where the machine allows it; the cut is that of the stripped text alone.
  Stripped stripAndCut(char* p, std::size_t n, InComment in) {
#ifdef VEK_CUTTING_AVX2
    if (cutting::kHaveAvx2 && cutting::kHaveBmi2) {
      const std::size_t room = TokenListAssembly::roomFor(n, n);
      text.resize(room);
      const std::size_t words = room / 64 + 2;
      if (bits.size() < words) bits.resize(words);
      std::fill(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(words), 0);
      Compacted compacted(text.data(), bits.data());
      const Stripped s = compactBlocks<true>(p, p, n, in, &compacted);
      length = compacted.length;
      count();
      return s;
    }
#endif
    const Stripped s = strip(p, n, in);
    cut(reinterpret_cast<const unsigned char*>(p), s.length, s.high);
    return s;
  }

 private:
  void count() {
    tokens = countWords(bits.data(), (length + 63) / 64);
  }
};

// One piece of a round, stripped and cut on the guess that it starts outside any comment and
// word.
struct GuessedPiece {
  std::size_t begin = 0, end = 0;
  Bytes stripped;
  Stripped s;
  bool open = false;  // a word may be pending at its end
  CutText cut;
};

}  // namespace

std::vector<CutMark> matchingMarks(std::string_view source, const TokenList& tokens,
                                   std::size_t upTo, const Split& recut) {
  std::vector<CutMark> marks(1);
  const std::size_t n = source.size();
  const std::size_t chunk = recut.chunkBytes == 0 ? 1 : recut.chunkBytes;
  // The stripped text of the pieces since the last mark, not yet cut.
  Bytes held;
  std::size_t heldLength = 0, high = 0;
  InComment in = InComment::kNone;
  CutText cut;
  // Compares a cut that ends at `end` in the source with the list; false ends the search.
  auto addCut = [&](const CutText& c, std::size_t end) {
    const CutMark& last = marks.back();
    if (last.text + c.length > upTo ||
        !tokens.holdsAt(last.text, c.text.data(), c.bits.data(), c.length)) {
      return false;
    }
    marks.push_back({end, in, last.text + c.length, last.tokens + c.tokens});
    return true;
  };
  // Takes the piece [begin, end) in the state the pieces before it leave.
  auto addPiece = [&](std::size_t begin, std::size_t end) {
    const std::size_t length = end - begin;
    held.resize(heldLength + length + TokenList::kPadding, heldLength);
    char* const at = reinterpret_cast<char*>(held.data()) + heldLength;
    std::memcpy(at, source.data() + begin, length);
    std::memset(at + length, 0, TokenList::kPadding);
    // Without text held from before, the piece is cut as it is stripped; the cut is of use only
    // when no word is pending at its end.
    const bool alone = heldLength == 0;
    const Stripped s = alone ? cut.stripAndCut(at, length, in) : strip(at, length, in);
    heldLength += s.length;
    high += s.high;
    in = s.endsIn;
    // Only the new bytes are looked at, so that a word held over many pieces costs no more.
    if (mayEndInWord(reinterpret_cast<unsigned char*>(at), s.length, !alone)) return true;
    if (!alone) cut.cut(held.data(), heldLength, high);
    heldLength = 0;
    high = 0;
    return addCut(cut, end);
  };
  auto pieceEnd = [&](std::size_t begin) {
    return n - begin > chunk + chunk / 2 ? nextDelimiter(source.data(), begin + chunk, n) + 1 : n;
  };

  // Tokens within the first few KiB of text are found as fast by the walk from the start.
  if (upTo < std::min<std::size_t>(chunk, std::size_t{64} << 10)) return marks;
  // A round of pieces no larger than the text asked for needs, which is about as long as the
  // source it comes from, and a little more.
  unsigned threads =
      n <= 2 * chunk ? 1 : recut.threads != 0 ? recut.threads : availableProcessors();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, upTo / chunk + 2));
  if (threads <= 1) {
    for (std::size_t begin = 0; begin < n;) {
      const std::size_t end = pieceEnd(begin);
      if (!addPiece(begin, end)) break;
      begin = end;
    }
    return marks;
  }
  // Several threads cut a round of pieces at once, each on the guess that it starts outside any
  // comment and word, which holds for nearly every piece of real code; then the pieces are taken
  // in order, and one whose guess was wrong is taken again as above.
  std::vector<GuessedPiece> round(threads);
  for (std::size_t begin = 0; begin < n;) {
    std::size_t count = 0;
    for (; count < round.size() && begin < n; ++count) {
      round[count].begin = begin;
      begin = round[count].end = pieceEnd(begin);
    }
    parallelFor(count, threads, [&](std::size_t k) {
      GuessedPiece& g = round[k];
      const std::size_t length = g.end - g.begin;
      g.stripped.resize(length + TokenList::kPadding);
      std::memcpy(g.stripped.data(), source.data() + g.begin, length);
      std::memset(g.stripped.data() + length, 0, TokenList::kPadding);
      g.s = g.cut.stripAndCut(reinterpret_cast<char*>(g.stripped.data()), length, InComment::kNone);
      g.open = mayEndInWord(g.stripped.data(), g.s.length);
    });
    for (std::size_t k = 0; k < count; ++k) {
      const GuessedPiece& g = round[k];
      const bool guessed = in == InComment::kNone && heldLength == 0;
      if (!guessed) {
        if (!addPiece(g.begin, g.end)) return marks;
        continue;
      }
      in = g.s.endsIn;
      if (!g.open) {
        if (!addCut(g.cut, g.end)) return marks;
        continue;
      }
      held.resize(g.s.length + TokenList::kPadding);
      std::memcpy(held.data(), g.stripped.data(), g.s.length + TokenList::kPadding);
      heldLength = g.s.length;
      high = g.s.high;
    }
  }
  return marks;
}

TokenList Tokenize(Buffer code, const CommentEnds* ends) {
  const Split split = defaultSplit(code.size());
  return tokenizeSplit(
      std::move(code), split,
      [](std::span<const std::string_view> text) {
        std::vector<std::string_view> pieces(text.begin(), text.end());
        pieces.emplace_back("\n");
        writeAll(STDOUT_FILENO, pieces);
      },
      ends);
}

TokenList Tokenize(std::string_view code) { return Tokenize(Buffer::copyOf(code)); }

namespace {
const std::uint64_t kEndOnly[2] = {1, 0};
}

TokenList::TokenList() : bits_(kEndOnly) {}

TokenList::Cursor TokenList::begin() const {
  Cursor c;
  c.groupEnd = groups_.empty() ? 0 : groups_[0].end;
  return at(nextStart(0), c);
}

void TokenList::enterGroup(Cursor& c) const {
  while (c.group + 1 < groups_.size() && groups_[c.group].end <= c.offset) ++c.group;
  c.groupEnd = groups_.empty() ? 0 : groups_[c.group].end;
}

TokenList::Cursor TokenList::near(std::size_t byte, const Cursor& from) const {
  for (const Group& g : groups_) {
    if (byte < g.end - g.begin) {
      // Walking the bits from `from` on instead would cost as much again for every share that
      // falls inside one huge token.
      if (g.begin + byte <= from.offset) return from;
      return at(nextStart(g.begin + byte), from);
    }
    byte -= g.end - g.begin;
  }
  return at(end_, from);
}

std::size_t TokenList::indexOf(const Cursor& c) const {
  if (c.offset == end_) return count_;
  const Group& g = groups_[c.group];
  std::size_t count = g.before;
  const std::size_t first = g.begin / 64, last = c.offset / 64;
  if (last > first) count += countWords(bits_ + first, last - first);
  const std::uint64_t below = (std::uint64_t{1} << (c.offset & 63)) - 1;
  return count + static_cast<std::size_t>(countBits(bits_[c.offset / 64] & below));
}

TokenList::Cursor TokenList::seek(std::size_t i) const {
  Cursor c = begin();
  if (i >= count_) return at(end_, c);
  std::size_t word = 0;
  for (;;) {
    const auto inWord = static_cast<std::size_t>(countBits(bits_[word]));
    if (i < inWord) break;
    i -= inWord;
    ++word;
  }
  std::uint64_t w = bits_[word];
  for (; i > 0; --i) w &= w - 1;
  return at((word << 6) + static_cast<std::size_t>(__builtin_ctzll(w)), c);
}

void TokenList::piecesSlowly(const Cursor& from, const Cursor& to,
                             const std::function<void(std::string_view)>& piece) const {
  for (std::size_t g = from.group; g < groups_.size() && groups_[g].begin < to.offset; ++g) {
    const std::size_t a = std::max(from.offset, groups_[g].begin);
    const std::size_t b = std::min(to.offset, groups_[g].end);
    if (a < b) piece(std::string_view(text_.data() + a, b - a));
  }
}

std::string TokenList::between(const Cursor& from, const Cursor& to) const {
  std::string joined;
  forEachPiece(from, to, [&](std::string_view s) { joined.append(s); });
  return joined;
}

std::optional<std::string_view> TokenList::contiguousText() const {
  std::optional<std::string_view> text;
  for (const Group& g : groups_) {
    if (g.end == g.begin) continue;
    if (text) return std::nullopt;
    text = std::string_view(text_.data() + g.begin, g.end - g.begin);
  }
  return text ? text : std::string_view();
}

std::size_t TokenList::joinedOffset(std::size_t offset) const {
  std::size_t joined = 0;
  for (const Group& g : groups_) {
    if (offset < g.end && offset >= g.begin) return joined + (offset - g.begin);
    joined += g.end - g.begin;
  }
  return joined;
}

std::size_t TokenList::bufferOffset(std::size_t joined) const {
  for (const Group& g : groups_) {
    if (joined < g.end - g.begin) return g.begin + joined;
    joined -= g.end - g.begin;
  }
  return end_;
}

bool TokenList::holdsAt(std::size_t joined, const unsigned char* text, const std::uint64_t* bits,
                        std::size_t n) const {
  // Bits [from, from + m) of a bit array, m <= 64, as the low bits of a word.
  auto read = [](const std::uint64_t* words, std::size_t from, std::size_t m) {
    const std::size_t word = from >> 6, bit = from & 63;
    std::uint64_t v = words[word] >> bit;
    if (bit != 0 && bit + m > 64) v |= words[word + 1] << (64 - bit);
    return m == 64 ? v : v & ((std::uint64_t{1} << m) - 1);
  };
  std::size_t done = 0;
  std::size_t skip = joined;
  for (const Group& g : groups_) {
    const std::size_t size = g.end - g.begin;
    if (skip >= size) {
      skip -= size;
      continue;
    }
    const std::size_t from = g.begin + skip;
    const std::size_t take = std::min(size - skip, n - done);
    skip = 0;
    if (std::memcmp(text_.data() + from, text + done, take) != 0) return false;
    for (std::size_t k = 0; k < take; k += 64) {
      const std::size_t m = std::min<std::size_t>(64, take - k);
      if (read(bits_, from + k, m) != read(bits, done + k, m)) return false;
    }
    done += take;
    if (done == n) break;
  }
  if (done != n) return false;
  if (n == 0) return true;
  // Where the bytes end, the list's next token or its end begins.
  const std::size_t after = bufferOffset(joined + n);
  return after == end_ || ((bits_[after >> 6] >> (after & 63)) & 1) != 0;
}

std::string TokenList::text() const {
  std::string all;
  all.reserve(textSize());
  for (const Group& g : groups_) all.append(text_.data() + g.begin, g.end - g.begin);
  return all;
}

std::size_t TokenList::textSize() const {
  std::size_t size = 0;
  for (const Group& g : groups_) size += g.end - g.begin;
  return size;
}

std::vector<std::string> TokenList::texts() const {
  std::vector<std::string> all;
  all.reserve(count_);
  for (Cursor c = begin(); !atEnd(c); advance(c)) all.emplace_back(textAt(c));
  return all;
}

}  // namespace vek
