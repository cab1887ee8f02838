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
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"

namespace vek {

struct Token {
  std::string_view token;  // the token's text; refers into the TokenList that holds it
};

// The ordered token list. All token texts stand back to back in one buffer, in token order, so a
// token costs one byte of length instead of a string of its own, and the joined text of any run of
// consecutive tokens is a single slice of that buffer.
class TokenList {
 public:
  // A position in the list: the token `tokenIndex` and where its text starts. Walking forward one
  // token at a time is constant time; `operator[]` has to find the position first.
  struct Cursor {
    std::size_t tokenIndex = 0;
    std::size_t offset = 0;     // of this token's text in text()
    std::size_t longIndex = 0;  // entries of the long-length table used by earlier tokens
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Past the end there is no token; its text is empty.
  Token operator[](std::size_t i) const { return i < count_ ? Token{textAt(seek(i))} : Token{}; }
  std::vector<std::string> texts() const;  // every token's text, for tests and tools

  Cursor begin() const { return {}; }
  // The text of the token at `c`, which must be before the end.
  std::string_view textAt(const Cursor& c) const {
    return {text_.data() + c.offset, lengthAt(c)};
  }
  // Moves `c` to the next token; `c` must be before the end.
  void advance(Cursor& c) const {
    std::size_t len = lengthAt(c);
    if (static_cast<unsigned char>(lengths_.data()[c.tokenIndex]) == kLong) ++c.longIndex;
    c.offset += len;
    ++c.tokenIndex;
  }
  // The texts of the tokens from `from` up to, not including, `to`, joined.
  std::string_view between(const Cursor& from, const Cursor& to) const {
    return {text_.data() + from.offset, to.offset - from.offset};
  }
  Cursor seek(std::size_t i) const;
  std::string_view text() const { return text_.view(); }
  // Hands over the spare capacity after the token text, once; later calls get an empty buffer.
  Buffer takeSpare() const { return std::move(spare_); }

 private:
  friend TokenList cutTokens(Buffer code);
  friend class TokenListBuilder;

  // A length byte of this value means the length is the next entry of longLengths_.
  static constexpr unsigned char kLong = 255;
  // Every this many tokens a Mark records the position, so that seek() costs at most this many
  // steps without the list keeping an offset per token.
  static constexpr std::size_t kMarkStride = 256;
  struct Mark {
    std::size_t offset;
    std::size_t longIndex;
  };

  std::size_t lengthAt(const Cursor& c) const {
    unsigned char len = static_cast<unsigned char>(lengths_.data()[c.tokenIndex]);
    return len != kLong ? len : longLengths_[c.longIndex];
  }

  Buffer text_;
  // The capacity after the token text: the source that was read in is longer than its tokens, so
  // these pages are mostly in memory already. The first Parse writes the translation there.
  mutable Buffer spare_;
  Buffer lengths_;
  std::vector<std::uint64_t> longLengths_;
  std::vector<Mark> marks_;
  std::size_t count_ = 0;
};

// Strips comments, writes the stripped text and a newline to standard output, and cuts the
// tokens. Takes the source buffer over: the work is done in place. Throws WriteError when standard
// output cannot be written.
TokenList Tokenize(Buffer code);
TokenList Tokenize(std::string_view code);

// The steps that Tokenize is made of, without the printing.
// Removes comments in place and returns the new length; the first bytes of `code` hold the result.
std::size_t removeComments(char* code, std::size_t length);
std::string removeComments(std::string_view code);
// Cuts comment-free text into tokens, in place.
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

// The comment rules as a walk: calls `keep(from, to)` for each run of bytes that survives comment
// stripping, in order, and stops early when `keep` returns false. Every byte outside the runs
// belongs to a comment. Reads of `code` never go back before the end of the last run handed out,
// so `keep` may overwrite the bytes before it.
template <class Keep>
void forEachKeptRun(std::string_view code, Keep&& keep) {
  std::size_t i = 0;      // where the search for the next '/' goes on
  std::size_t begin = 0;  // start of the run not yet handed out
  while (i < code.size()) {
    const void* slash = std::memchr(code.data() + i, '/', code.size() - i);
    if (slash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(slash) - code.data());
    const char after = nextChar(code, i);
    if (after != '/' && after != '*') {
      ++i;  // a '/' that opens no comment stays in the run
      continue;
    }
    if (i != begin && !keep(begin, i)) return;
    // The newline that ends a line comment goes too.
    i = (after == '/' ? skipSingleLineComment(code, i + 1) : skipMultiLineComment(code, i + 1)) + 1;
    begin = i < code.size() ? i : code.size();
  }
  if (begin != code.size()) keep(begin, code.size());
}

bool byteArrayContains(std::string_view haystack, char needle);
bool stringArrayContains(const std::vector<std::string_view>& haystack, std::string_view needle);

// The fixed tables.
extern const std::string_view delimiter;              // 14 bytes, each a token of its own
extern const std::string_view whitespace;             // space, newline, tab; nothing else
extern const std::vector<std::string_view> keywords;  // 14 words that end a word

}  // namespace vek
