#include "translate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// A source in a buffer gives what the same bytes as a string give, and reads the original bytes
// again only when a diagnostic needs them or the warnings of a large source are to be found beside
// its translation.
TEST(Translate, BufferGivesWhatTheStringGives) {
  struct Case {
    std::string source;
    bool againNeeded;  // with warnings
  };
  // Large enough for every processor and for the warnings to run beside the translation.
  std::string large;
  for (int i = 0; large.size() < (std::size_t{5} << 20); ++i) {
    large += "var x" + std::to_string(i) + " = 1; // c\nfoo(x y);\n";
  }
  const Case cases[] = {
      {"var x = 5; /* a */ foo(a, b);\n", false},
      {"var x = 1;\nfoo(x y);\n", false},             // a warning of the source walk only
      {"$hint()(\"x\");\nvar log = 1;\n", true},      // warnings found while parsing
      {"var x = 1;\nfoo;\n", true},                    // a failure
      {"If(a) {\n  return a", true},
      {"", true},
      {large, true},  // its warnings are found beside the translation, in the bytes read again
      {large + "foo;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 40));
    for (const vek::Options& options :
         {vek::Options{}, vek::Options{.warnings = false}, vek::Options{.engine = true, .threads = 3}}) {
      const vek::Result want = vek::translate(c.source, options, "f.vek");
      int calls = 0;
      const auto again = [&] {
        ++calls;
        return std::string_view(c.source);
      };
      for (const bool withAgain : {true, false}) {
        const vek::Result got = vek::translate(
            vek::Buffer::copyOf(c.source), options, "f.vek",
            withAgain ? std::function<std::string_view()>(again) : nullptr);
        EXPECT_EQ(got.ok, want.ok);
        std::string joined;
        for (std::string_view piece : got.pieces) joined.append(piece);
        EXPECT_EQ(joined, want.output);
        EXPECT_TRUE(got.output.empty());
        EXPECT_EQ(got.failure, want.failure);
        EXPECT_EQ(got.explanation, want.explanation);
        ASSERT_EQ(got.diagnostics.size(), want.diagnostics.size());
        for (std::size_t i = 0; i < want.diagnostics.size(); ++i) {
          const vek::Diagnostic &g = got.diagnostics[i], &w = want.diagnostics[i];
          EXPECT_EQ(g.code, w.code);
          EXPECT_EQ(g.offset, w.offset);
          EXPECT_EQ(g.length, w.length);
          EXPECT_EQ(g.line, w.line);
          EXPECT_EQ(g.column, w.column);
          EXPECT_EQ(g.message, w.message);
        }
      }
      EXPECT_LE(calls, 1);
      if (!c.againNeeded || (!options.warnings && want.ok)) {
        EXPECT_EQ(calls, 0);
      }
    }
  }
}

// A word of many MiB comes out whole however the translation is split, and stays readable after
// the call, whose token list is gone by then.
TEST(Translate, LongWordsOutliveTheTokenList) {
  std::string word;
  while (word.size() < (std::size_t{5} << 20)) word += "\"Lorem ipsum dolor ";
  std::string joined;
  for (char c : word) {
    if (c != ' ') joined += c;
  }
  const std::string source = "f();\nvar a = " + word + ";\nb = " + word + ";\ng();\n";
  const std::string want = "[] call f;\na = " + joined + ";\nb = " + joined + ";\n[] call g;\n\n";
  for (unsigned threads : {1u, 4u}) {
    const vek::Result got = vek::translate(source, vek::Options{.warnings = false, .threads = threads});
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_TRUE(got.output == want) << threads << " threads";
  }
}

// Bytes read again that are not the first source's cost the error its place, nothing more.
TEST(Translate, BufferWhoseBytesChangedMeanwhile) {
  for (const char* changed : {"", "completely different;\n", "var x = 1;\nbar;\n"}) {
    SCOPED_TRACE(changed);
    const vek::Result r = vek::translate(vek::Buffer::copyOf("$hint()(\"x\");\nfoo;\n"), {},
                                         "f.vek", [&] { return std::string_view(changed); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, "Parse error, expected '(' but was ';'");
    ASSERT_FALSE(r.diagnostics.empty());
    EXPECT_EQ(r.diagnostics.back().code, "syntax-error");
  }
}

}  // namespace
