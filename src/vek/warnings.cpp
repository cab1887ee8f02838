// Warnings about the cutting rules: code that translates without an error but reads differently
// from how it looks. One walk over the original bytes applies the comment rules and the cutting
// rules exactly as the tokenizer does and notes each place where a rule did something a reader
// would not expect. It builds no token and copies no text: the pending word is a handful of
// offsets and flags, so the walk allocates nothing per byte or per word. Messages are built at the
// end, for the warnings that are reported only, from the original bytes.
//
// A large source is walked in pieces on several threads. Each piece ends just after a delimiter,
// so no comment marker is split between two pieces. What a piece cannot know at its start is
// settled afterwards, in order:
// - whether it starts inside a comment: a quick walk of the comment rules alone finds out first,
//   as the tokenizer does;
// - the pending word: after a delimiter outside any comment there is none, and the piece knows it;
//   a piece that starts inside a comment guesses that no word is pending and is walked again, with
//   the real word, when the guess was wrong;
// - the count of quotes on the line it starts in: until its first line break the piece notes each
//   quote warning for both parities, and the wrong half is thrown away once the count is known.
// The pieces are walked a wave at a time, so that a source with a great many warnings is not
// walked past the first kMaxWarnings of them.
//
// Within a piece, most stretches of 64 bytes hold only words, blanks, delimiters and quotes: those
// are walked with bit masks, and only the words that may begin with a keyword are looked at byte
// by byte. Anything else (a comment, a carriage return, a keyword cut before a byte that is no
// blank, a delimiter inside quotes) sends the stretch to the byte-by-byte walk.
//
// What each warning means where its description (docs/language.md) could be read two ways:
// - "kept" bytes are the bytes that survive comment stripping, whatever the cutting rules then do
//   with them: a `"` thrown away after a keyword still counts towards the quotes of its line, and
//   a newline removed with a line comment still ends its line of the file.
// - keyword-prefix: the thrown-away byte is the kept byte after the keyword, even when a comment
//   stands between them in the file (`var/**/x`). A carriage return is no whitespace, so a keyword
//   at the end of a CR LF line fires it.
// - joined-words is about words that become tokens: the runs inside the word that is still open
//   at the end of the file are not reported, nor is whitespace before a word starts or after its
//   last byte. The run counts only its kept whitespace; comments inside it are part of its span.
// - dropped-text's "nothing else" is about that word: none of the warnings about tokens fire for
//   it. A comment marker or carriage return inside its bytes is still reported, since those are
//   about bytes and lines, not tokens.
// - comment-in-quotes counts the kept `"` bytes on the marker's line before it; a marker inside a
//   comment opens nothing and is not looked at.
// - upper-case-keyword: a token spells a keyword when its letters, folded to lower case, equal one;
//   "with an upper-case letter" means at least one of A to Z.
// - else-if looks at the token's text byte for byte (`elseIf` does not fire), and "right after" is
//   the previous token in the list.
#include "warnings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cutting.hpp"
#include "diagnostics.hpp"
#include "parallel.hpp"
#include "tokenizer.hpp"

namespace vek {

namespace {
constexpr std::string_view kCodes[] = {
    // The cutting rules.
    "keyword-prefix", "joined-words", "dropped-text", "comment-in-quotes", "delimiter-in-quotes",
    "carriage-return", "upper-case-keyword", "else-if",
    // SQF that the engine would not run as meant.
    "sqf-command-name", "unknown-command", "command-form", "literal-sqf"};

// Indexes into kCodes; the order breaks ties between warnings at the same byte.
enum Code : unsigned char {
  kKeywordPrefix,
  kJoinedWords,
  kDroppedText,
  kCommentInQuotes,
  kDelimiterInQuotes,
  kCarriageReturn,
  kUpperCaseKeyword,
  kElseIf,
};

// A file of nothing but slips would give a warning every few bytes; past this many, the rest are
// not reported, so that the list stays a small multiple of what anyone could read.
constexpr std::size_t kMaxWarnings = 100000;
// How much of a word a message quotes.
constexpr std::size_t kMaxQuoted = 40;
// Below this, starting threads costs more than they save (the translator's own limit).
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

// ---------------------------------------------------------------------------------------------
// Byte tables.

constexpr bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// What a kept byte means to the walk, so that the common bytes take one branch.
enum Kind : unsigned char {
  kPlain,       // joins a word, and nothing else is special about it
  kQuote,       // '"': joins a word and counts towards its line's quotes
  kSlash,       // '/': may open a comment
  kNewline,     // whitespace that also ends a line
  kBlank,       // space and tab
  kDelimiter,   // a token of its own
};

constexpr std::array<unsigned char, 256> makeKinds() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const unsigned char cls = cutting::kClass[c];
    t[c] = cls == cutting::kDelimiter ? kDelimiter : cls == cutting::kWhitespace ? kBlank : kPlain;
  }
  t['\n'] = kNewline;
  t['"'] = kQuote;
  t['/'] = kSlash;
  return t;
}
constexpr std::array<unsigned char, 256> kKind = makeKinds();

constexpr std::array<bool, 256> makeWordBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isWordByte(static_cast<unsigned char>(c));
  return t;
}
constexpr std::array<bool, 256> kWordByte = makeWordBytes();

constexpr unsigned char stateOf(std::string_view word) {
  unsigned char s = cutting::kStart;
  for (char c : word) s = cutting::kKeywords.next[s][static_cast<unsigned char>(c)];
  return s;
}
// The keyword states in which an upper-case spelling is reported: every one but `true`, `false`.
constexpr std::array<bool, cutting::kMaxStates> makeReportedCase() {
  std::array<bool, cutting::kMaxStates> t{};
  for (int s = 0; s < cutting::kMaxStates; ++s) t[s] = cutting::kKeywords.keyword[s];
  t[stateOf("true")] = false;
  t[stateOf("false")] = false;
  return t;
}
constexpr std::array<bool, cutting::kMaxStates> kReportedCase = makeReportedCase();

constexpr std::string_view kElseIfText = "elseif";

// ---------------------------------------------------------------------------------------------
// The walk.

// A warning before its message is written.
struct Found {
  std::size_t offset;
  std::size_t length;
  std::size_t extra;  // keyword-prefix: the dropped byte; joined-words: the last byte before
  unsigned char code;
  // Whether it holds only for one count of quotes before the piece on its line.
  unsigned char when;
};

enum When : unsigned char {
  kAlways,
  kIfEven,          // holds when an even number of quotes precede the piece on its line
  kIfOdd,           // ... an odd number
  kIfEvenUnmarked,  // ... even, and no delimiter-in-quotes on that line before the piece
  kIfOddUnmarked,
  kIfBrace,  // holds when the last token before the piece is `}`
};

