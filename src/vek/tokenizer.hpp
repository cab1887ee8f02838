// The tokenizer: strips comments from Vek source and cuts the rest into the flat token list that
// the parser walks.
//
// Tokens are cut by three fixed tables only: delimiter bytes, which always stand alone; whitespace,
// which is dropped but never ends a word; and keywords, which end a word as soon as the text
// gathered so far spells one. There are no identifiers, numbers or string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "cutting.hpp"

namespace vek {

struct Token {
  std::string_view token;  // the token's text; refers into the TokenList that holds it
};

// The ordered token list. The token texts stand back to back, in token order, in one or more
// groups (one per piece of the source that was cut on its own), and one bit per byte of text marks
// where a token starts. A token thus costs one bit, not a string of its own; the joined text of a
// run of consecutive tokens is a slice of a group; and since delimiter bytes only ever stand as
// one-byte tokens, a search for them can run over the text itself, past many tokens at a time.
class TokenList {
 public:
  // A position in the list: the token that starts at byte `offset` of the text, or the end.
  // Walking forward one token at a time is constant time; `operator[]` has to find the position
  // first, and `indexOf` has to count.
  struct Cursor {
    std::size_t offset = 0;    // where the token starts
    std::size_t next = 0;      // where the token after it starts, or the end
    std::size_t groupEnd = 0;  // the end of the token's group
    std::size_t group = 0;
  };

  TokenList();
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Past the end there is no token; its text is empty.
  Token operator[](std::size_t i) const { return i < count_ ? Token{textAt(seek(i))} : Token{}; }
  std::vector<std::string> texts() const;  // every token's text, for tests and tools
  std::string text() const;                // all token texts joined, for tests and tools
  std::size_t textSize() const;            // the length of that

  Cursor begin() const;
  bool atEnd(const Cursor& c) const { return c.offset == end_; }
  std::size_t endOffset() const { return end_; }  // the offset of the end
  // The text of the token at `c`, which must be before the end.
  std::string_view textAt(const Cursor& c) const {
    const std::size_t stop = c.next < c.groupEnd ? c.next : c.groupEnd;
    return {text_.data() + c.offset, stop - c.offset};
  }
  // Moves `c` to the next token; `c` must be before the end.
  void advance(Cursor& c) const {
    c.offset = c.next;
    if (c.offset >= c.groupEnd && c.offset != end_) enterGroup(c);
    c.next = c.offset == end_ ? end_ : nextStart(c.offset + 1);
  }
  // The cursor at the token that starts at `offset`, a token start or the end.
  Cursor at(std::size_t offset, const Cursor& near) const {
    Cursor c = near;
    c.next = offset;
    advance(c);
    return c;
  }
  // The cursor at the first token after the group of `c`'s token, or at the end.
  Cursor nextGroup(const Cursor& c) const { return at(nextStart(c.groupEnd), c); }
  // The cursor at the first token that starts at or after byte `byte` of the joined token text;
  // `from` when that is no further on.
  Cursor near(std::size_t byte, const Cursor& from) const;
  // The token start bits for the 64 bytes of text from `offset` rounded down to a multiple of 64:
  // a block without any lies inside one token, so no delimiter can stand in it.
  std::uint64_t startBits(std::size_t offset) const { return bits_[offset >> 6]; }
  const std::uint64_t* startBitsData() const { return bits_; }
  // The position of the cursor's token in the list; costs a count over its group's bits.
  std::size_t indexOf(const Cursor& c) const;
  Cursor seek(std::size_t i) const;
  // Calls `piece` with the joined texts of the tokens from `from` up to, not including, `to`: one
  // slice per group they span.
  template <class Piece>
  void forEachPiece(const Cursor& from, const Cursor& to, Piece&& piece) const {
    if (to.offset <= from.groupEnd) {
      piece(std::string_view(text_.data() + from.offset, to.offset - from.offset));
      return;
    }
    piecesSlowly(from, to, [&](std::string_view s) { piece(s); });
  }
  std::string between(const Cursor& from, const Cursor& to) const;
  // The whole token text when it is one slice, that is unless the list has several groups.
  std::optional<std::string_view> contiguousText() const;
  // The text buffer, readable for kPadding bytes past every group.
  const char* textData() const { return text_.data(); }
  // Hands over the memory of the source that was cut, or what the token text leaves of it, once;
  // later calls get an empty buffer. Its pages are in memory already, so the first Parse writes
  // the translation there. Safe to call
  // from several threads at once: only one of them gets the memory.
  Buffer takeSpare() const {
    if (spare_ == nullptr || spare_->taken.exchange(true)) return Buffer();
    return std::move(spare_->buffer);
  }
  // Hands over, once, the stretches of the text buffer between groups that no token text needs,
  // each [begin, end) in offsets of textData(), when the groups were cut where their source
  // stood: memory in place already, which lasts as long as the list's text does.
  std::vector<std::pair<std::size_t, std::size_t>> takeUnused() const {
    if (spare_ == nullptr || spare_->unusedTaken.exchange(true)) return {};
    return std::move(spare_->unused);
  }
  // Hands over the text buffer, for a translation that borrows token texts to hold; the list is
  // empty afterwards.
  Buffer takeText() && {
    Buffer text = std::move(text_);
    *this = TokenList();
    return text;
  }

