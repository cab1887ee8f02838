#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

vek::TokenList tokensOf(std::string_view source) {
  return vek::cutTokens(vek::Buffer::copyOf(vek::removeComments(source)));
}

constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

vek::SourceFile fileWith(std::string_view code) {
  vek::SourceFile f;
  f.path = "in/simple.vek";
  f.again = code;
  return f;
}

TEST(Locate, FindsTheFirstByteOfTheToken) {
  struct Case {
    std::string source;
    std::size_t index;  // kEnd: the end of the input
    std::size_t line, column;
  };
  const Case cases[] = {
      {"var x = 5;", 1, 1, 5},
      {"  \tx;", 0, 1, 4},                   // blanks before a word are not part of it
      {"a//b\nc;", 0, 1, 1},                 // `ac` spans a line comment and starts at the `a`
      {"a//b\nc;", 1, 2, 2},                 // the comment's newline still counts as a line
      {"/* one\ntwo */ y;", 0, 2, 8},        // right after a block comment over two lines
      {"/* one\ntwo */;", 0, 2, 7},
      {"/*/x;", 0, 1, 4},                    // `/*/` is a whole comment
      {"a /* c */ b;", 0, 1, 1},             // `ab`
      {"x\n\ny;", 1, 3, 2},
      {"variable;", 1, 1, 5},                // `able`: the `i` after `var` was dropped
      {"return// c\nx;", 1, 2, 2},           // the `x` was lost to the keyword rule
      {"var x;\r\nvar y;", 3, 1, 7},         // `\rvary` starts at the carriage return
      {"\xE4\xE4;", 1, 1, 3},                // bytes that become two bytes of text count once
      {"a;/* open", kEnd, 1, 10},            // an unclosed comment runs to the end
      {"f();", kEnd, 1, 5},
      {"f();\n", kEnd, 2, 1},
  };
  for (const Case& c : cases) {
    const vek::TokenList tokens = tokensOf(c.source);
    const std::size_t index = c.index == kEnd ? tokens.size() : c.index;
    const vek::Located at = vek::locateToken(c.source, tokens, index);
    ASSERT_TRUE(at.found) << c.source;
    const vek::LineColumn lc = vek::lineColumnOf(c.source, at.offset);
    EXPECT_EQ(lc.line, c.line) << c.source;
    EXPECT_EQ(lc.column, c.column) << c.source;
  }
}

TEST(Locate, QuotesTheWordDroppedAtTheEnd) {
  struct Case {
    std::string source;
    std::string dropped;  // empty: nothing was dropped
    std::size_t offset;
  };
  const Case cases[] = {
      {"x = 1;\nreturn x", "x", 14},
      {"x;  a b/*c*/d\n", "abd", 4},  // blanks and comments inside the word are not part of it
      {"x;return", "return", 2},      // a keyword needs a byte after it to be cut
      {"hello", "hello", 0},          // no token at all
      {"x;\xE4", "\xE4", 2},          // quoted as it stands in the file
      {"x;\n", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    const vek::TokenList tokens = tokensOf(c.source);
    const vek::Located at = vek::locateToken(c.source, tokens, tokens.size());
    ASSERT_TRUE(at.found) << c.source;
    EXPECT_EQ(at.offset, c.source.size()) << c.source;
    EXPECT_EQ(at.dropped, c.dropped) << c.source;
    EXPECT_EQ(at.droppedLength, c.dropped.size()) << c.source;
    if (!c.dropped.empty()) {
      EXPECT_EQ(at.droppedOffset, c.offset) << c.source;
    }
  }

  const std::string huge = "x;" + std::string(100000, 'w');
  const vek::TokenList tokens = tokensOf(huge);
  const vek::Located at = vek::locateToken(huge, tokens, tokens.size());
  EXPECT_EQ(at.dropped, std::string(vek::kMaxShownDropped, 'w'));
  EXPECT_EQ(at.droppedLength, 100000u);
}

// A source that no longer yields the tokens the parser saw must not be given a place.
TEST(Locate, NoticesAChangedSource) {
  struct Case {
    std::string seen, now;
    std::size_t index;
    bool found;
  };
  const Case cases[] = {
      {"a;b;", "a;c;", 3, false},
      {"a;b;", "a;c;", 1, true},  // only the tokens up to the failing one matter
      {"ab;", "a;b;", 1, false},  // same bytes, other cuts
      {"a;", "a;b;", kEnd, false},
      {"a;b;", "a;", kEnd, false},
      {"x;", "", 0, false},
      {"\xE4;", "\xC3\xA4;", 1, false},
      {"a;b;", "a;\nb;", 3, true},  // blanks do not change the tokens
  };
  for (const Case& c : cases) {
    const vek::TokenList tokens = tokensOf(c.seen);
    const std::size_t index = c.index == kEnd ? tokens.size() : c.index;
    EXPECT_EQ(vek::locateToken(c.now, tokens, index).found, c.found) << c.seen << " / " << c.now;
  }
}

// The walk must cut exactly as the tokenizer does. Random sources built from the pieces that
// matter (keywords, comment markers, blanks, delimiters, carriage returns, high bytes) are cut by
// the tokenizer, and every token must then be found, in order, at a byte that starts its text,
// and be explained without a fault.
TEST(Locate, AgreesWithTheTokenizer) {
  const std::vector<std::string> pieces = {"var", "if", "sqf", "x", "E", "/", "*", "//", "/*",
                                           "*/", " ", "\n", "\t", ";", "(", "\r", "\xE4",
                                           std::string(1, '\0')};
  std::mt19937 random(20261220);
  for (int round = 0; round < 3000; ++round) {
    std::string source;
    const int n = static_cast<int>(random() % 14);
    for (int k = 0; k < n; ++k) {
      source.append(pieces[random() % pieces.size()]);
    }
    const vek::TokenList tokens = tokensOf(source);
    std::size_t previous = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
      const vek::Located at = vek::locateToken(source, tokens, i);
      ASSERT_TRUE(at.found) << "token " << i << " of " << testing::PrintToString(source);
      const vek::Failure failure{"No more tokens", static_cast<std::int64_t>(i)};
      EXPECT_EQ(vek::explainFailure(failure, tokens, fileWith(source)).rfind("in/simple.vek:", 0), 0u);
      if (i == tokens.size()) break;
      ASSERT_TRUE(i == 0 || at.offset > previous) << testing::PrintToString(source);
      previous = at.offset;
      const auto b = static_cast<unsigned char>(source[at.offset]);
      const auto first = static_cast<unsigned char>(tokens[i].token[0]);
      EXPECT_EQ(first, b < 0x80 ? b : 0xC0 | (b >> 6))
          << "token " << i << " of " << testing::PrintToString(source);
    }
  }
}