// The word being gathered, carried from byte to byte and across pieces.
struct Word {
  bool pending = false;
  bool afterBrace = false;  // the last token was `}`
  // A piece that starts inside a comment does not know `afterBrace` until a token ends in it.
  bool braceUnknown = false;
  unsigned char state = cutting::kStart;
  bool upper = false;       // holds a letter A to Z
  bool notOnlyCr = false;   // holds a byte other than a carriage return
  bool lastIsWord = false;  // its last byte is a word byte
  bool inRun = false;       // kept whitespace stands after its last byte
  signed char elseIf = 0;   // leading bytes that match "elseif", or -1 once one does not
  std::size_t start = 0;    // its first byte
  std::size_t last = 0;     // its last byte
  std::size_t runStart = 0;

  bool sameStart(const Word& o) const {
    return !pending && !o.pending;
  }
};

// The quotes of the line the walk is in. Until the first line break of a piece, `odd` counts only
// the quotes since the piece's start, and `markedEven` and `markedOdd` say whether a
// delimiter-in-quotes was noted for either count before it; after it, `odd` is exact and
// `markedEven` tells whether the line has had its delimiter-in-quotes.
struct Line {
  bool broken = false;  // a line break was seen in the piece
  bool odd = false;
  bool markedEven = false;
  bool markedOdd = false;
};

class Walker {
 public:
  Walker(std::string_view source, std::vector<Found>& out)
      : p_(source.data()), size_(source.size()), out_(out) {}

  // Walks [begin, end), which starts in comment state `in` with `word` pending, and returns the
  // comment state at `end`.
  InComment walk(std::size_t begin, std::size_t end, InComment in, Word& word, Line& line) {
    std::size_t i = begin;
    if (in == InComment::kLine) {
      const std::size_t nl = find('\n', i, end);
      if (nl == end) return InComment::kLine;
      breakLine(line);
      i = nl + 1;
    } else if (in == InComment::kBlock) {
      const std::size_t close = closing(i, end);
      if (close == end) {
        if (find('\n', i, end) != end) breakLine(line);
        return InComment::kBlock;
      }
      if (find('\n', i, close) != close) breakLine(line);
      i = close + 2;
    }
    Word w = word;
#ifdef VEK_CUTTING_AVX2
    std::size_t retry = 0;  // where a block that needed the byte walk has been passed
#endif
    while (i < end) {
#ifdef VEK_CUTTING_AVX2
      if (i >= retry && end - i >= 64 && cutting::kHaveAvx2) {
        if (block(i, w, line)) {
          i += 64;
          continue;
        }
        retry = i + 64;
      }
#endif
      const auto c = static_cast<unsigned char>(p_[i]);
      const unsigned char kind = kKind[c];
      if (kind == kBlank || kind == kNewline) {
        if (cutting::kKeywords.keyword[w.state]) {
          // The pending word spells a keyword: it ends, and the blank is thrown away.
          if (w.upper && kReportedCase[w.state]) {
            note(kUpperCaseKeyword, w.start, w.last + 1 - w.start);
          }
          endWord(w);
        } else if (w.pending && !w.inRun) {
          w.inRun = true;
          w.runStart = i;
        }
        // Blanks after the first change nothing but the line.
        i = skipBlanks(i, end, line);
        continue;
      }
      if (kind == kDelimiter) {
        if (line.odd ? !line.markedEven : (!line.broken && !line.markedOdd)) {
          noteQuoted(kDelimiterInQuotes, i, 1, line);
        }
        if (w.pending) endToken(w);
        endWord(w);
        w.afterBrace = c == '}';
        w.braceUnknown = false;
        ++i;
        continue;
      }
      if (kind == kSlash && i + 1 < end && (p_[i + 1] == '/' || p_[i + 1] == '*')) {
        noteQuoted(kCommentInQuotes, i, 2, line);
        if (p_[i + 1] == '/') {
          const std::size_t nl = find('\n', i + 2, end);
          if (nl == end) {
            word = w;
            return InComment::kLine;
          }
          breakLine(line);
          i = nl + 1;
        } else {
          const std::size_t close = closing(i + 1, end);
          if (close == end) {
            if (find('\n', i + 2, end) != end) breakLine(line);
            word = w;
            return InComment::kBlock;
          }
          if (find('\n', i + 2, close) != close) breakLine(line);
          i = close + 2;
        }
        continue;
      }
      // Any other byte: a quote, a '/' that opens no comment, or a plain byte.
      if (kind == kQuote) line.odd = !line.odd;
      if (cutting::kKeywords.keyword[w.state]) {
        // The pending word spells a keyword and ends; this byte, no blank, is thrown away.
        note(kKeywordPrefix, w.start, w.last + 1 - w.start, i);
        endWord(w);
        ++i;
        continue;
      }
      if (!w.pending) {
        w.pending = true;
        w.start = i;
        w.upper = false;
        w.notOnlyCr = false;
        w.inRun = false;
        w.elseIf = 0;
      } else if (w.inRun) {
        if (w.lastIsWord && kWordByte[c]) note(kJoinedWords, w.runStart, i - w.runStart, w.last);
        w.inRun = false;
      }
      w.state = c < 0x80 ? cutting::kKeywords.next[w.state][c] : cutting::kDead;
      w.upper |= c >= 'A' && c <= 'Z';
      w.notOnlyCr |= c != '\r';
      if (w.elseIf >= 0 && w.elseIf < 6) {
        w.elseIf = c == static_cast<unsigned char>(kElseIfText[w.elseIf]) ? w.elseIf + 1 : -1;
      }
      w.last = i;
      ++i;
      // The rest of a word that can no longer be a keyword, up to the next byte that matters.
      if (w.state == cutting::kDead && w.elseIf < 0) {
        if (w.notOnlyCr) i = skipWord(i, end, line);
        while (i < end) {
          const auto b = static_cast<unsigned char>(p_[i]);
          const unsigned char k = kKind[b];
          if (k == kQuote) {
            line.odd = !line.odd;
          } else if (k != kPlain) {
            break;
          }
          w.notOnlyCr |= b != '\r';
          ++i;
        }
        w.last = i - 1;
      }
      w.lastIsWord = kWordByte[static_cast<unsigned char>(p_[w.last])];
    }
    word = w;
    return InComment::kNone;
  }

 private:
  // A word ended by a delimiter.
  void endToken(const Word& w) {
    if (w.upper && kReportedCase[w.state]) note(kUpperCaseKeyword, w.start, w.last + 1 - w.start);
    if (w.elseIf == 6 && (w.afterBrace || w.braceUnknown)) {
      note(kElseIf, w.start, w.last + 1 - w.start, 0, w.braceUnknown ? kIfBrace : kAlways);
    }
  }

  void breakLine(Line& line) { line = Line{true, false, false, false}; }

  // No word is pending any more, and the token before is no `}`.
  static void endWord(Word& w) {
    w.pending = false;
    w.state = cutting::kStart;
    w.afterBrace = false;
    w.braceUnknown = false;
  }

