#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cutting.hpp"

namespace {

std::vector<std::string> cut(std::string_view source) {
  return vek::cutTokens(vek::Buffer::copyOf(vek::removeComments(source))).texts();
}

TEST(Tokenizer, CutsWords) {
  struct Case {
    std::string source;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"var x = 5;", {"var", "x", "=", "5", ";"}},
      {"a + b;", {"a+b", ";"}},
      {"x==y", {"x", "=", "="}},
      {"x", {}},
      {"iffy", {"if"}},
      {"caseX:", {"case", ":"}},
      {"format;", {"for", "at", ";"}},
      {"foreach x {", {"for", "achx", "{"}},
      {std::string("a\0b;", 4), {std::string("a\0b", 3), ";"}},
      {"a//b\nc;", {"ac", ";"}},
      {"/*/x;", {"x", ";"}},
      {"return// c\nx;", {"return", ";"}},
      {"a/b;", {"a/b", ";"}},
      {"var x;\r\nvar y;", {"var", "x", ";", "\rvary", ";"}},
      {"\xE4;", {"\xC3\xA4", ";"}},
      {"sqfstart\n", {"sqf"}},
      {"x;var", {"x", ";"}},          // a keyword still pending at the end is no token
      {"x;var \n", {"x", ";", "var"}},  // but whitespace after it cuts it
      {"x;v a\tr y;", {"x", ";", "var", "y", ";"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.source), c.tokens) << c.source;
}

// The cutter takes runs of bytes at a time; the reference takes the rules one byte at a time.
std::vector<std::string> cutByteByByte(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  unsigned char state = vek::cutting::kStart;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (vek::cutting::step(state, c)) {
      case vek::cutting::Step::kDelimiter:
        if (!word.empty()) tokens.push_back(word);
        tokens.emplace_back(1, ch);
        word.clear();
        break;
      case vek::cutting::Step::kKeyword:
        tokens.push_back(word);
        word.clear();
        break;
      case vek::cutting::Step::kSkip:
        break;
      case vek::cutting::Step::kAppend:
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

TEST(Tokenizer, AgreesWithTheRulesOneByteAtATime) {
  // Texts drawn from a small alphabet hit keywords, runs of whitespace, long words and high bytes
  // at every offset of the 64-byte blocks; lengths around the block size test the ends.
  const std::string_view alphabets[] = {
      "varifwhlesctdunoq VARIF\t\n;=(){}", "ab ;\n", "xyz\x80\xE4\xFF ;(", "e a c h f o r\t;"};
  std::mt19937 rng(7);
  for (std::string_view alphabet : alphabets) {
    for (int round = 0; round < 300; ++round) {
      const std::size_t len = round < 200 ? rng() % 200 : rng() % 5000;
      std::string text;
      for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
      ASSERT_EQ(vek::cutTokens(vek::Buffer::copyOf(text)).texts(), cutByteByByte(text)) << text;
    }
  }
}

TEST(Tokenizer, BlockMasksMatchTheByteClasses) {
  unsigned char bytes[256 + 64] = {};
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  for (int at = 0; at < 256; at += 64) {
    const vek::cutting::BlockMasks fast = vek::cutting::classify(bytes + at);
    const vek::cutting::BlockMasks plain = vek::cutting::classifyPlain(bytes + at);
    EXPECT_EQ(fast.special, plain.special) << at;
    EXPECT_EQ(fast.space, plain.space) << at;
  }
  const vek::cutting::BlockMasks low = vek::cutting::classifyPlain(bytes);
  EXPECT_EQ(low.space, (std::uint64_t{1} << 9) | (std::uint64_t{1} << 10) | (std::uint64_t{1} << 32));
}

}  // namespace
