#include "slow_reading.hpp"

namespace fuzz {

// Comment stripping, one byte at a time into a fresh string: '//' runs to the newline and takes it
// along, '/*' runs to the first "*/" whose '*' may be the opening one, so "/*/" is a whole comment.
std::string stripSlowly(std::string_view code) {
  auto after = [&](std::size_t i) { return i + 1 < code.size() ? code[i + 1] : '0'; };
  std::string out;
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

// Cutting, with the keyword list searched afresh at every byte. Only a word of at most eight bytes
// (the length of "sqfstart") can spell a keyword, which keeps long words linear.
std::vector<std::string> cutSlowly(std::string_view text) {
  constexpr std::string_view delimiters = "=;{}()<>!,:&|$";
  constexpr std::string_view keywords[] = {"var",  "if",    "while", "switch",  "for",
                                           "each", "func",  "true",  "false",   "case",
                                           "default", "return", "sqfstart", "sqf"};
  std::vector<std::string> tokens;
  std::string word;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 0 && delimiters.find(ch) != std::string_view::npos) {
      if (!word.empty()) tokens.push_back(word);
      tokens.emplace_back(1, ch);
      word.clear();
      continue;
    }
    bool keyword = false;
    if (word.size() <= 8) {
      std::string lower = word;
      for (char& l : lower) {
        if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
      }
      for (std::string_view k : keywords) keyword = keyword || lower == k;
    }
    if (keyword) {
      tokens.push_back(word);
      word.clear();
    } else if (c == ' ' || c == '\n' || c == '\t') {
      // dropped; the word goes on
    } else if (c < 0x80) {
      word += ch;
    } else {
      word += static_cast<char>(0xC0 | (c >> 6));
      word += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return tokens;
}

}  // namespace fuzz