  // A comment marker or a delimiter that counts when an odd number of quotes precede it.
  void noteQuoted(unsigned char code, std::size_t at, std::size_t length, Line& line) {
    const bool delimiter = code == kDelimiterInQuotes;
    if (line.broken) {
      if (!line.odd) return;
      if (delimiter) line.markedEven = true;
      note(code, at, length, 0, kAlways);
      return;
    }
    // Before the first line break the count before the piece decides: an odd count of the
    // piece's own quotes makes an odd total when the count before it is even.
    if (line.odd) {
      if (delimiter) line.markedEven = true;
      note(code, at, length, 0, delimiter ? kIfEvenUnmarked : kIfEven);
    } else {
      if (delimiter) line.markedOdd = true;
      note(code, at, length, 0, delimiter ? kIfOddUnmarked : kIfOdd);
    }
  }

  // Past the limit, a piece notes nothing more: its later warnings cannot be among the first
  // kMaxWarnings. A little more is kept, since a word's own warnings are noted when it ends, after
  // those inside it; and those that hold for one count of quotes only are counted apart, since
  // half of them go.
  void note(unsigned char code, std::size_t at, std::size_t length, std::size_t extra = 0,
            unsigned char when = kAlways) {
    std::size_t& count = when == kAlways ? sure_ : maybe_;
    if (count >= kMaxWarnings + kSlack) return;
    ++count;
    out_.push_back({at, length, extra, code, when});
  }
  static constexpr std::size_t kSlack = 1024;
  std::size_t sure_ = 0, maybe_ = 0;

  std::size_t find(char c, std::size_t from, std::size_t end) const {
    if (from >= end) return end;
    const void* hit = std::memchr(p_ + from, c, end - from);
    return hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - p_) : end;
  }
  // The '*' of the first "*/" at or after `from` (the '*' that opened the comment), or `end`.
  std::size_t closing(std::size_t from, std::size_t end) const {
    for (;;) {
      const std::size_t star = find('*', from, end);
      if (star + 1 >= end) return end;
      if (p_[star + 1] == '/') return star;
      from = star + 1;
    }
  }

  // From `i`, a blank, the first byte at or after it that is no blank, or `end`; each newline
  // passed ends a line.
  std::size_t skipBlanks(std::size_t i, std::size_t end, Line& line) {
    // Most runs are a single blank, or a newline and an indentation.
    for (int k = 0; k < 8; ++k) {
      if (p_[i] == '\n') breakLine(line);
      if (++i == end) return i;
      const unsigned char next = kKind[static_cast<unsigned char>(p_[i])];
      if (next != kBlank && next != kNewline) return i;
    }
#ifdef VEK_CUTTING_AVX2
    if (cutting::kHaveAvx2) return skipBlanksAvx2(i, end, line);
#endif
    do {
      if (p_[i] == '\n') breakLine(line);
      ++i;
    } while (i < end && (kKind[static_cast<unsigned char>(p_[i])] == kBlank ||
                         kKind[static_cast<unsigned char>(p_[i])] == kNewline));
    return i;
  }

#ifdef VEK_CUTTING_AVX2
  [[gnu::target("avx2")]] std::size_t skipBlanksAvx2(std::size_t i, std::size_t end, Line& line) {
    {
      while (i < end) {
        load(i, end);
        const std::uint64_t from = ~std::uint64_t{0} << (i & 63);
        const std::uint64_t stop = ~masks_.space & from;
        const std::size_t j = stop != 0 ? base_ + static_cast<std::size_t>(__builtin_ctzll(stop)) : base_ + 64;
        const std::uint64_t passed = stop != 0 ? from & ((stop & -stop) - 1) : from;
        if ((masks_.newline & passed) != 0) breakLine(line);
        i = std::min(j, end);
        if (stop != 0) break;
      }
      return i;
    }
  }
#endif

  // From `i`, inside a word that can no longer be a keyword, the first byte that is a delimiter,
  // a blank or a '/', or `end`; each quote passed counts towards the line.
  std::size_t skipWord(std::size_t i, std::size_t end, Line& line) {
    // Most words are short.
    for (int k = 0; k < 12; ++k, ++i) {
      if (i == end) return i;
      const unsigned char kind = kKind[static_cast<unsigned char>(p_[i])];
      if (kind == kQuote) {
        line.odd = !line.odd;
      } else if (kind != kPlain) {
        return i;
      }
    }
#ifdef VEK_CUTTING_AVX2
    if (cutting::kHaveAvx2) return skipWordAvx2(i, end, line);
#endif
    return i;
  }

#ifdef VEK_CUTTING_AVX2
  [[gnu::target("avx2")]] std::size_t skipWordAvx2(std::size_t i, std::size_t end, Line& line) {
    {
      while (i < end) {
        load(i, end);
        const std::uint64_t from = ~std::uint64_t{0} << (i & 63);
        const std::uint64_t stop = masks_.stopWord & from;
        const std::uint64_t passed = stop != 0 ? from & ((stop & -stop) - 1) : from;
        line.odd ^= (__builtin_popcountll(masks_.quote & passed) & 1) != 0;
        if (stop != 0) return base_ + static_cast<std::size_t>(__builtin_ctzll(stop));
        i = base_ + 64;
      }
      return end;
    }
  }
#endif

#ifdef VEK_CUTTING_AVX2
  static std::uint64_t prefixXor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }
  static std::uint64_t bitsFrom(int from) { return from >= 64 ? 0 : ~std::uint64_t{0} << from; }

  // The bytes among the 64 at `b` (byte `i` of the source) whose letter, folded to lower case,
  // begins a keyword or "elseif" together with the byte after it, or is followed by a blank or
  // a '/' or the end of the source.
  [[gnu::target("avx2")]] std::uint64_t keywordStarts(const unsigned char* b, std::size_t i,
                                                      std::uint64_t space) const {
    alignas(32) unsigned char next[64];
    std::memcpy(next, b + 1, 63);
    next[63] = i + 64 < size_ ? b[64] : ' ';
    const __m256i fold = _mm256_set1_epi8(0x20);
    std::uint64_t pairs = 0, firsts = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_or_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * half)), fold);
      const __m256i n = _mm256_or_si256(
          _mm256_load_si256(reinterpret_cast<const __m256i*>(next + 32 * half)), fold);
      __m256i pair = _mm256_setzero_si256(), first = _mm256_setzero_si256();
      for (const char* k : {"va", "if", "wh", "sw", "fo", "fu", "fa", "ea", "ca", "tr", "de", "re",
                            "sq", "el"}) {
        const __m256i isFirst = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(k[0]));
        first = _mm256_or_si256(first, isFirst);
        pair = _mm256_or_si256(pair, _mm256_and_si256(isFirst, _mm256_cmpeq_epi8(n, _mm256_set1_epi8(k[1]))));
      }
      const int shift = 32 * half;
      pairs |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(pair))} << shift;
      firsts |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(first))} << shift;
    }
    std::uint64_t blankAfter = space >> 1;
    const unsigned char after = next[63];
    if (after == ' ' || after == '\t' || after == '\n' || after == '/') blankAfter |= std::uint64_t{1} << 63;
    return pairs | (firsts & blankAfter);
  }

  // The 64 bytes at `i` walked at once with bit masks, when they hold nothing but words, blanks,
  // delimiters and quotes, keywords that end at a blank or a delimiter, and no warning but
  // joined-words. Returns false, having changed nothing, when the bytes need the byte walk.
  [[gnu::target("avx2")]] bool block(std::size_t i, Word& w, Line& line) {
    if (w.pending && !(w.state == cutting::kDead && w.elseIf < 0 && w.notOnlyCr)) return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p_) + i;
    const cutting::BlockMasks m = cutting::classifyAvx2(b);
    std::uint64_t high = 0, newline = 0, quote = 0, slash = 0, star = 0, cr = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * half));
      const int shift = 32 * half;
