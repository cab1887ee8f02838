#include "warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "generator.hpp"
#include "translate.hpp"

namespace {

using Place = std::tuple<std::string, std::size_t, std::size_t>;  // code, line, column

std::vector<Place> places(const std::vector<vek::Diagnostic>& ds) {
  std::vector<Place> out;
  for (const vek::Diagnostic& d : ds) out.emplace_back(d.code, d.line, d.column);
  return out;
}

// ---------------------------------------------------------------------------------------------
// A second, slow computation of the warnings, written from their descriptions with no regard for
// speed: strip the comments into a list of kept bytes, cut those into tokens that remember where
// each of their bytes came from, and then look at the lists.

bool wordByte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDelimiter(char c) { return std::string_view("=;{}()<>!,:&|$").find(c) != std::string_view::npos; }
const std::vector<std::string> kKeywords = {"var",   "if",   "while", "switch",  "for",
                                            "each",  "func", "true",  "false",   "case",
                                            "default", "return", "sqfstart", "sqf"};
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool isKeyword(const std::string& s) {
  return std::find(kKeywords.begin(), kKeywords.end(), lower(s)) != kKeywords.end();
}

struct RefToken {
  std::string text;             // as in the source, one byte per source byte
  std::vector<std::size_t> at;  // the source offset of each byte
  std::vector<std::size_t> keptIndex;  // its index among the kept bytes
  bool delimiter = false;
  bool byKeyword = false;       // the keyword rule ended it
  std::size_t thrown = 0;       // then: the kept byte thrown away
};

std::vector<Place> referenceWarnings(const std::string& src) {
  const std::size_t n = src.size();
  auto next = [&](std::size_t i) { return i + 1 < n ? src[i + 1] : '0'; };
  std::vector<std::size_t> kept;     // offsets of kept bytes
  std::vector<std::size_t> markers;  // offsets of the '/' of markers that open a comment
  for (std::size_t i = 0; i < n; ++i) {
    if (src[i] == '/' && next(i) == '/') {
      markers.push_back(i);
      std::size_t k = i + 1;
      while (k < n && src[k] != '\n') ++k;
      i = k;
    } else if (src[i] == '/' && next(i) == '*') {
      markers.push_back(i);
      std::size_t k = i + 1;
      while (k < n && !(src[k] == '*' && next(k) == '/')) ++k;
      i = k < n ? k + 1 : n;
    } else {
      kept.push_back(i);
    }
  }
  std::vector<bool> isKept(n, false);
  for (std::size_t k : kept) isKept[k] = true;
  std::vector<std::size_t> lineOf(n + 1), columnOf(n + 1);
  {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i <= n; ++i) {
      lineOf[i] = line;
      columnOf[i] = col++;
      if (i < n && src[i] == '\n') ++line, col = 1;
    }
  }
  // Kept quotes before `at` on its line.
  auto quotesBefore = [&](std::size_t at) {
    std::size_t count = 0;
    for (std::size_t i = at; i-- > 0 && src[i] != '\n';) count += isKept[i] && src[i] == '"';
    return count;
  };

  std::vector<RefToken> tokens;
  RefToken pending;
  for (std::size_t ki = 0; ki < kept.size(); ++ki) {
    const std::size_t i = kept[ki];
    const char c = src[i];
    if (isDelimiter(c)) {
      if (!pending.text.empty()) tokens.push_back(pending);
      pending = {};
      RefToken d;
      d.text = std::string(1, c);
      d.at = {i};
      d.keptIndex = {ki};
      d.delimiter = true;
      tokens.push_back(d);
    } else if (!pending.text.empty() && isKeyword(pending.text)) {
      pending.byKeyword = true;
      pending.thrown = i;
      tokens.push_back(pending);
      pending = {};
    } else if (isWhitespace(c)) {
    } else {
      pending.text.push_back(c);
      pending.at.push_back(i);
      pending.keptIndex.push_back(ki);
    }
  }

