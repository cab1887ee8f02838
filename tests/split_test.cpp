// A source that is cut in many small pieces on several threads must come out exactly as it does
// when it is cut as one piece on one thread: the same stripped text, the same tokens read back
// every way the list allows, and the same translation or the same failure, explained the same way,
// whether the list is parsed from the start or in stretches on several threads. The pieces here
// are a few bytes long, so that every seam between them lands inside comments, words, keywords,
// expressions and sqf blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.hpp"
#include "parser.hpp"
#include "reference_cut.hpp"
#include "tokenizer.hpp"

namespace {

struct Cut {
  std::string stripped;  // the pieces handed to the callback, joined
  int calls = 0;         // how often the callback ran
  vek::TokenList tokens;
};

Cut cutSplit(std::string_view source, vek::Split split) {
  Cut cut;
  cut.tokens = vek::tokenizeSplit(vek::Buffer::copyOf(source), split,
                                  [&](std::span<const std::string_view> pieces) {
                                    ++cut.calls;
                                    for (std::string_view p : pieces) cut.stripped.append(p);
                                  });
  return cut;
}

vek::Split whole(std::string_view source) { return {source.size() + 1, 1}; }

// A translation, or a failure with the token it is about and what the driver would print about it.
struct Outcome {
  bool failed = false;
  std::string text;  // the translation or the failure's message
  std::int64_t tokenIndex = 0;
  std::string explained;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.failed) return os << "translation \"" << o.text << "\"";
  return os << "failure \"" << o.text << "\" at token " << o.tokenIndex << ", explained \""
            << o.explained << "\"";
}

// A failure as the driver would report it.
Outcome failed(const vek::Failure& f, const vek::TokenList& tokens, std::string_view source) {
  Outcome o;
  o.failed = true;
  o.text = f.message;
  o.tokenIndex = f.tokenIndex;
  vek::SourceFile file;
  file.path = "in/simple.vek";
  file.again = source;
  o.explained = vek::explainFailure(f, tokens, file);
  return o;
}

// One parse from the start. The first parse of a list takes the memory the list keeps for it.
Outcome translate(const vek::TokenList& tokens, std::string_view source) {
  try {
    return {false, std::string(vek::Parse(tokens).view()), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, source);
  }
}

// The parse in `segments` stretches on several threads, as the driver runs it for large input.
Outcome translateInStretches(const vek::TokenList& tokens, std::string_view source,
                             std::size_t segments) {
  try {
    return {false, vek::translateSplit(tokens, 4, segments).joined(), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, source);
  }
}

std::string joined(const std::vector<std::string>& texts, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += texts[i];
  return s;
}

