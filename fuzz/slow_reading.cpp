#include "slow_reading.hpp"

#include <cstdint>
#include <initializer_list>

namespace fuzz {

// Comment stripping, one byte at a time into a fresh string: '//' runs to the newline and takes it
// along, '/*' runs to the first "*/" whose '*' may be the opening one, so "/*/" is a whole comment.
void stripSlowly(std::string_view code, std::string& out) {
  auto after = [&](std::size_t i) { return i + 1 < code.size() ? code[i + 1] : '0'; };
  out.clear();
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '/' && after(i) == '/') {
      ++i;
      while (i < code.size() && code[i] != '\n') ++i;
    } else if (code[i] == '/' && after(i) == '*') {
      std::size_t k = i + 1;
      while (k < code.size() && !(code[k] == '*' && after(k) == '/')) ++k;
      i = k < code.size() ? k + 1 : code.size();
    } else {
      out += code[i];
    }
  }
}

namespace {

// A word of at most eight bytes as one number: its bytes in lower case, one after the other.
// Comparing numbers, not strings: the fuzzer watches every memcmp for its mutations, and these say
// nothing about the library.
constexpr std::uint64_t lowered(std::string_view word) {
  std::uint64_t p = 0;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p = (p << 8) | static_cast<unsigned char>(c);
  }
  return p;
}

// The keywords by length, as numbers: only a word of two to eight bytes can spell one.
struct Keywords {
  std::uint64_t of[9][4] = {};
  std::size_t count[9] = {};
  constexpr explicit Keywords(std::initializer_list<std::string_view> list) {
    for (std::string_view k : list) of[k.size()][count[k.size()]++] = lowered(k);
  }
  bool spelled(std::string_view word) const {
    if (word.size() < 2 || word.size() > 8) return false;
    const std::uint64_t w = lowered(word);
    for (std::size_t i = 0; i < count[word.size()]; ++i) {
      if (w == of[word.size()][i]) return true;
    }
    return false;
  }
};
constexpr Keywords kKeywords{"var",  "if",   "while", "switch",  "for",    "each",     "func",
                             "true", "false", "case", "default", "return", "sqfstart", "sqf"};

// Whether `c` is one of the bytes that stand alone as a token; a table, as a search of the list at
// every byte would cost as much as all the rest.
struct Delimiters {
  bool is[256] = {};
  constexpr explicit Delimiters(std::string_view list) {
    for (char c : list) is[static_cast<unsigned char>(c)] = true;
  }
};
constexpr Delimiters kDelimiters("=;{}()<>!,:&|$");

}  // namespace

// Cutting, with the keyword list searched afresh at every byte. Only a word of at most eight bytes
// (the length of "sqfstart") can spell a keyword, which keeps long words linear.
void cutSlowly(std::string_view text, Cut& cut) {
  cut.joined.clear();
  cut.ends.clear();
  std::size_t wordStart = 0;  // the current word is cut.joined from here on
  auto endToken = [&] {
    cut.ends.push_back(cut.joined.size());
    wordStart = cut.joined.size();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kDelimiters.is[c]) {
      if (cut.joined.size() > wordStart) endToken();
      cut.joined += ch;
      endToken();
      continue;
    }
    const std::string_view word = std::string_view(cut.joined).substr(wordStart);
    if (kKeywords.spelled(word)) {
      endToken();
    } else if (c == ' ' || c == '\n' || c == '\t') {
      // dropped; the word goes on
    } else if (c < 0x80) {
      cut.joined += ch;
    } else {
      cut.joined += static_cast<char>(0xC0 | (c >> 6));
      cut.joined += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  cut.joined.resize(wordStart);  // a word that nothing ends is no token
}

}  // namespace fuzz