  // Offsets of the joined token text, as if every group stood right after the one before, and
  // offsets of the text buffer: `joinedOffset` of a token start or the end, `bufferOffset` the
  // first byte at or after `joined` that some group holds, or the end.
  std::size_t joinedOffset(std::size_t offset) const;
  std::size_t bufferOffset(std::size_t joined) const;
  // Whether the `n` bytes of token text at `text`, whose token start bits are `bits`, are those
  // of the list from `joined` on, with a token that starts there, the same token starts within,
  // and a token or the end just after them.
  bool holdsAt(std::size_t joined, const unsigned char* text, const std::uint64_t* bits,
               std::size_t n) const;

  // Every group can be read this far past its end, and its bit words past its last token's.
  static constexpr std::size_t kPadding = 256;

 private:
  friend class TokenListAssembly;
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t before;  // tokens in the groups before this one
  };

  // The start of the first token at or after `from`; the end if none. The end's bit is set, so
  // the search always stops.
  std::size_t nextStart(std::size_t from) const {
    const std::uint64_t* bits = bits_;
    std::size_t word = from >> 6;
    std::uint64_t w = bits[word] >> (from & 63);
    if (w != 0) return from + static_cast<std::size_t>(__builtin_ctzll(w));
    for (;;) {
      w = bits[++word];
      if (w != 0) return (word << 6) + static_cast<std::size_t>(__builtin_ctzll(w));
    }
  }
  void enterGroup(Cursor& c) const;
  void piecesSlowly(const Cursor& from, const Cursor& to,
                    const std::function<void(std::string_view)>& piece) const;

  Buffer text_;
  Buffer bitBuffer_;
  const std::uint64_t* bits_ = nullptr;  // bit i of word i / 64: a token starts at text_[i]
  std::vector<Group> groups_;            // in order; every text byte lies in one
  std::size_t end_ = 0;                  // just past the last token; its bit is set
  std::size_t count_ = 0;
  struct Spare {
    std::atomic<bool> taken{false};
    Buffer buffer;
    std::atomic<bool> unusedTaken{false};
    std::vector<std::pair<std::size_t, std::size_t>> unused;
  };
  std::unique_ptr<Spare> spare_;
};

// How the tokenizer shares large sources among threads: pieces of about `chunkBytes`, cut by up
// to `threads` threads at a time. One thread and a chunk of the whole source give the sequential
// walk.
struct Split {
  std::size_t chunkBytes;
  unsigned threads;
};
Split defaultSplit(std::size_t sourceBytes);

struct CommentEnds;

// Strips comments, writes the stripped text and a newline to standard output, and cuts the
// tokens. Takes the source buffer over: the work is done in place. Throws WriteError when standard
// output cannot be written.
TokenList Tokenize(Buffer code, const CommentEnds* ends = nullptr);
TokenList Tokenize(std::string_view code);
// Tokenize without its printing: `stripped` is called once with the comment-free text, in pieces,
// before the list is returned; the pieces hold only during the call, since a large source is cut
// into tokens in place after it. A smaller source that is cut as one piece is stripped and cut in
// the same pass.
// `ends`, when given, holds the comment states of the stretches of `code` as read; see CommentEnds.
TokenList tokenizeSplit(Buffer code, const Split& split,
                        const std::function<void(std::span<const std::string_view>)>& stripped,
                        const CommentEnds* ends = nullptr);
