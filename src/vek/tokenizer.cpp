#include "tokenizer.hpp"

#include <unistd.h>

#include <cstring>

#include "cutting.hpp"
#include "output.hpp"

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

std::size_t removeComments(char* code, std::size_t length) {
  // The text only shrinks, so it is compacted in place: each surviving run moves down whole, onto
  // bytes that have already been read.
  std::size_t j = 0;
  forEachKeptRun(std::string_view(code, length), [&](std::size_t from, std::size_t to) {
    if (j != from) std::memmove(code + j, code + from, to - from);
    j += to - from;
    return true;
  });
  return j;
}

std::string removeComments(std::string_view code) {
  std::string copy(code);
  copy.resize(removeComments(copy.data(), copy.size()));
  return copy;
}

// Builds the list while the text is cut. The loop keeps the count and the length table in locals
// of its own, so that the bytes it stores into the text cannot make the compiler reload them; the
// rare long lengths go out of line, and the seek marks are laid down at the end, in one pass over
// the lengths, instead of being tested for at every token.
class TokenListBuilder {
 public:
  explicit TokenListBuilder(std::size_t maxTokens) {
    list_.lengths_.reserve(maxTokens);
    lengths_ = reinterpret_cast<unsigned char*>(list_.lengths_.data());
  }

  // Records the next token, whose text of `length` bytes follows the previous token's.
  void add(std::size_t length) {
    if (length < TokenList::kLong) {
      lengths_[count_] = static_cast<unsigned char>(length);
    } else {
      addLong(length);
    }
    ++count_;
  }
  // For a loop that keeps the count itself: the length table, the count, and long lengths.
  static constexpr std::size_t kLong = TokenList::kLong;  // lengths from here on are long
  unsigned char* lengths() { return lengths_; }
  std::size_t count() const { return count_; }
  void setCount(std::size_t count) { count_ = count; }
  void setLong(std::size_t index, std::size_t length) {
    lengths_[index] = TokenList::kLong;
    list_.longLengths_.push_back(length);
  }

  TokenList finish(Buffer text) {
    TokenList& l = list_;
    l.count_ = count_;
    l.lengths_.resize(count_);
    l.marks_.reserve(count_ / TokenList::kMarkStride + 1);
    std::size_t offset = 0, longIndex = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (i % TokenList::kMarkStride == 0) l.marks_.push_back({offset, longIndex});
      offset += lengths_[i] != TokenList::kLong ? lengths_[i] : l.longLengths_[longIndex++];
    }
    l.spare_ = text.splitTail(text.size());
    l.text_ = std::move(text);
    return std::move(l);
  }

 private:
  [[gnu::noinline]] void addLong(std::size_t length) { setLong(count_, length); }

  TokenList list_;
  unsigned char* lengths_;
  std::size_t count_ = 0;
};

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

// Moves `len` bytes down from `from` to `to` (to <= from) inside the text being compacted. When the
// two are at least 16 bytes apart, whole 16-byte chunks are moved, the last one reaching past the
// end: every chunk is read before it is written, and writes land only on bytes already read.
inline void moveDown(unsigned char* to, const unsigned char* from, std::size_t len) {
  if (from - to >= 16) {
    for (std::size_t k = 0; k < len; k += 16) {
      unsigned char chunk[16];
      std::memcpy(chunk, from + k, 16);
      std::memcpy(to + k, chunk, 16);
    }
  } else if (to != from) {
    for (std::size_t k = 0; k < len; ++k) to[k] = from[k];
  }
}

#ifdef VEK_CUTTING_AVX2
// The fast way for text without bytes from 0x80 up, in two passes with few branches.
//
// First every whitespace byte is removed, 64 bytes at a time. Whitespace never ends a word, so
// this leaves the words as they will stand, except where it ended a keyword; for that case each
// kept byte has a bit telling whether whitespace came before it.
//
// Then the compacted text is cut at its delimiters. A word whose first two bytes start no keyword
// is a token as it stands; the others are walked with the keyword automaton. A keyword cut
// followed by a byte that was not whitespace drops that byte, after which every following token
// moves down by the number of bytes dropped so far; in real code this hardly ever happens.