#define VEK_BITS(x) (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(x))} << shift)
      high |= VEK_BITS(v);
      newline |= VEK_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
      quote |= VEK_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
      slash |= VEK_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('/')));
      star |= VEK_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('*')));
      cr |= VEK_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
#undef VEK_BITS
    }
    if (cr != 0) return false;
    const char after = i + 64 < size_ ? p_[i + 64] : '0';
    const std::uint64_t markerNext =
        ((slash | star) >> 1) | (std::uint64_t{after == '/' || after == '*'} << 63);
    if ((slash & markerNext) != 0) return false;  // a comment opens
    const std::uint64_t space = m.space;
    const std::uint64_t delimiter = m.special & ~m.space & ~high;
    const std::uint64_t appended = ~space & ~delimiter;

    // The quotes before each byte on its line: odd at a delimiter needs the byte walk.
    const std::uint64_t px = prefixXor(quote);
    std::uint64_t odd = 0;
    bool endOdd = false;
    {
      std::uint64_t breaks = newline;
      int from = 0;
      bool startOdd = line.odd;
      for (;;) {
        const int to = breaks != 0 ? __builtin_ctzll(breaks) : 64;
        const std::uint64_t segment = bitsFrom(from) & ~bitsFrom(to);
        const std::uint64_t before = from > 0 && ((px >> (from - 1)) & 1) != 0 ? ~std::uint64_t{0} : 0;
        odd |= (px ^ before ^ (startOdd ? ~std::uint64_t{0} : 0)) & segment;
        if (breaks == 0) break;
        breaks &= breaks - 1;
        from = to + 1;
        startOdd = false;
      }
      if (line.broken) {
        if ((delimiter & odd) != 0) return false;
      } else {
        // Before the piece's first line break, a delimiter is noted for the count of quotes
        // before the piece that makes it odd, unless one was noted for that count already.
        if (newline != 0) return false;
        if ((delimiter & odd) != 0 && !line.markedEven) return false;
        if ((delimiter & ~odd) != 0 && !line.markedOdd) return false;
      }
      endOdd = from < 64 && (odd >> 63) != 0;
    }

    // Where words begin: at the first appended byte after a delimiter, a keyword's thrown-away
    // blank, or the block's start when no word is pending there.
    const std::uint64_t fresh = std::uint64_t{!w.pending};
    auto startsAfter = [space, appended, fresh](std::uint64_t bounds) {
      const std::uint64_t x = (bounds << 1) | fresh;
      return (x | (((x & space) + space) & ~space)) & appended;
    };
    // Only a word whose first two bytes begin a keyword (or "elseif"), or whose first byte begins
    // one and is followed by a blank, can be cut by a keyword; the others are dead from their
    // second byte on.
    const std::uint64_t candidates = keywordStarts(b, i, space);
    std::uint64_t thrown = 0;  // blanks thrown away after a keyword
    std::uint64_t todo = startsAfter(delimiter) & candidates;
    while (todo != 0) {
      const int start = __builtin_ctzll(todo);
      todo &= todo - 1;
      unsigned char st = cutting::kStart;
      signed char elseIf = 0;
      bool upper = false;
      int q = start;
      for (;;) {
        const unsigned char c = b[q];
        st = c < 0x80 ? cutting::kKeywords.next[st][c] : cutting::kDead;
        upper |= c >= 'A' && c <= 'Z';
        if (elseIf >= 0 && elseIf < 6) {
          elseIf = c == static_cast<unsigned char>(kElseIfText[elseIf]) ? elseIf + 1 : -1;
        }
        if (elseIf == 6) return false;
        ++q;
        if (st == cutting::kDead && elseIf < 0) break;
        // Up to the next byte that is no blank.
        while (q < 64 && ((space >> q) & 1) != 0 && !cutting::kKeywords.keyword[st]) ++q;
        if (q >= 64) return false;  // still undecided where the block ends
        if (((delimiter >> q) & 1) != 0) {
          if (upper && kReportedCase[st]) return false;
          break;
        }
        if (cutting::kKeywords.keyword[st]) {
          if (((space >> q) & 1) == 0) return false;  // keyword-prefix
          if (upper && kReportedCase[st]) return false;
          // The word after the keyword begins further on than the masks said.
          thrown |= std::uint64_t{1} << q;
          todo = startsAfter(delimiter | thrown) & candidates & bitsFrom(q + 1);
          break;
        }
      }
    }
    const std::uint64_t bounds = delimiter | thrown;
    const int lastBound = bounds != 0 ? 63 - __builtin_clzll(bounds) : -1;
    const std::uint64_t tail = appended & bitsFrom(lastBound + 1);
    const bool pending = tail != 0 || (lastBound < 0 && w.pending);
    const int wordStart = tail != 0 && (lastBound >= 0 || !w.pending) ? __builtin_ctzll(tail) : -1;
    bool afterBrace = w.afterBrace;
    if (lastBound >= 0) afterBrace = ((delimiter >> lastBound) & 1) != 0 && b[lastBound] == '}';

    // Runs of blanks inside a word: they begin right after an appended byte (or go on from before
    // the block), and are joined words when a word byte follows them.
    const bool carriedRun = w.pending && w.inRun;
    const std::uint64_t runStarts =
        space & ((appended << 1) | std::uint64_t{w.pending && !w.inRun}) & ~thrown;
    const std::uint64_t seeds = runStarts | (std::uint64_t{carriedRun} & space);
    const std::uint64_t ends = ((seeds + space) & ~space) | (std::uint64_t{carriedRun} & ~space);
    std::uint64_t joined = ends & appended;
    while (joined != 0) {
      const int e = __builtin_ctzll(joined);
      joined &= joined - 1;
      if (!kWordByte[b[e]]) continue;
      int r = e;
      while (r > 0 && ((space >> (r - 1)) & 1) != 0) --r;
      std::size_t runStart, lastBefore;
      if (r > 0) {
        runStart = i + r;
        lastBefore = i + r - 1;
      } else {
        runStart = carriedRun ? w.runStart : i;
        lastBefore = w.last;
      }
      if (kWordByte[static_cast<unsigned char>(p_[lastBefore])]) {
        note(kJoinedWords, runStart, i + e - runStart, lastBefore);
      }
    }

    // The state after the block.
    line.odd = endOdd;
    if (newline != 0) line.markedEven = line.markedOdd = false;
    if (pending) {
      const std::uint64_t mine = appended & bitsFrom(wordStart >= 0 ? wordStart : 0);
      if (wordStart >= 0) {
        w.start = i + wordStart;
        w.upper = false;
        w.notOnlyCr = true;
        w.elseIf = -1;
        w.state = cutting::kDead;
        w.inRun = false;
      }
      if (mine != 0) {
        const int last = 63 - __builtin_clzll(mine);
        w.last = i + last;
        w.lastIsWord = kWordByte[b[last]];
        const std::uint64_t trailing = space & bitsFrom(last + 1);
        w.inRun = trailing != 0;
        if (w.inRun) w.runStart = i + __builtin_ctzll(trailing);
      } else if (!w.inRun && space != 0) {
        w.inRun = true;
        w.runStart = i;
      }
      w.pending = true;
    } else {
      w.pending = false;
      w.state = cutting::kStart;
    }
    w.afterBrace = afterBrace;
    if (lastBound >= 0) w.braceUnknown = false;
    return true;
  }

  // The masks of the 64-byte block that holds `at`, counted from the source's start; bytes at and
  // past `end` stop every skip.
  struct Masks {
    std::uint64_t space;     // whitespace
    std::uint64_t newline;
    std::uint64_t quote;
    std::uint64_t stopWord;  // delimiters, whitespace and '/'
  };
  [[gnu::target("avx2")]] void load(std::size_t at, std::size_t end) {
    const std::size_t base = at & ~std::size_t{63};
    if (base == base_ && end == loadedEnd_) return;
    base_ = base;
    loadedEnd_ = end;
    const unsigned char* block = reinterpret_cast<const unsigned char*>(p_) + base;
    alignas(32) unsigned char tail[64];
    if (size_ - base < 64) {  // the last block, copied so that no read goes past the source
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, size_ - base);
      block = tail;
    }
    const cutting::BlockMasks m = cutting::classifyAvx2(block);
    std::uint64_t high = 0, newline = 0, quote = 0, slash = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
      const int shift = 32 * half;
      high |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v))} << shift;
      newline |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(
                     _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))))} << shift;
      quote |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(
                   _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))))} << shift;
      slash |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(
                   _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'))))} << shift;
    }
    const std::uint64_t outside = end - base >= 64 ? 0 : ~std::uint64_t{0} << (end - base);
    const std::uint64_t delimiter = m.special & ~m.space & ~high;
    masks_.space = m.space & ~outside;
    masks_.newline = newline & ~outside;
    masks_.quote = quote & ~outside;
    masks_.stopWord = delimiter | m.space | slash | outside;
  }
  Masks masks_{};
  std::size_t base_ = ~std::size_t{0};
  std::size_t loadedEnd_ = 0;
