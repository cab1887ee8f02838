#include "parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

vek::TokenList tokensOf(std::string_view source) {
  return vek::cutTokens(vek::Buffer::copyOf(vek::removeComments(source)));
}

std::string translate(std::string_view source) {
  vek::TokenList tokens = tokensOf(source);
  return std::string(vek::Parse(tokens).view());
}

// Runs `action` and returns the failure it raises.
template <typename F>
vek::Failure failureOf(F action) {
  try {
    action();
  } catch (const vek::Failure& f) {
    return f;
  }
  ADD_FAILURE() << "no failure raised";
  return {"", -2};
}

// The failure that parsing `source` raises.
vek::Failure parseFailureOf(std::string_view source) {
  vek::TokenList tokens = tokensOf(source);
  return failureOf([&] { vek::Parse(tokens); });
}

// A source that must fail, with its message and the index of the token it fails at.
struct FailureCase {
  std::string source, message;
  std::int64_t tokenIndex;
};
void expectFailures(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    const vek::Failure f = parseFailureOf(c.source);
    EXPECT_EQ(f.message, c.message) << c.source;
    EXPECT_EQ(f.tokenIndex, c.tokenIndex) << c.source;
  }
}

TEST(Parser, TranslatesStatements) {
  struct Case {
    std::string source, sqf;
  };
  const Case cases[] = {
      {"var x = 5;", "x = 5;\n"},
      {"var x;var y = ;", "x;\ny = ;\n"},
      {"foo();bar();", "[] call foo;\n[] call bar;\n"},
      {"foo(bar(1), 2);", "[bar(1), 2] call foo;\n"},
      {"f(,);", "[, ] call f;\n"},
      {"$setPos(p)(1, 2);", "[p] setPos [1, 2];\n"},
      {"f(a);", "[a] call f;\n"},  // the `;` ends the text: the last byte of its group
      // Texts around the sizes at which they are copied in one, two or more blocks.
      {"f(" + std::string(33, 'a') + "," + std::string(64, 'b') + "," + std::string(65, 'c') + ");",
       "[" + std::string(33, 'a') + ", " + std::string(64, 'b') + ", " + std::string(65, 'c') +
           "] call f;\n"},
      {"$hint(x)(y);", "[x] hint [y];\n"},
      // A value of two blocks read from the token text, and the same value whose `;` ends the text.
      {"x = " + std::string(40, 'b') + "; y = 1;", "x = " + std::string(40, 'b') + ";\ny = 1;\n"},
      {"x = " + std::string(40, 'b') + ";", "x = " + std::string(40, 'b') + ";\n"},
      {"$ = 5;", "$ = 5;\n"},
      {"return;", "return ;\n"},
      {"var x = ( a ;", "x = (a;\n"},
      {"sqf: sqf\n", "\n"},
      {"sqf:a(b); sqf\n", "a(b);\n"},
      {"sqf: xsqfy; s(q)f; sqf\n", "xsqfy;s(q)f;\n"},  // `sqf` inside a word closes nothing
      {"if x {} else {}", "if (x) then {\n} else {\n};\n"},
      {"if x {} else { sqf: a; sqf }", "if (x) then {\n} else {\na;\n};\n"},
      {"while x < 10 { x = x+1; }", "while {x<10} do {\nx = x+1;\n};\n"},
      {"for var i = 0; i < 3; i = i+1; { }", "for [{i=0}, {i<3}, {i=i+1}] do {\n};\n"},
      {"for ;;; {}", "for [{}, {}, {}] do {\n};\n"},
      {"for a;b;c;{}", "for [{a}, {b}, {c}] do {\n};\n"},
      {"each f(a) { g(); }", "{\n[] call g;\n} forEach (f(a));\n"},
      {"each {} x = 1;", "{\n} forEach ();\nx = 1;\n"},
      {"switch x { case 1: default: }", "switch (x) do {\ncase 1:\n{\n};\ndefault:\n};\n"},
      {"switch x { case 1: case 2: }", "switch (x) do {\ncase 1:\ncase 2:\n};\n"},
      {"func f(a, b,) { }", "f = {\na = _this select 0;\nb = _this select 1;\n};\n"},
      {"func f(){func g(a){}}", "f = {\ng = {\na = _this select 0;\n};\n};\n"},
      {"func f(a,b,c,d,e,f,g,h,i,j,k) {}",
       "f = {\na = _this select 0;\nb = _this select 1;\nc = _this select 2;\nd = _this select 3;\n"
       "e = _this select 4;\nf = _this select 5;\ng = _this select 6;\nh = _this select 7;\n"
       "i = _this select 8;\nj = _this select 9;\nk = _this select 10;\n};\n"},
      {"x = 1; foo(); bar", "x = 1;\n[] call foo;\n"},  // the word after the last cut never arrives
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(translate(c.source), c.sqf) << c.source;
    } catch (const vek::Failure& f) {
      ADD_FAILURE() << c.source << ": " << f.message;
    }
  }
}