// Every way of reading the list back must give `texts`: the whole-list readers, a walk token by
// token, random access, positions found again from offsets, joined runs of tokens that reach over
// group ends, the jump to the next group, and the way from a byte of the joined text to a token.
void expectReadsBack(const vek::TokenList& list, const std::vector<std::string>& texts) {
  ASSERT_EQ(list.size(), texts.size());
  EXPECT_EQ(list.empty(), texts.empty());
  // The first token that differs, rather than two long lists side by side.
  const std::vector<std::string> read = list.texts();
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(read[i], texts[i]) << "token " << i;
  const std::string all = joined(texts, 0, texts.size());
  EXPECT_EQ(list.text(), all);
  EXPECT_EQ(list.textSize(), all.size());
  if (const auto contiguous = list.contiguousText()) {
    EXPECT_EQ(*contiguous, all);
  }

  std::vector<vek::TokenList::Cursor> cursors;
  vek::TokenList::Cursor c = list.begin();
  // Finding a position counts bits from the start of the list, so a long list is sampled.
  const std::size_t every = texts.size() / 512 + 1;
  for (std::size_t i = 0; i < texts.size(); ++i, list.advance(c)) {
    ASSERT_FALSE(list.atEnd(c)) << i;
    EXPECT_EQ(list.textAt(c), texts[i]) << i;
    cursors.push_back(c);
    if (i % every != 0 && i + 1 != texts.size()) continue;
    EXPECT_EQ(list.indexOf(c), i);
    EXPECT_EQ(list[i].token, texts[i]) << i;
    const vek::TokenList::Cursor sought = list.seek(i);
    EXPECT_EQ(sought.offset, c.offset) << i;
    EXPECT_EQ(list.textAt(sought), texts[i]) << i;
    const vek::TokenList::Cursor found = list.at(c.offset, list.begin());
    EXPECT_EQ(found.group, c.group) << i;
    EXPECT_EQ(list.textAt(found), texts[i]) << i;
  }
  ASSERT_TRUE(list.atEnd(c));
  EXPECT_EQ(list.indexOf(c), texts.size());
  EXPECT_TRUE(list.atEnd(list.seek(texts.size())));
  EXPECT_TRUE(list.atEnd(list.seek(texts.size() + 5)));
  EXPECT_EQ(list[texts.size()].token, "");
  cursors.push_back(c);

  EXPECT_EQ(list.between(list.begin(), c), all);
  const std::size_t n = texts.size();
  // For each token, the first one after the last token of its group, as the list's own walk finds
  // it.
  std::vector<std::size_t> afterGroup(n + 1, n);
  for (std::size_t i = n; i-- > 0;) {
    afterGroup[i] = i + 1 < n && cursors[i + 1].group == cursors[i].group ? afterGroup[i + 1] : i + 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t width : {1u, 2u, 3u, 7u}) {
      const std::size_t to = std::min(n, i + width);
      EXPECT_EQ(list.between(cursors[i], cursors[to]), joined(texts, i, to)) << i << "+" << width;
    }
    const vek::TokenList::Cursor jumped = list.nextGroup(cursors[i]);
    EXPECT_EQ(jumped.offset, cursors[afterGroup[i]].offset) << i;
    if (afterGroup[i] < n) {
      EXPECT_EQ(list.textAt(jumped), texts[afterGroup[i]]) << i;
    }
  }

  // A byte of the joined text leads to the first token that starts there or after it, unless the
  // cursor given is further on already.
  std::vector<std::size_t> startOf(n);
  for (std::size_t i = 0, at = 0; i < n; at += texts[i].size(), ++i) startOf[i] = at;
  const std::size_t step = all.size() / 512 + 1;
  for (std::size_t byte = 0;; byte = std::min(all.size(), byte + step)) {
    const auto first = static_cast<std::size_t>(
        std::lower_bound(startOf.begin(), startOf.end(), byte) - startOf.begin());
    const vek::TokenList::Cursor found = list.near(byte, list.begin());
    EXPECT_EQ(found.offset, cursors[first].offset) << "byte " << byte;
    if (first < n) {
      EXPECT_EQ(list.textAt(found), texts[first]) << "byte " << byte;
    }
    const std::size_t later = std::min(n, first + 1);
    EXPECT_EQ(list.near(byte, cursors[later]).offset, cursors[later].offset) << "byte " << byte;
    if (first > 0) {
      EXPECT_EQ(list.near(byte, cursors[first - 1]).offset, cursors[first].offset) << "byte " << byte;
    }
    if (byte == all.size()) break;
  }
}

// Chunks of a few bytes put a seam after nearly every delimiter; four threads let the pieces race.
std::vector<vek::Split> smallSplits() {
  std::vector<vek::Split> splits;
  for (std::size_t chunk : {1, 2, 3, 4, 5, 6, 7, 8, 11, 16, 64}) {
    for (unsigned threads : {1u, 4u}) splits.push_back({chunk, threads});
  }
  splits.push_back({0, 0});  // taken as one byte on one thread
  return splits;
}

