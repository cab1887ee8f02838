#include "parser.hpp"

#include "commands.hpp"
#include "cutting.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <system_error>

namespace vek {
namespace {

VEK_STEP bool atBlockEnd() {
  const std::string_view t = state.current;
  switch (t.size()) {  // accept() with each word, sorted by length
    case 1:
      return t[0] == '}';
    case 4:
      return t == "case";
    case 7:
      return t == "default";
    default:
      return false;
  }
}

// The words that start a statement of their own in a block, and what ends a block instead: the
// end of the tokens, `}`, `case` or `default`.
enum class Opening { kOther, kVar, kIf, kWhile, kSwitch, kFor, kEach, kFunc, kReturn, kSqf, kBlockEnd };

// The same tests as accept() with each word in turn, sorted by length first: the one look at a
// statement's first token that chooses how it is parsed.
VEK_STEP Opening openingOf(std::string_view t) {
  if (end()) return Opening::kBlockEnd;
  switch (t.size()) {
    case 1:
      return t[0] == '}' ? Opening::kBlockEnd : Opening::kOther;
    case 2:
      return t == "if" ? Opening::kIf : Opening::kOther;
    case 3:
      if (t == "var") return Opening::kVar;
      if (t == "for") return Opening::kFor;
      return t == "sqf" ? Opening::kSqf : Opening::kOther;
    case 4:
      if (t == "each") return Opening::kEach;
      if (t == "case") return Opening::kBlockEnd;
      return t == "func" ? Opening::kFunc : Opening::kOther;
    case 5:
      return t == "while" ? Opening::kWhile : Opening::kOther;
    case 6:
      if (t == "switch") return Opening::kSwitch;
      return t == "return" ? Opening::kReturn : Opening::kOther;
    case 7:
      return t == "default" ? Opening::kBlockEnd : Opening::kOther;
    default:
      return Opening::kOther;
  }
}

#ifdef VEK_CUTTING_AVX2
// The delimiter bits of the 64 bytes at `p`.
[[gnu::target("avx2")]] void classifyDelimitersAvx2(const char* p, DelimiterBlock& d) {
  // Each byte is classed by a lookup of either half: the bytes that share a high half share a
  // class bit, and a byte is in a class when both halves say so. Bits 0 to 2: `,`, then `:` `;`,
  // then `{` `}`; bit 6: `)`; bit 7: `(`.
  const __m256i lowClass = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -128, 64, 2, 6, 1, 4, 0, 0,  //
                                            0, 0, 0, 0, 0, 0, 0, 0, -128, 64, 2, 6, 1, 4, 0, 0);
  const __m256i highClass = _mm256_setr_epi8(0, 0, -63, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 0, -63, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f), stopBits = _mm256_set1_epi8(7);
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t stop = 0, open = 0, close = 0;
  for (int half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    const __m256i cls = _mm256_and_si256(
        _mm256_shuffle_epi8(lowClass, v),
        _mm256_shuffle_epi8(highClass, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    const unsigned shift = 32 * static_cast<unsigned>(half);
    stop |= std::uint64_t{static_cast<std::uint32_t>(~_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_and_si256(cls, stopBits), zero)))}
            << shift;
    open |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(cls))} << shift;
    close |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(cls, 1)))}
             << shift;
  }
  d.stop = stop;
  d.open = open;
  d.close = close;
}
#endif

#ifdef VEK_CUTTING_AVX2
// The same with 64-byte vectors and byte masks: one lookup of either half for the whole block.
[[gnu::target("avx512f,avx512bw")]] void classifyDelimitersAvx512(const char* p, DelimiterBlock& d) {
  // The class of each low and high nibble, the same 16 bytes in every lane: by low nibble
  // 0 0 0 0 0 0 0 0 0x80 0x40 2 6 1 4 0 0, by high nibble 0 0 0xc1 2 0 0 0 4 and eight 0s.
  // (Broadcasting a 16-byte vector instead reads as uninitialised to this compiler.)
  constexpr long long kLowLow = 0, kLowHigh = 0x0000040106024080, kHighLow = 0x0400000002c10000,
                      kHighHigh = 0;
  const __m512i lowClass =
      _mm512_set_epi64(kLowHigh, kLowLow, kLowHigh, kLowLow, kLowHigh, kLowLow, kLowHigh, kLowLow);
  const __m512i highClass = _mm512_set_epi64(kHighHigh, kHighLow, kHighHigh, kHighLow, kHighHigh,
                                             kHighLow, kHighHigh, kHighLow);
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i cls = _mm512_and_si512(
      _mm512_shuffle_epi8(lowClass, v),
      _mm512_shuffle_epi8(highClass, _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0f))));
  d.stop = _mm512_test_epi8_mask(cls, _mm512_set1_epi8(7));
  d.open = _mm512_movepi8_mask(cls);
  d.close = _mm512_test_epi8_mask(cls, _mm512_set1_epi8(64));
}
#endif

void classifyDelimitersPlain(const char* p, DelimiterBlock& d) {
  d.stop = d.open = d.close = 0;
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (p[i]) {
      case ',':
      case ':':
      case ';':
      case '{':
      case '}':
        d.stop |= bit;
        break;
      case '(':
        d.open |= bit;
        break;
      case ')':
        d.close |= bit;
        break;
      default:
        break;
    }
  }
}

// The bits of `n` blocks from the one at `p` on, into their slots of `d` from `block` on.
#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx512f,avx512bw")]] void classifyDelimiterBlocksAvx512(const char* p, std::size_t block,
                                                                      std::size_t n, DelimiterBlocks& d) {
  for (std::size_t k = 0; k < n; ++k, p += 64) {
    // The parser reads the token text front to back: ask for it well before it is needed.
    __builtin_prefetch(p + 1024);
    classifyDelimitersAvx512(p, d.blocks[(block + k) % kDelimiterBlocks]);
  }
}
#endif
void classifyDelimiterBlocks(const char* p, std::size_t block, std::size_t n, DelimiterBlocks& d) {
  for (std::size_t k = 0; k < n; ++k, p += 64) {
    __builtin_prefetch(p + 1024);
    DelimiterBlock& b = d.blocks[(block + k) % kDelimiterBlocks];
#ifdef VEK_CUTTING_AVX2
    if (cutting::kHaveAvx2) {
      classifyDelimitersAvx2(p, b);
      continue;
    }
#endif
    classifyDelimitersPlain(p, b);
  }
}

// Makes state.delimiters describe the block of 64 bytes that starts at byte `64 * block` of the
// token text, which can be read that far: the block holds a byte before a group's end, and the
// groups are padded. Bytes past that end get bits too, which the search leaves out. The blocks
// after it in the current token's group, as far as there is room, are read at once: one call
// and one branch that goes the same way nearly every time stand for each block.
[[gnu::noinline]] void loadDelimiters(std::size_t block) {
  DelimiterBlocks& d = state.delimiters;
  const std::size_t groupEnd = state.at.groupEnd;
  // The blocks that hold a byte of the group from `block` on, or this one alone.
  const std::size_t n =
      (block << 6) < groupEnd ? std::min(kDelimiterBlocks, ((groupEnd - 1) >> 6) - block + 1) : 1;
  d.first = block;
  d.count = n;
  const char* p = state.text + (block << 6);
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx512) return classifyDelimiterBlocksAvx512(p, block, n, d);
#endif
  classifyDelimiterBlocks(p, block, n, d);
}

// The delimiter bits of the block of 64 bytes that starts at byte `64 * block` of the token text,
// as loadDelimiters requires.
VEK_STEP const DelimiterBlock& delimitersOf(std::size_t block) {
  if (block - state.delimiters.first >= state.delimiters.count) [[unlikely]] loadDelimiters(block);
  return state.delimiters.blocks[block % kDelimiterBlocks];
}

// The number of bits set, without the popcnt instruction, which the build does not assume.
VEK_STEP int bitCount(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<int>((x * 0x0101010101010101) >> 56);
}

// The first byte in [from, to) of the token text that ends an expression, or `to`: one of
// `,` `:` `;` `{` `}`, or a `)` that closes no bracket opened in the expression. `depth` counts
// those brackets and goes on from call to call. Delimiter bytes only ever stand as tokens of one
// byte, so the text can be searched as it is, without walking its tokens: a block of 64 bytes at
// a time, from the bits of state.delimiters, which the searches after it find in place while
// they stay within the blocks read last.
//
// Without `kExact`, for a search whose depth goes no further, the bytes of the last block past
// `to` are not left out: an expression that does not end before `to` may then end at or past it,
// wherever those bytes say, which is all the same to a caller that only compares the end with
// `to`.
template <bool kExact = true>
VEK_STEP std::size_t scanExpression(std::size_t from, std::size_t to, std::int64_t& depth) {
  for (;;) {
    const std::size_t block = from >> 6;
    const DelimiterBlock& d = delimitersOf(block);
    const std::size_t base = block << 6;
    std::uint64_t valid = ~std::uint64_t{0} << (from & 63);
    if (kExact && to - base < 64) valid &= (std::uint64_t{1} << (to - base)) - 1;
    const std::uint64_t stop = d.stop & valid;
    // Brackets after the first stop do not matter, and only a `)` can end the expression early.
    const std::uint64_t before = (stop - 1) & ~stop & valid;  // all of `valid` when there is none
    if ((d.close & before) != 0) {
      const std::uint64_t all = (d.open | d.close) & before;
      std::uint64_t brackets = all;
      std::int64_t level = depth;
      // Two brackets at a time (they mostly come in pairs), without a branch on the kind of
      // bracket, which would go either way at random, nor on the count falling below zero: a `)`
      // that ends the expression is rare, and only then are the brackets walked again to find it.
      // A step past the last bracket counts nothing.
      bool below = false;
      do {
        for (int k = 0; k < 2; ++k) {
          const std::uint64_t bit = brackets & -brackets;
          level += static_cast<std::int64_t>((d.open & bit) != 0) -
                   static_cast<std::int64_t>((d.close & bit) != 0);
          below |= level < 0;
          brackets &= brackets - 1;
        }
      } while (brackets != 0);
      if (below) [[unlikely]] {
        brackets = all;
        level = depth;
        for (;;) {
          const std::uint64_t bit = brackets & -brackets;
          level += 1 - 2 * static_cast<std::int64_t>((d.close & bit) != 0);
          if (level < 0) return base + static_cast<std::size_t>(__builtin_ctzll(bit));
          brackets ^= bit;
        }
      }
      depth = level;
    }
    if (stop != 0) return base + static_cast<std::size_t>(__builtin_ctzll(stop));
    if ((d.close & before) == 0) depth += bitCount(d.open & before);
    if (to - base <= 64) return to;
    // No token starts in a block inside a long word, so none of the one-byte delimiters does:
    // such blocks are passed by their start bits alone.
    from = base + 64;
    while (startBits(from) == 0) {
      from += 64;
      if (from >= to) return to;
    }
  }
}

// What ends when the innermost open block does.
enum class Closing : std::uint8_t { kIf, kElse, kWhile, kFor, kEach, kSwitch, kSection, kFunc };

// Sixteen bytes: the list's size, read when a block ends (and after every top-level statement),
// is then a shift of its length.
struct Open {
  Closing closing;
  // func, in engine mode: whether the function (or the top level) around it holds a return of
  // its own, and where its body starts in the output.
  bool outerReturn = false;
  std::size_t start = 0;
};

// The constructs open around the current token, innermost last. Blocks nest on this list and not
// on the call stack, so a program nested to the limit needs no more stack than a flat one, on any
// thread and in every build: the parse runs on the caller's thread as it is. A switch stays on it
// while its sections are parsed, each section's block above it.
//
// A list of this thread's that costs no more to reach than a plain global: a thread_local vector
// would have the thread's first use of it checked at every use. Its memory is a vector's that
// only its growth touches, one for each type of element.
template <class T>
class ThreadStack {
 public:
  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  bool empty() const { return top_ == base_; }
  T& back() { return top_[-1]; }
  void pop_back() { --top_; }
  void clear() { top_ = base_; }
  // By value: an element of the stack itself stays good when the stack grows.
  void push_back(T x) {
    if (top_ == limit_) [[unlikely]] grow();
    *top_++ = x;
  }
  ThreadStack() = default;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