#endif

  const char* p_;
  std::size_t size_;
  std::vector<Found>& out_;
};

// ---------------------------------------------------------------------------------------------
// Pieces.

struct Piece {
  std::size_t begin = 0, end = 0;
  InComment startsIn = InComment::kNone;
  Word startWord;  // as the piece assumed it
  Word endWord;
  Line line;
  std::vector<Found> found;
};

// `expected`: about how many warnings the piece holds, room for which is taken at once.
void walkPiece(std::string_view s, Piece& piece, const Word& start, std::size_t expected = 0) {
  piece.found.clear();
  piece.found.reserve(expected);
  piece.startWord = start;
  piece.endWord = start;
  piece.line = Line{};
  Walker walker(s, piece.found);
  walker.walk(piece.begin, piece.end, piece.startsIn, piece.endWord, piece.line);
}

// The quotes of the line at the end of a piece, from those at its start.
struct LineAt {
  bool odd = false;
  bool marked = false;
};

LineAt after(const LineAt& before, const Line& line) {
  if (line.broken) return {line.odd, line.markedEven};
  return {before.odd != line.odd, before.marked || (before.odd ? line.markedOdd : line.markedEven)};
}

bool holds(unsigned char when, const LineAt& at, bool afterBrace) {
  switch (when) {
    case kIfBrace: return afterBrace;
    case kIfEven: return !at.odd;
    case kIfOdd: return at.odd;
    case kIfEvenUnmarked: return !at.odd && !at.marked;
    case kIfOddUnmarked: return at.odd && !at.marked;
    default: return true;
  }
}

// A warning as the walk found it, not yet placed on its line: line and column are 0.
TextWarning unplaced(const Found& f) { return {f.offset, f.length, 0, 0, kCodes[f.code], f.extra}; }
unsigned char codeOf(const TextWarning& w) {
  unsigned char code = 0;
  while (code + 1u < std::size(kCodes) && kCodes[code].data() != w.code.data()) ++code;
  return code;
}

