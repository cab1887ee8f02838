#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.source), c.tokens) << c.source;
}

}  // namespace