 private:
  // The memory is one per type of element and thread: one stack of each type.
  [[gnu::noinline]] void grow() {
    thread_local std::vector<T> memory;
    const std::size_t size = this->size();
    memory.resize(std::max<std::size_t>(64, 2 * memory.size()));
    base_ = memory.data();
    top_ = base_ + size;
    limit_ = base_ + memory.size();
  }
  T* base_ = nullptr;
  T* top_ = nullptr;
  T* limit_ = nullptr;
};
constinit thread_local ThreadStack<Open> opened;
// The collections of the each constructs open on `opened`, innermost last: emitted after the body.
constinit thread_local ThreadStack<TokenRun> collections;
// } after the body of a function
void closeFunction(const Open& open);

}  // namespace
// parseStatement past its test for the end of a block.
void parsePlainStatement();
// The same inline, for the loop over a block's statements.
VEK_STEP void plainStatement();
void parseBuildinFunctionCallFrom(std::string_view name, std::size_t from);
namespace {

// One statement of a block, chosen by its first word, which is `kind`: nothing at the end of a
// block, which fails at the end of the tokens.
VEK_STEP void parseStatementOfBlock(Opening kind) {
  switch (kind) {
    case Opening::kVar:
      return parseVar();
    case Opening::kIf:
      return parseIf();
    case Opening::kWhile:
      return parseWhile();
    case Opening::kSwitch:
      return parseSwitch();
    case Opening::kFor:
      return parseFor();
    case Opening::kEach:
      return parseForeach();
    case Opening::kFunc:
      return parseFunction();
    case Opening::kReturn:
      return parseReturn();
    case Opening::kSqf:
      return parseSqf();
    case Opening::kOther:
      return parsePlainStatement();
    case Opening::kBlockEnd:
      currentText();  // fails at the end
      return;
  }
}
inline void parseStatementOfBlock() { parseStatementOfBlock(openingOf(state.current)); }

// Ends the innermost open construct, whose block ends at the current token. Returns whether the
// construct opened another block of its own (an else, the next section of a switch).
bool closeInnermost() {
  const std::size_t size = opened.size();
  const Open open = opened.back();
  opened.pop_back();
  // Tests in turn in place of one jump by the kind, which was slower on ordinary code.
  const Closing closing = open.closing;
  if (closing == Closing::kIf) {
    closeIf();
  } else if (closing == Closing::kSection) {
    closeSection();
  } else if (closing == Closing::kFunc) {
    closeFunction(open);
  } else if (closing == Closing::kEach) {
    const TokenRun collection = collections.back();
    collections.pop_back();
    closeForeach(collection);
  } else if (accept("}")) [[likely]] {  // closeBlock, without the call
    step();
    settle();
    appendOut("};\n");
  } else {
    closeBlock();  // a switch is never innermost when a block ends: a section is above it
  }
  return opened.size() == size;
}

// Parses on from the first statement of the block just opened until the constructs open beyond
// the first `outer` are closed again: the body of parseBlock, with its nesting kept in `opened`.
void parseOpenBlocks(std::size_t outer) {
  for (;;) {
    const Opening kind = openingOf(state.current);
    if (kind == Opening::kOther) {
      plainStatement();
      continue;
    }
    if (kind != Opening::kBlockEnd) [[likely]] {
      parseStatementOfBlock(kind);
      continue;
    }
    // The tokens that run out close every block, and each close fails for that.
    --state.depth;
    if (!closeInnermost() && opened.size() == outer) return;
  }
}

// Where a top-level statement starts, and how much of the translation came before it.
struct Boundary {
  std::size_t offset;
  std::size_t outSize;
};
// A stretch parsed from a wrong start can still meet the parse before it at a statement start
// both passed through, usually within its first statements; one that meets it later is parsed
// again, which costs time, not correctness. Flat code has a top-level statement every few bytes:
// keeping them all would cost more than the parse, and each place kept is fresh memory written
// (a list of 65536 took 1 MiB of small pages on every piece of such code). The list, with room
// for one more, stays below the size from which the C allocator maps memory of its own for it
// (128 KiB): it gives that back when the list goes, a system call and a flush of the other
// processors' address translations for each piece.
constexpr std::size_t kKeptBoundaries = (std::size_t{127} << 10) / sizeof(Boundary) - 1;
// Where the top-level parse on this thread keeps them, or null.
thread_local std::vector<Boundary>* keptBoundaries = nullptr;

}  // namespace

// A long token text borrowed belongs to the statement whose start was kept last.
void borrowToken(std::string_view text) {
  state.borrowed->push_back({state.out->size(), keptBoundaries != nullptr ? keptBoundaries->size() : 0, text});
}

namespace {

// Keeps where a top-level statement starts, while there is room.
VEK_STEP void keepBoundary(std::size_t offset) {
  std::vector<Boundary>* kept = keptBoundaries;
  if (kept != nullptr && kept->size() < kKeptBoundaries) kept->push_back({offset, state.out->size()});
}

// program = STATEMENT...
// The top level is one block that runs until the tokens run out, so a `}`, `case` or `default`
// there closes nothing that was opened. Stops early before the first statement that starts at or
// past `limit`; `boundaries`, when given, receives where the first kKeptBoundaries statements
// start and where the parse stopped.
void parseTopLevel(std::size_t limit, std::vector<Boundary>* boundaries) {
  state.depth = 1;  // inside the top-level block
  opened.clear();   // what a failed parse left
  collections.clear();
  state.runLimit = limit;
  keptBoundaries = boundaries;
  struct Forget {
    ~Forget() { keptBoundaries = nullptr; }
  } forget;
  for (;;) {
    const Boundary here{state.at.offset, state.out->size()};
    if (end() || state.at.offset >= limit) {
      if (boundaries != nullptr) boundaries->push_back(here);
      return;
    }
    if (boundaries != nullptr && boundaries->size() < kKeptBoundaries) boundaries->push_back(here);
    const Opening kind = openingOf(state.current);
    if (kind == Opening::kBlockEnd) {
      std::string message = "Parse error, unexpected '";
      message.append(state.current);
      message.append(accept("}") ? "' with no block open" : "' outside of a switch");
      fail(std::move(message));
    }
    parseStatementOfBlock(kind);
    if (!opened.empty()) parseOpenBlocks(0);
  }
}

// The line that names the scope a `return` breaks out of, in engine mode.
constexpr std::string_view kScopeName = "scopeName \"vekReturn\";\n";

// Puts kScopeName at each of `starts` in `out`, in one pass from the back: a function learns
// that it holds a return only after its start has been written.
void insertScopeNames(Buffer& out, std::vector<std::size_t>& starts) {
  if (starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  const std::size_t size = out.size();
  out.resize(size + starts.size() * kScopeName.size());
  char* data = out.data();
  std::size_t end = size;  // the old bytes not yet moved end here
  for (std::size_t k = starts.size(); k-- > 0;) {
    const std::size_t shift = (k + 1) * kScopeName.size();
    std::memmove(data + starts[k] + shift, data + starts[k], end - starts[k]);
    std::memcpy(data + starts[k] + shift - kScopeName.size(), kScopeName.data(), kScopeName.size());
    end = starts[k];
  }
}

Buffer translate(const TokenList& token, const ParseOptions& options) {
  initParser(token);
  std::vector<std::size_t> scopeStarts;
  state.engine = options.engine;
  state.hits = options.hits;
  if (options.engine) state.scopeStarts = &scopeStarts;
  parseTopLevel(~std::size_t{0}, nullptr);
  Buffer out = std::move(*state.out);
  // A return outside any function breaks out of the whole script.
  if (state.ownReturn) scopeStarts.push_back(0);
  insertScopeNames(out, scopeStarts);
  return out;
}

// A stretch of the list parsed on its own, from a place that looks like the start of a top-level
// statement up to the next such place.
struct Segment {
  TokenList::Cursor start;
  std::size_t limit = 0;
  std::vector<Boundary> boundaries;  // the last one is where the parse stopped, unless it failed
  Buffer out;
  std::optional<Failure> failure;
  std::vector<Hit> hits;
  std::vector<Borrowed> borrowed;  // long token texts that belong in `out`
};

bool isLiteral(Note n) { return n >= Note::kLiteralReturn; }

// The memory a segment's parse asks for at once. Translations run from about the size of their
// token text (ordinary code) to a few times it (short calls, long parameter lists), so the most
// they usually need is asked for: growing a mapping later holds up every thread that meets a
// fresh page meanwhile, and capacity that is never written costs nothing.
void reserveSegment(const TokenList& tokens, Segment& segment) {
  const std::size_t text = std::min(segment.limit, tokens.endOffset()) - segment.start.offset;
  segment.out.resize(0);  // the memory the caller may have handed over, without its contents
  // Memory borrowed from the token list is not left for a mapping of its own at once.
  if (!segment.out.borrowed()) segment.out.reserve(text * 4 + 65536);
  // The places kept come at most one a statement, and the last says where the parse stopped:
  // room for them all at once spares fresh memory for each doubling of the list and its copy.
  segment.boundaries.reserve(std::min(kKeptBoundaries, text / 4) + 1);
}

void parseSegment(const TokenList& tokens, Segment& segment, bool notes, unsigned threads) {
  reserveSegment(tokens, segment);
  Buffer out = std::move(segment.out);
  startParser(tokens, segment.start, &out);
  segment.borrowed.clear();
  state.borrowed = &segment.borrowed;
  if (notes) state.hits = &segment.hits;
  state.threads = threads;
  try {
    parseTopLevel(segment.limit, &segment.boundaries);
  } catch (Failure& f) {
    segment.failure = std::move(f);
  }
  segment.out = std::move(out);
}

// Calls `block(p, n)` for the joined text of the tokens between two cursors, 64 bytes at a time,
// leaving out blocks in which no token starts: a brace is a token of its own, so none stands
// there. Stops when `block` returns false.
template <class Block>
void forEachBlockWithStarts(const TokenList& tokens, const TokenList::Cursor& from,
                            const TokenList::Cursor& to, Block&& block) {
  bool going = true;
  tokens.forEachPiece(from, to, [&](std::string_view s) {
    std::size_t at = static_cast<std::size_t>(s.data() - tokens.textData());
    const std::size_t end = at + s.size();
    while (going && at < end) {
      const std::size_t blockEnd = std::min(end, (at | 63) + 1);
      if (tokens.startBits(at) != 0) going = block(tokens.textData() + at, blockEnd - at);
      at = blockEnd;
    }
  });
}

// What a stretch of the token text holds of the bytes that decide where a piece of a split parse
// may start: the net count of `{` over `}`, and whether any `}` or `;` stands in it.
struct BraceCount {
  std::int64_t balance = 0;
  bool closes = false;
  bool semicolons = false;
};

#ifdef VEK_CUTTING_AVX2
// The count of the 64-byte blocks of the token text from offset `at` to `end`, both multiples of
// 64, leaving out blocks in which no token starts. Each byte lane counts the braces of up to 127
// blocks before the lanes are summed.
[[gnu::target("avx2")]] BraceCount braceCountOfBlocks(const TokenList& tokens, std::size_t at,
                                                      std::size_t end) {
  const char* const text = tokens.textData();
  const __m256i open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  const __m256i semicolon = _mm256_set1_epi8(';');
  const __m256i zero = _mm256_setzero_si256();
  __m256i balance = zero;  // four 64-bit sums
  __m256i anyClose = zero, anySemicolon = zero;
  while (at < end) {
    const std::size_t stop = std::min(end, at + 127 * 64);
    __m256i opens = zero, closes = zero;  // a matching byte is -1, so subtracting counts it
    for (; at < stop; at += 64) {
      if (tokens.startBits(at) == 0) continue;
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 32));
      opens = _mm256_sub_epi8(_mm256_sub_epi8(opens, _mm256_cmpeq_epi8(lo, open)), _mm256_cmpeq_epi8(hi, open));
      closes = _mm256_sub_epi8(_mm256_sub_epi8(closes, _mm256_cmpeq_epi8(lo, close)), _mm256_cmpeq_epi8(hi, close));
      anySemicolon = _mm256_or_si256(anySemicolon, _mm256_or_si256(_mm256_cmpeq_epi8(lo, semicolon),
                                                                   _mm256_cmpeq_epi8(hi, semicolon)));
    }
    anyClose = _mm256_or_si256(anyClose, closes);
    balance = _mm256_add_epi64(balance, _mm256_sub_epi64(_mm256_sad_epu8(opens, zero), _mm256_sad_epu8(closes, zero)));
  }
  alignas(32) std::int64_t sums[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), balance);
  return {sums[0] + sums[1] + sums[2] + sums[3], _mm256_testz_si256(anyClose, anyClose) == 0,
          _mm256_testz_si256(anySemicolon, anySemicolon) == 0};
}

