#include "tokenizer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cutting.hpp"
#include "generator.hpp"
#include "parser.hpp"
#include "reference_cut.hpp"

namespace {

std::vector<std::string> cut(std::string_view source) {
  const vek::TokenList list = vek::cutTokens(vek::Buffer::copyOf(vek::removeComments(source)));
  std::vector<std::string> texts = list.texts();
  EXPECT_EQ(list.size(), texts.size()) << "the count of " << source;
  return texts;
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
      {"a && b;", {"a", "&", "&", "b", ";"}},
      {"hint \"a b\";", {"hint\"ab\"", ";"}},
      {"x", {}},
      {"", {}},
      {" \t\n", {}},
      {"iffy", {"if"}},
      {"if", {}},  // the keyword is still pending when the input ends
      {"if(x)", {"if", "(", "x", ")"}},
      {"ifvar;", {"if", "ar", ";"}},
      {"variable;", {"var", "able", ";"}},
      {"caseX:", {"case", ":"}},
      {"format;", {"for", "at", ";"}},
      {"foreach x {", {"for", "achx", "{"}},
      {"v a\tr x;", {"var", "x", ";"}},  // whitespace inside a word is dropped, not a cut
      {"VAR x;", {"VAR", "x", ";"}},
      {"If(a)", {"If", "(", "a", ")"}},
      {"else if b {", {"elseifb", "{"}},
      {"sqfstart\n", {"sqf"}},
      {"x;var", {"x", ";"}},          // a keyword still pending at the end is no token
      {"x;var \n", {"x", ";", "var"}},  // but whitespace after it cuts it
      {"x;if\n", {"x", ";", "if"}},
      {"x;v a\tr y;", {"x", ";", "var", "y", ";"}},
      {"x;if var y", {"x", ";", "if", "var"}},  // the word cut last is pending at the end
      {"x;if\xE4var ", {"x", ";", "if", "var"}},  // a byte from 0x80 up dropped whole
      // A cut just past a 64-byte block, then a dropped byte: dropped once.
      {std::string(60, 'a') + ";var forx;", {std::string(60, 'a'), ";", "var", "for", ";"}},
      {"sqfstart:", {"sqf", "tart", ":"}},
      {std::string("a\0b;", 4), {std::string("a\0b", 3), ";"}},
      {"a//b\nc;", {"ac", ";"}},
      {"/*/x;", {"x", ";"}},
      {"/* open", {}},
      {"return// c\nx;", {"return", ";"}},
      {"a/b;", {"a/b", ";"}},
      {"var x;\r\nvar y;", {"var", "x", ";", "\rvary", ";"}},
      {"\xE4;", {"\xC3\xA4", ";"}},
      {"\x80\xFF;", {"\xC2\x80\xC3\xBF", ";"}},
      {"x=;{}()<>!,:&|$", {"x", "=", ";", "{", "}", "(", ")", "<", ">", "!", ",", ":", "&", "|", "$"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.source), c.tokens) << c.source;
}

TEST(Tokenizer, RemovesComments) {
  struct Case {
    std::string source, stripped;
  };
  const Case cases[] = {
      {"a/*b*/c", "ac"},
      {"/*/", ""},
      {"/**/x", "x"},
      {"/*x**/y", "y"},
      {"/*x*//y", "/y"},       // the '/' that closes a comment cannot open the next one
      {"a/*b*/*/c", "a*/c"},
      {"/* open", ""},
      {"/*", ""},
      {"/* *", ""},
      {"a//b", "a"},
      {"a//", "a"},
      {"a//b\nc", "ac"},       // the newline goes with the comment
      {"//\n\n", "\n"},
      {"\"//\"x", "\""},       // quotes do not protect comment markers
      {"/", "/"},
      {"a/", "a/"},
      {"a/b/c", "a/b/c"},
      {"x*/", "x*/"},
      {std::string("a\0/\0b", 5), std::string("a\0/\0b", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(vek::removeComments(c.source), c.stripped) << c.source;
}

// The stripping looks at whole 64-byte blocks; it must agree with the walk from marker to marker
// wherever the markers fall, across block ends and at the very end.
TEST(Tokenizer, StripsCommentsAsTheMarkerWalkDoes) {
  const std::string_view alphabets[] = {"/*\na", "/* \n*/x;/", "ab/\xE4*\n\n"};
  std::mt19937 rng(11);
  for (std::string_view alphabet : alphabets) {
    for (int round = 0; round < 400; ++round) {
      const std::size_t len = round < 300 ? rng() % 300 : rng() % 5000;
      std::string text;
      for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
      std::string expected;
      vek::forEachKeptRun(text, [&](std::size_t from, std::size_t to) {
        expected.append(text, from, to - from);
        return true;
      });
      ASSERT_EQ(vek::removeComments(text), expected) << text;
    }
  }
}

TEST(Tokenizer, ScanHelpersStopAtTheEnd) {
  EXPECT_EQ(vek::nextChar("ab", 0), 'b');
  EXPECT_EQ(vek::nextChar("ab", 1), '0');
  EXPECT_EQ(vek::nextChar("ab", 7), '0');
  EXPECT_EQ(vek::nextChar("", 0), '0');

  EXPECT_EQ(vek::skipSingleLineComment("a/b\nc", 2), 3u);
  EXPECT_EQ(vek::skipSingleLineComment("a\n", 1), 1u);
  EXPECT_EQ(vek::skipSingleLineComment("ab", 1), 2u);
  EXPECT_EQ(vek::skipSingleLineComment("ab", 2), 2u);

  EXPECT_EQ(vek::skipMultiLineComment("/**/", 1), 3u);
  EXPECT_EQ(vek::skipMultiLineComment("/*/", 1), 2u);
  EXPECT_EQ(vek::skipMultiLineComment("/*", 1), 3u);
  EXPECT_EQ(vek::skipMultiLineComment("/* *", 1), 5u);  // a '*' in the last byte closes nothing
  EXPECT_EQ(vek::skipMultiLineComment("/*", 2), 3u);
}

TEST(Tokenizer, TableLookups) {
  EXPECT_TRUE(vek::byteArrayContains(vek::delimiter, '$'));
  EXPECT_FALSE(vek::byteArrayContains(vek::delimiter, '/'));
  EXPECT_FALSE(vek::byteArrayContains(vek::whitespace, '\r'));
  EXPECT_FALSE(vek::byteArrayContains("", 'a'));
  EXPECT_TRUE(vek::stringArrayContains(vek::keywords, "sqfstart"));
  EXPECT_FALSE(vek::stringArrayContains(vek::keywords, "sqfs"));
  EXPECT_FALSE(vek::stringArrayContains(vek::keywords, "VAR"));
  EXPECT_FALSE(vek::stringArrayContains(vek::keywords, ""));
}

// The cutting rules keep their own copy of the tables for speed; they must say the same thing.
TEST(Tokenizer, CuttingRulesAgreeWithTheTables) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(vek::cutting::kClass[b] == vek::cutting::kDelimiter,
              vek::byteArrayContains(vek::delimiter, c)) << b;
    EXPECT_EQ(vek::cutting::kClass[b] == vek::cutting::kWhitespace,
              vek::byteArrayContains(vek::whitespace, c)) << b;
  }
  EXPECT_EQ(vek::delimiter.size(), 14u);
  EXPECT_EQ(vek::keywords.size(), 14u);
  // Every keyword, in any case, is cut off by the byte that follows it; no proper prefix is.
  for (std::string_view k : vek::keywords) {
    std::string upper(k);
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    if (k == "sqfstart") continue;  // never completed: `sqf` is cut off first
    for (const std::string& w : {std::string(k), upper}) {
      EXPECT_EQ(cut(w + "x;"), (std::vector<std::string>{w, ";"})) << w;
      const std::string prefix = w.substr(0, w.size() - 1);
      EXPECT_EQ(cut(prefix + "~;"), (std::vector<std::string>{prefix + "~", ";"})) << w;
    }
  }
}

// The list marks where each token starts with one bit; every way of reading a token back must
// agree, across long tokens and many bit words.
TEST(Tokenizer, TokenListReadsBackEveryToken) {
  std::string source;
  std::vector<std::string> expected;
  const std::size_t lengths[] = {1, 254, 255, 256, 70000, 3};
  for (int i = 0; i < 1200; ++i) {
    std::string word(lengths[i % 6], static_cast<char>('a' + i % 3 * 11));  // a, l, w: no keyword
    source += word + ";";
    expected.push_back(word);
    expected.push_back(";");
  }
  vek::TokenList list = vek::cutTokens(vek::Buffer::copyOf(source));
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_EQ(list.texts(), expected);
  for (std::size_t i : {0ul, 1ul, 255ul, 256ul, 257ul, 511ul, 512ul, 1999ul, 2399ul}) {
    EXPECT_EQ(list[i].token, expected[i]) << i;
  }
  EXPECT_EQ(list[expected.size()].token, "") << "past the end";
  vek::TokenList::Cursor from = list.seek(4), to = list.seek(7);
  EXPECT_EQ(list.between(from, to), expected[4] + expected[5] + expected[6]);
  EXPECT_TRUE(list.atEnd(list.seek(list.size())));
  EXPECT_EQ(list.indexOf(list.seek(1999)), 1999u);
}

TEST(Tokenizer, AgreesWithTheRulesOneByteAtATime) {
  // Texts drawn from a small alphabet hit keywords, runs of whitespace, long words and high bytes
  // at every offset of the 64-byte blocks; lengths around the block size test the ends.
  const std::string_view alphabets[] = {
      "varifwhlesctdunoq VARIF\t\n;=(){}", "ab ;\n", "xyz\x80\xE4\xFF ;(", "e a c h f o r\t;",
      "varif\xC3\xA4\xFF ;\n"};
  // Texts drawn from pieces that are keywords chain cuts, drops and high bytes across the blocks.
  const std::vector<std::string_view> words = {"var", "for", "if", "sqf", " ",  " ", "x",
                                               "\xE4", ";",  "\r\n", "e",   "(", "\t"};
  std::mt19937 rng(7);
  for (std::size_t kind = 0; kind <= std::size(alphabets); ++kind) {
    for (int round = 0; round < 300; ++round) {
      const std::size_t len = round < 200 ? rng() % 200 : rng() % 5000;
      std::string text;
      while (text.size() < len) {
        if (kind < std::size(alphabets)) {
          text += alphabets[kind][rng() % alphabets[kind].size()];
        } else {
          text += words[rng() % words.size()];
        }
      }
      for (int ending = 0; ending < 2; ++ending) {
        if (ending == 1) text += '\n';  // whitespace at the very end still cuts a keyword
        const vek::TokenList list = vek::cutTokens(vek::Buffer::copyOf(text));
        const std::vector<std::string> expected = vek::test::cutByteByByte(text);
        ASSERT_EQ(list.texts(), expected) << text;
        ASSERT_EQ(list.size(), expected.size()) << text;
      }
    }
  }
}

// The keyword rule runs some way behind the text it cuts, a few hundred bytes at a time; texts
// long enough to run it many times, with comments or without, must cut as the rules do. Keywords
// that drop the byte after them, one byte or two, many to a block, move the text being cut while
// the rule looks at it.
TEST(Tokenizer, CutsLongTextsAsTheRulesDo) {
  const std::vector<std::vector<std::string_view>> mixtures = {
      {"var", "for", "if", "sqf", "each", "x", "\xE4", " ", ";", "\n", "e", "(", "IF"},
      {"ifx", "ifx", "ifx", "ifx", "varq", " ", ";"},
      {"if\xE4", "for\xFF", "if", "\xE4", "\n"},
      {"if\xE4"},  // a keyword and a dropped byte from 0x80 up, over and over: one long chain
      {"var a = b;\n", "if x { y(); }\n", "/* c ; */", "// d\n", "returnz;", "caseq:", "\t"},
      // Keywords that whitespace or a delimiter ends, chains of them in any case across the
      // windows, and no byte dropped: every batch is taken whole.
      {"return ", "true ", "If\t", "var\n", "(", ";", "x ", "each ", "FALSE\n", "case ", "sqf "},
      // Comments, divisions and bytes from 0x80 up, in and out of comments, in the same blocks.
      {"var a;\n", "/* \xE4 */", "// \xFF\n", "\xE4", "if\xE4", " ", ";", "x/y", "*/", "/", "\n"},
  };
  std::mt19937 rng(17);
  for (const std::vector<std::string_view>& words : mixtures) {
    for (int round = 0; round < 12; ++round) {
      const std::size_t len = 1000 + rng() % 60000;
      std::string text;
      while (text.size() < len) text += words[rng() % words.size()];
      if (round % 2 == 1) text += ' ';  // whitespace at the very end still cuts a keyword
      const std::string stripped = vek::removeComments(text);
      const std::vector<std::string> expected = vek::test::cutByteByByte(stripped);
      ASSERT_EQ(vek::cutTokens(vek::Buffer::copyOf(stripped)).texts(), expected) << text;
      const vek::TokenList whole = vek::tokenizeSplit(
          vek::Buffer::copyOf(text), {text.size() + 1, 1}, [](std::span<const std::string_view>) {});
      ASSERT_EQ(whole.texts(), expected) << text;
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

// A source cut whole keeps its token bits, and its token text when that fits too, in its buffer's
// capacity past its bytes, which may hold anything, and writes its translation in front of them.
TEST(Tokenizer, TokensInTheSourcesOwnCapacityStartClearAndOutlastItsTranslation) {
  struct Case {
    std::size_t source, capacity;
  };
  // Bits and text in the source's huge page; bits there and the text in a mapping of its own;
  // the bits' room partly there and partly past the buffer's end, where it grows.
  for (const Case c : {Case{300 << 10, std::size_t{2} << 20}, Case{5 << 19, std::size_t{4} << 20},
                       Case{3500 << 10, std::size_t{4} << 20}}) {
    SCOPED_TRACE(c.source);
    // Calls translate to more bytes than they take, so the translation grows past the source.
    std::string text;
    while (text.size() < c.source) text += "f();\ng(a, b);\n";
    vek::Buffer stale(c.capacity);
    stale.resize(stale.capacity());
    std::memset(stale.data(), 0xff, stale.size());
    stale.resize(0);
    stale.append(text);
    const vek::Split whole{text.size() + 1, 1};
    auto nothing = [](std::span<const std::string_view>) {};
    const vek::TokenList fresh = vek::tokenizeSplit(vek::Buffer::copyOf(text), whole, nothing);
    const vek::TokenList reused = vek::tokenizeSplit(std::move(stale), whole, nothing);
    ASSERT_EQ(reused.size(), fresh.size());
    ASSERT_EQ(reused.texts(), fresh.texts());
    const vek::Buffer expected = vek::Parse(fresh);
    const vek::Buffer translated = vek::Parse(reused);
    ASSERT_GT(translated.size(), text.size());
    EXPECT_EQ(translated.view(), expected.view());
    EXPECT_EQ(reused.texts(), fresh.texts());
  }
}

// Bytes that can only be read, ending right before a page that cannot be touched at all, as a
// mapped file whose size is a multiple of the page size does: a read past the end, or a write
// into them, faults.
class Guarded {
 public:
  explicit Guarded(std::string_view bytes) {
    const std::size_t page = 4096;
    pages_ = (bytes.size() + page - 1) / page * page;
    base_ = static_cast<char*>(mmap(nullptr, pages_ + page, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    data_ = base_ + (pages_ - bytes.size());
    std::memcpy(data_, bytes.data(), bytes.size());
    mprotect(base_, pages_, PROT_READ);
    mprotect(base_ + pages_, page, PROT_NONE);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() { munmap(base_, pages_ + 4096); }
  const char* data() const { return data_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t pages_ = 0;
};

// A source read from memory of its own, as a mapped file is, is stripped into fresh memory and cut
// as the same source in place is, on every path: one pass for a small source,
// two for a large one (which cuts its stripped text in place, or into fresh memory when it holds
// bytes from 0x80 up), and pieces, which are stripped in place after a copy.
TEST(Tokenizer, ASourceReadFromElsewhereCutsAsInPlace) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"a comment across the last block", std::string(4096 - 3, ' ') + "/*"},
      {"a division at the very end", std::string(4090, 'x') + "a / b/"},
      {"a line comment without its newline", "x = 1; // " + std::string(8200, 'y')},
  };
  for (const vekbench::Shape shape : {vekbench::Shape::kOrdinary, vekbench::Shape::kHighBytes,
                                      vekbench::Shape::kLineComments}) {
    Case c{"generated", ""};
    vekbench::generate(shape, std::size_t{200} << 10, 5, c.text);
    // Ending on a page boundary, where the next byte cannot be read.
    c.text.resize(c.text.size() / 4096 * 4096);
    cases.push_back(c);
    if (shape != vekbench::Shape::kOrdinary) continue;
    // Sizes whose tokens stand partly or wholly in the last huge page of the buffer, and one
    // large enough to be stripped in a pass of its own.
    const std::string once = c.text;
    for (const std::size_t size : {std::size_t{5} << 19, std::size_t{7} << 19, std::size_t{17} << 20}) {
      while (c.text.size() < size) c.text += once;
      cases.push_back(c);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.text.size()) + " bytes");
    const std::size_t n = c.text.size();
    // Pieces are all copied first, whatever their size.
    const std::vector<vek::Split> splits =
        n < (std::size_t{4} << 20) ? std::vector<vek::Split>{{n + 1, 1}, {n / 3 + 1, 3}}
                                   : std::vector<vek::Split>{{n + 1, 1}};
    for (const vek::Split split : splits) {
      std::string expectedText, text;
      auto keep = [](std::string& into) {
        return [&into](std::span<const std::string_view> pieces) {
          for (std::string_view p : pieces) into.append(p);
        };
      };
      const vek::TokenList expected =
          vek::tokenizeSplit(vek::Buffer::copyOf(c.text), split, keep(expectedText));
      const Guarded from(c.text);
      const vek::TokenList list =
          vek::tokenizeSplit(std::string_view(from.data(), n), split, keep(text));
      ASSERT_EQ(text, expectedText) << split.chunkBytes;
      ASSERT_EQ(list.size(), expected.size()) << split.chunkBytes;
      vek::TokenList::Cursor a = list.begin(), b = expected.begin();
      for (; !expected.atEnd(b); list.advance(a), expected.advance(b)) {
        ASSERT_FALSE(list.atEnd(a));
        ASSERT_EQ(list.textAt(a), expected.textAt(b)) << split.chunkBytes;
      }
    }
  }
}

TEST(Buffer, SplitTailKeepsBothPartsApart) {
  vek::Buffer b(std::size_t{8} << 20);
  b.append("head");
  const std::size_t before = b.capacity();
  vek::Buffer tail = b.splitTail(b.size());
  ASSERT_GT(tail.capacity(), 0u);
  EXPECT_EQ(b.capacity() + tail.capacity(), before);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tail.data()) % (std::uintptr_t{2} << 20), 0u);
  EXPECT_TRUE(tail.empty());
  tail.append(std::string(tail.capacity() + 1, 't'));  // grows on its own
  b.append("more");
  EXPECT_EQ(b.view(), "headmore");
  EXPECT_EQ(tail.view(), std::string(tail.size(), 't'));
  vek::Buffer small(4096);
  EXPECT_EQ(small.splitTail(0).capacity(), 0u);  // nothing past a huge-page boundary to give
}

}  // namespace