// Cuts `source` whole and in each of `splits`, and expects every split run to match the whole one,
// which in turn must match the rules applied one byte at a time. Each split list is also parsed in
// each number of `stretches`.
void expectSplitsAgree(std::string_view source, const std::vector<vek::Split>& splits,
                       const std::vector<std::size_t>& stretches = {}) {
  const std::string stripped = vek::removeComments(source);
  Cut one = cutSplit(source, whole(source));
  ASSERT_EQ(one.stripped, stripped);
  const std::vector<std::string> texts = one.tokens.texts();
  ASSERT_EQ(texts, vek::test::cutByteByByte(stripped));
  const Outcome expected = translate(one.tokens, source);

  for (const vek::Split& split : splits) {
    SCOPED_TRACE(testing::Message() << "chunk " << split.chunkBytes << ", " << split.threads
                                    << " threads");
    Cut cut = cutSplit(source, split);
    EXPECT_EQ(cut.calls, 1);
    EXPECT_EQ(cut.stripped, stripped);
    expectReadsBack(cut.tokens, texts);
    EXPECT_EQ(translate(cut.tokens, source), expected);
    for (std::size_t segments : stretches) {
      EXPECT_EQ(translateInStretches(cut.tokens, source, segments), expected)
          << segments << " stretches";
    }
  }
}

// The demo program: every construct of the language, and a comment.
const char* const kWholeRun =
    "// demo\n"
    "func add(a, b) {\nreturn a+b;\n}\n"
    "var total = 0;\n"
    "each items {\ntotal = total+_x;\n}\n"
    "if total > 10 {\n$hint()(total);\n} else {\nlog(total);\n}\n"
    "switch mode { case 1: start(); default: stop(); }\n";

TEST(Split, SeamsAgreeWithTheWholeSource) {
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"blanks only", " \n\t \n"},
      {"a comment only", "/* ; ; */"},
      {"no token: the word is still pending", "abc"},
      {"no token: a keyword still pending", "x;var"},
      {"a keyword cut by the last blank", "if \n"},
      {"pieces that are all comment", "f();/*;*//*;*///;\n/**/g();"},
      {"a piece that is all whitespace", "a();/*;*/ \t\n /*;*/b();"},
      {"a line comment over seams", "a = 1; // ; ; ; ;\nb = 2;"},
      {"a line comment to the end", "f(); // ; ;"},
      {"a block comment over seams", "x = 1; /* ; { } ; */ y = 2;"},
      {"a block comment that is never closed", "f(); /* ; ; never closed"},
      {"a comment after the last delimiter", "f(); /* c */"},
      {"blanks after the last delimiter", "f();   \n"},
      {"/*/ opens and closes", "a();/*/;b();*/c();"},
      {"/*/ then a closing star slash", "a;/*/;*/b();"},
      {"the closing slash opens nothing", "a();/*;*//b;"},
      {"a star slash outside a comment", "x = 1; */ ; y = 2;"},
      {"markers in quotes still count", "x = \"//\";\ny = \"/*\"; */ z();"},
      {"a word across a comment", "a = b;wh/*;*/ile x {}"},
      {"a long word across a comment",
       std::string(100, 'a') + "/*;*/" + std::string(100, 'b') + " = c;d();"},
      {"a keyword across a comment", "va/*;*/r x = 1;"},
      {"a keyword across a line comment", "va//;\nr x = 1;"},
      {"a keyword across blanks and a comment", "v/*;*/ a\tr x;"},
      {"an upper-case keyword across a comment", "VA/*;*/R x;"},
      {"a keyword ends a piece and the next byte is dropped", "x();var/*;*/y = 1;"},
      {"a keyword ends a piece and a blank follows", "f();return/*;*/ x;"},
      {"return takes the byte after a line comment", "return// c\nx;"},
      {"sqfstart across a comment", "sqf/*;*/start:\nsqf\n"},
      {"a keyword at the start of a group", "x = 1;if a {}\nwhile b {}"},
      {"bytes from 0x80 up", "\xE4 = \xFF;\x80(\xC3);x = \xE4\xE4;"},
      {"bytes from 0x80 up in some pieces only", "var a = b;f(\x80);c = d;g(h);if \xFF {}"},
      {"a byte from 0x80 up across a comment", "\xE4/*;*/\xE4 = 1;"},
      {"carriage returns", "var x;\r\nvar y;\r\nf(x);\r\n"},
      {"a NUL byte", std::string("a\0b = 1;c\0();", 13)},
      {"an sqf block over groups", "sqf: a = 1; b(2); { c; } sqf\nx = 1;"},
      {"an sqf block cut off", "sqf: a; b; c;"},
      {"an expression over groups", "var x = (a + (b) = c ! d < e > f & g | h $ i);"},
      {"deep brackets over groups", "var x = (((((a)))));"},
      {"a condition over groups", "if (a) & (b | c) > d { x = 1; } else { y = 2; }"},
      {"a collection over groups", "each f(g(h)) { x(_x); }"},
      {"for clauses over groups", "for var i = 0; i < (n); i = i+1; { f(i); }"},
      {"switch sections", "switch (x) { case (1): a(); case 2: default: b(); }"},
      {"a function", "func f(a, b,) { return (a)+(b); }"},
      {"a built-in call", "$setPos(p, (q))(1, 2);"},
      {"the demo program", kWholeRun},
      {"a failure after seams", "x = 1; y = 2; z = 3 }"},
      {"a comma inside brackets ends the argument", "foo(bar(1, 2));"},
      {"a close bracket that closes nothing", "return (a) ) ;"},
      {"a stray brace", "x = 1; f(); }"},
      {"a stray case", "f(); case:"},
      {"arguments cut off", "f(a, (b), c"},
      {"an expression cut off over groups", "var x = ((a) = (b) = (c)"},
      {"return then a dropped word", "x = 1; return x"},
      {"a block left open", "if a { b = 1; c();"},
      {"a failure quoting a byte from 0x80 up", "x = 1; \xE4 \xE4;"},
  };
  const std::vector<vek::Split> splits = smallSplits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectSplitsAgree(c.source, splits, {3, 16});
  }
}