  std::vector<Place> out;
  auto add = [&](const char* code, std::size_t at) {
    out.emplace_back(code, lineOf[at], columnOf[at]);
  };
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const RefToken& tok = tokens[t];
    if (tok.delimiter) continue;
    const bool prefix = tok.byKeyword && !isWhitespace(src[tok.thrown]);
    if (prefix) add("keyword-prefix", tok.at[0]);
    for (std::size_t b = 1; b < tok.at.size(); ++b) {
      if (tok.keptIndex[b] != tok.keptIndex[b - 1] + 1 &&
          wordByte(static_cast<unsigned char>(src[tok.at[b - 1]])) &&
          wordByte(static_cast<unsigned char>(src[tok.at[b]]))) {
        add("joined-words", kept[tok.keptIndex[b - 1] + 1]);
      }
    }
    const std::string l = lower(tok.text);
    if (isKeyword(tok.text) && l != "true" && l != "false" && l != tok.text && !prefix) {
      add("upper-case-keyword", tok.at[0]);
    }
    if (t > 0 && tokens[t - 1].text == "}" && tok.text.rfind("elseif", 0) == 0) {
      add("else-if", tok.at[0]);
    }
  }
  if (!pending.text.empty() && pending.text.find_first_not_of('\r') != std::string::npos) {
    add("dropped-text", pending.at[0]);
  }
  for (std::size_t m : markers) {
    if (quotesBefore(m) % 2 == 1) add("comment-in-quotes", m);
  }
  std::set<std::size_t> linesWithDelimiter;
  for (std::size_t k : kept) {
    if (isDelimiter(src[k]) && quotesBefore(k) % 2 == 1 && linesWithDelimiter.insert(lineOf[k]).second) {
      add("delimiter-in-quotes", k);
    }
  }
  const std::size_t cr = src.find('\r');
  if (cr != std::string::npos) add("carriage-return", cr);
  return out;
}

// The reference's warnings in source order, ties in the order of the code list.
std::vector<Place> referenceSorted(const std::string& s) {
  std::vector<Place> v = referenceWarnings(s);
  const auto codes = vek::warningCodes();
  auto rank = [&](const std::string& c) { return std::find(codes.begin(), codes.end(), c) - codes.begin(); };
  std::sort(v.begin(), v.end(), [&](const Place& a, const Place& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
    return rank(std::get<0>(a)) < rank(std::get<0>(b));
  });
  return v;
}

std::vector<Place> sorted(std::vector<Place> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Random sources made of the fragments that the rules care about.
std::string randomSource(std::mt19937_64& rng, std::size_t fragments) {
  static const std::vector<std::string> kBits = {
      "var", "if", "VAR", "If", "Var", "TRUE", "false", "sqfstart", "sqf", "for", "format", "each",
      "else", "elseif", "elseIf", "}", "{", ";", "(", ")", ",", ":", "=", "!", "$", "&", "|",
      " ", " ", "  ", "\n", "\n", "\t", "\r", "\r\n", "\"", "\"", "/", "*", "//", "/*", "*/", "/*/",
      "a", "x", "b1", "_", "+", "-", ".", "\xE4", "\x80", "ready", "not", "getPos", "r", "e",
      "ret", "urn", "fun", "c", "v", "ar", "i", "f", "} else if", "}elseif", std::string(1, '\0')};
  std::string s;
  for (std::size_t i = 0; i < fragments; ++i) s += kBits[rng() % kBits.size()];
  return s;
}

// ---------------------------------------------------------------------------------------------

struct Case {
  const char* source;
  std::vector<Place> expected;  // empty: must not fire
};

void expectCases(const char* code, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.source)));
    std::vector<Place> got;
    for (const Place& p : places(vek::findWarnings(c.source))) {
      if (std::get<0>(p) == code) got.push_back(p);
    }
    EXPECT_EQ(got, c.expected);
    // And the slow walk agrees on everything.
    EXPECT_EQ(sorted(places(vek::findWarnings(c.source))), sorted(referenceWarnings(c.source)));
  }
}