// The same for a source in memory of its own that is only read, such as a mapped file: its bytes
// are stripped into fresh memory, which the list then holds as it would the buffer. That is `room`
// when it was never written and holds the source and 4096 bytes more, so that a caller can make
// sure of the memory before it reads the source; else the tokenizer makes it. Nothing reads
// `source` once `stripped` is called, which may throw to end the work there.
TokenList tokenizeSplit(std::string_view source, const Split& split,
                        const std::function<void(std::span<const std::string_view>)>& stripped,
                        Buffer room = Buffer());

// The steps that Tokenize is made of, without the printing.
// Removes comments in place and returns the new length; the first bytes of `code` hold the result.
std::size_t removeComments(char* code, std::size_t length);
std::string removeComments(std::string_view code);
// Cuts comment-free text into tokens.
TokenList cutTokens(Buffer code);

// The byte after `i`, or '0' past the end, which is neither '/' nor '*'.
inline char nextChar(std::string_view code, std::size_t i) {
  return i + 1 < code.size() ? code[i + 1] : '0';
}
// From `i`, the index of the next newline, or the length when there is none.
std::size_t skipSingleLineComment(std::string_view code, std::size_t i);
// From `i` (the '*' of the opening marker), the index of the '/' that closes the comment, or one
// past the length when it is never closed. "/*/" is therefore a whole comment.
std::size_t skipMultiLineComment(std::string_view code, std::size_t i);

// Where a comment stands at the end of a stretch of source.
enum class InComment : unsigned char { kNone, kLine, kBlock };

// Finds the bytes that open, close and end comments in [p, p + n), never reading past its end:
// the bytes after it may belong to a piece of source that another thread changes meanwhile. With AVX2 it keeps the masks
// of one 64-byte block, so that the many short searches of commented code cost a few
// instructions each instead of a call into the C library.
class MarkerFinder {
 public:
  enum Kind { kSlash, kStar, kNewline };
  MarkerFinder(const char* p, std::size_t n) : p_(p), n_(n) {}

  // The first `kind` byte at or after `from`, or n.
  std::size_t find(Kind kind, std::size_t from) {
    static constexpr char kByte[] = {'/', '*', '\n'};
#ifdef VEK_CUTTING_AVX2
    if (cutting::kHaveAvx2) {
      while (from < n_) {
        load(from);
        const std::uint64_t m = masks_[kind] & (~std::uint64_t{0} << (from & 63));
        if (m != 0) return base_ + static_cast<std::size_t>(__builtin_ctzll(m));
        from = base_ + 64;
      }
      return n_;
    }
#endif
    if (from >= n_) return n_;
    const void* hit = std::memchr(p_ + from, kByte[kind], n_ - from);
    return hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - p_) : n_;
  }

 private:
#ifdef VEK_CUTTING_AVX2
  [[gnu::target("avx2")]] void load(std::size_t at) {
    const std::size_t base = at & ~std::size_t{63};
    if (base == base_) return;
    base_ = base;
    const char* block = p_ + base;
    alignas(32) char tail[64];
    if (n_ - base < 64) {  // the last block, copied so that no read goes past the end
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, n_ - base);
      block = tail;
    }
    const char bytes[] = {'/', '*', '\n'};
    for (int k = 0; k < 3; ++k) {
      std::uint64_t m = 0;
      for (int half = 0; half < 2; ++half) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
        const __m256i eq = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(bytes[k]));
        m |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(eq))} << (32 * half);
      }
      if (n_ - base < 64) m &= (std::uint64_t{1} << (n_ - base)) - 1;
      masks_[k] = m;
    }
  }
#endif

  const char* p_;
  std::size_t n_;
#ifdef VEK_CUTTING_AVX2
  std::size_t base_ = ~std::size_t{0};
  std::uint64_t masks_[3] = {};
#endif
};