// The source is walked in waves of one piece per thread, each piece ending just after a
// delimiter, and each wave is merged before the next starts: once the first kMaxWarnings are
// known, the rest of the source is not walked. The pieces of the first wave hold about `chunk`
// bytes. With `largest` above that, each later wave takes pieces large enough, at the rate of
// warnings so far, to reach the limit, up to `largest`; otherwise they all hold about `chunk`.
std::vector<TextWarning> findAll(std::string_view s, unsigned threads, std::size_t chunk,
                                 std::size_t largest) {
  const std::size_t wave = threads <= 1 ? 1 : threads;
  std::vector<Piece> pieces;
  std::size_t cutAt = 0;  // where the next piece begins
  auto addWave = [&](std::size_t bytes) {
    for (std::size_t j = 0; j < wave && cutAt < s.size(); ++j) {
      std::size_t cut = s.size();
      if (s.size() - cutAt > bytes + bytes / 2) {
        for (std::size_t i = cutAt + bytes; i < s.size(); ++i) {
          if (cutting::kClass[static_cast<unsigned char>(s[i])] == cutting::kDelimiter) {
            cut = i + 1;
            break;
          }
        }
      }
      Piece piece;
      piece.begin = cutAt;
      piece.end = cut;
      pieces.push_back(std::move(piece));
      cutAt = cut;
    }
  };

  // Where comments stand at the start of each piece of a wave, settled before the wave is walked.
  // Each piece is first walked as if it started outside one, all at once; then, again all at once,
  // each piece after one that ended inside a comment is walked from there, which is where it
  // starts unless the piece before was itself walked from a wrong start. Only then are the starts
  // settled in order, walking a piece once more in the rare case that neither guess was right.
  std::vector<InComment> outside, guessed;
  auto endOf = [&](std::size_t k, InComment in) {
    return walkComments(s.data() + pieces[k].begin, pieces[k].end - pieces[k].begin, in,
                        [](std::size_t, std::size_t) { return true; });
  };
  InComment endsIn = InComment::kNone;  // at the end of the last piece settled
  auto settle = [&](std::size_t first, std::size_t n) {
    if (pieces.size() == 1 && cutAt == s.size()) return;  // the source in one piece
    outside.resize(pieces.size());
    guessed.resize(pieces.size(), InComment::kNone);
    parallelFor(n, threads, [&](std::size_t j) { outside[first + j] = endOf(first + j, InComment::kNone); });
    parallelFor(n, threads, [&](std::size_t j) {
      const std::size_t k = first + j;
      if (k > 0 && outside[k - 1] != InComment::kNone) guessed[k] = endOf(k, outside[k - 1]);
    });
    for (std::size_t k = first; k < first + n; ++k) {
      pieces[k].startsIn = endsIn;
      if (k == 0 || endsIn == InComment::kNone) {
        endsIn = outside[k];
      } else if (endsIn == outside[k - 1]) {
        endsIn = guessed[k];
      } else {
        endsIn = endOf(k, endsIn);
      }
    }
  };

  // A piece that starts outside a comment starts just after a delimiter that was kept, so no word
  // is pending; one inside a comment guesses the same.
  auto guess = [&](std::size_t k) {
    Word w;
    w.afterBrace = k > 0 && pieces[k].startsIn == InComment::kNone && s[pieces[k].begin - 1] == '}';
    w.braceUnknown = pieces[k].startsIn != InComment::kNone;
    return w;
  };
  std::vector<TextWarning> all;
  // A large source full of warnings fills it to the limit and a little past: its last wave walks a
  // sixteenth more than the rate so far asks for. Room taken at once costs nothing until it is
  // written; a vector that grows copies what it holds into fresh memory.
  if (s.size() >= kParallelBytes) all.reserve(kMaxWarnings + kMaxWarnings / 8);
  bool complete = true;
  std::size_t walkedTo = s.size();  // no warning at or after it can be among the first
  Word word;
  LineAt line;
  std::size_t bytes = chunk;
  for (std::size_t k = 0;; ++k) {
    if (k == pieces.size()) {
      if (cutAt >= s.size()) break;
      if (k > 0 && largest > chunk) {
        // Enough for the limit at the rate so far, and a sixteenth more; all there is when no
        // warning came up yet.
        const std::size_t found = all.size(), walked = pieces[k - 1].end;
        std::size_t want = largest;
        if (found > 0 && found < kMaxWarnings) want = (kMaxWarnings - found) * walked / found * 17 / 16 / wave;
        bytes = std::clamp(want, bytes, largest);
      }
      const std::size_t first = pieces.size();
      addWave(bytes);
      const std::size_t n = pieces.size() - first;
      settle(first, n);
      // At the rate so far, with a little to spare: vectors that grow as they are filled take
      // fresh memory at each step.
      const std::size_t walked = first > 0 ? pieces[first - 1].end : 0;
      const double rate = walked > 0 ? static_cast<double>(all.size()) / static_cast<double>(walked) : 0;
      parallelFor(n, threads, [&](std::size_t j) {
        const Piece& p = pieces[first + j];
        const auto expected = static_cast<std::size_t>(rate * 1.25 * static_cast<double>(p.end - p.begin));
        walkPiece(s, pieces[first + j], guess(first + j), std::min(expected, kMaxWarnings + 2048));
      });
      if (rate > 0) {
        all.reserve(std::min(kMaxWarnings + 2048,
                             all.size() + static_cast<std::size_t>(rate * 1.25 * static_cast<double>(cutAt - walked))));
      }
    }
    Piece& piece = pieces[k];
    if (!word.sameStart(piece.startWord)) walkPiece(s, piece, word);
    for (const Found& f : piece.found) {
      if (holds(f.when, line, word.afterBrace)) all.push_back(unplaced(f));
    }
    std::vector<Found>().swap(piece.found);
    const bool braceBefore = word.afterBrace;
    word = piece.endWord;
    if (word.braceUnknown) {
      word.afterBrace = braceBefore;
      word.braceUnknown = false;
    }
    line = after(line, piece.line);
    // Past the limit, the rest is not looked at once nothing later can be among the first: every
    // warning of a later piece lies at or after the word pending at its start, or its start.
    if (all.size() >= kMaxWarnings && piece.end < s.size()) {
      const std::size_t floor = word.pending ? word.start : piece.end;
      const auto before = std::count_if(all.begin(), all.end(), [&](const TextWarning& w) { return w.offset < floor; });
      if (static_cast<std::size_t>(before) >= kMaxWarnings) {
        complete = false;
        walkedTo = floor;
        break;
      }
    }
  }
  // The word still open at the end is no token: its runs are not reported after all.
  if (complete && word.pending) {
    std::erase_if(all, [&](const TextWarning& w) {
      return w.code.data() == kCodes[kJoinedWords].data() && w.offset > word.start;
    });
    if (word.notOnlyCr) all.push_back(unplaced({word.start, word.last + 1 - word.start, 0, kDroppedText, kAlways}));
  }
  // The first carriage return, looked for in every piece at once up to where the walk stopped.
  std::vector<std::size_t> firstCr(pieces.size(), s.size());
  parallelFor(pieces.size(), threads, [&](std::size_t k) {
    const std::size_t begin = pieces[k].begin, end = std::min(pieces[k].end, walkedTo);
    if (begin >= end) return;
    if (const void* cr = std::memchr(s.data() + begin, '\r', end - begin)) {
      firstCr[k] = static_cast<std::size_t>(static_cast<const char*>(cr) - s.data());
    }
  });
  if (const std::size_t cr = firstCr.empty() ? s.size() : *std::min_element(firstCr.begin(), firstCr.end());
      cr < s.size()) {
    all.push_back(unplaced({cr, 1, 0, kCarriageReturn, kAlways}));
  }
  const auto inOrder = [](const TextWarning& a, const TextWarning& b) {
    return a.offset != b.offset ? a.offset < b.offset : codeOf(a) < codeOf(b);
  };
  if (!std::is_sorted(all.begin(), all.end(), inOrder)) std::sort(all.begin(), all.end(), inOrder);
  if (all.size() > kMaxWarnings) all.resize(kMaxWarnings);
  return all;
}

// ---------------------------------------------------------------------------------------------
// Messages.

