#include "tokenizer.hpp"

#include <unistd.h>

#include <cstring>

#include "cutting.hpp"
#include "output.hpp"

namespace vek {

const std::string_view delimiter = "=;{}()<>!,:&|$";
const std::string_view whitespace = " \n\t";
const std::vector<std::string_view> keywords = {
    "var",  "if",   "while", "switch",  "for",    "each",     "func",
    "true", "false", "case", "default", "return", "sqfstart", "sqf"};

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
  // The text only shrinks, so it is compacted in place: every write lands at or before the byte
  // being read. Runs without a '/' are moved whole.
  std::string_view src(code, length);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < length) {
    const void* slash = std::memchr(code + i, '/', length - i);
    std::size_t stop = slash != nullptr ? static_cast<const char*>(slash) - code : length;
    if (j != i) std::memmove(code + j, code + i, stop - i);
    j += stop - i;
    i = stop;
    if (i == length) break;
    char after = nextChar(src, i);
    if (after == '/') {
      i = skipSingleLineComment(src, i + 1);  // the newline that ends it goes too
    } else if (after == '*') {
      i = skipMultiLineComment(src, i + 1);
    } else {
      code[j++] = '/';
    }
    ++i;
  }
  return j;
}

std::string removeComments(std::string_view code) {
  std::string copy(code);
  copy.resize(removeComments(copy.data(), copy.size()));
  return copy;
}

class TokenListBuilder {
 public:
  explicit TokenListBuilder(std::size_t maxTokens) { list_.lengths_.reserve(maxTokens); }

  // Records the next token, whose text is the `length` bytes at `offset`.
  void add(std::size_t offset, std::size_t length) {
    TokenList& l = list_;
    if (l.count_ % TokenList::kMarkStride == 0) l.marks_.push_back({offset, l.longLengths_.size()});
    if (length < TokenList::kLong) {
      l.lengths_.data()[l.count_] = static_cast<char>(length);
    } else {
      l.lengths_.data()[l.count_] = static_cast<char>(TokenList::kLong);
      l.longLengths_.push_back(length);
    }
    ++l.count_;
  }

  TokenList finish(Buffer text) {
    list_.lengths_.resize(list_.count_);
    list_.text_ = std::move(text);
    return std::move(list_);
  }

 private:
  TokenList list_;
};

TokenList cutTokens(Buffer code) {
  const std::size_t n = code.size();
  // Bytes of 0x80 and above become two bytes of UTF-8, so the token texts can outgrow the source.
  // Shifting the source up by the number of such bytes lets the texts be written from the start of
  // the same buffer without ever overtaking the byte being read.
  std::size_t high = 0;
  for (std::size_t i = 0; i < n; ++i) high += static_cast<unsigned char>(code.data()[i]) >> 7;
  if (high != 0) {
    code.reserve(n + high);
    std::memmove(code.data() + high, code.data(), n);
  }
  const auto* src = reinterpret_cast<const unsigned char*>(code.data()) + high;
  auto* dst = reinterpret_cast<unsigned char*>(code.data());

  // A token is never empty and consumes at least one source byte, hence at most n tokens.
  TokenListBuilder tokens(n);
  std::size_t w = 0;      // end of the text written so far
  std::size_t start = 0;  // where the pending word starts
  unsigned char state = cutting::kStart;
  for (std::size_t r = 0; r < n; ++r) {
    const unsigned char c = src[r];
    switch (cutting::step(state, c)) {
      case cutting::Step::kDelimiter:
        if (w != start) tokens.add(start, w - start);
        dst[w] = c;
        tokens.add(w, 1);
        start = ++w;
        break;
      case cutting::Step::kKeyword:
        tokens.add(start, w - start);
        start = w;
        break;
      case cutting::Step::kSkip:
        break;
      case cutting::Step::kAppend:
        if (c < 0x80) {
          dst[w++] = c;
        } else {
          dst[w++] = static_cast<unsigned char>(0xC0 | (c >> 6));
          dst[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
        break;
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