TEST(Parser, ReportsFailures) {
  const FailureCase cases[] = {
      {"", "No tokens provided", vek::Failure::kNoToken},
      {"x", "No tokens provided", vek::Failure::kNoToken},
      {"x = 1 }", "Parse error, expected ';' but was '}'", 3},
      {"foo;", "Parse error, expected '(' but was ';'", 1},
      {"$ = (a);", "Parse error, expected ';' but was 'a'", 3},  // an assignment, not a call of `=`
      {"VAR x;", "Parse error, expected '(' but was 'x'", 1},
      {"x = a < b;", "Parse error, expected ';' but was '<'", 3},
      {"foo(bar(1, 2));", "Parse error, expected ';' but was ')'", 8},
      {"var x = f(1, 2);", "Parse error, expected ';' but was ','", 6},
      {"f(a;", "Parse error, expected ',' but was ';'", 3},
      {"return x", "No more tokens", 1},
      {"sqf: a; sqf", "No more tokens", 4},
      {"sqf: hint x sqf\n", "No more tokens", 2},  // the closing sqf is glued to the words before it
      {"sqf: xsqfy; sqfs; sqf\n", "Parse error, expected '(' but was 'sqf'", 6},  // closed by sqfs
      {"for var i = 0; i < 3; i = i+1 { }", "Parse error, expected ';' but was '{'", 13},
      // The end of a for, an else and an sqf block where the text, or the group, ends.
      {"for ;;; {", "No more tokens", 5},
      {"for a;b;c;", "No more tokens", 7},
      {"for a;b;c; x {", "Parse error, expected '{' but was 'x'", 7},
      {"for a;b:c; {}", "Parse error, expected ';' but was ':'", 4},
      {"if a { } else {", "No more tokens", 6},
      {"if a { } elsex { }", "Parse error, expected '(' but was '{'", 5},
      {"sqf:", "No more tokens", 2},
      {"sqf; a; sqf", "Parse error, expected ':' but was ';'", 1},
      {"for (var i = 0; i < 3; i = i+1) { }", "Parse error, expected ';' but was ')'", 14},
      {"each a, b { }", "Parse error, expected '{' but was ','", 2},
      {"each list {", "No more tokens", 3},
      {"if a { } else if b { }", "Parse error, expected '(' but was '{'", 5},
      {"if x { y = 1;", "No more tokens", 7},
      {"switch x { a(); }", "Parse error, expected '}' but was 'a'", 3},
      {"switch x { case 1 { } }", "Parse error, expected ':' but was '{'", 5},
      {"switch x { case 1: a();", "No more tokens", 10},
      {"func f { }", "Parse error, expected '(' but was '{'", 2},
      {"func f({ }", "Parse error, expected ')' but was '{'", 3},
      {"func f(", "No more tokens", 3},
      {"func (a) { }", "Parse error, expected '(' but was 'a'", 2},
      {"func f(a = 1) { }", "Parse error, expected ',' but was '='", 4},
      {"x = 1; }", "Parse error, unexpected '}' with no block open", 4},
      {"case 1: x = 1;", "Parse error, unexpected 'case' outside of a switch", 0},
      {"x = 1;default:", "Parse error, unexpected 'default' outside of a switch", 4},
      // What must follow an argument list, checked after the list was read from the token text.
      {"$hint(x);", "Parse error, expected '(' but was ';'", 5},
      {"$c(a))(b);", "Parse error, expected '(' but was ')'", 5},
      {"$hint(x)(y) z;", "Parse error, expected ';' but was 'z'", 8},
      {"f(a) x;", "Parse error, expected ';' but was 'x'", 4},
      {"f(a));", "Parse error, expected ';' but was ')'", 4},
      // A `)` that closes no bracket of a statement's expression ends it, at the first such `)`,
      // though brackets after it bring the count back up.
      {"var x = a) + (b;", "Parse error, expected ';' but was ')'", 4},
      {"if f(a)) + g(b) { }", "Parse error, expected '{' but was ')'", 5},
      {"x = 1; var y = ((a)) + b) * (c);", "Parse error, expected ';' but was ')'", 13},
      {"f(a, b;", "Parse error, expected ',' but was ';'", 5},
      {"$c(a, (b)(c);", "Parse error, expected ',' but was ';'", 11},
      {"var x; }", "Parse error, unexpected '}' with no block open", 3},
  };
  expectFailures(cases);
}

