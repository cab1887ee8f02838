// The language server's own units: UTF-16 positions, the placed token walk, and the outline.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "outline.hpp"
#include "text.hpp"
#include "tokenizer.hpp"

namespace vek::lsp {
namespace {

TEST(PositionMap, CountsUtf16CodeUnitsAndEveryLineBreak) {
  // é is two bytes and one unit, 😀 four bytes and two units; \xFF, a lone continuation byte and
  // a truncated sequence count one unit per byte; \r\n, \r and \n each end a line.
  const std::string text = "aé😀b\r\nx\ry\n\xFF\x80\xE2\x82z\n";
  const PositionMap map(text);
  struct Row {
    std::size_t offset;
    Position at;
  };
  const std::vector<Row> rows = {
      {0, {0, 0}},  {1, {0, 1}},  {2, {0, 1}},  // inside é: where it starts
      {3, {0, 2}},  {7, {0, 4}},  {8, {0, 5}},  // \r of \r\n: the line's end
      {9, {0, 5}},                              // \n of \r\n: still the line's end
      {10, {1, 0}}, {11, {1, 1}}, {12, {2, 0}}, {14, {3, 0}}, {15, {3, 1}},
      {16, {3, 2}}, {18, {3, 4}}, {19, {3, 5}}, {20, {4, 0}}, {999, {4, 0}},
  };
  std::vector<std::size_t> offsets;
  for (const Row& r : rows) {
    EXPECT_EQ(map.at(r.offset), r.at) << "offset " << r.offset;
    offsets.push_back(r.offset);
  }
  // In any order at once, as diagnostics ask.
  std::vector<std::size_t> shuffled(offsets.rbegin(), offsets.rend());
  const std::vector<Position> all = map.at(shuffled);
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(all[rows.size() - 1 - k], rows[k].at);

  // Back: a character past the end of its line is the line's end, a line past the last the end.
  EXPECT_EQ(map.offsetOf({0, 2}), 3u);
  EXPECT_EQ(map.offsetOf({0, 4}), 7u);
  EXPECT_EQ(map.offsetOf({0, 99}), 8u);
  EXPECT_EQ(map.offsetOf({3, 3}), 17u);
  EXPECT_EQ(map.offsetOf({9, 0}), text.size());
}

TEST(Utf8, InvalidBytesAreFoundAndReplacedOneByOne) {
  EXPECT_TRUE(isValidUtf8("aé😀"));
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
    std::string expected;
    for (std::size_t i = 0; i < bad.size(); ++i) expected += "\xEF\xBF\xBD";
    EXPECT_EQ(replaceInvalidUtf8(bad), expected);
  }
}

TEST(Utf8, LoneSurrogateEscapesInStringsBecomeTheReplacementCharacter) {
  const struct {
    std::string json, expected;
    bool replaced;
  } cases[] = {
      {R"({"t":"a\uDCFFb"})", R"({"t":"a\uFFFDb"})", true},
      {R"({"t":"\ud83d"})", R"({"t":"\uFFFD"})", true},
      {R"({"t":"\uD83D\uDE00"})", R"({"t":"\uD83D\uDE00"})", false},  // a pair
      {R"({"t":"\uDE00\uD83D"})", R"({"t":"\uFFFD\uFFFD"})", true},    // the wrong order
      {R"({"t":"\\uDCFF"})", R"({"t":"\\uDCFF"})", false},              // an escaped backslash
      {R"({"t":"\"\uDCFF"})", R"({"t":"\"\uFFFD"})", true},             // after an escaped quote
      {R"({"t":"\u00e9"})", R"({"t":"\u00e9"})", false},
  };
  for (const auto& c : cases) {
    bool replaced = false;
    EXPECT_EQ(replaceLoneSurrogates(c.json, replaced), c.expected) << c.json;
    EXPECT_EQ(replaced, c.replaced) << c.json;
  }
}

// The placed walk must cut exactly as the tokenizer does, and place each token where the
// diagnostics place it.
TEST(CutWithPlaces, AgreesWithTheTokenizer) {
  std::vector<std::string> sources = {
      "var x = 5;\n",
      "variable = 1; ifx(a)(b); x = not ready;\n",
      "a// c\nb;\n/* c */x/*/y;\n",
      "sqf: hint \"a b\"; sqf\nreturn a",
      "f(a, b) { if(c) {} else {} }\r\nVAR y;",
      "  \t\n",
  };
  // And random ones, from pieces that meet every rule: keywords whole and cut, delimiters,
  // blanks, both comment kinds, a lone '/', carriage returns.
  const std::vector<std::string> pieces = {"var", "If", "sqf", "retur", "n",  ";",  "{",
                                           "(",   ",",  " ",   "\n",    "\t", "/",  "*",
                                           "//",  "/*", "*/",  "a",     "\"", "\r", "x1"};
  std::mt19937 random(7);
  for (int k = 0; k < 2000; ++k) {
    std::string s;
    for (int n = random() % 30; n > 0; --n) s += pieces[random() % pieces.size()];
    sources.push_back(s);
  }
  for (const std::string& source : sources) {
    const Tokens placed = cutWithPlaces(source);
    const TokenList tokens = cutTokens(Buffer::copyOf(removeComments(source)));
    ASSERT_EQ(placed.size(), tokens.size()) << source;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed.text(i), tokens[i].token) << source << " token " << i;
      EXPECT_EQ(placed.list[i].begin, locateToken(source, tokens, i).offset)
          << source << " token " << i;
    }
  }
  const Tokens t = cutWithPlaces("a /* c */ b;");
  EXPECT_EQ(t.text(0), "ab");
  EXPECT_EQ(t.list[0].end, 11u);  // the word covers the comment inside it
}