TEST(Warnings, KeywordPrefix) {
  const char* k = "keyword-prefix";
  expectCases(k, {
      {"variable = 1;", {{k, 1, 1}}},
      {"x;\n  ifx {", {{k, 2, 3}}},
      {"returned = 1;", {{k, 1, 1}}},
      {"Format(x);", {{k, 1, 1}}},
      {"foreach x {", {{k, 1, 1}}},
      {"var/* c */x;", {{k, 1, 1}}},  // the thrown byte is the kept one after the comment
      {"return\r\nx;", {{k, 1, 1}}},  // a carriage return is no whitespace
      {"sqfstart;", {{k, 1, 1}}},
      {"var\vx;", {{k, 1, 1}}},     // a vertical tab is no whitespace either
      {"x = Truex;", {{k, 1, 5}}},  // true and false are keywords here, whatever their case
      {"var x;", {}},
      {"if(a) {", {}},
      {"myvar;", {}},
      {"var\n\tx;", {}},
      {"var", {}},  // still open at the end: dropped, not cut
  });
}

TEST(Warnings, JoinedWords) {
  const char* k = "joined-words";
  expectCases(k, {
      {"x = not ready;", {{k, 1, 8}}},
      {"$hint()(\"a b\");", {{k, 1, 11}}},
      {"x = getPos player;", {{k, 1, 11}}},
      {"x = a /* c */ \n b;", {{k, 1, 6}}},  // one run, comment and newline inside
      {"x = a//c\nb;", {}},                  // the comment takes the newline: no whitespace left
      {"not //c\n ready;", {{k, 1, 4}}},     // one run on both sides of a line comment
      {"x = \xE4 \xE4;", {{k, 1, 6}}},
      {"x = a + b;", {}},
      {"f(\"a\", \"b\");", {}},
      {"x = 1 ;", {}},
      {"foo();\nbar baz", {}},  // the last word never becomes a token
  });
}

TEST(Warnings, DroppedText) {
  const char* k = "dropped-text";
  expectCases(k, {
      {"foo();\nbar", {{k, 2, 1}}},
      {"foo();\n  b a r\n", {{k, 2, 3}}},
      {"x;\r", {}},  // only a carriage return is left over
      {"x;\r\n", {}},
      {"x;\r\ny", {{k, 1, 3}}},  // the word starts at the carriage return
      {"x; // note", {}},
      {"x; VAR", {{k, 1, 4}}},  // and nothing else about that word
      {"x;", {}},
  });
}

TEST(Warnings, CommentInQuotes) {
  const char* k = "comment-in-quotes";
  expectCases(k, {
      {"x = \"/* no */\";", {{k, 1, 6}}},
      {"$hint()(\"see http://example.com\");\nx;", {{k, 1, 19}}},
      {"a \"b\" \"c // d\n;", {{k, 1, 10}}},
      {"/* \" */ x = \"//\n;", {{k, 1, 14}}},  // quotes inside comments do not count
      {"x = \"a\";\n//", {}},
      {"x = \"\" // note\n;", {}},
      {"x;\"a//b", {{k, 1, 5}}},  // inside the word the end of the file drops
      {"x = \"a /*\n*/ \" // b\n;", {{k, 1, 8}, {k, 2, 6}}},  // a line the comment ends in
  });
}

TEST(Warnings, DelimiterInQuotes) {
  const char* k = "delimiter-in-quotes";
  expectCases(k, {
      {"f(\"a,b\");", {{k, 1, 5}}},
      {"var s = \"a;b;c\";\nt = \"x=y\";", {{k, 1, 11}, {k, 2, 7}}},  // once per line
      {"x = \"a /*\n*/ ;\";", {{k, 2, 6}}},  // the quote before the comment is on line 1
      {"f(\"a\", \"b\");", {}},
      {"x = \"a\"; y;", {}},
      {"x = \"// a;\n\" ;", {{k, 2, 3}}},  // the comment took the newline, not the line break
      {"x = \"a\" // \"\n;", {}},
  });
}