// Calls without arguments in a row are parsed as one run, which must stop at every statement of
// another kind, at every block end, and at names that reach past a word of the start bits.
TEST(Parser, RunsOfCallsStopWhereTheStatementsChange) {
  struct Case {
    std::string source, sqf;
  };
  const Case cases[] = {
      {"f();g();if x {h();i();}j();",
       "[] call f;\n[] call g;\nif (x) then {\n[] call h;\n[] call i;\n};\n[] call j;\n"},
      {"f();$hint()(x);g();", "[] call f;\n[] hint [x];\n[] call g;\n"},
      {"f();var x;g();return;", "[] call f;\nx;\n[] call g;\nreturn ;\n"},
      {"f();g(1);h();x = 2;", "[] call f;\n[1] call g;\n[] call h;\nx = 2;\n"},
      {"switch x { case 1: f();g(); case 2: h(); default: i();j(); }",
       "switch (x) do {\ncase 1:\n{\n[] call f;\n[] call g;\n};\ncase 2:\n{\n[] call h;\n};\n"
       "default:\n{\n[] call i;\n[] call j;\n};\n};\n"},
      {"func f() {g();h();} each l {g();} while a {g();}",
       "f = {\n[] call g;\n[] call h;\n};\n{\n[] call g;\n} forEach (l);\nwhile {a} do {\n[] call g;\n};\n"},
      {"f();;();=();", "[] call f;\n[] call ;;\n[] call =;\n"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(translate(c.source), c.sqf) << c.source;
    } catch (const vek::Failure& f) {
      ADD_FAILURE() << c.source << ": " << f.message;
    }
  }
  std::string source, sqf;
  for (std::size_t length = 1; length <= 90; ++length) {
    std::string name(length, static_cast<char>('a' + length % 26));
    name[0] = 'n';
    source += name + "();";
    sqf += "[] call " + name + ";\n";
  }
  EXPECT_EQ(translate(source + source), sqf + sqf);

  const FailureCase broken[] = {
      {"f();g();}", "Parse error, unexpected '}' with no block open", 8},
      {"f();g();case 1:", "Parse error, unexpected 'case' outside of a switch", 8},
      {"f();g();h()", "No more tokens", 11},
      {"f();g();h();if();", "Parse error, expected '{' but was ';'", 15},
      {"f();g();h()x;", "Parse error, expected ';' but was 'x'", 11},
  };
  expectFailures(broken);

  // A word that starts a statement of another kind, looking like a call, after a run: the same
  // translation or failure as on its own, four tokens on.
  auto outcome = [](std::string_view source) {
    vek::TokenList tokens = tokensOf(source);
    try {
      return std::string(vek::Parse(tokens).view());
    } catch (const vek::Failure& f) {
      return f.message + " at " + std::to_string(f.tokenIndex);
    }
  };
  for (std::string word : {"}", "$", "if", "var", "for", "sqf", "each", "func", "case", "while",
                           "switch", "return", "default", "x", "IF"}) {
    for (std::string context : {"", "switch x { case 1: "}) {
      const std::string alone = outcome(context + word + "();g(); }");
      const std::string after = outcome(context + "f();" + word + "();g(); }");
      const std::size_t at = alone.rfind(" at ");
      if (at != std::string::npos && alone.find('\n') == std::string::npos) {
        const std::size_t index = std::stoul(alone.substr(at + 4));
        EXPECT_EQ(after, alone.substr(0, at + 4) + std::to_string(index + 4)) << context << word;
      } else {
        const std::size_t cut = context.empty() ? 0 : alone.find(":\n{\n") + 4;
        EXPECT_EQ(after, alone.substr(0, cut) + "[] call f;\n" + alone.substr(cut)) << context << word;
      }
    }
  }
}