// Whether a brace (bit 0) and a `;` (bit 1) stand in the 64 bytes at `p`.
[[gnu::target("avx2")]] unsigned bracesAndSemicolons64(const char* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}'),
                semicolon = _mm256_set1_epi8(';');
  const __m256i braces = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(a, open), _mm256_cmpeq_epi8(a, close)),
      _mm256_or_si256(_mm256_cmpeq_epi8(b, open), _mm256_cmpeq_epi8(b, close)));
  const __m256i semicolons =
      _mm256_or_si256(_mm256_cmpeq_epi8(a, semicolon), _mm256_cmpeq_epi8(b, semicolon));
  return (_mm256_testz_si256(braces, braces) ? 0u : 1u) |
         (_mm256_testz_si256(semicolons, semicolons) ? 0u : 2u);
}
#endif

// The count of the joined text of the tokens between two cursors, leaving out 64-byte blocks in
// which no token starts (a brace or a `;` is a token of its own, so none stands there).
BraceCount braceCount(const TokenList& tokens, const TokenList::Cursor& from,
                      const TokenList::Cursor& to) {
  BraceCount c;
  auto count = [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      c.balance += (p[i] == '{') - (p[i] == '}');
      c.closes |= p[i] == '}';
      c.semicolons |= p[i] == ';';
    }
    return true;
  };
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) {
    // The whole blocks of each slice at once, its two ends, each within a block, on their own.
    const char* const text = tokens.textData();
    tokens.forEachPiece(from, to, [&](std::string_view s) {
      const auto at = static_cast<std::size_t>(s.data() - text);
      const std::size_t end = at + s.size();
      const std::size_t first = std::min(end, (at + 63) & ~std::size_t{63});
      const std::size_t last = std::max(first, end & ~std::size_t{63});
      if (at < first && tokens.startBits(at) != 0) count(text + at, first - at);
      const BraceCount blocks = braceCountOfBlocks(tokens, first, last);
      c.balance += blocks.balance;
      c.closes |= blocks.closes;
      c.semicolons |= blocks.semicolons;
      if (last < end && tokens.startBits(last) != 0) count(text + last, end - last);
    });
    return c;
  }
#endif
  forEachBlockWithStarts(tokens, from, to, count);
  return c;
}

// The start of the first statement after a `}` that brings the count of open braces from `depth`
// down to none and is not followed by `else`, between two cursors, if there is one. Only sqf
// blocks hold braces that pair up otherwise, and a wrong guess costs time, not correctness. Code
// without blocks has no such `}`: then the token after the first `;` outside every brace, which
// is wrong only in the head of a `for` or in an sqf block.
//
// `held` is the count of the same stretch: without a `}` in it the first `;` outside every brace
// settles the answer, and without a `;` either there is none, so no search is made, as in a long
// list or expression that runs through the whole stretch.
std::optional<TokenList::Cursor> afterTopLevelBlock(const TokenList& tokens,
                                                    const TokenList::Cursor& from,
                                                    const TokenList::Cursor& to, std::int64_t depth,
                                                    const BraceCount& held) {
  std::optional<TokenList::Cursor> found, afterSemicolon;
  if (!held.closes && !held.semicolons) return found;
  forEachBlockWithStarts(tokens, from, to, [&](const char* p, std::size_t n) {
#ifdef VEK_CUTTING_AVX2
    // A block without braces changes nothing unless a `;` in it is looked for.
    if (n == 64 && cutting::kHaveAvx2) {
      const unsigned has = bracesAndSemicolons64(p);
      if (has == 0 || (has == 2 && (afterSemicolon || depth > 0))) return true;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == ';' && depth <= 0 && !afterSemicolon) {
        const std::size_t offset = static_cast<std::size_t>(p + i - tokens.textData());
        TokenList::Cursor next = tokens.at(offset, from);
        tokens.advance(next);
        if (!tokens.atEnd(next) && next.offset < to.offset) {
          afterSemicolon = next;
          if (!held.closes) return false;
        }
      } else if (p[i] == '{') {
        // No `}` follows to bring the count down again.
        if (++depth > 0 && !held.closes) return false;
      } else if (p[i] == '}' && --depth <= 0) {
        depth = 0;
        const std::size_t offset = static_cast<std::size_t>(p + i - tokens.textData());
        TokenList::Cursor next = tokens.at(offset, from);
        tokens.advance(next);
        if (tokens.atEnd(next) || next.offset >= to.offset) return false;
        if (tokens.textAt(next) != "else") {
          found = next;
          return false;
        }
      }
    }
    return true;
  });
  return found ? found : afterSemicolon;
}

}  // namespace

Buffer Parse(const TokenList& token) { return translate(token, ParseOptions{}); }

Buffer Parse(const TokenList& token, const ParseOptions& options) {
  return translate(token, options);
}

std::string Translation::joined() const {
  std::string all;
  for (std::string_view piece : pieces) all.append(piece);
  return all;
}

Translation translateSplit(const TokenList& token, unsigned threads, std::size_t segments,
                           const ParseOptions& options) {
  Translation result;
  // Engine mode inserts lines at the starts of functions once they are parsed, which the pieces
  // of a split parse would have to agree on: it stays on one thread.
  if (segments <= 1 || threads <= 1 || options.engine) {
    result.buffers.push_back(Parse(token, options));
    result.pieces.push_back(result.buffers.back().view());
    return result;
  }
  if (token.empty()) fail("No tokens provided", Failure::kNoToken);
  Buffer spare = token.takeSpare();

  // Where the pieces start: near equal shares of the text, moved on to where a top-level block
  // ends. How many braces are open at each share comes from counting all shares at once.
  const std::size_t total = token.textSize();
  std::vector<TokenList::Cursor> shares(segments + 1);
  shares[0] = token.begin();
  for (std::size_t k = 1; k <= segments; ++k) {
    shares[k] = token.near(k == segments ? total : total / segments * k, shares[k - 1]);
  }
  std::vector<BraceCount> counts(segments);
  parallelFor(segments, threads, [&](std::size_t k) { counts[k] = braceCount(token, shares[k], shares[k + 1]); });
  std::vector<std::int64_t> depth(segments + 1, 0);
  for (std::size_t k = 1; k <= segments; ++k) {
    depth[k] = std::max<std::int64_t>(0, counts[k - 1].balance + depth[k - 1]);
  }
  std::vector<std::optional<TokenList::Cursor>> starts(segments);
  starts[0] = shares[0];
  parallelFor(segments - 1, threads, [&](std::size_t k) {
    starts[k + 1] = afterTopLevelBlock(token, shares[k + 1], shares[k + 2], depth[k + 1], counts[k + 1]);
  });
  std::vector<Segment> parts;
  for (const std::optional<TokenList::Cursor>& found : starts) {
    if (!found) continue;
    const TokenList::Cursor& start = *found;
    if (!parts.empty() && start.offset <= parts.back().start.offset) continue;
    if (token.atEnd(start) && !parts.empty()) continue;
    if (!parts.empty()) parts.back().limit = start.offset;
    parts.push_back({start, ~std::size_t{0}, {}, Buffer(), std::nullopt, {}, {}});
  }
  // The source's memory is in place already: each piece writes its translation into a share of
  // it as large as its share of the text, as far as huge pages allow, and grows from there.
  const std::size_t spareBytes = spare.capacity();
  std::size_t given = 0;
  for (std::size_t k = 0; k < parts.size() && spare.capacity() > 0; ++k) {
    if (k + 1 == parts.size()) {
      parts[k].out = std::move(spare);
      break;
    }
    const std::size_t upTo =
        static_cast<std::size_t>(static_cast<double>(spareBytes) * static_cast<double>(parts[k + 1].start.offset) /
                                 static_cast<double>(token.endOffset()));
    if (upTo <= given) continue;
    Buffer rest = spare.splitTail(upTo - given);
    given += spare.capacity();
    parts[k].out = std::move(spare);
    spare = std::move(rest);
  }
  spare = Buffer();
  // A list cut where its source stood keeps the memory its groups' comments and blanks left free
  // between them, in place already and as lasting as its text: a piece without memory of its own
  // writes its translation in the next such stretch that holds its text, a quarter more (which
  // ordinary code needs) and 64 KiB, and moves out of it, copying, only if it needs more than the
  // stretch.
  std::vector<std::pair<std::size_t, std::size_t>> unused = token.takeUnused();
  for (std::size_t k = 0, j = 0; k < parts.size() && j < unused.size(); ++k) {
    if (parts[k].out.capacity() != 0) continue;
    // Its token text, without the stretches between groups that its offsets span.
    const std::size_t end = k + 1 < parts.size() ? parts[k + 1].start.offset : token.endOffset();
    const std::size_t text = token.joinedOffset(end) - token.joinedOffset(parts[k].start.offset);
    const std::size_t need = text + text / 4 + 65536;
    while (j < unused.size() && unused[j].second - unused[j].first < need) ++j;
    if (j == unused.size()) break;
    // The list hands this memory over once, to this call alone.
    parts[k].out = Buffer::borrow(const_cast<char*>(token.textData()) + unused[j].first,
                                  unused[j].second - unused[j].first);
    ++j;
    result.borrowsTokenText = true;
  }

  // Their memory is mapped here, before the threads start: a thread that changes the mappings
  // waits for every page that another thread is faulting in, and they all wait for it.
  for (Segment& part : parts) reserveSegment(token, part);

  // Every piece is parsed at once. Then, in order: the parse so far has stopped at the start of a
  // top-level statement; if the next piece's parse passed through the same place, the rest of that
  // piece's translation is right as it stands, failure included; otherwise that stretch is parsed
  // again from there.
  const bool notes = options.hits != nullptr;
  parallelFor(parts.size(), threads, [&](std::size_t k) { parseSegment(token, parts[k], notes, threads); });
  std::size_t at = parts[0].start.offset;
  // The kinds of literal-SQF construct noted so far in the parse kept: of each kind only the first
  // in the source is reported.
  std::uint32_t literalsKept = 0;
  auto bitOf = [](Note n) { return std::uint32_t{1} << static_cast<unsigned>(n); };
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Segment& part = parts[k];
    if (at >= part.limit) continue;
    auto b = std::lower_bound(part.boundaries.begin(), part.boundaries.end(), at,
                              [](const Boundary& x, std::size_t o) { return x.offset < o; });
    bool again = b == part.boundaries.end() || b->offset != at;
    // A piece notes only the first literal-SQF construct of each kind; one before the place
    // kept may hide the first one after it, which matters only for a kind not noted before.
    if (!again && b != part.boundaries.begin()) {
      for (const Hit& h : part.hits) {
        again |= isLiteral(h.note) && h.offset < b->offset && (literalsKept & bitOf(h.note)) == 0;
      }
    }
    if (again) {
      Segment from{token.at(at, token.begin()), part.limit, {}, Buffer(), std::nullopt, {}, {}};
      parseSegment(token, from, notes, threads);
      part = std::move(from);
      b = part.boundaries.begin();
    }
    // The notes of statements that a piece parsed before the place kept belong to a parse
    // that is thrown away; the piece stopped before its last boundary, or failed after it.
    if (notes) {
      for (const Hit& h : part.hits) {
        if (h.offset < b->offset) continue;
        options.hits->push_back(h);
        if (isLiteral(h.note)) literalsKept |= bitOf(h.note);
      }
    }
    if (part.failure) throw *part.failure;
    // The output from the place kept on, with the token texts it borrowed where they belong.
    std::size_t from = b->outSize;
    const auto kept = static_cast<std::size_t>(b - part.boundaries.begin());
    for (const Borrowed& piece : part.borrowed) {
      if (piece.kept <= kept) continue;  // a statement before the place kept
      if (piece.at > from) result.pieces.push_back(part.out.view().substr(from, piece.at - from));
      result.pieces.push_back(piece.text);
      result.borrowsTokenText = true;
      from = piece.at;
    }
    result.pieces.push_back(part.out.view().substr(from));
    at = part.boundaries.back().offset;
  }
  for (Segment& part : parts) result.buffers.push_back(std::move(part.out));
  return result;
}
// BLOCK = STATEMENT...   (up to the end, a `}`, `case` or `default`, none of which it consumes)
void parseBlock() {
  const std::size_t outer = opened.size();
  enterBlock();
  for (;;) {
    parseStatementOfBlock();
    if (opened.size() > outer) parseOpenBlocks(outer);
    if (end() || atBlockEnd()) break;
  }
  --state.depth;
}