// The comment rules as a walk over [p, p + n), which starts in state `in`: calls `keep(from, to)`
// for each run of bytes that survives comment stripping, in order, and stops early when `keep`
// returns false. Returns the state at the end. Reads never go back before the end of the last run
// handed out, so `keep` may overwrite the bytes before it. The tokenizer walks pieces that end
// just after a delimiter, so that no comment marker is split between two of them.
template <class Keep>
InComment walkComments(const char* p, std::size_t n, InComment in, Keep&& keep) {
  MarkerFinder find(p, n);
  // The '*' of a "*/" at or after `from`, or n. The scan for the end of a block comment starts at
  // the '*' that opened it, which makes "/*/" a whole comment.
  auto closing = [&](std::size_t from) {
    for (;;) {
      const std::size_t star = find.find(MarkerFinder::kStar, from);
      if (star + 1 >= n) return n;
      if (p[star + 1] == '/') return star;
      from = star + 1;
    }
  };
  std::size_t i = 0;
  if (in == InComment::kLine) {
    const std::size_t nl = find.find(MarkerFinder::kNewline, 0);
    if (nl == n) return InComment::kLine;
    i = nl + 1;
  } else if (in == InComment::kBlock) {
    const std::size_t close = closing(0);
    if (close == n) return InComment::kBlock;
    i = close + 2;
  }
  std::size_t begin = i;
  while (i < n) {
    i = find.find(MarkerFinder::kSlash, i);
    if (i == n) break;
    const char after = i + 1 < n ? p[i + 1] : '0';
    if (after != '/' && after != '*') {
      ++i;  // a '/' that opens no comment stays in the run
      continue;
    }
    if (i != begin && !keep(begin, i)) return InComment::kNone;
    if (after == '/') {
      // The newline that ends a line comment goes too.
      const std::size_t nl = find.find(MarkerFinder::kNewline, i + 2);
      if (nl == n) return InComment::kLine;
      i = nl + 1;
    } else {
      const std::size_t close = closing(i + 1);
      if (close == n) return InComment::kBlock;
      i = close + 2;
    }
    begin = i;
  }
  if (begin < n) keep(begin, n);
  return InComment::kNone;
}

// The walk above from the start of `code`, outside any comment.
template <class Keep>
void forEachKeptRun(std::string_view code, Keep&& keep) {
  walkComments(code.data(), code.size(), InComment::kNone, keep);
}

// The comment state at the end of each stretch of kStride bytes of a source (the last may be
// shorter), as if each stretch began outside any comment. A reader finds them while the bytes it
// has just read are still in the processor's cache, at a fraction of what a pass of its own over
// the source would cost; the tokenizer then learns from them, and a short walk from the nearest
// stretch, in which state each of its pieces begins.
struct CommentEnds {
  static constexpr std::size_t kStride = std::size_t{256} << 10;
  std::size_t size = 0;  // the bytes of the source they are about
  std::vector<InComment> endsIn;

  explicit CommentEnds(std::size_t sourceSize)
      : size(sourceSize), endsIn((sourceSize + kStride - 1) / kStride) {}
  // Notes the stretches of [from, from + n) of `source`: `from` is a multiple of kStride, and so
  // is `n` unless the range reaches the end. Threads may note disjoint ranges at once.
  void note(const char* source, std::size_t from, std::size_t n);
};

// A place in a source where cutting can begin afresh: outside any word, in a known comment state,
// with the tokens before it known.
struct CutMark {
  std::size_t source = 0;  // the offset in the source
  InComment in = InComment::kNone;
  std::size_t text = 0;    // the offset in the joined token text of the tokens it comes after
  std::size_t tokens = 0;  // how many they are
};

// Cuts `source` again, in order, in pieces of about `recut.chunkBytes` bytes that end just after a
// delimiter, on up to `recut.threads` threads (0: as many as there are processors), and compares the tokens of each with those that follow in `tokens`. Returns the mark at the start
// of the source, then the mark after every piece that leaves no word pending, as long as the
// tokens agree and the mark's text offset is at most `upTo`. A walk of the source by the cutting
// rules from the last of them, with the list's token at its text offset, goes as the walk from the
// start would from there. Memory in use stays near a few pieces, whatever the size of the source.
constexpr Split kRecut = {std::size_t{1} << 20, 0};
std::vector<CutMark> matchingMarks(std::string_view source, const TokenList& tokens,
                                   std::size_t upTo, const Split& recut = kRecut);

bool byteArrayContains(std::string_view haystack, char needle);
bool stringArrayContains(const std::vector<std::string_view>& haystack, std::string_view needle);

// The fixed tables.
extern const std::string_view delimiter;              // 14 bytes, each a token of its own
extern const std::string_view whitespace;             // space, newline, tab; nothing else
extern const std::vector<std::string_view> keywords;  // 14 words that end a word

}  // namespace vek