// The same call again and again is found by its bytes and start bits and written as a copy of the
// line before: the copies must stop wherever the statement changes, and a name that is an SQF
// command is noted at each of its calls.
TEST(Parser, RepeatedCallsAreTranslatedOneByOne) {
  auto repeated = [](std::string_view piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += piece;
    return all;
  };
  // Names whose line is just within and just past a copied block, runs that cross words of the
  // start bits at every phase, and a run that meets the end of the text.
  for (std::size_t length : {1, 2, 21, 22, 23, 40}) {
    const std::string name(length, 'n');
    for (int times : {1, 2, 17, 70}) {
      const std::string source = repeated(name + "();", times);
      EXPECT_EQ(translate(source), repeated("[] call " + name + ";\n", times)) << source;
      EXPECT_EQ(translate("a();" + source + "a();"),
                "[] call a;\n" + repeated("[] call " + name + ";\n", times) + "[] call a;\n")
          << source;
    }
  }
  struct Case {
    std::string source, sqf;
  };
  const Case cases[] = {
      // Blanks between the tokens, which the token text leaves out.
      {"ab();ab(); ab ( ) ;ab();", "[] call ab;\n[] call ab;\n[] call ab;\n[] call ab;\n"},
      {"true();true();false();false();",
       "[] call true;\n[] call true;\n[] call false;\n[] call false;\n"},
      {"f();f();f(1);f();f();", "[] call f;\n[] call f;\n[1] call f;\n[] call f;\n[] call f;\n"},
      {"ab();ab();a();ab();abc();", "[] call ab;\n[] call ab;\n[] call a;\n[] call ab;\n[] call abc;\n"},
      {"f();f();if x {f();f();}f();",
       "[] call f;\n[] call f;\nif (x) then {\n[] call f;\n[] call f;\n};\n[] call f;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.source), c.sqf) << c.source;
  EXPECT_EQ(parseFailureOf("f();f();f();f()").message, "No more tokens");

  const std::string source = "hint();hint();f();f();hint();f();";
  vek::TokenList tokens = tokensOf(source);
  std::vector<vek::Hit> hits;
  vek::Parse(tokens, vek::ParseOptions{.hits = &hits});
  std::vector<std::size_t> noted;
  for (const vek::Hit& h : hits) noted.push_back(h.offset);
  EXPECT_EQ(noted, (std::vector<std::size_t>{0, 7, 22}));
}

// An expression ends at its first stop or at a `)` that closes nothing it opened, and so does each
// argument of a call. The text is
// searched many bytes at a time, so the ends are put at every place in a block, inside brackets
// nested both less and more deeply than a block is long, and after words long enough for the
// blocks inside them to be passed over.
TEST(Parser, ExpressionsEndWhereTheirBracketsSay) {
  std::vector<int> pads;
  for (int pad = 0; pad < 70; ++pad) pads.push_back(pad);
  for (int pad : {190, 191, 200, 255, 256, 257, 300, 319, 320, 4095, 4096, 4160, 9000}) pads.push_back(pad);
  for (int depth : {0, 1, 2, 31, 32, 33, 70}) {
    for (int pad : pads) {
      const std::string lead(static_cast<std::size_t>(pad), 'a');
      const std::string open(static_cast<std::size_t>(depth), '('), close(static_cast<std::size_t>(depth), ')');
      const std::string inner = lead + open + "b" + close;
      EXPECT_EQ(translate("var x = " + inner + ";"), "x = " + inner + ";\n") << inner;
      EXPECT_EQ(translate("f(" + inner + ", " + inner + ");"), "[" + inner + ", " + inner + "] call f;\n")
          << inner;
      EXPECT_EQ(translate("var x = " + lead + open + "b;"), "x = " + lead + open + "b;\n") << inner;
      // Each argument counts its own brackets: those left open before a comma do not keep the
      // next one's `)` from ending the list.
      EXPECT_EQ(translate("f(" + lead + open + ", b);"), "[" + lead + open + ", b] call f;\n") << inner;
      EXPECT_EQ(parseFailureOf("f(" + lead + open + ", b) + c);").message,
                "Parse error, expected ';' but was '+c'")
          << inner;
    }
  }
}

// The closing `sqf` is found by a search of the text many bytes at a time: it is put at every place
// in a block, after words that hold its letters without being it.
TEST(Parser, SqfBlocksEndAtTheirWord) {
  for (std::size_t pad = 0; pad < 70; ++pad) {
    const std::string lead(pad, 'a');
    EXPECT_EQ(translate("sqf: " + lead + "; sqf x = 1;"), lead + ";\nx = 1;\n") << pad;
    EXPECT_EQ(translate("sqf: " + lead + ";xsqfy; sqf x = 1;"), lead + ";xsqfy;\nx = 1;\n") << pad;
    EXPECT_EQ(translate("sqf: " + lead + "; bsqf;sq;sqf x = 1;"), lead + ";bsqf;sq;\nx = 1;\n") << pad;
  }
}

TEST(Parser, MessagesQuoteTokensByteForByte) {
  const vek::Failure f = parseFailureOf(std::string("f(1) a\0\xE4;", 10));
  EXPECT_EQ(f.message, std::string("Parse error, expected ';' but was 'a") + '\0' + "\xC3\xA4'");
  EXPECT_EQ(f.tokenIndex, 4);
}

TEST(Parser, CursorOperations) {
  vek::TokenList tokens = tokensOf("x=1;");
  vek::initParser(tokens);
  EXPECT_FALSE(vek::end());
  EXPECT_TRUE(vek::accept("x"));
  EXPECT_FALSE(vek::accept("X"));
  EXPECT_FALSE(vek::accept("x="));
  EXPECT_EQ(vek::get().token, "x");
  vek::expect("x");
  EXPECT_EQ(vek::get().token, "=");

  vek::Failure f = failureOf([] { vek::expect(";"); });
  EXPECT_EQ(f.message, "Parse error, expected ';' but was '='");
  EXPECT_EQ(f.tokenIndex, 1);
  EXPECT_TRUE(vek::accept("="));  // a failed expect does not advance

  vek::next();
  vek::next();
  vek::expect(";");
  EXPECT_TRUE(vek::end());
  EXPECT_FALSE(vek::accept(";"));
  EXPECT_FALSE(vek::accept(""));
  for (auto op : {+[] { vek::get(); }, +[] { vek::expect(";"); }}) {
    f = failureOf(op);
    EXPECT_EQ(f.message, "No more tokens");
    EXPECT_EQ(f.tokenIndex, 4);
  }

  vek::TokenList none = tokensOf("");
  f = failureOf([&] { vek::initParser(none); });
  EXPECT_EQ(f.message, "No tokens provided");
  EXPECT_EQ(f.tokenIndex, vek::Failure::kNoToken);
}

TEST(Parser, TokenEqualIsExact) {
  EXPECT_TRUE(vek::tokenEqual("ab", {"ab"}));
  EXPECT_TRUE(vek::tokenEqual("", {""}));
  EXPECT_FALSE(vek::tokenEqual("ab", {"abc"}));
  EXPECT_FALSE(vek::tokenEqual("abc", {"ab"}));
  EXPECT_FALSE(vek::tokenEqual("var", {"VAR"}));
  EXPECT_FALSE(vek::tokenEqual(std::string_view("a\0", 2), {std::string_view("a\1", 2)}));
}

// Nesting is bounded so that hostile input fails cleanly instead of exhausting the stack.
TEST(Parser, NestingLimit) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "if a {";
    s += "x = 1;";
    s.append(levels, '}');
    return s;
  };
  // The top level is level 0: kMaxNesting constructs may nest inside it.
  const std::string deepest = translate(nested(vek::kMaxNesting));
  EXPECT_NE(deepest.find("x = 1;"), std::string::npos);
  const vek::Failure f = parseFailureOf(nested(vek::kMaxNesting + 1));
  EXPECT_EQ(f.message, "Nesting deeper than " + std::to_string(vek::kMaxNesting) + " levels");
}