// Cut again in pieces of a few bytes, on one thread and on several, the source must give every
// token, the end and every set of tokens the same place as the walk of the whole source, and
// give none exactly when that walk gives none: on sources whose seams fall inside comments that
// span pieces, inside words that whitespace or a comment continues past a seam, right after
// keyword cuts and among bytes from 0x80 up, and on the same sources changed in one byte.
TEST(Locate, PiecesCutAgainAgreeWithTheWholeWalk) {
  const std::vector<std::string> pieces = {"var", "if", "sqfstart", "return", "x", "Ab", "/",
                                           "*", "//", "/*", "*/", " ", "\n", "\t", ";", "(",
                                           ")", "=", "\r", "\xE4", "\xC3\xA4", "a b", "b\n;"};
  const std::vector<std::string> fixed = {
      "a;/* ; ; ; ; ; ; ; ; ; ; ; ; ; ; */b;c;d;e;f;g;h;i;j;",       // a comment over many seams
      "a;b // ; ; ; ; ; ; ; ;\n c; d;e;f;g;h;i;j;k;l;",              // a word goes on past them
      "a;b/*;*/ /*;*/  /*;*/\n/*;*/c;d;/*;*/ /*;*/;e;",                // and past blank pieces
      "x = 1; y = 2;\nvar z;variable;returnx;if(a);sqfstart;w;",     // keyword cuts near seams
      "\xE4\xE4\xE4;\xE4 \xE4;/*\xE4;*/\xE4;\xC3\xA4\xC3\xA4;q;r;s;", // high bytes
      "a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p dropped at the end",
      "a;b;c;d;e;f;g;h;i;j;/* never closed ; ; ; ; ;",
  };
  const vek::Split slow = {std::size_t{1} << 40, 1};
  const vek::Split recuts[] = {{1, 1}, {5, 1}, {8, 3}, {13, 4}};
  std::mt19937 random(20261221);
  std::vector<std::string> sources = fixed;
  for (int round = 0; round < 150; ++round) {
    std::string source;
    const int n = 20 + static_cast<int>(random() % 60);
    for (int k = 0; k < n; ++k) source.append(pieces[random() % pieces.size()]);
    sources.push_back(source);
  }
  for (const std::string& seen : sources) {
    // The list as one piece and as several groups of a tokenizer on several threads.
    for (const vek::Split cut : {vek::Split{seen.size() + 1, 1}, vek::Split{7, 3}}) {
      const vek::TokenList tokens = vek::tokenizeSplit(
          vek::Buffer::copyOf(seen), cut, [](std::span<const std::string_view>) {});
      std::string changed = seen;
      if (!changed.empty()) changed[random() % changed.size()] ^= static_cast<char>(1 + random() % 64);
      for (const std::string& now : {seen, changed}) {
        const std::string what = testing::PrintToString(seen) + " / " + testing::PrintToString(now);
        std::vector<std::size_t> starts, expected;
        bool allFound = true;
        vek::TokenList::Cursor c = tokens.begin();
        for (std::size_t i = 0; i <= tokens.size(); ++i) {
          const vek::Located want = vek::locateToken(now, tokens, i, slow);
          for (const vek::Split& recut : recuts) {
            const vek::Located got = vek::locateToken(now, tokens, i, recut);
            ASSERT_EQ(got.found, want.found) << "token " << i << " of " << what;
            EXPECT_EQ(got.offset, want.offset) << "token " << i << " of " << what;
            EXPECT_EQ(got.droppedOffset, want.droppedOffset) << what;
            EXPECT_EQ(got.droppedLength, want.droppedLength) << what;
            EXPECT_EQ(got.dropped, want.dropped) << what;
          }
          if (i == tokens.size()) break;
          // Every third token, so that the runs found from one mark have gaps.
          if (i % 3 != 1) {
            starts.push_back(c.offset);
            expected.push_back(want.offset);
            allFound &= want.found;
          }
          tokens.advance(c);
        }
        if (!allFound) expected.clear();
        EXPECT_EQ(vek::locateTokens(now, tokens, starts, slow), expected) << what;
        for (const vek::Split& recut : recuts) {
          EXPECT_EQ(vek::locateTokens(now, tokens, starts, recut), expected) << what;
        }
      }
    }
  }
}