// The seams have to be real for the cases above to mean anything: a chunk of one byte puts nearly
// every delimiter at the end of a piece.
TEST(Split, SmallChunksGiveManyGroups) {
  const Cut cut = cutSplit(kWholeRun, {1, 4});
  std::size_t groups = 0;
  std::size_t lastGroup = ~std::size_t{0};
  for (auto c = cut.tokens.begin(); !cut.tokens.atEnd(c); cut.tokens.advance(c)) {
    if (c.group != lastGroup) ++groups;
    lastGroup = c.group;
  }
  EXPECT_GT(groups, 30u);
  EXPECT_FALSE(cut.tokens.contiguousText().has_value());
}

// Random sources of two kinds: bytes drawn from parts rich in delimiters, comment markers, blanks,
// keywords and their halves, which put seams inside every kind of word and comment; and real
// statements with blanks, comments and stray bytes strewn between their characters, which get far
// enough into the parser for seams to fall inside expressions, argument lists and sqf blocks.
std::string randomParts(std::mt19937& rng) {
  static const std::string_view parts[] = {
      ";", "=", "(", ")", "{", "}", ",", ":", "$", "/", "*", "//", "/*", "*/", "\n", " ", "\t",
      "\r", "var ", "if ", "sqf", "sqf:", "ret", "urn", "case", "default", "else", "each", "x",
      "ab", "\xE4"};
  std::string source;
  for (std::size_t i = 0, count = rng() % 40; i < count; ++i) source += parts[rng() % std::size(parts)];
  return source;
}