// The first translation of a list is written into the capacity left after the token text, which
// a long comment makes large; a second translation of the same list gets fresh memory. Both must
// come out the same, and the token texts must survive the first.
TEST(Parser, TranslatesTheSameListTwice) {
  const std::string source = "/*" + std::string(6 << 20, 'c') + "*/ f(a, b); x = 1;";
  vek::Buffer code = vek::Buffer::copyOf(source);
  code.resize(vek::removeComments(code.data(), code.size()));
  const vek::TokenList tokens = vek::cutTokens(std::move(code));
  const std::string first(vek::Parse(tokens).view());
  EXPECT_EQ(first, "[a, b] call f;\nx = 1;\n");
  EXPECT_EQ(std::string(vek::Parse(tokens).view()), first);
  EXPECT_EQ(tokens.text(), "f(a,b);x=1;");
}

// The parser keeps what it found in each block of the text it reads, by the block's number; the
// next source's blocks of the same numbers hold other delimiters.
TEST(Parser, EachParseReadsItsOwnText) {
  const struct {
    std::string source, expected;
  } cases[] = {
      {"var x = ab;c=d;", "x = ab;\nc = d;\n"},
      {"var x = a;b=cd;", "x = a;\nb = cd;\n"},
      {"f(ab, c);", "[ab, c] call f;\n"},
      {"f(a, bc);", "[a, bc] call f;\n"},
      {"f((a), b);", "[(a), b] call f;\n"},
      {"f(a, (b));", "[a, (b)] call f;\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(translate(c.source), c.expected) << c.source;
  }
}

}  // namespace
