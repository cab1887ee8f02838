// The rules that cut comment-free text into tokens, one byte at a time. The tokenizer applies them
// to build the token list; the diagnostics apply them again to find where a failing token began,
// so both always agree on where every token starts and ends.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEK_CUTTING_AVX2 1
// clang takes the header's C `_Bool` for an unknown type in C++, so only GCC reads it.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>  // the C library's own reading of the processor's features
#endif
#endif

namespace vek::cutting {

// The three fixed tables, here once; everything below is derived from them.
inline constexpr std::string_view kDelimiterBytes = "=;{}()<>!,:&|$";  // each a token of its own
inline constexpr std::string_view kWhitespaceBytes = " \n\t";          // nothing else, not even CR
inline constexpr std::array<std::string_view, 14> kKeywordList = {
    "var",  "if",   "while", "switch",  "for",    "each",     "func",
    "true", "false", "case", "default", "return", "sqfstart", "sqf"};

enum : unsigned char { kPlain, kDelimiter, kWhitespace };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (char c : kDelimiterBytes) t[static_cast<unsigned char>(c)] = kDelimiter;
  for (char c : kWhitespaceBytes) t[static_cast<unsigned char>(c)] = kWhitespace;
  return t;
}
inline constexpr std::array<unsigned char, 256> kClass = makeClasses();

// The keyword test, as an automaton over the word gathered so far: each state is a prefix of some
// keyword (letters folded to lower case), so the test costs one table step per byte however long
// the word grows. A word that is no keyword's prefix sinks into kDead and stays there.
constexpr int kMaxStates = 64;
constexpr unsigned char kDead = 0;
constexpr unsigned char kStart = 1;

struct Automaton {
  unsigned char next[kMaxStates][256]{};
  bool keyword[kMaxStates]{};
  int states = 2;
};

constexpr Automaton makeAutomaton() {
  Automaton a;
  for (std::string_view w : kKeywordList) {
    int s = kStart;
    for (char ch : w) {
      auto c = static_cast<unsigned char>(ch);
      if (a.next[s][c] == kDead) {
        int fresh = a.states++;
        a.next[s][c] = static_cast<unsigned char>(fresh);
        a.next[s][c - 'a' + 'A'] = static_cast<unsigned char>(fresh);
      }
      s = a.next[s][c];
    }
    a.keyword[s] = true;
  }
  return a;
}
inline constexpr Automaton kKeywords = makeAutomaton();
static_assert(kKeywords.states <= kMaxStates);

// What one byte does, in the order the rules are tried.
enum class Step : unsigned char {
  kDelimiter,  // ends the pending word, if any, and is a one-byte token itself
  kKeyword,    // the pending word spells a keyword: it ends, and this byte is dropped
  kSkip,       // whitespace: dropped, and the pending word goes on
  kAppend,     // joins the pending word (bytes from 0x80 up as two bytes of UTF-8)
};

// `state` tracks the pending word; it starts at kStart and is kept between calls.
inline Step step(unsigned char& state, unsigned char c) {
  const unsigned char cls = kClass[c];
  if (cls == kDelimiter) {
    state = kStart;
    return Step::kDelimiter;
  }
  if (kKeywords.keyword[state]) {
    state = kStart;
    return Step::kKeyword;
  }
  if (cls == kWhitespace) return Step::kSkip;
  state = c < 0x80 ? kKeywords.next[state][c] : kDead;
  return Step::kAppend;
}

// Most words stop being a keyword's prefix after a byte or two, and from then on only a delimiter
// can change anything: the state stays kDead and the keyword test never fires. This is `step` for
// that state, without the automaton, so that walks can take the rest of a word in a tight loop.
inline Step stepDead(unsigned char c) {
  const unsigned char cls = kClass[c];
  if (cls == kDelimiter) return Step::kDelimiter;
  return cls == kWhitespace ? Step::kSkip : Step::kAppend;
}

// Where, in 64 bytes of text, a walk has to look at bytes one at a time. Bit i of each mask is
// about byte i. `special` marks delimiters, whitespace and bytes from 0x80 up, everything but the
// plain ASCII bytes that a word in state kDead simply takes over; `space` marks whitespace, which
// a word skips in every state whose text is not yet a keyword.
struct BlockMasks {
  std::uint64_t special;
  std::uint64_t space;
};

inline BlockMasks classifyPlain(const unsigned char* p) {
  BlockMasks m{0, 0};
  for (int i = 0; i < 64; ++i) {
    const unsigned char cls = kClass[p[i]];
    m.special |= std::uint64_t{cls != kPlain || p[i] >= 0x80} << i;
    m.space |= std::uint64_t{cls == kWhitespace} << i;
  }
  return m;
}