TEST(Warnings, CarriageReturn) {
  const char* k = "carriage-return";
  expectCases(k, {
      {"var x;\r\nvar y;\r\n", {{k, 1, 7}}},
      {"x; // a\r\n", {{k, 1, 8}}},
      {"/*\r*/x;", {{k, 1, 3}}},
      {"x;\ny;\n", {}},
  });
}

TEST(Warnings, UpperCaseKeyword) {
  const char* k = "upper-case-keyword";
  expectCases(k, {
      {"VAR x;", {{k, 1, 1}}},
      {"If a {", {{k, 1, 1}}},
      {"If(a) {", {{k, 1, 1}}},
      {"x;\n  RETURN;", {{k, 2, 3}}},
      {"V AR x;", {{k, 1, 1}}},
      {"Sqf: x; sqf\n", {{k, 1, 1}}},
      {"x = TRUE;", {}},
      {"x = False ;", {}},
      {"var x;", {}},
      {"VARx;", {}},  // keyword-prefix instead
      {"Format(x);", {}},
      {"Varx;", {}},
      {"Variant;", {}},
  });
}

TEST(Warnings, ElseIf) {
  const char* k = "else-if";
  expectCases(k, {
      {"if a { } else if b { }", {{k, 1, 10}}},
      {"if a {\n}\nelseif b {}", {{k, 3, 1}}},
      {"if a { } else { }", {}},
      {"if a { } /* c */ elseif b { }", {{k, 1, 18}}},  // the next token, past a comment
      {"x; elseif b { }", {}},
      {"if a { } elseIf b { }", {}},
      {"if a { } else iff", {}},  // the end of the file drops it
  });
}

TEST(Warnings, SourceOrderAndTies) {
  // A dropped word that starts with a carriage return: both at the same byte, in table order.
  const std::vector<vek::Diagnostic> ds = vek::findWarnings("x;\rab");
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].code, "dropped-text");
  EXPECT_EQ(ds[1].code, "carriage-return");
  const std::vector<vek::Diagnostic> more =
      vek::findWarnings("if a { } else if b { }\nVARx = \"a;b\";\n");
  EXPECT_TRUE(std::is_sorted(more.begin(), more.end(), [](const auto& a, const auto& b) {
    return a.offset < b.offset;
  }));
  EXPECT_EQ(places(more), (std::vector<Place>{{"else-if", 1, 10},
                                              {"joined-words", 1, 14},
                                              {"joined-words", 1, 17},
                                              {"keyword-prefix", 2, 1},
                                              {"delimiter-in-quotes", 2, 10}}));
}

TEST(Warnings, WarningsComeBeforeTheErrorAndCanBeOff) {
  const vek::Result r = vek::translate("Format(x);\n");
  ASSERT_FALSE(r.ok);
  // `For` is also a called name that is an SQF command.
  ASSERT_EQ(r.diagnostics.size(), 3u);
  EXPECT_EQ(r.diagnostics[0].code, "keyword-prefix");
  EXPECT_EQ(r.diagnostics[0].severity, vek::Severity::kWarning);
  EXPECT_EQ(r.diagnostics[1].code, "sqf-command-name");
  EXPECT_EQ(r.diagnostics[2].code, "syntax-error");
  EXPECT_TRUE(vek::translate("Format(x);\n", {.warnings = false}).diagnostics.size() == 1);
}