// Removes the whitespace from the `n` bytes at `p` in place and returns the new length. The text
// must be readable for 64 bytes past its end. `spaceBefore` needs n / 64 + 2 words.
[[gnu::target("avx2,bmi2,popcnt")]] std::size_t removeSpace(unsigned char* p, std::size_t n,
                                                            std::uint64_t* spaceBefore) {
  std::size_t w = 0;
  std::uint64_t carry = 0;  // whether the byte before the block is whitespace
  spaceBefore[0] = 0;
  for (std::size_t base = 0; base < n; base += 64) {
    // Writes land at or below the byte being read, and never past the group being read: each
    // byte of a group lands at most at its own place.
    const std::uint64_t valid = n - base >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - base)) - 1;
    const std::uint64_t space = cutting::classifyAvx2(p + base).space & valid;
    const std::uint64_t keep = ~space & valid;
    const std::uint64_t bits = _pext_u64(space << 1 | carry, keep);
    carry = space >> 63;
    const std::size_t word = w >> 6, bit = w & 63;
    spaceBefore[word] |= bits << bit;
    spaceBefore[word + 1] = bit != 0 ? bits >> (64 - bit) : 0;
    for (int g = 0; g < 64; g += 8) {
      const std::uint64_t kept = (keep >> g) & 0xFF;
      std::uint64_t bytes;
      std::memcpy(&bytes, p + base + g, 8);
      const std::uint64_t packed = _pext_u64(bytes, _pdep_u64(kept, 0x0101010101010101ull) * 0xFF);
      std::memcpy(p + w, &packed, 8);
      w += static_cast<std::size_t>(__builtin_popcountll(kept));
    }
  }
  return w;
}

// The slow cases of the compacted cut, kept out of its loop: words that a keyword may cut, and
// everything after the first dropped byte.
struct KeywordCut {
  unsigned char* t;
  const std::uint64_t* spaceBefore;
  bool endsInSpace;
  TokenListBuilder& tokens;
  std::size_t shift = 0;    // bytes dropped after keywords so far
  std::size_t textEnd = 0;  // end of the last token's text

  void emit(std::size_t a, std::size_t b) {
    if (shift != 0) moveDown(t + a - shift, t + a, b - a);
    tokens.add(b - a);
    textEnd = b - shift;
  }

  // The word [a, b): cut where keywords end it, and a token unless it is still pending at the end.
  [[gnu::noinline]] void word(std::size_t a, std::size_t b, bool last) {
    std::size_t wordStart = a;
    unsigned char state = cutting::kStart;
    for (std::size_t p = a; p < b;) {
      if (cutting::kKeywords.keyword[state]) {
        emit(wordStart, p);
        state = cutting::kStart;
        if (((spaceBefore[p >> 6] >> (p & 63)) & 1) == 0) {
          ++shift;  // the byte after the keyword is dropped
          ++p;
        }
        wordStart = p;
        continue;
      }
      state = cutting::kKeywords.next[state][t[p++]];
      if (state == cutting::kDead) break;  // nothing cuts the rest of this word
    }
    if (b == wordStart) return;
    // At the end only a whitespace byte, dropped with it, could still cut a keyword.
    if (!last || (cutting::kKeywords.keyword[state] && endsInSpace)) emit(wordStart, b);
  }
};

[[gnu::target("avx2,bmi2,popcnt")]] TokenList cutCompacted(Buffer code) {
  const std::size_t n = code.size();
  auto* t = reinterpret_cast<unsigned char*>(code.data());
  const bool endsInSpace = n > 0 && cutting::kClass[t[n - 1]] == cutting::kWhitespace;
  Buffer bitBuffer((n / 64 + 2) * sizeof(std::uint64_t));
  auto* spaceBefore = reinterpret_cast<std::uint64_t*>(bitBuffer.data());
  const std::size_t m = removeSpace(t, n, spaceBefore);

  TokenListBuilder tokens(m);
  KeywordCut slow{t, spaceBefore, endsInSpace, tokens};
  // The loop's own copies: the bytes it stores could otherwise be the builder's fields for all
  // the compiler knows, and it would reload them after every store.
  unsigned char* lengths = tokens.lengths();
  std::size_t count = 0;
  std::size_t textEnd = 0;
  bool shifted = false;
  auto takeSlow = [&](std::size_t a, std::size_t b, bool last) {
    tokens.setCount(count);
    slow.textEnd = textEnd;
    slow.word(a, b, last);
    count = tokens.count();
    textEnd = slow.textEnd;
    shifted = slow.shift != 0;
  };

  std::size_t start = 0;  // where the pending word starts
  for (std::size_t base = 0; base < m; base += 64) {
    // No whitespace and no high bytes are left, so the special bytes are the delimiters.
    std::uint64_t delimiters = cutting::classifyAvx2(t + base).special;
    if (m - base < 64) delimiters &= (std::uint64_t{1} << (m - base)) - 1;
    while (delimiters != 0) {
      const std::size_t d = base + static_cast<std::size_t>(__builtin_ctzll(delimiters));
      delimiters &= delimiters - 1;
      const std::size_t len = d - start;
      // A keyword cut needs a keyword of two letters or more and a byte after it. Reading one
      // byte past an empty or one-byte word is harmless: it is the delimiter or the byte after.
      const unsigned char two =
          cutting::kKeywords.next[cutting::kKeywords.next[cutting::kStart][t[start]]][t[start + 1]];
      if ((len >= 3 && two != cutting::kDead) || shifted) {
        takeSlow(start, d, false);
        tokens.setCount(count);
        slow.emit(d, d + 1);
        count = tokens.count();
        textEnd = slow.textEnd;
      } else {
        if (len < TokenListBuilder::kLong) {
          lengths[count] = static_cast<unsigned char>(len);
        } else {
          tokens.setLong(count, len);
        }
        count += len != 0;
        lengths[count++] = 1;
        textEnd = d + 1;
      }
      start = d + 1;
    }
  }
  // At the end the pending word is dropped, unless whitespace after it ends a keyword.
  if (m - start >= 2 &&
      cutting::kKeywords.next[cutting::kKeywords.next[cutting::kStart][t[start]]][t[start + 1]] !=
          cutting::kDead) {
    takeSlow(start, m, true);
  }
  tokens.setCount(count);
  code.resize(textEnd);
  return tokens.finish(std::move(code));
}
#endif

}  // namespace