[[noreturn, gnu::cold, gnu::noinline]] void failNesting() {
  fail("Nesting deeper than " + std::to_string(kMaxNesting) + " levels");
}

void enterBlock() {
  // The top-level block is level 0: state.depth counts the blocks around this one, so exactly
  // kMaxNesting constructs may nest inside one another.
  if (state.depth > kMaxNesting) [[unlikely]] failNesting();
  ++state.depth;
}

// A construct's block starts at the current token; its statements are parsed once the
// construct's routine has returned, and `closing` says what follows the block.
void openBlock(Closing closing) {
  enterBlock();
  opened.push_back({closing});
}

// } after a block whose construct adds nothing at its end
void closeBlock() {
  expect("}");
  appendOut("};\n");
}

namespace {

// A stretch of the token text that a long expression may run through, searched on its own: its
// first stop (`,` `:` `;` `{` `}`), or its end when it holds none, and of the brackets before that
// the net count and the lowest the count falls to, each from 0 at the stretch's start.
struct ExpressionStretch {
  std::size_t from = 0, to = 0;
  std::size_t group = 0;  // the group it lies in, of those searched
  std::size_t stop = 0;
  std::int64_t net = 0, lowest = 0;
};

// The parts of a long expression's text searched on one thread.
constexpr std::size_t kExpressionStretch = std::size_t{1} << 20;

void searchStretch(ExpressionStretch& s) {
  std::int64_t level = 0, lowest = 0;
  s.stop = s.to;
  for (std::size_t from = s.from; from < s.to;) {
    const std::size_t block = from >> 6;
    const DelimiterBlock& d = delimitersOf(block);
    const std::size_t base = block << 6;
    std::uint64_t valid = ~std::uint64_t{0} << (from & 63);
    if (s.to - base < 64) valid &= (std::uint64_t{1} << (s.to - base)) - 1;
    const std::uint64_t stop = d.stop & valid;
    const std::uint64_t before = (stop - 1) & ~stop & valid;  // all of `valid` when there is none
    if ((d.close & before) != 0) {
      std::uint64_t brackets = (d.open | d.close) & before;
      do {
        const std::uint64_t bit = brackets & -brackets;
        level += 1 - 2 * static_cast<std::int64_t>((d.close & bit) != 0);
        lowest = std::min(lowest, level);
        brackets ^= bit;
      } while (brackets != 0);
    } else {
      level += bitCount(d.open & before);
    }
    if (stop != 0) {
      s.stop = base + static_cast<std::size_t>(__builtin_ctzll(stop));
      break;
    }
    // Blocks in which no token starts hold no delimiter.
    for (from = base + 64; from < s.to && startBits(from) == 0;) from += 64;
  }
  s.net = level;
  s.lowest = lowest;
}

// Searches the groups from the current one on for the end of the expression whose brackets
// opened so far are `depth`, in stretches on the threads of state.threads, a round of whole
// groups at a time: a long expression, which has run through a whole group already. True, with
// the cursor at its end, when a round holds it; otherwise the cursor is at the group after the
// round and `depth` counts on. `through` is how many bytes of text the expression has run
// through: a round takes about as many more, up to four stretches for each thread, so that an
// expression that ends early in a round has had no more than twice its text searched. The round
// adds its bytes to it.
bool searchExpressionShared(std::int64_t& depth, std::size_t& through) {
  const TokenList& tokens = *state.tokens;
  std::vector<TokenList::Cursor> groups;
  std::vector<ExpressionStretch> stretches;
  const std::size_t round = std::size_t{4} * state.threads;
  std::size_t taken = 0;
  for (TokenList::Cursor c = state.at;
       !tokens.atEnd(c) && stretches.size() < round && (taken < through || groups.empty());
       c = tokens.nextGroup(c)) {
    groups.push_back(c);
    taken += c.groupEnd - c.offset;
    for (std::size_t from = c.offset; from < c.groupEnd;) {
      const std::size_t to = c.groupEnd - from < 2 * kExpressionStretch ? c.groupEnd : from + kExpressionStretch;
      stretches.push_back({from, to, groups.size() - 1, to, 0, 0});
      from = to;
    }
  }
  // Every thread that takes a stretch points its own parser state at the list for the while.
  const ParserState outer = state;
  parallelFor(stretches.size(), state.threads, [&](std::size_t k) {
    const ParserState own = state;
    state.tokens = outer.tokens;
    state.text = outer.text;
    state.bits = outer.bits;
    // The bits of the blocks are read ahead no further than the group's end.
    state.at = groups[stretches[k].group];
    state.delimiters = DelimiterBlocks{};
    searchStretch(stretches[k]);
    state = own;
  });
  for (const ExpressionStretch& s : stretches) {
    if (depth + s.lowest < 0) {
      // A `)` in the stretch closes a bracket that the expression did not open: the search of
      // one group finds which.
      state.at = groups[s.group];
      moveTo(scanExpression(s.from, s.to, depth));
      return true;
    }
    if (s.stop < s.to) {
      state.at = groups[s.group];
      moveTo(s.stop);
      return true;
    }
    depth += s.net;
  }
  through += taken;
  state.at = tokens.nextGroup(groups.back());
  return false;
}

}  // namespace

// EXPR = TOKEN...   (up to `,` `:` `;` `{` `}`, or a `)` that closes nothing opened in EXPR)
// The tokens are copied as they stand, joined with nothing between them. They lie back to back in
// the token text, so the copy is a slice of it however long the expression is.
TokenRun parseExpression(bool out) {
  const TokenList& tokens = *state.tokens;
  const TokenList::Cursor start = state.at;
  std::int64_t openingBrackets = 0;
  std::size_t through = 0;  // the bytes of the groups it has run through
  // Once the expression has run through a whole group, the rest is searched on several threads.
  for (int groups = 0;; ++groups) {
    if (end()) currentText();  // fails: the tokens ran out inside it
    if (groups >= 2 && state.threads > 1) [[unlikely]] {
      if (searchExpressionShared(openingBrackets, through)) break;
      continue;
    }
    const std::size_t stop = scanExpression(state.at.offset, state.at.groupEnd, openingBrackets);
    if (stop < state.at.groupEnd) {
      moveTo(stop);
      break;
    }
    through += state.at.groupEnd - state.at.offset;
    state.at = tokens.nextGroup(state.at);
  }
  const TokenRun run{start, state.at};
  if (out) appendOut(run);
  return run;
}

// parseExpression(true) without the runs, and when the expression ends at the byte `c` in the same
// group, the cursor moves on past that token too, as a step and an `expect` of it would: returns
// whether it did. An expression inside one group of the token text, the usual case, is copied as
// the slice it is.
VEK_STEP bool copyExpressionThrough(char c);
// The same from the token that starts at byte `from`, at or after the current token, as if the
// cursor had moved there: when that token lies in the current group, the cursor moves only once,
// past the expression. The text `after` follows the expression in the output, whatever comes.
[[gnu::noinline]] bool copyExpressionAfterMove(std::size_t from, char c);
// The fixed text `before` goes ahead of the expression, with one look at the room left for the
// three when the expression lies in the group.
template <std::size_t M, std::size_t N>
VEK_STEP bool copyExpressionFrom(std::size_t from, char c, const char (&before)[M],
                                 const char (&after)[N]) {
  const char* text = state.text;
  const std::size_t groupEnd = state.at.groupEnd;
  if (from >= groupEnd || from == state.endAt) [[unlikely]] {
    if constexpr (M > 1) appendOut(before);
    const bool through = copyExpressionAfterMove(from, c);
    if constexpr (N > 1) appendOut(after);
    return through;
  }
  std::int64_t depth = 0;
  const std::size_t stop = scanExpression<false>(from, groupEnd, depth);
  if (stop >= groupEnd) {
    if constexpr (M > 1) appendOut(before);
    moveTo(from);
    parseExpression(true);
    if constexpr (N > 1) appendOut(after);
    return false;
  }
  if constexpr (M > 1) {
    appendTokenBetween(before, {text + from, stop - from}, after);
  } else {
    appendTokenThen({text + from, stop - from}, after);
  }
  if (text[stop] == c && stop + 1 < groupEnd) {
    moveTo(stop + 1);  // the byte after a delimiter starts a token, within the group
    return true;
  }
  moveTo(stop);
  return false;
}
template <std::size_t N = 1>
VEK_STEP bool copyExpressionFrom(std::size_t from, char c, const char (&after)[N] = "") {
  return copyExpressionFrom(from, c, "", after);
}
VEK_STEP bool copyExpressionThrough(char c) {
  if (end()) currentText();  // fails: the tokens ran out
  return copyExpressionFrom(state.at.offset, c);  // in the group, which holds every token's start
}
bool copyExpressionAfterMove(std::size_t from, char c) {
  moveTo(from);
  return copyExpressionThrough(c);
}

// copyExpressionFrom and an expect of the one-byte `c` that must follow, without the last move:
// where the token after `c` starts, with the cursor unmoved when the expression and `c` lie in
// the group (the usual case), or at that token otherwise.
template <std::size_t N>
VEK_STEP std::size_t copyExpressionUpTo(std::size_t from, char c, const char (&after)[N]) {
  const char* text = state.text;
  const std::size_t groupEnd = state.at.groupEnd;
  if (from < groupEnd && from != state.endAt) [[likely]] {
    std::int64_t depth = 0;
    const std::size_t stop = scanExpression<false>(from, groupEnd, depth);
    if (stop + 1 < groupEnd && text[stop] == c) [[likely]] {
      appendTokenThen({text + from, stop - from}, after);
      return stop + 1;  // the byte after a delimiter starts a token, within the group
    }
  }
  if (!copyExpressionFrom(from, c, after)) {
    const char word[2] = {c, 0};
    expect(std::string_view(word, 1));
  }
  return state.at.offset;
}