std::string randomStatements(std::mt19937& rng) {
  static const std::string_view statements[] = {
      "var x = (a+b)*c;", "f(a, (b), c);", "$setPos(p)(1, (2));", "x = y;", "return (x)==1;",
      "if (a) & b { f(); } else { g(); }", "while a < (b) { x = x+1; }",
      "for var i = 0; i < (n); i = i+1; { f(i); }", "each f(l) { g(_x); }",
      "switch (x) { case 1: a(); case 2: default: b(); }", "func f(a, b) { return (a)+b; }",
      "sqf: hint \"a;b\"; (c) sqf\n"};
  static const std::string_view noise[] = {" ", "\n", "\t", "/*;*/", "//;\n", "/*/;*/", "\xE4", ";"};
  std::string source;
  for (std::size_t i = 0, count = 1 + rng() % 4; i < count; ++i) {
    for (char ch : statements[rng() % std::size(statements)]) {
      if (rng() % 8 == 0) source += noise[rng() % std::size(noise)];
      source += ch;
    }
  }
  return source;
}

TEST(Split, RandomSourcesAgreeWithTheWholeSource) {
  std::mt19937 rng(2024);
  const std::size_t chunks[] = {2, 3, 5, 8, 64};
  for (int round = 0; round < 2500; ++round) {
    const std::string source = round % 2 == 0 ? randomParts(rng) : randomStatements(rng);
    SCOPED_TRACE(testing::Message() << "source \"" << source << "\"");
    // Split runs on several threads start threads: these sources are cheap to cut, so the runs
    // are spread over the rounds rather than all made each.
    std::vector<vek::Split> splits = {{1, 1}};
    if (round % 4 < 2) splits.push_back({chunks[round / 4 % std::size(chunks)], 1});
    if (round % 6 < 2) splits.push_back({1 + rng() % 8, 4});
    std::vector<std::size_t> stretches;
    if (round % 5 == 0) stretches.push_back(2 + rng() % 8);
    expectSplitsAgree(source, splits, stretches);
    if (testing::Test::HasFailure()) return;  // the first input that goes wrong says enough
  }
}

// Pieces of realistic size, many of them, so that the threads really overlap, and groups long
// enough for the cutters' 64-byte blocks; once translated and once ending in a failure. Bytes from
// 0x80 up stand in some stretches only, so that groups are cut both ways; and `variable` loses its
// `i` to the keyword rule, after which the cut of the whole source moves every later token.
TEST(Split, LargeSourcesAgreeWithTheWholeSource) {
  std::string source;
  for (int i = 0; i < 1000; ++i) {
    source += kWholeRun;
    source += "/* a comment ; over { lines\n } */ x" + std::to_string(i) + " = y;\n";
    if (i % 7 == 0) source += "sqf: hint \"a ; b\" ; sqf\n";
    if (i % 50 == 10) source += "variable = 1;\n";
    if (i % 50 == 30) source += "z = \xE4;\n";
  }
  const std::vector<vek::Split> splits = {{64, 8}, {4096, 4}, {65536, 8}};
  expectSplitsAgree(source, splits, {7, 64});
  source += "y = 1 }";
  expectSplitsAgree(source, splits, {7, 64});
}

}  // namespace