std::vector<std::string> statementTexts(const std::string& source) {
  const Tokens t = cutWithPlaces(source);
  std::vector<std::string> out;
  for (const Statement& s : findStatements(t)) {
    std::string text =
        source.substr(t.list[s.first].begin, t.list[s.last].end - t.list[s.first].begin);
    out.push_back(std::to_string(s.parent) + " " + text);
  }
  return out;
}

TEST(Statements, EndAtTheirSemicolonOrTheirLastBlock) {
  EXPECT_EQ(
      statementTexts(
          "x = 1; if a { f(); } else { g(); }\nfor var i = 0; i < 3; i = i+1; { h(i); }"),
      (std::vector<std::string>{"-1 x = 1;", "-1 if a { f(); } else { g(); }", "1 f();", "1 g();",
                                "-1 for var i = 0; i < 3; i = i+1; { h(i); }", "4 h(i);"}));
  // Labels are no statements; an inline block runs to its marker whatever it holds.
  EXPECT_EQ(statementTexts("switch m { case 1: a(); default: b(); }\nsqf: x; { sqf\n"),
            (std::vector<std::string>{"-1 switch m { case 1: a(); default: b(); }", "0 a();",
                                      "0 b();", "-1 sqf: x; { sqf"}));
  // Broken input: an unclosed block runs to the end, a stray `}` is passed over, a statement
  // without its `;` ends where its block does. (The last word of the input, `1`, is dropped.)
  EXPECT_EQ(statementTexts("} while x { y = 1"),
            (std::vector<std::string>{"-1 while x { y =", "0 y ="}));
  EXPECT_EQ(statementTexts("if a { b }"), (std::vector<std::string>{"-1 if a { b }", "0 b"}));
}

TEST(Statements, DeepNestingIsOneStatementPastTheLimit) {
  const std::string deep = std::string(100000, '{') + std::string(100000, '}');
  EXPECT_FALSE(statementTexts(deep).empty());
}

TEST(Statements, TheInnermostHoldsTheByte) {
  const std::string source = "func f(a) {\n  return a;\n}\n";
  const Tokens t = cutWithPlaces(source);
  const std::vector<Statement> s = findStatements(t);
  EXPECT_EQ(statementAt(t, s, source.find("return")), 1);
  EXPECT_EQ(statementAt(t, s, source.find("func")), 0);
  EXPECT_EQ(statementAt(t, s, source.find("  return")), 0);  // blanks in the body: the function
  EXPECT_EQ(statementAt(t, s, source.size() - 1), -1);
}

TEST(Symbols, FunctionsAndVariablesWithTheirRanges) {
  const std::string source =
      "func add(a, b) {\n var s = a+b;\n func inner() { var t; }\n return s;\n}\n"
      "var total;\nsqf: var no; func no() {} sqf\nvar;\nfunc broken(\n";
  const std::vector<Symbol> symbols = findSymbols(cutWithPlaces(source));
  struct Row {
    SymbolKind kind;
    std::string name, detail, range;
    long parent;
  };
  const std::vector<Row> expected = {
      {SymbolKind::kFunction, "add", "(a, b)", source.substr(0, source.find("}\nvar total") + 1),
       -1},
      {SymbolKind::kVariable, "s", "", "var s", 0},
      {SymbolKind::kFunction, "inner", "()", "func inner() { var t; }", 0},
      {SymbolKind::kVariable, "t", "", "var t", 2},
      {SymbolKind::kVariable, "total", "", "var total", -1},
      {SymbolKind::kFunction, "broken", "()", "func broken", -1},
  };
  ASSERT_EQ(symbols.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Symbol& s = symbols[k];
    EXPECT_EQ(s.kind, expected[k].kind) << k;
    EXPECT_EQ(s.name, expected[k].name) << k;
    EXPECT_EQ(s.detail, expected[k].detail) << k;
    EXPECT_EQ(source.substr(s.begin, s.end - s.begin), expected[k].range) << k;
    EXPECT_EQ(source.substr(s.nameBegin, s.nameEnd - s.nameBegin), s.name) << k;
    EXPECT_EQ(s.parent, expected[k].parent) << k;
  }
}

TEST(Symbols, ALongParameterListIsShortenedBetweenCharacters) {
  std::string params;
  for (int k = 0; k < 100; ++k) params += "é" + std::to_string(k) + ", ";
  const std::vector<Symbol> symbols = findSymbols(cutWithPlaces("func f(" + params + "z) {}\n"));
  ASSERT_EQ(symbols.size(), 1u);
  const std::string& d = symbols[0].detail;
  EXPECT_LE(d.size(), 130u);
  EXPECT_EQ(d.substr(d.size() - 4), "...)");
  EXPECT_TRUE(isValidUtf8(d)) << d;
}

TEST(Symbols, NestingStopsAtTheDepthLimit) {
  std::string source;
  for (int k = 0; k < 100; ++k) source += "func f" + std::to_string(k) + "() {\n";
  source += std::string(100, '}') + "\n";
  const std::vector<Symbol> symbols = findSymbols(cutWithPlaces(source));
  ASSERT_EQ(symbols.size(), 100u);
  int deepest = 0;
  for (const Symbol& s : symbols) {
    int d = 0;
    for (long p = s.parent; p >= 0; p = symbols[static_cast<std::size_t>(p)].parent) ++d;
    deepest = std::max(deepest, d);
  }
  EXPECT_EQ(deepest, kMaxSymbolDepth);
  EXPECT_EQ(symbols[99].parent, kMaxSymbolDepth - 1);
}

}  // namespace
}  // namespace vek::lsp