// expect(")") and then expect(token) of the one-byte `token`, without the last move: where the
// token after the two starts, which the caller reads on from. One look when the two stand
// together in the group, as they usually do.
VEK_STEP std::size_t afterCloseThen(char token) {
  const std::size_t after = state.at.next;  // a `)` is one byte long
  if (accept(")") && after + 1 < state.at.groupEnd && state.text[after] == token) {
    return after + 1;
  }
  expect(")");
  const char word[2] = {token, 0};
  expect(std::string_view(word, 1));
  return state.at.offset;
}
// expect(")") and then expect(token) of the one-byte `token`, in one move when the two stand
// together in the group.
VEK_STEP void expectCloseThen(std::string_view token) {
  const std::size_t after = state.at.next;  // a `)` is one byte long
  if (accept(")") && after + 1 < state.at.groupEnd && state.text[after] == token[0]) {
    moveTo(after + 1);
    return;
  }
  expect(")");
  expect(token);
}

// Where parseArgumentsUpTo leaves the cursor at the `)` itself.
constexpr std::size_t kAtClose = ~std::size_t{0};

// The number of bits set: the popcnt instruction where the caller's target has it.
template <bool kPopcnt>
VEK_STEP int setBits(std::uint64_t x) {
  if constexpr (kPopcnt) {
    return __builtin_popcountll(x);
  } else {
    return bitCount(x);
  }
}

// ARGS = [EXPR] { "," [EXPR] }   (up to the closing `)`, which it leaves)
// From the token that starts at byte `from`, at or after the current token, as if the cursor had
// moved there; `count` receives how many arguments there are. Returns where the `)` stands when
// the list lies in the current group, without moving the cursor, so that the caller moves it once,
// past what follows; otherwise kAtClose, with the cursor at the `)`.
template <bool kPopcnt>
VEK_STEP std::size_t argumentsUpTo(std::size_t from, std::size_t& count) {
  count = 0;
  // The arguments in the current group are copied straight from the token text, each up to its
  // `,` or the `)` that ends the list. The loop below takes over where that does not do: at the
  // end of a group or at any other delimiter.
  const std::size_t groupEnd = state.at.groupEnd;
  if (from >= groupEnd || from == state.endAt) {
    moveTo(from);
  } else {
    const char* text = state.text;
    std::size_t at = from;  // where the current argument starts
    // One walk over the delimiter bits from block to block, in which each argument ends at its
    // first `,` or at a `)` that closes no bracket opened in it: the same ends as scanExpression
    // finds from each argument's start, without a search of its own for each. The byte after a
    // delimiter starts a token, within the group: `at` is always one. The walk stops at each `)`
    // and stop; the `(` before one are counted all at once.
    std::int64_t level = 0;  // the brackets opened in the current argument and not closed
    std::size_t walk = from;
    for (;;) {
      const std::size_t block = walk >> 6;
      const DelimiterBlock& d = delimitersOf(block);
      const std::size_t base = block << 6;
      std::uint64_t valid = ~std::uint64_t{0} << (walk & 63);
      if (groupEnd - base < 64) valid &= (std::uint64_t{1} << (groupEnd - base)) - 1;
      std::uint64_t opens = d.open & valid;  // those not counted yet
      for (std::uint64_t bits = (d.stop | d.close) & valid; bits != 0; bits &= bits - 1) {
        const std::uint64_t before = (bits & -bits) - 1;
        level += setBits<kPopcnt>(opens & before);
        opens &= ~before;
        const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
        const std::size_t p = base + i;
        if (((d.close >> i) & 1) != 0) {
          if (--level >= 0) continue;
          if (p == at) return p;  // no argument, or none after the last comma
          ++count;
          appendToken({text + at, p - at});
          return p;
        }
        if (text[p] != ',' || p + 1 >= groupEnd) goto general;
        ++count;
        appendTokenThen({text + at, p - at}, ", ");
        at = p + 1;
        level = 0;
      }
      level += setBits<kPopcnt>(opens);
      // No token starts in a block inside a long word, so none of the one-byte delimiters does.
      walk = base + 64;
      for (;;) {
        if (walk >= groupEnd) goto general;
        if (startBits(walk) != 0) break;
        walk += 64;
      }
    }
  general:
    if (at != state.at.offset) moveTo(at);
  }
  while (!accept(")")) {
    ++count;
    if (copyExpressionThrough(',')) {
      appendOut(", ");
      continue;
    }
    if (!accept(")")) {
      expect(",");
      appendOut(", ");
    }
  }
  return kAtClose;
}

#ifdef VEK_CUTTING_AVX2
[[gnu::target("popcnt"), gnu::noinline]] std::size_t parseArgumentsUpToPopcnt(std::size_t from,
                                                                             std::size_t& count) {
  return argumentsUpTo<true>(from, count);
}
#endif
[[gnu::noinline]] std::size_t parseArgumentsUpToPlain(std::size_t from, std::size_t& count) {
  return argumentsUpTo<false>(from, count);
}
VEK_STEP std::size_t parseArgumentsUpTo(std::size_t from, std::size_t& count) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHavePopcnt) return parseArgumentsUpToPopcnt(from, count);
#endif
  return parseArgumentsUpToPlain(from, count);
}

// The same with the cursor at the `)`; returns how many arguments there are.
std::size_t parseArgumentsFrom(std::size_t from) {
  std::size_t count;
  const std::size_t close = parseArgumentsUpTo(from, count);
  if (close != kAtClose) moveTo(close);
  return count;
}

// After parseArgumentsUpTo: where the token after the `)` and the one-byte `token` that must
// follow it starts, with the cursor unmoved when the two stand together in the group (the usual
// case), or at that token otherwise, as expect(")") and expect(token) would leave it.
VEK_STEP std::size_t afterArgumentsThen(std::size_t close, char token) {
  if (close != kAtClose && close + 2 < state.at.groupEnd &&
      state.text[close + 1] == token) {
    return close + 2;
  }
  if (close != kAtClose) moveTo(close);
  expect(")");
  const char word[2] = {token, 0};
  expect(std::string_view(word, 1));
  return state.at.offset;
}

std::size_t parseArguments() { return parseArgumentsFrom(state.at.offset); }

void parseParameter() { parseArguments(); }

// Notes a name of the program's own that the engine would read as one of its commands.
VEK_STEP void noteName(std::string_view name) {
  if (state.hits != nullptr && mayBeCommandPadded(name) && commandForms(name) != 0) {
    note(Note::kCommandName, name);
  }
}

// Notes the first construct of its kind whose plain translation the engine does not run as
// meant; engine mode translates them all.
inline void noteLiteral(Note what, std::string_view token) {
  const unsigned bit = 1u << (static_cast<unsigned>(what) - static_cast<unsigned>(Note::kLiteralReturn));
  if (state.hits == nullptr || state.engine || (state.literalsNoted & bit) != 0) return;
  state.literalsNoted |= static_cast<unsigned char>(bit);
  note(what, token);
}

// var NAME [= EXPR] ;
void parseVar() {
  const std::size_t nameAt = afterSeenWord("var");
  // The usual  var NAME = EXPR ;  in one group is read straight from the token text: `=` is a
  // token of its own, and the expression starts right after it.
  const std::size_t groupEnd = state.at.groupEnd;
  const std::uint64_t w = nameAt + 1 < groupEnd && nameAt != state.endAt
                              ? startBits(nameAt + 1) >> ((nameAt + 1) & 63)
                              : 0;
  const char* text = state.text;
  const std::size_t equals = w != 0 ? nameAt + 1 + static_cast<std::size_t>(__builtin_ctzll(w)) : groupEnd;
  if (equals + 1 < groupEnd && text[equals] == '=') {
    const std::string_view name{text + nameAt, equals - nameAt};
    noteName(name);
    // An expression that ends in the group goes out with the name in one piece, with one look at
    // the room left.
    const std::size_t from = equals + 1;
    if (from != state.endAt) [[likely]] {
      std::int64_t depth = 0;
      const std::size_t stop = scanExpression<false>(from, groupEnd, depth);
      if (stop < groupEnd && (stop - from) + name.size() < kBorrowedBytes) [[likely]] {
        char* o = state.out->room(name.size() + (stop - from) + 8 + Buffer::kPaddedRead);
        char* e = put(putPadded(put(putPadded(o, name), " = "), {text + from, stop - from}), ";\n");
        state.out->growBy(static_cast<std::size_t>(e - o));
        if (text[stop] == ';' && stop + 1 < groupEnd) {
          moveTo(stop + 1);  // the byte after a delimiter starts a token, within the group
          return;
        }
        moveTo(stop);
        expect(";");
        return;
      }
    }
    appendTokenThen(name, " = ");
    if (!copyExpressionFrom(equals + 1, ';', ";\n")) expect(";");
    return;
  }
  // var NAME ;  the same way: the `;` is a token of its own, and the next statement starts after it.
  if (equals + 1 < groupEnd && text[equals] == ';') {
    const std::string_view name{text + nameAt, equals - nameAt};
    noteName(name);
    appendTokenThen(name, ";\n");
    moveTo(equals + 1);
    return;
  }
  moveTo(nameAt);
  noteName(currentText());
  appendToken(currentText());
  next();
  if (accept("=")) {
    next();
    appendOut(" = ");
    if (copyExpressionThrough(';')) {
      appendOut(";\n");
      return;
    }
  }
  appendOut(";\n");
  expect(";");
}

// return [EXPR] ;
// In engine mode: (EXPR) breakOut "vekReturn";  and the function begins with  scopeName "vekReturn";
void parseReturn() {
  if (!state.engine) {
    noteLiteral(Note::kLiteralReturn, state.current);
    const std::size_t from = afterSeenWord("return");
    if (!copyExpressionFrom(from, ';', "return ", ";\n")) expect(";");
    return;
  }
  expect("return");
  state.ownReturn = true;
  const TokenRun value = parseExpression(false);
  expect(";");
  if (value.from.offset != value.to.offset) {
    appendOut("(");
    appendOut(value);
    appendOut(") ");
  }
  appendOut("breakOut \"vekReturn\";\n");
}

// The first `i` in [from, to - 3] where the text spells `sqf`, or `to`.
std::size_t findSqfPlain(const char* t, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i + 3 <= to; ++i) {
    const void* s = std::memchr(t + i, 's', to - i - 2);
    if (s == nullptr) return to;
    i = static_cast<std::size_t>(static_cast<const char*>(s) - t);
    if (t[i + 1] == 'q' && t[i + 2] == 'f') return i;
  }
  return to;
}

#ifdef VEK_CUTTING_AVX2
// The same, 32 places at a time; reads up to 34 bytes past `to`, which the token text allows.
[[gnu::target("avx2,bmi")]] std::size_t findSqfAvx2(const char* t, std::size_t from, std::size_t to) {
  if (to - from < 3) return to;
  const std::size_t last = to - 3;  // the last place the word can start
  for (std::size_t base = from; base <= last; base += 32) {
    const char* p = t + base;
    const __m256i s = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                        _mm256_set1_epi8('s'));
    const __m256i q = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)),
                                        _mm256_set1_epi8('q'));
    const __m256i f = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2)),
                                        _mm256_set1_epi8('f'));
    std::uint32_t hit =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(s, q), f)));
    if (last - base < 31) hit &= (std::uint32_t{2} << (last - base)) - 1;
    if (hit != 0) return base + static_cast<std::size_t>(__builtin_ctz(hit));
  }
  return to;
}
#endif

// Where the first token `sqf` at or after the token that starts at byte `from` stands, found by
// a search of the text of the current token's group; the group's end when it holds none.
std::size_t findSqfInGroup(std::size_t from) {
  const TokenList& tokens = *state.tokens;
  const char* text = tokens.textData();
  const std::size_t groupEnd = state.at.groupEnd;
  auto starts = [&](std::size_t i) { return ((tokens.startBits(i) >> (i & 63)) & 1) != 0; };
  for (std::size_t i = from; i + 3 <= groupEnd; ++i) {
#ifdef VEK_CUTTING_AVX2
    i = cutting::kHaveAvx2 ? findSqfAvx2(text, i, groupEnd) : findSqfPlain(text, i, groupEnd);
#else
    i = findSqfPlain(text, i, groupEnd);
#endif
    if (i == groupEnd) return groupEnd;
    if (starts(i) && (i + 3 == groupEnd || starts(i + 3))) return i;
  }
  return groupEnd;
}