namespace {

// A large source cut whole on one thread is cut in place, in a pass over its stripped text once
// that is handed out, and its translation is written in what is left of the source's memory; one
// with a byte from 0x80 up is cut in fresh memory instead. Either way it must come out as the same
// source cut in pieces on several threads does.
TEST(Split, LargeSourcesCutWholeAgreeWithTheirPieces) {
  std::string ascii;
  for (int i = 0; ascii.size() < (std::size_t{17} << 20); ++i) {
    ascii += kWholeRun;
    ascii += "/* a comment */ x" + std::to_string(i) + " = variable + y;\n";
    if (i % 9 == 0) ascii += "sqf: hint \"a ; b\" ; sqf\n";
  }
  std::string high = ascii;
  high.insert(high.size() / 2, "z = \xE4;\n");
  // Bytes from 0x80 up on every line, and a word of them that widens 64 KiB at the start of the
  // first piece, before any comment there has left room.
  std::string wide = "x = " + std::string(std::size_t{64} << 10, '\xE4') + ";\n";
  for (int i = 0; wide.size() < (std::size_t{17} << 20); ++i) {
    wide += "/* a longer comment, which leaves room */ z" + std::to_string(i) + " = \"\xE4\xF6\xFC\xDF\" + y;\n";
  }
  // One word with comments in it and no delimiter after its first bytes is one piece, stripped in
  // shares on several threads: comments of both kinds stand right where the shares of four
  // threads meet, and block and line comments of a few MiB hold whole shares.
  std::string word = "x = w";
  while (word.size() < (std::size_t{18} << 20)) {
    word += "ab cd\tef\n";
    if (word.size() % 1000 < 10) word += "g/*h*/i//j\nk/";
    if (word.size() > (std::size_t{6} << 20) && word.size() < (std::size_t{6} << 20) + 20) {
      word += "/*" + std::string(std::size_t{3} << 20, 'c') + "*/";
    }
    if (word.size() > (std::size_t{12} << 20) && word.size() < (std::size_t{12} << 20) + 20) {
      word += "//" + std::string(std::size_t{3} << 20, 'l') + "\n";
    }
  }
  word += ";\n";
  for (std::size_t k = 1; k < 8; ++k) {
    const std::size_t at = word.size() / 8 * k;
    word.replace(at - 1, 6, k % 2 == 0 ? "//xx\n" : "/*xx*/");
  }
  for (const std::string& source : {ascii, high, wide, word}) {
    Cut one = cutSplit(source, whole(source));
    Cut pieces = cutSplit(source, {std::size_t{1} << 20, 4});
    ASSERT_EQ(one.calls, 1);
    ASSERT_TRUE(one.stripped == pieces.stripped);
    ASSERT_EQ(one.tokens.size(), pieces.tokens.size());
    ASSERT_TRUE(one.tokens.text() == pieces.tokens.text());
    vek::TokenList::Cursor a = one.tokens.begin(), b = pieces.tokens.begin();
    for (std::size_t i = 0; !one.tokens.atEnd(a); ++i, one.tokens.advance(a), pieces.tokens.advance(b)) {
      ASSERT_FALSE(pieces.tokens.atEnd(b)) << i;
      ASSERT_EQ(one.tokens.textAt(a), pieces.tokens.textAt(b)) << i;
    }
    EXPECT_TRUE(pieces.tokens.atEnd(b));
    EXPECT_EQ(translate(one.tokens, source), translate(pieces.tokens, source));
    // Pieces with comments and blanks to spare are cut where they stand, those with bytes from
    // 0x80 up once their text has moved into that room, and lend what they leave free to the
    // translation in stretches. The one long word is one piece.
    Cut again = cutSplit(source, {std::size_t{1} << 20, 4});
    EXPECT_EQ(again.tokens.takeUnused().empty(), source == word);
    if (source == word) {
      // Its shares start in the states that a reader notes, found from them by a short walk.
      vek::CommentEnds ends(source.size());
      ends.note(source.data(), 0, source.size());
      Cut noted;
      noted.tokens = vek::tokenizeSplit(vek::Buffer::copyOf(source), {std::size_t{1} << 20, 4},
                                        [&](std::span<const std::string_view> text) {
                                          for (std::string_view t : text) noted.stripped.append(t);
                                        },
                                        &ends);
      ASSERT_TRUE(noted.stripped == one.stripped);
      ASSERT_TRUE(noted.tokens.text() == one.tokens.text());
      EXPECT_EQ(noted.tokens.size(), one.tokens.size());
    }
    EXPECT_EQ(translateInStretches(pieces.tokens, source, 200), translate(one.tokens, source));
    // The translation wrote in memory the list lent, and none of its token text.
    EXPECT_TRUE(pieces.tokens.text() == one.tokens.text());
  }
}

}  // namespace

