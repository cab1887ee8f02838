#include "translate.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Translate, OutputIsWhatTheFixedRunPrintsAfterTheStrippedSource) {
  const vek::Result r = vek::translate("var x = 5; // note\nfoo(a, b);\n", {.warnings = false});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output, "x = 5;\n[a, b] call foo;\n\n");
  EXPECT_TRUE(r.diagnostics.empty());
}

TEST(Translate, FailureIsPlacedAtTheTokenItIsAbout) {
  struct Case {
    const char* source;
    const char* message;
    std::size_t line, column, length;
  };
  const Case cases[] = {
      {"var x = 1;\nfoo;\n", "Parse error, expected '(' but was ';'", 2, 4, 1},
      {"x = 1;\n  VAR xy;", "Parse error, expected '(' but was 'xy'", 2, 7, 2},
      {"if x {", "No more tokens", 1, 7, 0},
      {"", "No tokens provided", 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const vek::Result r = vek::translate(c.source, {}, "f.vek");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(r.failure, c.message);
    ASSERT_FALSE(r.diagnostics.empty());
    const vek::Diagnostic& d = r.diagnostics.back();
    EXPECT_EQ(d.severity, vek::Severity::kError);
    EXPECT_EQ(d.code, "syntax-error");
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.column, c.column);
    EXPECT_EQ(d.length, c.length);
  }
}

TEST(Translate, ExplanationNamesThePath) {
  const vek::Result r = vek::translate("var x = 1;\nfoo;\n", {}, "dir/a.vek");
  EXPECT_EQ(r.explanation, "dir/a.vek:2:4: expected '(' here\nfoo;\n   ^\n");
}

}  // namespace