// Moves to the first token `sqf` from the current one on, found by a search of the text of the
// current token's group; returns false, without moving, when the group holds none.
bool moveToSqfInGroup() {
  if (end()) return false;
  const std::size_t found = findSqfInGroup(state.at.offset);
  if (found == state.at.groupEnd) return false;
  moveTo(found);
  return true;
}

// sqf : TOKEN... sqf   (the tokens are copied as they stand)
void parseSqf() {
  // The usual block, whose words and closing `sqf` lie in the group of its first `sqf`, is read
  // straight from the token text: the `:` is a token of its own, so the byte after it starts the
  // block's first token, and the cursor moves twice, to the closing word and past it.
  const std::size_t colon = afterSeenWord("sqf");
  const std::size_t groupEnd = state.at.groupEnd;
  const char* text = state.text;
  if (colon + 1 < groupEnd && colon + 1 < state.endAt && text[colon] == ':') {
    const std::size_t from = colon + 1;
    const std::size_t close = findSqfInGroup(from);
    if (close < groupEnd && close < state.endAt) {
      appendTokenThen({text + from, close - from}, "\n");
      state.at.next = close;
      step();  // to the closing word, which is not the end
      step();
      settle();
      return;
    }
  }
  expect("sqf");
  expect(":");
  const TokenList::Cursor start = state.at;
  // Group by group: a group without the word holds no token of it.
  while (!end() && !moveToSqfInGroup()) {
    state.at = state.tokens->nextGroup(state.at);
    settle();
  }
  while (!accept("sqf")) {  // at the end: fails
    currentText();
    next();
  }
  appendOut(TokenRun{start, state.at});
  appendOut("\n");
  expect("sqf");
}

// Whether a statement that starts with `name` is one that parseStatement does not parse: it
// opens a construct of its own, is a built-in call, or ends the block.
VEK_STEP bool startsOtherStatement(std::string_view name) {
  switch (name.size()) {
    case 1:
      return name[0] == '$' || name[0] == '}';
    case 2:
      return name == "if";
    case 3:
      return name == "var" || name == "for" || name == "sqf";
    case 4:
      return name == "each" || name == "func" || name == "case";
    case 5:
      return name == "while";
    case 6:
      return name == "switch" || name == "return";
    case 7:
      return name == "default";
    default:
      return false;
  }
}

// Whether the `n` bytes of token text at `a` and at `b` are the same; both can be read for
// TokenList::kPadding bytes past them.
VEK_STEP bool sameText(const char* a, const char* b, std::size_t n) {
  std::uint64_t x, y;
  if (n <= 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return ((x ^ y) << (64 - 8 * n)) == 0;  // n is at least 1
  }
  if (n > 32) return std::memcmp(a, b, n) == 0;
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return (diff | (x ^ y)) == 0;
}

// Whether the first two bytes at `a` and at `b` are the same.
VEK_STEP bool sameFirstTwo(const char* a, const char* b) {
  std::uint16_t x, y;
  std::memcpy(&x, a, 2);
  std::memcpy(&y, b, 2);
  return x == y;
}

// The longest line of a call repeated as a copy of a block of this many bytes.
constexpr std::size_t kCopiedLine = 32;

// Translates the copies of the call just translated that follow from `from` on, up to `end`:
// its statement takes the `step` bytes of token text before `from`, and its line of `length`
// bytes stands at `line`. Writes at `o` while that stays at or before `full`, keeps the starts of
// the statements in `kept` while it has room, and returns where the first statement that is no
// copy starts. The start bits are read a word at a time, the two words that hold the statement
// at once; kept in locals, they are not read again after each write of the translation. Kept
// apart from the loop of calls that differ, which would otherwise lose registers to it.
[[gnu::noinline]] std::size_t copyRepeatedCalls(const TokenList& tokens, std::size_t from,
                                                std::size_t end, std::size_t step, const char* line,
                                                std::size_t length, const char* outData, char*& o,
                                                const char* full, std::vector<Boundary>*& kept) {
  const char* const text = tokens.textData();
  const std::uint64_t mask = (std::uint64_t{1} << step) - 1;
  const std::uint64_t starts = 1 | std::uint64_t{7} << (step - 3);
  char copy[kCopiedLine];
  std::memcpy(copy, line, kCopiedLine);
  char* at = o;
  std::vector<Boundary>* keep = kept;
  std::size_t word = ~std::size_t{0};
  std::uint64_t low = 0, high = 0;
  while (from < end && at <= full) {
    if ((from >> 6) != word) {
      word = from >> 6;
      low = tokens.startBits(from);
      high = tokens.startBits(from + 64);
    }
    const unsigned shift = from & 63;
    const std::uint64_t bits = shift == 0 ? low : low >> shift | high << (64 - shift);
    if ((bits & mask) != starts || !sameText(text + from, text + from - step, step)) break;
    if (keep != nullptr) {  // a top-level statement starts there
      keep->push_back({from, static_cast<std::size_t>(at - outData)});
      if (keep->size() >= kKeptBoundaries) keep = nullptr;
    }
    std::memcpy(at, copy, kCopiedLine);
    at += length;
    from += step;
  }
  o = at;
  kept = keep;
  return from;
}