TEST(Warnings, MessagesSayWhatHappenedAndAreBounded) {
  struct M {
    std::string source;
    const char* part;
  };
  const std::vector<M> cases = {
      {"variable = 1;", "`variable` is read as `var` and `able`, and the `i` is dropped"},
      {"ifx(a) {", "`ifx` is read as `if`, and the `x` is dropped"},
      {"return\r\n;", "`return` ends the word, and the carriage return after it is dropped"},
      {"x = not ready;", "`not` and `ready` become the one token `notready`"},
      {"VAR x;", "`VAR` is cut off like the keyword `var`"},
      {"foo();\nbar", "`bar` at the end of the file is dropped"},
      {"f(\"a,b\");", "`,` inside quotes"},
      {"if a { } else if b { }", "`elseifb` after `}` is one word"},
      {"x;\n" + std::string(100000, 'q'), "`qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq...`"},
      {"var" + std::string(100000, 'q') + ";", "and `qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq...`"},
  };
  for (const M& c : cases) {
    SCOPED_TRACE(c.part);
    const std::vector<vek::Diagnostic> ds = vek::findWarnings(c.source);
    ASSERT_FALSE(ds.empty());
    EXPECT_NE(ds[0].message.find(c.part), std::string::npos) << ds[0].message;
    for (const vek::Diagnostic& d : ds) {
      EXPECT_EQ(d.message.find('\n'), std::string::npos);
      EXPECT_LT(d.message.size(), 300u);
      EXPECT_GT(d.length, 0u);
    }
  }
}

TEST(Warnings, AgreeWithASlowWalkOnRandomSources) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4000; ++round) {
    const std::string s = randomSource(rng, 1 + rng() % 40);
    SCOPED_TRACE(::testing::PrintToString(s));
    const std::vector<Place> expected = sorted(referenceWarnings(s));
    ASSERT_EQ(sorted(places(vek::findWarnings(s, 1))), expected);
    // Cut into pieces of a few bytes, every seam state comes up: inside comments, words and
    // quoted text, with and without a line break in the piece.
    for (std::size_t chunk : {1, 3, 8}) {
      ASSERT_EQ(sorted(places(vek::detail::findWarningsInPieces(s, 3, chunk))), expected)
          << "chunk " << chunk;
    }
  }
}

// Long stretches of ordinary code, which the walk takes many bytes at a time, with slips here and
// there and at every distance from each other.
TEST(Warnings, AgreeWithASlowWalkOnLongSources) {
  std::mt19937_64 rng(5);
  static const std::vector<std::string> kCode = {
      "x", "alpha", "_b2", "checkpoint", "reset", "value", " ", " ", "  ", "\n", "\n    ", "\t",
      ";", ";\n", "(", ")", ",", "=", "{\n", "}\n", "+", "*", "/ 2", "\"text here\"", "\"a\"",
      "var ", "if ", "return ", "each ", "func ", "while ", "case 1:", "default:", "for ", "true",
      "sqf: a b; sqf\n", "e", "el", "else { }", "} else {", "\xC3\xA4", "Velocity", "ifs", "iff"};
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const std::size_t fragments = 50 + rng() % 400;
    for (std::size_t k = 0; k < fragments; ++k) {
      s += rng() % 16 == 0 ? randomSource(rng, 1) : kCode[rng() % kCode.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(s));
    const std::vector<Place> expected = sorted(referenceWarnings(s));
    ASSERT_EQ(sorted(places(vek::findWarnings(s, 1))), expected);
    ASSERT_EQ(sorted(places(vek::detail::findWarningsInPieces(s, 2, 100))), expected);
    // Waves of pieces that double in size, as a large source is walked.
    ASSERT_EQ(sorted(places(vek::detail::findWarningsInPieces(s, 3, 5, 160))), expected);
  }
  std::string program;
  vekbench::generate(vekbench::Shape::kOrdinary, 200 << 10, 9, program);
  for (int i = 0; i < 300; ++i) program.insert(rng() % program.size(), randomSource(rng, 2));
  EXPECT_EQ(places(vek::findWarnings(program, 1)), referenceSorted(program));
}

