#include "parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string translate(std::string_view source) {
  vek::TokenList tokens = vek::cutTokens(vek::Buffer::copyOf(vek::removeComments(source)));
  return std::string(vek::Parse(tokens).view());
}

TEST(Parser, TranslatesStatements) {
  struct Case {
    std::string source, sqf;
  };
  const Case cases[] = {
      {"var x = 5;", "x = 5;\n"},
      {"foo();bar();", "[] call foo;\n[] call bar;\n"},
      {"$setPos(p)(1, 2);", "[p] setPos [1, 2];\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.source), c.sqf) << c.source;
}

}  // namespace