// NAME ( ) ;  with `after` the offset of its `(`, and as many more of them as follow in the same
// group before state.runLimit. Code that calls one function after another spends most of its
// time between statements: the run is read straight from the token text, the translation is
// written through a pointer of its own, and the cursor moves once, past the last of them. The
// same call again, byte for byte and token for token, of a name that was not noted, is found with
// a look at its bytes and start bits, without a walk from token to token, and needs neither the
// checks of its name nor a note: its line is a copy of the one before.
void parseEmptyCalls(std::string_view name, std::size_t after) {
  const TokenList& tokens = *state.tokens;
  const char* text = tokens.textData();
  const std::size_t groupEnd = state.at.groupEnd;
  const std::size_t limit = state.runLimit;
  Buffer& out = *state.out;
  std::vector<Boundary>* kept = state.depth == 1 ? keptBoundaries : nullptr;
  if (kept != nullptr && kept->size() >= kKeptBoundaries) kept = nullptr;
  std::vector<Hit>* const hits = state.hits;
  char* o = out.data() + out.size();
  const char* roomEnd = out.data() + out.capacity();
  bool noted = false;  // whether the current name was noted
  for (;;) {
    if (hits != nullptr) {
      const std::size_t before = hits->size();
      noteName(name);
      noted = hits->size() != before;
    }
    if (static_cast<std::size_t>(roomEnd - o) < name.size() + 16 + Buffer::kPaddedRead) {
      out.resize(static_cast<std::size_t>(o - out.data()));
      o = out.room(std::max<std::size_t>(name.size() + 16 + Buffer::kPaddedRead, 4096));
      roomEnd = out.data() + out.capacity();
    }
    char* const line = o;
    o = put(putPadded(put(o, "[] call "), name), ";\n");
    // The `;` is a token of its own, so the next statement starts right after it.
    std::size_t from = after + 3;
    const std::size_t length = static_cast<std::size_t>(o - line);
    const std::size_t step = name.size() + 3;  // the bytes of the statement
    // Most calls differ from the one before in their first two bytes, which are looked at first.
    if (length <= kCopiedLine && !noted && from + step < groupEnd &&
        sameFirstTwo(text + from, name.data()) && sameText(text + from, name.data(), step)) {
      from = copyRepeatedCalls(tokens, from, std::min(limit, groupEnd - step), step, line, length,
                               out.data(), o, roomEnd - kCopiedLine, kept);
      after = from - 3;
    }
    if (from >= limit) break;
    const std::uint64_t w = tokens.startBits(from + 1) >> ((from + 1) & 63);
    if (w == 0) break;  // a long name: the general way finds its end
    const std::size_t open = from + 1 + static_cast<std::size_t>(__builtin_ctzll(w));
    if (open + 3 >= groupEnd || text[open] != '(' || text[open + 1] != ')' || text[open + 2] != ';') break;
    const std::string_view next{text + from, open - from};
    if (startsOtherStatement(next)) break;
    name = next;
    if (kept != nullptr) {  // a top-level statement starts there
      kept->push_back({from, static_cast<std::size_t>(o - out.data())});
      if (kept->size() >= kKeptBoundaries) kept = nullptr;
    }
    after = open;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  moveTo(after + 3);
}

// STATEMENT = NAME = VALUE ;  |  $ NAME ( ARGS ) ( ARGS ) ;  |  NAME ( ARGS ) ;
// Nothing at all at a `}`, `case` or `default`: that is where a block ends.
void parseStatement() {
  if (!atBlockEnd()) parsePlainStatement();
}

void parsePlainStatement() { plainStatement(); }

VEK_STEP void plainStatement() {
  const std::string_view name = currentText();
  // The usual statements are read straight from the token text: a delimiter byte is always a
  // token of its own, so the byte after the name's text starts the next token, and so on, as far
  // as the group goes. The routines below do the rest the same way, one token at a time.
  const char* text = state.text;
  const std::size_t after = state.at.next;
  const std::size_t groupEnd = state.at.groupEnd;
  if (name.size() == 1 && name[0] == '$' && after + 1 < groupEnd && text[after] != '=') {
    // $ NAME ( : the command's name and its bracket from the start bits, and the arguments from
    // the byte after the bracket. `$ =` is an assignment to `$`, as below.
    const std::uint64_t w = startBits(after + 1) >> ((after + 1) & 63);
    const std::size_t open = w != 0 ? after + 1 + static_cast<std::size_t>(__builtin_ctzll(w)) : groupEnd;
    if (open + 1 < groupEnd && text[open] == '(') {  // the byte after it starts a token, in the group
      return parseBuildinFunctionCallFrom({text + after, open - after}, open + 1);
    }
  }
  if (after + 3 < groupEnd && name != "$") {
    if (text[after] == '(') {
      if (text[after + 1] == ')' && text[after + 2] == ';') return parseEmptyCalls(name, after);
      noteName(name);
      appendOut("[");
      std::size_t count;
      const std::size_t next = afterArgumentsThen(parseArgumentsUpTo(after + 1, count), ';');
      char* o = state.out->room(name.size() + 16 + Buffer::kPaddedRead);
      char* e = putPadded(put(o, "] call "), name);
      e = put(e, ";\n");
      state.out->growBy(static_cast<std::size_t>(e - o));
      if (next != state.at.offset) moveTo(next);
      return;
    }
    if (text[after] == '=') {  // NAME = VALUE ;
      noteName(name);
      // The value's end from the start bits, and the `;` there: the cursor moves once, past it.
      const std::size_t valueAt = after + 1;
      const std::uint64_t w = startBits(valueAt + 1) >> ((valueAt + 1) & 63);
      const std::size_t valueEnd =
          valueAt + 1 + static_cast<std::size_t>(__builtin_ctzll(w | std::uint64_t{1} << 63));
      if (w != 0 && valueEnd + 1 < groupEnd && text[valueEnd] == ';') {
        char* o = state.out->room(name.size() + (valueEnd - valueAt) + 8 + 2 * Buffer::kPaddedRead);
        char* e = putPadded(put(putPadded(o, name), " = "), {text + valueAt, valueEnd - valueAt});
        e = put(e, ";\n");
        state.out->growBy(static_cast<std::size_t>(e - o));
        moveTo(valueEnd + 1);
        return;
      }
      moveTo(valueAt);
      const std::string_view value = state.current;
      const std::size_t semicolon = state.at.next;
      char* o = state.out->room(name.size() + value.size() + 8 + 2 * Buffer::kPaddedRead);
      char* e = putPadded(put(putPadded(o, name), " = "), value);
      if (semicolon + 1 < groupEnd && text[semicolon] == ';') {
        e = put(e, ";\n");
        state.out->growBy(static_cast<std::size_t>(e - o));
        moveTo(semicolon + 1);
        return;
      }
      state.out->growBy(static_cast<std::size_t>(e - o));
      next();
      expect(";");
      appendOut(";\n");
      return;
    }
  }
  next();
  if (accept("=")) {
    noteName(name);
    appendToken(name);
    parseAssignment();
  } else if (name == "$") {
    const std::string_view builtin = currentText();
    next();
    parseBuildinFunctionCall(builtin);
  } else {
    noteName(name);
    parseFunctionCall();
    appendToken(name);
    appendOut(";\n");
  }
}

// = VALUE ;   (the value is exactly one token)
void parseAssignment() {
  expect("=");
  appendOut(" = ");
  appendToken(currentText());
  next();
  expect(";");
  appendOut(";\n");
}

// ( ARGS ) ;
void parseFunctionCall() {
  expect("(");
  appendOut("[");
  parseParameter();
  expectCloseThen(";");
  appendOut("] call ");
}

// One side of a built-in call in engine mode: nothing for no argument, one in parentheses,
// several as an array. Returns how many there are.
std::size_t parseEngineSide() {
  const std::size_t open = state.out->size();
  appendOut("[");
  const std::size_t count = parseArguments();
  if (count == 0) {
    state.out->resize(open);
  } else if (count == 1) {
    state.out->data()[open] = '(';
    appendOut(")");
  } else {
    appendOut("]");
  }
  return count;
}

// ( ARGS ) ( ARGS ) ;
// In engine mode each side is nothing, (A) or [A, B]:  (u) setPos [1, 2, 0];  hint ("x");  player;
// The name is noted first, so that a call that then fails keeps its note: before the cursor
// moves past the `(`, and apart from it, since the order of a call's arguments is not fixed.
// `forms` is the command's forms, 0 when unknown or unchecked; `noted` is where the notes of
// this call start.
struct NotedCommand {
  unsigned forms = 0;
  std::size_t noted = 0;
};
NotedCommand noteCommand(std::string_view name) {
  if (state.hits == nullptr) return {};
  const NotedCommand c{commandForms(name), state.hits->size()};
  if (c.forms == 0) note(Note::kUnknownCommand, name);
  return c;
}
void parseBuildinFunctionCallNoted(std::string_view name, std::size_t from, NotedCommand command);
void parseBuildinFunctionCall(std::string_view name) {
  const NotedCommand command = noteCommand(name);
  parseBuildinFunctionCallNoted(name, afterWord("("), command);
}

// The same with the cursor still before the `(`, whose next byte is `from`.
void parseBuildinFunctionCallFrom(std::string_view name, std::size_t from) {
  parseBuildinFunctionCallNoted(name, from, noteCommand(name));
}

void parseBuildinFunctionCallNoted(std::string_view name, std::size_t from, NotedCommand command) {
  const unsigned forms = command.forms;
  const std::size_t noted = command.noted;
  std::size_t left, right;
  if (!state.engine) {
    appendOut("[");
    const std::size_t second = afterArgumentsThen(parseArgumentsUpTo(from, left), '(');
    appendTokenBetween("] ", name, " [");
    const std::size_t next = afterArgumentsThen(parseArgumentsUpTo(second, right), ';');
    appendOut("];\n");
    if (next != state.at.offset) moveTo(next);
  } else {
    moveTo(from);
    left = parseEngineSide();
    expectCloseThen("(");
    if (left != 0) appendOut(" ");
    appendToken(name);
    const std::size_t before = state.out->size();
    appendOut(" ");
    right = parseEngineSide();
    if (right == 0) state.out->resize(before);
    expectCloseThen(";");
    appendOut(";\n");
  }
  if (forms != 0 && !fitsForm(forms, left, right)) note(Note::kCommandForm, name, left, right);
  // With several arguments on both sides, the plain translation is the engine's own. The note
  // goes before the call's other notes, which are about the same byte.
  if (state.hits != nullptr && (left < 2 || right < 2)) {
    const std::size_t before = state.hits->size();
    noteLiteral(Note::kLiteralBuiltin, name);
    if (state.hits->size() > before && before > noted) {
      std::rotate(state.hits->begin() + static_cast<std::ptrdiff_t>(noted), state.hits->end() - 1,
                  state.hits->end());
    }
  }
}

// if EXPR { BLOCK } [else { BLOCK }]
void parseIf() {
  const std::size_t from = afterSeenWord("if");
  const bool open = copyExpressionFrom(from, '{', "if (", ") then {\n");
  if (!open) expect("{");
  openBlock(Closing::kIf);
}

// } [else { BLOCK }]   (after the first block of an if)
void closeIf() {
  // } else {  standing together in the group: the cursor moves once, past the `{`. Nothing but
  // the start bits says where `else` ends, and a `{` is a token of its own.
  const std::size_t after = state.at.next;
  const std::size_t groupEnd = state.at.groupEnd;
  const char* text = state.text;
  if (accept("}") && after + 5 < groupEnd && after + 4 < state.endAt &&
      std::memcmp(text + after, "else{", 5) == 0 &&
      __builtin_ctzll(startBits(after + 1) >> ((after + 1) & 63) | std::uint64_t{1} << 63) == 3) {
    appendOut("} else {\n");
    moveTo(after + 5);
    openBlock(Closing::kElse);
    return;
  }
  expect("}");
  if (accept("else")) {
    next();
    expect("{");
    appendOut("} else {\n");
    openBlock(Closing::kElse);
    return;
  }
  appendOut("};\n");
}

// while EXPR { BLOCK }
void parseWhile() {
  const std::size_t from = afterSeenWord("while");
  const bool open = copyExpressionFrom(from, '{', "while {", "} do {\n");
  if (!open) expect("{");
  openBlock(Closing::kWhile);
}

// for [var] EXPR ; EXPR ; EXPR ; { BLOCK }
void parseFor() {
  step();  // past the word, which the statement was chosen by and is not the end
  settle();
  appendOut("for [{");
  if (accept("var")) {
    next();
    if (!end()) noteName(state.current);
  }
  // The three parts and the `{` are read on from the token text, and the cursor moves once.
  if (end()) currentText();  // fails: the tokens ran out
  std::size_t at = copyExpressionUpTo(state.at.offset, ';', "}, {");
  at = copyExpressionUpTo(at, ';', "}, {");
  at = copyExpressionUpTo(at, ';', "}] do {\n");
  if (at + 1 < state.at.groupEnd && at < state.endAt && state.text[at] == '{') {
    moveTo(at + 1);  // a `{` is a token of its own, and the next starts within the group
  } else {
    if (at != state.at.offset) moveTo(at);
    expect("{");
  }
  openBlock(Closing::kFor);
}

// each EXPR { BLOCK }   (the collection is emitted after the body)
void parseForeach() {
  // The collection and the `{` after it in the group are found in the token text, and the cursor
  // moves once, past the `{`.
  const std::size_t from = afterSeenWord("each");
  const std::size_t groupEnd = state.at.groupEnd;
  if (from < groupEnd && from != state.endAt) {
    std::int64_t depth = 0;
    const std::size_t stop = scanExpression<false>(from, groupEnd, depth);
    if (stop + 1 < groupEnd && stop < state.endAt && state.text[stop] == '{') {
      TokenRun collection{state.at, state.at};
      collection.from.next = from;
      state.tokens->advance(collection.from);
      collection.to.offset = stop;
      collection.to.next = stop + 1;  // a `{` is a token of its own
      if (state.hits != nullptr && from != stop && collection.from.next == stop) {
        noteName(state.tokens->textAt(collection.from));
      }
      appendOut("{\n");
      moveTo(stop + 1);
      openBlock(Closing::kEach);
      collections.push_back(collection);
      return;
    }
  }
  expect("each");
  const TokenRun collection = parseExpression(false);
  if (state.hits != nullptr && collection.from.offset != collection.to.offset) {
    TokenList::Cursor second = collection.from;
    state.tokens->advance(second);
    if (second.offset == collection.to.offset) noteName(state.tokens->textAt(collection.from));
  }
  expect("{");
  appendOut("{\n");
  openBlock(Closing::kEach);
  collections.push_back(collection);
}

// } after the body of an each
void closeForeach(const TokenRun& collection) {
  expect("}");
  appendOut("} forEach (");
  appendOut(collection);
  appendOut(");\n");
}

// switch EXPR { SECTION... }
void parseSwitch() {
  const std::size_t from = afterSeenWord("switch");
  const bool open = copyExpressionFrom(from, '{', "switch (", ") do {\n");
  if (!open) expect("{");
  opened.push_back({Closing::kSwitch});
  continueSwitch();
}

// The sections of a switch up to its `}`, or up to the next section's block.
void continueSwitch() {
  const std::size_t size = opened.size();
  parseSwitchBlock();
  if (opened.size() > size) return;  // a section's block is open
  opened.pop_back();
  expect("}");
  appendOut("};\n");
}

// The end of a section's block: the sections after it follow.
void closeSection() {
  appendOut("};\n");
  continueSwitch();
}

// SECTION = case EXPR : [BLOCK]  |  default : [BLOCK]
// A section's statements have no braces of their own; they run to the next label or the `}`.
void parseSwitchBlock() {
  for (;;) {
    if (accept("}")) return;
    if (accept("case")) {
      const std::string_view label = state.current;
      const std::size_t from = afterSeenWord("case");
      if (!copyExpressionFrom(from, ':', "case ", "")) expect(":");
      if (!accept("case") && !accept("}")) {
        appendOut(":\n{\n");
        return openBlock(Closing::kSection);  // the sections after it follow its end
      }
      if (state.engine) {
        appendOut(";\n");
      } else {
        noteLiteral(Note::kLiteralCase, label);
        appendOut(":\n");
      }
    } else if (accept("default")) {
      noteLiteral(Note::kLiteralDefault, state.current);
      expect("default");
      expect(":");
      if (state.engine) {
        if (atBlockEnd()) {
          appendOut("default {};\n");
        } else {
          appendOut("default {\n");
          return openBlock(Closing::kSection);  // the sections after it follow its end
        }
      } else {
        appendOut("default:\n");
        if (!accept("}")) {
          appendOut("{\n");
          return openBlock(Closing::kSection);  // the sections after it follow its end
        }
      }
    } else {
      return;
    }
  }
}

// func NAME ( PARAMS ) { BLOCK }
void parseFunction() {
  // The name and its `(` standing together in the group are read from the start bits, and the
  // cursor moves once, past the `(`.
  const std::size_t nameAt = afterSeenWord("func");
  const std::size_t groupEnd = state.at.groupEnd;
  const char* text = state.text;
  const std::uint64_t w = nameAt + 1 < groupEnd && nameAt != state.endAt
                              ? startBits(nameAt + 1) >> ((nameAt + 1) & 63)
                              : 0;
  const std::size_t open = w != 0 ? nameAt + 1 + static_cast<std::size_t>(__builtin_ctzll(w)) : groupEnd;
  const bool outerReturn = state.ownReturn;
  std::size_t start;
  if (open + 1 < groupEnd && open < state.endAt && text[open] == '(') {
    const std::string_view name{text + nameAt, open - nameAt};
    noteName(name);
    appendTokenThen(name, " = {\n");
    start = state.out->size();
    state.ownReturn = false;
    moveTo(open + 1);  // the byte after a `(` starts a token, within the group
  } else {
    expect("func");
    noteName(currentText());
    appendToken(currentText());
    appendOut(" = {\n");
    start = state.out->size();
    state.ownReturn = false;
    next();
    expect("(");
  }
  parseFunctionParameter();
  expectCloseThen("{");
  openBlock(Closing::kFunc);
  opened.back().start = start;
  opened.back().outerReturn = outerReturn;
}

namespace {
// In engine mode a function whose own body holds a return begins by naming the scope that the
// return breaks out of.
void closeFunction(const Open& open) {
  expect("}");
  if (state.ownReturn) state.scopeStarts->push_back(open.start);
  state.ownReturn = open.outerReturn;
  appendOut("};\n");
}
}  // namespace

// A parameter list this long is translated by several threads at once, when there are some.
constexpr std::size_t kSharedParameterBytes = std::size_t{1} << 20;
constexpr std::string_view kSelect = " = _this select ";

// How many decimal digits the numbers in [from, to) have together.
std::size_t digitsBetween(std::size_t from, std::size_t to) {
  std::size_t total = 0, high = 10;  // the numbers below `high` have `digits` digits
  for (std::size_t digits = 1; from < to; ++digits) {
    if (from < high) {
      const std::size_t upTo = std::min(to, high);
      total += (upTo - from) * digits;
      from = upTo;
    }
    if (high > ~std::size_t{0} / 10) {
      total += (to - from) * (digits + 1);
      break;
    }
    high *= 10;
  }
  return total;
}

// One share of a long parameter list: its names from `begin` to `end` in the token text.
struct ParameterShare {
  std::size_t begin = 0, end = 0;
  std::size_t names = 0, nameBytes = 0;
  std::vector<Hit> hits;
};

// Walks the names of a share, which must each be followed by a comma, but for the last name of
// the list, right before its `)` at `close`; calls `name(text)` for each. Returns false when the
// share holds anything else.
template <class Name>
bool forEachParameter(const ParameterShare& share, std::size_t close, Name&& name) {
  const TokenList& tokens = *state.tokens;
  const char* text = tokens.textData();
  std::size_t at = share.begin;
  while (at < share.end) {
    if (text[at] == ',') return false;  // a comma in a name's place
    const std::size_t from = at + 1;
    std::uint64_t w = tokens.startBits(from) >> (from & 63);
    std::size_t after;
    if (w != 0) {
      after = from + static_cast<std::size_t>(__builtin_ctzll(w));
    } else {
      std::size_t block = (from | 63) + 1;
      while (block < share.end && (w = tokens.startBits(block)) == 0) block += 64;
      after = block < share.end ? block + static_cast<std::size_t>(__builtin_ctzll(w)) : share.end;
    }
    after = std::min(after, share.end);
    name(std::string_view(text + at, after - at));
    if (after == share.end) return after == close;  // a share ends after a comma, but the last
    if (text[after] != ',') return false;
    at = after + 1;
  }
  return true;
}

// The commas among the 64 bytes at `p`, bit i for byte i.
#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2")]] std::uint64_t commasAvx2(const char* p) {
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, comma)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, comma)))} << 32;
}
#endif
std::uint64_t commas64(const char* p) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return commasAvx2(p);
#endif
  std::uint64_t c = 0;
  for (unsigned i = 0; i < 64; ++i) c |= std::uint64_t{p[i] == ','} << i;
  return c;
}