#ifdef VEK_CUTTING_AVX2
// The same masks from 32-byte vectors. Each byte is looked up by its low and its high nibble in
// two 16-entry tables and the results are and-ed: a bit survives only for the (high, low) pairs of
// the delimiter and whitespace tables above. Bits 4 to 6 stand for delimiters whose high nibble is
// 2, 3 and 7, bits 0 and 1 for whitespace whose high nibble is 0 and 2, so that a delimiter's
// result is above 3 and whitespace's from 1 to 3. No byte from 0x80 up gets a bit, since its high
// nibble has none. A loop loads the tables once and classifies every vector with them.
struct ClassTables {
  __m256i low, high, nibble, three;
  [[gnu::target("avx2")]] ClassTables()
      : low(_mm256_setr_epi8(0x02, 0x10, 0, 0, 0x10, 0, 0x10, 0, 0x10, 0x11, 0x21, 0x60, 0x70, 0x60,
                             0x20, 0, 0x02, 0x10, 0, 0, 0x10, 0, 0x10, 0, 0x10, 0x11, 0x21, 0x60,
                             0x70, 0x60, 0x20, 0)),
        high(_mm256_setr_epi8(0x01, 0, 0x12, 0x20, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0,
                              0x12, 0x20, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0)),
        nibble(_mm256_set1_epi8(0x0F)),
        three(_mm256_set1_epi8(3)) {}

  // The delimiters and the whitespace among the 32 bytes of `v`.
  [[gnu::target("avx2")]] void classify(__m256i v, std::uint32_t& delimiters,
                                        std::uint32_t& space) const {
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i bits = _mm256_and_si256(lo, hi);
    delimiters = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(bits, three)));
    space = delimiters ^ static_cast<std::uint32_t>(_mm256_movemask_epi8(
                             _mm256_cmpgt_epi8(bits, _mm256_setzero_si256())));
  }
};

[[gnu::target("avx2")]] inline void classify32(const unsigned char* p, std::uint32_t& special,
                                               std::uint32_t& space) {
  const ClassTables tables;
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  std::uint32_t delimiters;
  tables.classify(v, delimiters, space);
  // A byte from 0x80 up has its sign bit set, which the movemask picks up directly.
  special = delimiters | space | static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

[[gnu::target("avx2")]] inline BlockMasks classifyAvx2(const unsigned char* p) {
  std::uint32_t s0, w0, s1, w1;
  classify32(p, s0, w0);
  classify32(p + 32, s1, w1);
  return {s0 | std::uint64_t{s1} << 32, w0 | std::uint64_t{w1} << 32};
}

// The delimiters alone among 64 bytes.
[[gnu::target("avx2")]] inline std::uint64_t delimitersAvx2(const unsigned char* p) {
  const BlockMasks m = classifyAvx2(p);
  std::uint64_t high = 0;
  for (int half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    high |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v))} << (32 * half);
  }
  return m.special & ~m.space & ~high;
}

// The C library has asked the processor already, before the program started; asking again
// costs a few dozen cpuid instructions, each a trap to the hypervisor on a virtual machine.
// kHaveAvx512: 64-byte vectors with byte masks and byte compression, besides AVX2 and BMI2.
#ifdef CPU_FEATURE_ACTIVE
inline const bool kHavePopcnt = CPU_FEATURE_ACTIVE(POPCNT);
inline const bool kHaveAvx2 = CPU_FEATURE_ACTIVE(AVX2);
inline const bool kHaveBmi2 = CPU_FEATURE_ACTIVE(BMI2);
inline const bool kHaveAvx512 = kHaveAvx2 && kHaveBmi2 && CPU_FEATURE_ACTIVE(AVX512F) &&
                                CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512VL) &&
                                CPU_FEATURE_ACTIVE(AVX512_VBMI2);
#else
inline const bool kHavePopcnt = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt"));
inline const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
inline const bool kHaveBmi2 = (__builtin_cpu_init(), __builtin_cpu_supports("bmi2"));
inline const bool kHaveAvx512 = kHaveAvx2 && kHaveBmi2 && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512vbmi2");
#endif
#endif

// Reads all 64 bytes at `p`.
inline BlockMasks classify(const unsigned char* p) {
#ifdef VEK_CUTTING_AVX2
  if (kHaveAvx2) return classifyAvx2(p);
#endif
  return classifyPlain(p);
}

}  // namespace vek::cutting
