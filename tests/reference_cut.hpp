// The cutting rules applied one byte at a time, the way they read, as a reference for the cutters,
// which take runs of bytes at a time and pieces of the source on several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cutting.hpp"

namespace vek::test {

inline std::vector<std::string> cutByteByByte(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  unsigned char state = cutting::kStart;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (cutting::step(state, c)) {
      case cutting::Step::kDelimiter:
        if (!word.empty()) tokens.push_back(word);
        tokens.emplace_back(1, ch);
        word.clear();
        break;
      case cutting::Step::kKeyword:
        tokens.push_back(word);
        word.clear();
        break;
      case cutting::Step::kSkip:
        break;
      case cutting::Step::kAppend:
        if (c < 0x80) {
          word += ch;
        } else {
          word += static_cast<char>(0xC0 | (c >> 6));
          word += static_cast<char>(0x80 | (c & 0x3F));
        }
        break;
    }
  }
  return tokens;
}

}  // namespace vek::test