// Appends `text` for a message: printable ASCII and bytes from 0x80 up as they are, anything
// else as \xNN, and at most kMaxQuoted bytes, never splitting a UTF-8 sequence.
void quote(std::string& out, std::string_view text) {
  bool cut = false;
  if (text.size() > kMaxQuoted) {
    std::size_t n = kMaxQuoted;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
    cut = true;
  }
  // Mostly words, printable all through: appended at once.
  if (std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c != 0x7F;
      })) {
    out.append(text);
    if (cut) out.append("...");
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c < 0x7F) || c >= 0x80) {
      out.push_back(ch);
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (cut) out.append("...");
}

std::string quoted(std::string_view text) {
  std::string out = "`";
  quote(out, text);
  out.push_back('`');
  return out;
}

// Calls `byte(i)` for each kept byte of [from, to), where `from` is outside a comment, until it
// returns false. Each comment is skipped with one search, so the walk never reads ahead of what it
// hands out by more than the comment it is in.
template <class Byte>
void forKept(std::string_view s, std::size_t from, std::size_t to, Byte&& byte) {
  std::size_t i = from;
  while (i < to) {
    if (s[i] == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      if (s[i + 1] == '/') {
        const std::size_t nl = s.find('\n', i + 2);
        if (nl == std::string_view::npos) return;
        i = nl + 1;
      } else {
        const std::size_t close = i + 2 < s.size() ? s.find("*/", i + 1) : std::string_view::npos;
        if (close == std::string_view::npos) return;
        i = close + 2;
      }
      continue;
    }
    if (!byte(i)) return;
    ++i;
  }
}

// The kept bytes of [from, to) but whitespace, where `from` is outside a comment; no more than
// a little over kMaxQuoted of them.
std::string keptText(std::string_view s, std::size_t from, std::size_t to) {
  std::string out;
  forKept(s, from, to, [&](std::size_t i) {
    if (cutting::kClass[static_cast<unsigned char>(s[i])] != cutting::kWhitespace) out.push_back(s[i]);
    return out.size() <= kMaxQuoted;
  });
  return out;
}

// The token that the cutting rules make of the kept text from `from`, outside a comment and with
// no word pending; empty when a delimiter or the end comes first.
std::string nextWord(std::string_view s, std::size_t from) {
  std::string out;
  unsigned char state = cutting::kStart;
  forKept(s, from, s.size(), [&](std::size_t i) {
    const cutting::Step step = cutting::step(state, static_cast<unsigned char>(s[i]));
    if (step == cutting::Step::kDelimiter || step == cutting::Step::kKeyword) return false;
    if (step == cutting::Step::kAppend) out.push_back(s[i]);
    return out.size() <= kMaxQuoted;
  });
  return out;
}

std::string describeByte(unsigned char c) {
  if (c == '\r') return "carriage return";
  if (c >= 0x21 && c < 0x7F) return quoted(std::string_view(reinterpret_cast<const char*>(&c), 1));
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}

// The run of word bytes that ends at `last` (backwards) or starts at `first` (forwards): such bytes
// are never comment markers, so they are all kept.
std::string_view wordBefore(std::string_view s, std::size_t last) {
  std::size_t from = last + 1;
  while (from > 0 && last + 1 - from < 20 && kWordByte[static_cast<unsigned char>(s[from - 1])]) --from;
  return s.substr(from, last + 1 - from);
}
std::string_view wordFrom(std::string_view s, std::size_t first) {
  std::size_t to = first;
  while (to < s.size() && to - first < 20 && kWordByte[static_cast<unsigned char>(s[to])]) ++to;
  return s.substr(first, to - first);
}

// The message of a joined-words warning, the most common one by far, copied together from its
// parts. Word bytes are all shown as they are, and the words are short enough not to be cut.
void appendJoinedWords(std::string& out, std::string_view s, const Found& f) {
  const std::string_view left = wordBefore(s, f.extra);
  const std::string_view right = wordFrom(s, f.offset + f.length);
  constexpr std::string_view kOpen = "whitespace does not end a word: `", kAnd = "` and `",
                             kBecome = "` become the one token `",
                             kClose = "`; separate words with a delimiter such as `(` or `,`, "
                                      "or remove the whitespace";
  // On the stack first, then appended at once. Each word holds at most 20 bytes, and is copied
  // as a block of 32 where the source goes on that far.
  char text[kOpen.size() + kAnd.size() + kBecome.size() + kClose.size() + 3 * 20 + 32];
  char* at = text;
  const auto put = [&](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  const auto word = [&](std::string_view w) {
    if (static_cast<std::size_t>(s.data() + s.size() - w.data()) >= 32) {
      std::memcpy(at, w.data(), 32);
    } else {
      std::memcpy(at, w.data(), w.size());
    }
    at += w.size();
  };
  put(kOpen);
  word(left);
  put(kAnd);
  word(right);
  put(kBecome);
  word(left);
  word(right);
  put(kClose);
  out.append(text, static_cast<std::size_t>(at - text));
}

std::string messageOf(std::string_view s, const Found& f) {
  switch (f.code) {
    case kKeywordPrefix: {
      const std::string keyword = keptText(s, f.offset, f.extra);
      const auto dropped = static_cast<unsigned char>(s[f.extra]);
      const std::string rest = f.extra + 1 < s.size() ? nextWord(s, f.extra + 1) : std::string();
      std::string m;
      if (dropped >= 0x21 && dropped < 0x7F) {
        m = quoted(keyword + static_cast<char>(dropped) + rest) + " is read as " + quoted(keyword);
        if (!rest.empty()) m += " and " + quoted(rest);
        m += ", and the " + quoted(std::string(1, static_cast<char>(dropped))) + " is dropped";
      } else {
        m = quoted(keyword) + " ends the word, and the " + describeByte(dropped) +
            " after it is dropped";
      }
      return m + "; names cannot begin with a keyword, and a keyword needs a blank or a delimiter "
                 "after it";
    }
    case kJoinedWords: {
      std::string m;
      appendJoinedWords(m, s, f);
      return m;
    }
    case kDroppedText:
      return quoted(keptText(s, f.offset, f.offset + f.length)) +
             " at the end of the file is dropped, since only a delimiter or a keyword ends a word; "
             "end it with `;` or remove it";
    case kCommentInQuotes:
      if (s[f.offset + 1] == '/') {
        return "`//` inside quotes still starts a comment, which removes the rest of the line and "
               "its newline; write the slashes apart, as in `\"a/\" + \"/b\"`";
      }
      return "`/*` inside quotes still starts a comment, which runs to the next `*/`; write the "
             "characters apart, as in `\"a/\" + \"*b\"`";
    case kDelimiterInQuotes:
      return quoted(s.substr(f.offset, 1)) +
             " inside quotes still cuts the text here, since there are no string literals; leave "
             "it out, or write the statement in an `sqf: ... sqf` block, which copies it through";
    case kCarriageReturn:
      return "the file has a carriage return (Windows line ends): it is an ordinary character that "
             "joins the next word and stops a keyword there; save the file with plain newlines";
    case kUpperCaseKeyword: {
      const std::string word = keptText(s, f.offset, f.offset + f.length);
      std::string lower = word;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return quoted(word) + " is cut off like the keyword " + quoted(lower) +
             " but does not act as one, since keywords are lower case; write " + quoted(lower) +
             ", or a name that does not begin with a keyword";
    }
    case kElseIf:
      return quoted(keptText(s, f.offset, f.offset + f.length)) +
             " after `}` is one word, not `else` and `if`; write `else { if ... { } }`";
    default:
      return {};
  }
}

}  // namespace