TEST(Warnings, NoneOnTheDemoAndOnGeneratedPrograms) {
  std::ifstream demo(VEK_DEMO, std::ios::binary);
  const std::string demoText((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(demoText.empty());
  EXPECT_EQ(places(vek::findWarnings(demoText)), std::vector<Place>{});
  // The generator writes two slips on purpose, as real code has them: quoted text with blanks in
  // it ("Enemy spotted"), and SQF statements with blanks inside `sqf:` blocks; both are joined
  // words. The CR LF shape has carriage returns, and every `sqf` that closes a block there is
  // followed by one. Nothing else may fire.
  for (const vekbench::ShapeInfo& shape : vekbench::kShapes) {
    SCOPED_TRACE(std::string(shape.name));
    std::string program;
    vekbench::generate(shape.shape, 64 << 10, 1, program);
    const bool crlf = shape.shape == vekbench::Shape::kCrlf;
    // For each line: whether it lies inside an `sqf:` block.
    std::vector<bool> inSqf = {false};
    bool open = false;
    for (std::size_t at = 0; at < program.size();) {
      std::size_t end = program.find('\n', at);
      if (end == std::string::npos) end = program.size();
      std::string_view line(program.data() + at, end - at);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == "sqf:") open = true;
      inSqf.push_back(open);
      if (line == "sqf") open = false;
      at = end + 1;
    }
    std::size_t crs = 0;
    for (const vek::Diagnostic& d : vek::findWarnings(program)) {
      SCOPED_TRACE(d.message);
      if (d.code == "joined-words") {
        const std::size_t lineStart = d.offset + 1 - d.column;
        const auto quotes = std::count(program.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                       program.begin() + static_cast<std::ptrdiff_t>(d.offset), '"');
        EXPECT_TRUE(quotes % 2 == 1 || inSqf[d.line]) << d.line << ":" << d.column;
      } else if (crlf && d.code == "carriage-return") {
        ++crs;
      } else if (crlf && d.code == "keyword-prefix") {
        EXPECT_EQ(program.substr(d.offset, 4), "sqf\r");
      } else {
        ADD_FAILURE() << d.code << " at " << d.line << ":" << d.column;
      }
    }
    EXPECT_EQ(crs, crlf ? 1u : 0u);
  }
}

TEST(Warnings, ManyThreadsFindWhatOneFinds) {
  // Large enough for real pieces of a MiB: ordinary code with slips sprinkled in.
  std::string program;
  vekbench::generate(vekbench::Shape::kOrdinary, 6 << 20, 3, program);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const std::size_t at = rng() % program.size();
    program.insert(at, randomSource(rng, 3));
  }
  const std::vector<vek::Diagnostic> one = vek::findWarnings(program, 1);
  const std::vector<vek::Diagnostic> many = vek::findWarnings(program, 8);
  EXPECT_GT(one.size(), 100u);
  EXPECT_EQ(places(many), places(one));
}

TEST(Warnings, ManyWarningsAreCapped) {
  // Slips of several kinds over several MiB: the first 100000 are reported, the same on one thread
  // as on several, which stop walking once they have them.
  std::string s;
  for (int i = 0; s.size() < (std::size_t{12} << 20); ++i) {
    s += i % 7 == 0 ? "f(\"a,b\");\n" : i % 3 == 0 ? "x = a b;" : "VARx;";
  }
  const std::vector<vek::Diagnostic> one = vek::findWarnings(s, 1);
  ASSERT_EQ(one.size(), 100000u);
  EXPECT_EQ(one[0].code, "delimiter-in-quotes");
  EXPECT_EQ(places(vek::findWarnings(s, 4)), places(one));
  EXPECT_EQ(places(vek::detail::findWarningsInPieces(s, 3, 100000)), places(one));
  EXPECT_EQ(places(vek::detail::findWarningsInPieces(s, 5, 1000, 1 << 20)), places(one));
}

}  // namespace