TokenList cutTokens(Buffer code) {
  const std::size_t n = code.size();
  // Bytes of 0x80 and above become two bytes of UTF-8, so the token texts can outgrow the source.
  // Shifting the source up by the number of such bytes lets the texts be written from the start of
  // the same buffer without ever overtaking the byte being read.
  std::size_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, code.data() + i, 8);
    // The top bits moved down to the bottom of each byte and summed by one multiplication.
    high += static_cast<std::size_t>(((eight >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull >> 56);
  }
  for (; i < n; ++i) high += static_cast<unsigned char>(code.data()[i]) >> 7;
  // The block scans and the chunked moves read up to two blocks past the end.
  code.reserve(n + high + 192);
#ifdef VEK_CUTTING_AVX2
  if (high == 0 && cutting::kHaveAvx2 && cutting::kHaveBmi2) return cutCompacted(std::move(code));
#endif
  if (high != 0) std::memmove(code.data() + high, code.data(), n);
  const auto* src = reinterpret_cast<const unsigned char*>(code.data()) + high;
  auto* dst = reinterpret_cast<unsigned char*>(code.data());

  // A token is never empty and consumes at least one source byte, hence at most n tokens.
  TokenListBuilder tokens(n);
  BlockScanner scan(src, n);
  std::size_t w = 0;      // end of the text written so far
  std::size_t start = 0;  // where the pending word starts
  std::size_t r = 0;      // the byte being read
  auto appendHigh = [&](unsigned char c) {
    dst[w++] = static_cast<unsigned char>(0xC0 | (c >> 6));
    dst[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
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
      dst[w] = c;
      tokens.add(1);
      start = ++w;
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
          if (w != start) tokens.add(w - start);
          dst[w] = c;
          tokens.add(1);
          start = ++w;
          ended = true;
          break;
        }
        if (s == cutting::Step::kKeyword) {
          tokens.add(w - start);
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
      moveDown(dst + w, src + r, stop - r);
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
        tokens.add(w - start);  // not empty: the word got this far
        dst[w] = c;
        tokens.add(1);
        start = ++w;
        ++r;
        break;
      }
    }
  }
  // A word still pending at the end never became a token.
  code.resize(start);
  return tokens.finish(std::move(code));
}

TokenList Tokenize(Buffer code) {
  code.resize(removeComments(code.data(), code.size()));
  writeAll(STDOUT_FILENO, code.view(), "\n");
  return cutTokens(std::move(code));
}

TokenList Tokenize(std::string_view code) { return Tokenize(Buffer::copyOf(code)); }

TokenList::Cursor TokenList::seek(std::size_t i) const {
  if (i >= count_) {
    // The end: every token's text lies before it.
    return {count_, text_.size(), longLengths_.size()};
  }
  const Mark& m = marks_[i / kMarkStride];
  Cursor c{i / kMarkStride * kMarkStride, m.offset, m.longIndex};
  while (c.tokenIndex < i) advance(c);
  return c;
}

std::vector<std::string> TokenList::texts() const {
  std::vector<std::string> all;
  all.reserve(count_);
  for (Cursor c = begin(); c.tokenIndex < count_; advance(c)) all.emplace_back(textAt(c));
  return all;
}

}  // namespace vek