TEST(LineColumn, CountsNewlinesInLongRuns) {
  std::mt19937 random(7);
  for (const std::size_t size : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 255u * 32u + 5u, 40000u}) {
    std::string text(size, 'x');
    for (char& ch : text) {
      if (random() % 3 == 0) ch = '\n';
    }
    const std::size_t all = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(vek::countNewlines(text), all) << size;
    // Every byte a newline: more than a byte's worth of them in each column of the sums.
    EXPECT_EQ(vek::countNewlines(std::string(size, '\n')), size);
    const vek::LineColumn lc = vek::lineColumnOf(text, size);
    EXPECT_EQ(lc.line, all + 1);
  }
}

TEST(ShowPlace, PutsTheCaretUnderTheColumn) {
  struct Case {
    std::string code;
    std::size_t offset;
    std::string shown;
  };
  const Case cases[] = {
      {"ab\ncd", 4, "cd\n ^\n"},
      {"\t \tx", 3, "\t \tx\n\t \t^\n"},       // tabs stay tabs
      {"\xC3\xA4x", 2, "\xC3\xA4x\n ^\n"},     // one blank for a two-byte character
      {"\xE4x", 1, "\xE4x\n ^\n"},             // a lone high byte is a character of its own
      {"a\n", 2, "\n^\n"},                     // the end, after a final newline
      {"ab", 2, "ab\n  ^\n"},                  // the end, on the last line
      {"a\r\nb", 1, "a\r\n ^\n"},              // the carriage return is the end of line 1
      {std::string("a\0b", 3), 2, std::string("a\0b\n  ^\n", 8)},
      // Past the first eight bytes, which plain text is taken in at a time.
      {"abcdefghij\tx", 11, "abcdefghij\tx\n          \t^\n"},
      {"abcdefghij\xC3\xA4x", 12, "abcdefghij\xC3\xA4x\n           ^\n"},
      {"\tbcdefghijkl", 12, "\tbcdefghijkl\n\t           ^\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vek::showPlace(c.code, c.offset), c.shown) << testing::PrintToString(c.code);
  }
}

TEST(ShowPlace, WindowsALongLine) {
  const std::size_t context = vek::kShownContext;
  std::string line(1000, 'a');
  line[600] = 'X';
  const std::string code = "first\n" + line + "\nlast";
  EXPECT_EQ(vek::showPlace(code, 6 + 600),
            "..." + std::string(context, 'a') + "X" + std::string(context - 1, 'a') + "...\n" +
                std::string(3 + context, ' ') + "^\n");
  // Near the start of the line only the end is cut.
  EXPECT_EQ(vek::showPlace(code, 6 + 10),
            std::string(10 + context, 'a') + "...\n" + std::string(10, ' ') + "^\n");
  // A cut never splits a UTF-8 character.
  std::string wide;
  for (int k = 0; k < 200; ++k) wide += "\xC3\xA4";
  const std::string shown = vek::showPlace(wide, 200);
  const std::string first = shown.substr(0, shown.find('\n'));
  EXPECT_EQ(first, "..." + wide.substr(150, 100) + "...");
}

std::string explain(std::string_view message, std::string_view seen, std::size_t index,
                    std::string_view now) {
  const vek::TokenList tokens = tokensOf(seen);
  const std::int64_t i = index == kEnd ? static_cast<std::int64_t>(tokens.size())
                                       : static_cast<std::int64_t>(index);
  return vek::explainFailure({std::string(message), i}, tokens, fileWith(now));
}

TEST(ExplainFailure, SaysWhereAndWhy) {
  struct Case {
    std::string message, source;
    std::size_t index;
    std::string explained;
  };
  const Case cases[] = {
      {"Parse error, expected ';' but was '}'", "x = 1\n  }", 3,
       "in/simple.vek:2:3: expected ';' here\n  }\n  ^\n"},
      {"No more tokens", "if x {", kEnd,
       "in/simple.vek:1:7: the input ends here, before the construct is complete\n"
       "if x {\n      ^\n"},
      {"No more tokens", "var a = 1;\nreturn a", kEnd,
       "in/simple.vek:2:9: the input ends here, before the construct is complete\n"
       "return a\n        ^\n"
       "in/simple.vek:2:8: note: the text 'a' at the end was dropped: a word becomes a token "
       "only when a delimiter such as ';' ends it\n"
       "return a\n       ^\n"},
      {"Nesting deeper than 2 levels", "if{if{x;}}", 4,
       "in/simple.vek:1:7: Nesting deeper than 2 levels\nif{if{x;}}\n      ^\n"},
      {"Parse error, unexpected '}' with no block open", "}", 0,
       "in/simple.vek:1:1: unexpected '}' with no block open\n}\n^\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain(c.message, c.source, c.index, c.source), c.explained) << c.source;
  }
}

TEST(ExplainFailure, SaysWhyThereAreNoTokens) {
  const vek::TokenList none = tokensOf("");
  const vek::Failure failure{"No tokens provided", vek::Failure::kNoToken};
  struct Case {
    std::string code, explained;
  };
  const Case cases[] = {
      {"", "in/simple.vek: the file is empty\n"},
      {" \n\t// only a note\n/* and more */", "in/simple.vek: the file holds only blanks and comments\n"},
      {"\n  hello", "in/simple.vek:2:3: the file holds no token: its text 'hello' was dropped, since "
                    "a word becomes a token only when a delimiter such as ';' ends it\n"
                    "  hello\n  ^\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vek::explainFailure(failure, none, fileWith(c.code)), c.explained) << c.code;
  }

  vek::SourceFile missing;
  missing.path = "in/simple.vek";
  missing.unreadable = true;
  missing.reason = "No such file or directory";
  missing.directory = "/home/me/project";
  EXPECT_EQ(vek::explainFailure(failure, none, missing),
            "in/simple.vek: the file could not be read: No such file or directory "
            "(looked for in /home/me/project)\n");
}

TEST(ExplainFailure, GivesNoWrongPlace) {
  const std::string unknown = "in/simple.vek: the place is unknown: ";
  EXPECT_EQ(explain("Parse error, expected '(' but was ';'", "a;b;", 3, "a;c;"),
            unknown + "the file changed while it was translated\n");
  EXPECT_EQ(vek::explainFailure({"No tokens provided", vek::Failure::kNoToken}, tokensOf(""),
                                fileWith("x;")),
            unknown + "the file changed while it was translated\n");
  vek::SourceFile gone = fileWith("");
  gone.again.reset();
  EXPECT_EQ(vek::explainFailure({"No more tokens", 1}, tokensOf("x;"), gone),
            unknown + "the file could not be read again\n");
}

// A huge token or line must not become a huge message: the token is quoted only by the panic
// line, and the line is windowed.
TEST(ExplainFailure, StaysShortForHugeInput) {
  const std::string word(1 << 20, 'w');
  const std::string source = "f()" + word + ";";
  const std::string message = "Parse error, expected ';' but was '" + word + "'";
  const std::string text = explain(message, source, 3, source);
  EXPECT_LT(text.size(), 400u);
  EXPECT_EQ(text.substr(0, text.find('\n')), "in/simple.vek:1:4: expected ';' here");

  const std::string dropped = explain("No more tokens", "x;" + word, kEnd, "x;" + word);
  EXPECT_LT(dropped.size(), 800u);
  std::string quoted(vek::kMaxShownDropped, 'w');
  quoted.insert(quoted.begin(), '\'');
  quoted.append("...' (1048576 bytes)");
  EXPECT_NE(dropped.find(quoted), std::string::npos);
}

}  // namespace