// What forEachParameter finds of a share, with no step for each name: whether it is plain, and
// then the number and the bytes of its names, from the token start bits and the commas of each
// block. A share is plain when a name starts where it does, a comma stands after each name and
// only a name after each comma but at its end, and its last byte is a comma unless it ends at
// the list's `)` at `close`.
bool countParameters(ParameterShare& share, std::size_t close) {
  const char* text = state.text;
  const std::size_t begin = share.begin, end = share.end;
  if (begin >= end) return true;
  // A comma follows the last name but at the `)`. (One at `begin`, where a name should start,
  // fails the first block's test below.)
  if (text[end - 1] != ',' && end != close) return false;
  std::uint64_t carry = 0;  // a comma at the end of the block before
  std::size_t starts = 0, commas = 0;
  for (std::size_t base = begin & ~std::size_t{63}; base < end; base += 64) {
    std::uint64_t valid = ~std::uint64_t{0};
    if (base < begin) valid <<= begin - base;
    if (end - base < 64) valid &= (std::uint64_t{1} << (end - base)) - 1;
    const std::uint64_t c = commas64(text + base) & valid;
    const std::uint64_t s = startBits(base) & valid;
    std::uint64_t names = ((c << 1) | carry) & valid;
    if (base <= begin) names |= std::uint64_t{1} << (begin - base);
    if ((c & names) != 0 || s != (c | names)) return false;
    carry = c >> 63;
    starts += static_cast<std::size_t>(bitCount(s));
    commas += static_cast<std::size_t>(bitCount(c));
  }
  share.names = starts - commas;
  share.nameBytes = end - begin - commas;
  return true;
}

// The parameter list from the current token up to its `)`, translated in shares on several
// threads, when it is a long plain list of names and commas: the cursor then stands at the `)`.
// Returns false, having written and moved nothing, otherwise.
bool parseParametersShared() {
  const TokenList& tokens = *state.tokens;
  const char* text = tokens.textData();
  // Nearly every list is short and ends in the group it starts in: then nothing is allocated.
  const std::size_t searched = std::min(state.at.groupEnd - state.at.offset, kSharedParameterBytes);
  if (std::memchr(text + state.at.offset, ')', searched) != nullptr) return false;
  // The list's text in each group it spans, up to the `)`, which is searched for in a round of
  // groups at a time, one on each thread.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t close = 0, length = 0;
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<TokenList::Cursor> round;
  std::vector<std::size_t> closes;
  for (TokenList::Cursor c = state.at; close == 0;) {  // a `(` stands before the list
    round.clear();
    for (; !tokens.atEnd(c) && round.size() < state.threads; c = tokens.nextGroup(c)) round.push_back(c);
    if (round.empty()) return false;
    closes.assign(round.size(), kNone);
    const bool first = spans.empty();
    parallelFor(round.size(), state.threads, [&](std::size_t k) {
      // No `)` stands in the bytes searched above.
      const std::size_t from = round[k].offset + (first && k == 0 ? searched : 0);
      const void* found = std::memchr(text + from, ')', round[k].groupEnd - from);
      if (found != nullptr) closes[k] = static_cast<std::size_t>(static_cast<const char*>(found) - text);
    });
    for (std::size_t k = 0; k < round.size() && close == 0; ++k) {
      spans.emplace_back(round[k].offset, closes[k] != kNone ? closes[k] : round[k].groupEnd);
      length += spans.back().second - spans.back().first;
      if (closes[k] != kNone) close = closes[k];
    }
  }
  if (length < kSharedParameterBytes) return false;
  // Shares of near equal length, each starting with a name after a comma or at a group's start.
  const std::size_t piece = std::max<std::size_t>(length / (4 * state.threads), std::size_t{1} << 16);
  std::vector<ParameterShare> shares;
  for (const auto& [from, to] : spans) {
    for (std::size_t begin = from; begin < to;) {
      std::size_t end = to;
      if (to - begin > 2 * piece) {
        const void* comma = std::memchr(text + begin + piece, ',', to - begin - piece);
        if (comma != nullptr) end = static_cast<std::size_t>(static_cast<const char*>(comma) - text) + 1;
      }
      shares.push_back({begin, end, 0, 0, {}});
      begin = end;
    }
  }
  const bool notes = state.hits != nullptr;
  std::vector<unsigned char> plain(shares.size(), 0);
  // Every thread that takes a share points its own parser state at the list for the while.
  const ParserState outer = state;
  parallelFor(shares.size(), state.threads, [&](std::size_t k) {
    const ParserState own = state;
    state.tokens = outer.tokens;
    state.text = outer.text;
    state.bits = outer.bits;
    state.hits = notes ? &shares[k].hits : nullptr;
    ParameterShare& share = shares[k];
    if (!notes) {
      plain[k] = countParameters(share, close);
    } else {
      plain[k] = forEachParameter(share, close, [&](std::string_view name) {
        noteName(name);
        ++share.names;
        share.nameBytes += name.size();
      });
    }
    state = own;
  });
  for (unsigned char p : plain) {
    if (p == 0) return false;
  }
  // Where each share's translation goes, and the number of its first name.
  std::vector<std::size_t> offsets(shares.size() + 1, 0), firsts(shares.size() + 1, 0);
  for (std::size_t k = 0; k < shares.size(); ++k) {
    const ParameterShare& share = shares[k];
    firsts[k + 1] = firsts[k] + share.names;
    offsets[k + 1] = offsets[k] + share.nameBytes + share.names * (kSelect.size() + 2) +
                     digitsBetween(firsts[k], firsts[k + 1]);
  }
  char* out = state.out->room(offsets.back());
  parallelFor(shares.size(), state.threads, [&](std::size_t k) {
    const ParserState own = state;
    state.tokens = outer.tokens;
    state.text = outer.text;
    state.bits = outer.bits;
    char* o = out + offsets[k];
    // Short pieces are copied as blocks of a fixed size where the bytes past them stay within the
    // share, to be written over by what follows: the token text is padded.
    char* const shareEnd = out + offsets[k + 1];
    char digits[24] = {};
    const auto first = std::to_chars(digits, digits + sizeof digits, firsts[k]);
    std::size_t length = static_cast<std::size_t>(first.ptr - digits);
    forEachParameter(shares[k], close, [&](std::string_view name) {
      if (name.size() <= Buffer::kPaddedRead && shareEnd - o >= static_cast<std::ptrdiff_t>(Buffer::kPaddedRead)) {
        std::memcpy(o, name.data(), Buffer::kPaddedRead);
      } else {
        std::memcpy(o, name.data(), name.size());
      }
      o += name.size();
      std::memcpy(o, kSelect.data(), kSelect.size());
      o += kSelect.size();
      if (shareEnd - o >= static_cast<std::ptrdiff_t>(sizeof digits)) {
        std::memcpy(o, digits, sizeof digits);
      } else {
        std::memcpy(o, digits, length);
      }
      o += length;
      *o++ = ';';
      *o++ = '\n';
      std::size_t d = length;
      while (d > 0 && digits[d - 1] == '9') digits[--d] = '0';
      if (d == 0) {
        std::memmove(digits + 1, digits, length++);
        digits[0] = '1';
      } else {
        ++digits[d - 1];
      }
    });
    state = own;
  });
  state.out->growBy(offsets.back());
  if (notes) {
    for (const ParameterShare& share : shares) state.hits->insert(state.hits->end(), share.hits.begin(), share.hits.end());
  }
  moveTo(close);
  return true;
}

// PARAMS = [NAME] { , [NAME] }   (each a single token, taken from _this by position)
void parseFunctionParameter() {
  if (accept("{")) return;
  // Finding the `)` costs the length of the list, which the list's parse then passes over.
  if (state.threads > 1 && !end() && parseParametersShared()) return;
  // The position in decimal, kept as digits and counted up in place: no division per parameter.
  // The digits stand at the end of the first half; the second half lets a fixed-size copy
  // read past them.
  char digits[48] = {};
  std::size_t first = 23;
  digits[23] = '0';
  while (!accept(")")) {
    const std::string_view name = currentText();
    noteName(name);
    // The usual case is a comma right after the name and another token after that, all in one
    // group: the cursor then moves past both at once. A comma byte is a token of its own.
    const std::size_t after = state.at.next;
    const bool comma = after + 1 < state.at.groupEnd && state.text[after] == ',';
    const std::size_t count = 24 - first;
    char* o = state.out->room(name.size() + kSelect.size() + 24 + 2 + Buffer::kPaddedRead);
    if (name.size() <= Buffer::kPaddedRead) {
      std::memcpy(o, name.data(), Buffer::kPaddedRead);  // the token text is padded
    } else {
      std::memcpy(o, name.data(), name.size());
    }
    o += name.size();
    std::memcpy(o, kSelect.data(), kSelect.size());
    o += kSelect.size();
    std::memcpy(o, digits + first, 24);
    o += count;
    std::memcpy(o, ";\n", 2);
    state.out->growBy(name.size() + kSelect.size() + count + 2);
    std::size_t d = 23;
    while (digits[d] == '9') digits[d--] = '0';
    if (d < first) {
      digits[d] = '1';
      first = d;
    } else {
      ++digits[d];
    }
    if (comma) {
      moveTo(after + 1);
    } else {
      next();
      if (!accept(")")) expect(",");
    }
  }
}

}  // namespace vek