namespace {

// A large source with one long word in it, cut whole or in pieces, takes that word apart from the
// text around it: the cut before the word must leave it pending where no keyword can end it any
// more, its blanks go, and what follows its delimiter is cut and moved down to its end. Every
// way must agree with the rules applied a byte at a time. Some words cannot be taken apart (a
// keyword chain that does not settle, too few blanks), and are cut as any other text.
TEST(Split, LongWordsAgreeWithTheRules) {
  auto lorem = [](std::size_t bytes, std::string_view blank) {
    std::string w;
    while (w.size() < bytes) w.append("Lorem").append(blank).append("ipsum\tdolor").append(blank);
    return w;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string after = "; var y = 1; if (y) { forx = 2; }\n";
  std::string code;  // ordinary text before a word that starts a few MiB in
  for (int i = 0; code.size() < 3 * kMiB; ++i) code.append("x").append(std::to_string(i)).append(" = y + z;\n");
  const struct {
    const char* what;
    std::string source;
  } cases[] = {
      {"a quoted word between a statement and the next", "var m = \"" + lorem(17 * kMiB, " ") + "\"" + after},
      {"keywords cut off its start before blanks and bytes that go, a statement right after it",
       "x = forxif var\tsqfa" + lorem(17 * kMiB, "  ") + "ab" + after},
      {"no delimiter before it", lorem(17 * kMiB, "\n") + after},
      {"no delimiter after it, so that it never ends", "x = " + lorem(17 * kMiB, " ")},
      {"after a few MiB of code, ending one byte further on", code + "y = " + lorem(17 * kMiB, " ") + "q" + after},
      {"too few blanks", "x = " + std::string(17 * kMiB, 'a') + " b" + after},
      {"mostly blanks, its text ending in the block where it starts",
       "x = a" + std::string(17 * kMiB, ' ') + "b" + after},
      {"a keyword chain that does not settle", "x = " + [] {
         std::string chain;
         while (chain.size() < 8192) chain += "for ";
         return chain;
       }() + lorem(17 * kMiB, " ") + after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> expected = vek::test::cutByteByByte(c.source);
    for (const vek::Split& split : {whole(c.source), vek::Split{std::size_t{1} << 20, 4}}) {
      Cut cut = cutSplit(c.source, split);
      ASSERT_TRUE(cut.stripped == c.source);
      ASSERT_EQ(cut.tokens.size(), expected.size());
      std::size_t i = 0;
      for (auto at = cut.tokens.begin(); !cut.tokens.atEnd(at); cut.tokens.advance(at), ++i) {
        ASSERT_LT(i, expected.size());
        ASSERT_TRUE(cut.tokens.textAt(at) == expected[i]) << "token " << i;
      }
      EXPECT_EQ(i, expected.size());
    }
  }
}

}  // namespace

namespace {

// The comment states that a reader notes, stretch by stretch, as it reads a large source must
// lead the split cut to the same pieces as its own walk does, whatever stands where two stretches
// meet: a marker with one byte on either side, a comment that goes on over many stretches, one
// that a stretch ends in. A state noted about a source of another size is not used.
TEST(Split, CommentStatesNotedAsReadAgreeWithTheWalk) {
  constexpr std::size_t kStride = vek::CommentEnds::kStride;
  // What stands around the start of each stretch, the seam between its `before` and `after`.
  struct Seam {
    const char* before;
    const char* after;
  };
  const Seam seams[] = {
      {"x = 1; /", "/ line; comment\ny = 2;"},   // "//" cut in two
      {"x = 1; /", "* opened across the seam;"},  // "/*" cut in two, open to the next seam
      {"still inside;", " (a, b);"},
      {"still inside; *", "/ y = 2;"},            // "*/" cut in two
      {"x = 1; /", "*/ y = 2; still; */ z;"},    // "/*/" does not close itself
      {"x = 1; // line; (", "a, b) goes on\ny;"},
      {"x = 1; /* opened here", ""},             // closed a few stretches on
      {"", "(c); */ y = 2;"},
      {"x = 1; a / b /", " c;"},                  // divisions
      {"x = 1; *", "/ y;"},                     // a stray "*/" outside any comment
  };
  auto source = [&](std::size_t stretches, std::size_t tail) {
    std::string s;
    for (std::size_t j = 1; j <= stretches; ++j) {
      const Seam& seam = seams[(j - 1) % std::size(seams)];
      while (s.size() + std::strlen(seam.before) < j * kStride) s += "f(a, b); ";
      s.resize(j * kStride - std::strlen(seam.before), ' ');
      s += seam.before;
      s += seam.after;
    }
    s += std::string(tail, ';');
    return s;
  };
  for (const std::string& text : {source(2 * std::size(seams) + 1, 100), source(12, 0),
                                  source(12, 0) + "/* never closed; ", source(5, 1) + "// x"}) {
    SCOPED_TRACE(testing::Message() << text.size() << " bytes");
    vek::CommentEnds ends(text.size());
    // Noted out of order, in ranges of several stretches, as the reader's threads do.
    const std::size_t count = ends.endsIn.size();
    for (std::size_t j = count; j-- > 0;) {
      if (j % 3 != 0) continue;
      const std::size_t from = j * kStride;
      ends.note(text.data(), from, std::min(text.size(), from + 3 * kStride) - from);
    }
    const Cut expected = cutSplit(text, whole(text));
    for (const vek::Split& split : {vek::Split{kStride - 3, 4}, vek::Split{kStride / 3, 4},
                                    vek::Split{4 * kStride + 5, 3}}) {
      Cut cut;
      cut.tokens = vek::tokenizeSplit(
          vek::Buffer::copyOf(text), split,
          [&](std::span<const std::string_view> pieces) {
            for (std::string_view p : pieces) cut.stripped.append(p);
          },
          &ends);
      ASSERT_TRUE(cut.stripped == expected.stripped) << split.chunkBytes;
      ASSERT_TRUE(cut.tokens.text() == expected.tokens.text()) << split.chunkBytes;
      ASSERT_EQ(cut.tokens.size(), expected.tokens.size()) << split.chunkBytes;
    }
    // About another size, as when the file grew after it was read: the cut walks on its own.
    vek::CommentEnds wrong(text.size() + 1);
    Cut cut;
    cut.tokens = vek::tokenizeSplit(vek::Buffer::copyOf(text), {kStride / 3, 4},
                                    [&](std::span<const std::string_view> pieces) {
                                      for (std::string_view p : pieces) cut.stripped.append(p);
                                    },
                                    &wrong);
    EXPECT_TRUE(cut.stripped == expected.stripped);
  }
}

// The state a stretch ends in, as the reader notes it, against the byte-by-byte walk: markers
// dense and sparse, runs of comments longer than a vector, markers that end on a stretch's last
// byte. Each text stands in memory of exactly its size, so a read past its end shows under the
// sanitizers.
TEST(Split, CommentStateOfAStretchAgreesWithTheWalk) {
  std::mt19937_64 random(7);
  const std::string_view alphabets[] = {"/*\na ", "/*\nab", "/", "*/\n", "xxxxxxxxxxxxxxxxxxxxxxxx/*\n"};
  for (int round = 0; round < 40000; ++round) {
    const std::string_view alphabet = alphabets[round % std::size(alphabets)];
    const std::size_t n = random() % (round % 10 == 0 ? 1200 : 300);
    std::unique_ptr<char[]> text(new char[n == 0 ? 1 : n]);
    for (std::size_t i = 0; i < n; ++i) text[i] = alphabet[random() % alphabet.size()];
    vek::CommentEnds ends(n);
    ends.note(text.get(), 0, n);
    const vek::InComment walked =
        vek::walkComments(text.get(), n, vek::InComment::kNone, [](std::size_t, std::size_t) { return true; });
    ASSERT_EQ(n == 0 ? vek::InComment::kNone : ends.endsIn[0], walked) << std::string_view(text.get(), n);
  }
}

}  // namespace
