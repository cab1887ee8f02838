#include "slow_reading.hpp"

namespace fuzz {

// Comment stripping, one byte at a time into a fresh string: '//' runs to the newline and takes it
// along, '/*' runs to the first "*/" whose '*' may be the opening one, so "/*/" is a whole comment.
std::string stripSlowly(std::string_view code) {
  auto after = [&](std::size_t i) { return i + 1 < code.size() ? code[i + 1] : '0'; };
  std::string out;
  out.reserve(code.size());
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
  return out;
}

namespace {

// Whether `word` spells `keyword` in any mix of cases, byte by byte. Not a string compare: the
// fuzzer watches every memcmp for its mutations, and these say nothing about the library.
bool spells(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char l = word[i];
    if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
    if (l != keyword[i]) return false;
  }
  return true;
}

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
Cut cutSlowly(std::string_view text) {
  constexpr std::string_view keywords[] = {"var",  "if",    "while", "switch",  "for",
                                           "each", "func",  "true",  "false",   "case",
                                           "default", "return", "sqfstart", "sqf"};
  Cut cut;
  cut.joined.reserve(2 * text.size());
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
    bool keyword = false;
    if (word.size() <= 8) {
      for (std::string_view k : keywords) keyword = keyword || spells(word, k);
    }
    if (keyword) {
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
  return cut;
}

}  // namespace fuzz