std::span<const std::string_view> warningCodes() { return kCodes; }

namespace {

// What the walk found, back from what it was turned into.
Found foundOf(const TextWarning& w) { return {w.offset, w.length, w.detail, codeOf(w), kAlways}; }

}  // namespace

std::vector<TextWarning> detail::findTextWarningsInPieces(std::string_view source, unsigned threads,
                                                         std::size_t chunkBytes,
                                                         std::size_t largestBytes) {
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  // Placed where they stand: line and column are filled in.
  std::vector<TextWarning> out =
      findAll(source, threads, chunkBytes, largestBytes == 0 ? chunkBytes : largestBytes);
  const std::vector<TextWarning>& found = out;
  // In blocks of warnings on every thread, in two passes. The first counts the line breaks from
  // each block's start (its first warning's offset) up to each of its warnings and on to the next
  // block's start, all blocks at once; the second adds the lines of the blocks before. A column
  // stays 0 until its line's start is known.
  constexpr std::size_t kBlock = 2048;
  constexpr std::size_t kNone = ~std::size_t{0};
  const std::size_t blocks = (found.size() + kBlock - 1) / kBlock;
  const unsigned blockThreads = blocks > 1 ? threads : 1;
  auto blockStart = [&](std::size_t b) { return b == 0 ? 0 : found[b * kBlock].offset; };
  std::vector<std::size_t> breaks(blocks), lastBreak(blocks, kNone);
  parallelFor(blocks, blockThreads, [&](std::size_t b) {
    std::size_t counted = blockStart(b), lines = 0, lineStart = kNone;
    auto countTo = [&](std::size_t to) {
      if (to <= counted) return;
      const char* from = source.data() + counted;
      lines += countNewlines(std::string_view(from, to - counted));
      if (const void* nl = memrchr(from, '\n', to - counted)) {
        lineStart = static_cast<std::size_t>(static_cast<const char*>(nl) - source.data()) + 1;
      }
      counted = to;
    };
    for (std::size_t k = b * kBlock; k < std::min(found.size(), (b + 1) * kBlock); ++k) {
      countTo(found[k].offset);
      out[k].line = lines;
      out[k].column = lineStart == kNone ? 0 : found[k].offset - lineStart + 1;
    }
    if (b + 1 < blocks) countTo(blockStart(b + 1));
    breaks[b] = lines;
    if (lineStart != kNone) lastBreak[b] = lineStart - 1;
  });
  std::vector<std::size_t> firstLine(blocks), firstLineStart(blocks);
  for (std::size_t b = 0, line = 1, lineStart = 0; b < blocks; ++b) {
    firstLine[b] = line;
    firstLineStart[b] = lineStart;
    line += breaks[b];
    if (lastBreak[b] != kNone) lineStart = lastBreak[b] + 1;
  }
  parallelFor(blocks, blockThreads, [&](std::size_t b) {
    for (std::size_t k = b * kBlock; k < std::min(found.size(), (b + 1) * kBlock); ++k) {
      TextWarning& w = out[k];
      w.line += firstLine[b];
      if (w.column == 0) w.column = w.offset - firstLineStart[b] + 1;
    }
  });
  return out;
}

std::vector<Diagnostic> detail::findWarningsInPieces(std::string_view source, unsigned threads,
                                                     std::size_t chunkBytes, std::size_t largestBytes) {
  const std::vector<TextWarning> found =
      findTextWarningsInPieces(source, threads, chunkBytes, largestBytes);
  // With room for the few warnings the parser adds, so that they go in without a move of all.
  std::vector<Diagnostic> out;
  out.reserve(found.size() + 64);
  out.resize(found.size());
  // The messages, which cost more than the rest, in blocks on every thread.
  constexpr std::size_t kBlock = 2048;
  const std::size_t blocks = (found.size() + kBlock - 1) / kBlock;
  parallelFor(blocks, blocks > 1 ? threads : 1, [&](std::size_t b) {
    for (std::size_t k = b * kBlock; k < std::min(found.size(), (b + 1) * kBlock); ++k) {
      const TextWarning& w = found[k];
      Diagnostic& d = out[k];
      d.severity = Severity::kWarning;
      d.offset = w.offset;
      d.length = w.length;
      d.line = w.line;
      d.column = w.column;
      d.code = std::string(w.code);
      d.message = messageOf(source, foundOf(w));
    }
  });
  return out;
}

namespace {

// The threads and pieces that the walk of `source` takes, from the threads asked for.
struct Walking {
  unsigned threads;
  std::size_t chunk, largest;
};
Walking walkingFor(std::string_view source, unsigned threads) {
  if (threads == 0) threads = source.size() >= kParallelBytes ? availableProcessors() : 1;
  if (threads > 64) threads = 64;
  if (threads <= 1) {
    // A large source is walked in pieces all the same, one after another, so that one full of
    // warnings stops once it has enough.
    if (source.size() < (std::size_t{1} << 20)) return {1, source.size() + 1, 0};
    return {1, std::size_t{256} << 10,
            std::max<std::size_t>(source.size() / 4 + 1, std::size_t{1} << 20)};
  }
  // Small pieces first, so that a source full of warnings stops early; at most four waves of the
  // largest, few enough that waiting for the slowest piece of each costs little.
  return {threads, std::size_t{256} << 10,
          std::max<std::size_t>(source.size() / (4 * threads) + 1, std::size_t{1} << 20)};
}

}  // namespace

std::vector<Diagnostic> findWarnings(std::string_view source, unsigned threads) {
  const Walking w = walkingFor(source, threads);
  return detail::findWarningsInPieces(source, w.threads, w.chunk, w.largest);
}

std::vector<TextWarning> findTextWarnings(std::string_view source, unsigned threads) {
  const Walking w = walkingFor(source, threads);
  return detail::findTextWarningsInPieces(source, w.threads, w.chunk, w.largest);
}

void appendWarningMessage(std::string& out, std::string_view source, const TextWarning& w) {
  const Found f = foundOf(w);
  if (f.code == kJoinedWords) {
    appendJoinedWords(out, source, f);
  } else {
    out.append(messageOf(source, f));
  }
}

std::vector<Diagnostic> findWarnings(std::string_view source) { return findWarnings(source, 0); }

}  // namespace vek
