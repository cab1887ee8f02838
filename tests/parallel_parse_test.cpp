// A large token list is parsed in stretches on several threads, each stretch starting where a
// top-level block seems to end. Every guess, right or wrong, must give the translation and the
// failure that one parse from the start gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "generator.hpp"
#include "parser.hpp"

namespace {

struct Outcome {
  bool failed = false;
  std::string text;  // the translation, or the failure's message
  std::int64_t tokenIndex = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.failed ? "failure at " + std::to_string(o.tokenIndex) + ": " : "") << o.text;
}

template <typename F>
Outcome outcomeOf(F parse) {
  try {
    return {false, parse(), 0};
  } catch (const vek::Failure& f) {
    return {true, f.message, f.tokenIndex};
  }
}

// The token list in one group, or in many when `chunk` is small.
vek::TokenList tokensOf(std::string_view source, std::size_t chunk = 0) {
  const vek::Split split{chunk == 0 ? source.size() + 1 : chunk, chunk == 0 ? 1u : 3u};
  return vek::tokenizeSplit(vek::Buffer::copyOf(source), split,
                            [](std::span<const std::string_view>) {});
}

Outcome whole(const vek::TokenList& tokens) {
  return outcomeOf([&] { return std::string(vek::Parse(tokens).view()); });
}

Outcome inStretches(const vek::TokenList& tokens, std::size_t segments) {
  return outcomeOf([&] { return vek::translateSplit(tokens, 4, segments).joined(); });
}

void expectSameEverySplit(const std::string& source, const std::string& what) {
  const vek::TokenList one = tokensOf(source);
  const Outcome expected = whole(one);
  for (std::size_t chunk : {std::size_t{0}, std::size_t{7}, std::size_t{300}}) {
    const vek::TokenList tokens = chunk == 0 ? tokensOf(source) : tokensOf(source, chunk);
    for (std::size_t segments : {2, 3, 17, 64, 500}) {
      ASSERT_EQ(inStretches(tokens, segments), expected)
          << what << ", chunk " << chunk << ", " << segments << " stretches";
    }
  }
}

TEST(ParallelParse, HandWrittenSeams) {
  const std::vector<std::string> sources = {
      // Blocks at the top level, with and without else, and a switch.
      "func f(a) { return a; } if x { y = 1; } else { y = 2; } while y < 3 { y = y+1; } "
      "switch y { case 1: a(); default: b(); } each l { f(_x); } x = 1;",
      // An sqf block whose braces do not pair up fools the guess.
      "sqf: } } } sqf f(); if a { b(); } sqf: { { sqf g(); if c { d(); } h();",
      // A for header holds semicolons at the top level.
      "for i = 0; i < 3; i = i+1; { f(i); } for var j = 0; j < 2; j = j+1; { } k();",
      // Nested blocks in many layers, then a stray brace after the last one.
      "if a { if b { if c { d(); } } } e(); if f { } } g();",
      // case and default with nothing open, and an unclosed block at the end.
      "f(); if a { } case 1: g();",
      "f(); if a { } default: g();",
      "func f() { if a { b(); } x(); if c { ",
      // A failure inside a block right after a seam.
      "if a { b(); } if c { d(; } e();",
      "x = 1; } y = 2;",
      // A wrong guess whose own parse goes well past the place where the true parse stands:
      // started at `x`, the closing `sqf` is a value and all is fine, but the true parse ends
      // the sqf block there and then fails at the `;`.
      "sqf: } x = sqf ; y = 2;",
      "a(); sqf: } x = sqf ; y = 2; b();",
      // Code without blocks is cut after a semicolon, which an sqf block also holds.
      "f(); sqf: a; b; c; sqf g(); h(); sqf: ; ; sqf x = 1; $hint()(a, b); y = 2;",
      "sqf: a; b; sqf",
  };
  for (const std::string& s : sources) expectSameEverySplit(s, s);
}

TEST(ParallelParse, GeneratedPrograms) {
  for (vekbench::Shape shape : {vekbench::Shape::kOrdinary, vekbench::Shape::kNesting,
                                vekbench::Shape::kSqf, vekbench::Shape::kHighBytes,
                                vekbench::Shape::kCalls}) {
    for (std::uint64_t seed : {1, 2}) {
      std::string source;
      vekbench::generate(shape, 60000, seed, source);
      expectSameEverySplit(source, "shape " + std::to_string(static_cast<int>(shape)));
    }
  }
}

// Flat code with more top-level statements in a stretch than the parse keeps the starts of, and
// an sqf block full of semicolons in the middle, where guesses go wrong.
TEST(ParallelParse, LongFlatCode) {
  std::string source;
  for (int i = 0; i < 150000; ++i) source += "f();";
  source += "sqf: ";
  for (int i = 0; i < 1000; ++i) source += "a; ";
  source += "sqf\n";
  for (int i = 0; i < 150000; ++i) source += "g();";
  expectSameEverySplit(source, "flat code");
}

// Broken programs: a byte taken out or a token put in at a random place, so that failures land
// before, inside and after the stretches and their seams.
TEST(ParallelParse, BrokenProgramsFailTheSame) {
  std::string base;
  vekbench::generate(vekbench::Shape::kOrdinary, 6000, 7, base);
  const std::vector<std::string> inserts = {"}", "{", ";", " else ", " case ", "(", ")", "sqf"};
  std::mt19937_64 random(42);
  for (int trial = 0; trial < 150; ++trial) {
    std::string source = base;
    const std::size_t at = random() % source.size();
    if (trial % 3 == 0) {
      source.erase(at, 1);
    } else {
      source.insert(at, inserts[random() % inserts.size()]);
    }
    const vek::TokenList tokens = tokensOf(source, 97);
    const Outcome expected = whole(tokens);
    for (std::size_t segments : {5, 40}) {
      ASSERT_EQ(inStretches(tokens, segments), expected) << "trial " << trial;
    }
  }
}

// A parameter list too long for one thread is shared among several, when it is plain names and
// commas; anything else in it, in any place, must give what one parse gives, and so must the
// warnings noted about its names.
TEST(ParallelParse, LongParameterLists) {
  std::string names;
  for (int i = 0; names.size() < (std::size_t{3} << 19); ++i) {
    names += (i % 1000 == 0 ? "hint" : "p" + std::to_string(i)) + ", ";
  }
  names.resize(names.size() - 2);
  const std::size_t middle = names.find(',', names.size() / 2);
  struct Case {
    std::string what, list;
  };
  const std::vector<Case> cases = {
      {"plain", names},
      {"trailing comma", names + ","},
      {"empty name", names.substr(0, middle) + ", ," + names.substr(middle)},
      {"two names", names.substr(0, middle) + " x" + names.substr(middle)},
      {"a bracket", names.substr(0, middle) + ", (" + names.substr(middle)},
      {"a brace", names.substr(0, middle) + ", {" + names.substr(middle)},
      {"comma first", ", " + names},
      {"two commas", names.substr(0, middle) + ",," + names.substr(middle)},
      {"a keyword", names.substr(0, middle) + ", varx" + names.substr(middle)},
      {"a bracket before a name", names.substr(0, middle) + ", (" + names.substr(middle + 1)},
      {"trailing comma and blank", names + ", "},
      {"never closed", names + " { x = 1; }"},
  };
  auto key = [](const vek::Hit& h) { return std::tuple(h.offset, h.length, h.note, h.left, h.right); };
  auto sortedHits = [&](std::vector<vek::Hit> hits) {
    std::sort(hits.begin(), hits.end(), [&](const vek::Hit& a, const vek::Hit& b) { return key(a) < key(b); });
    std::vector<decltype(key(hits[0]))> keys;
    for (const vek::Hit& h : hits) keys.push_back(key(h));
    return keys;
  };
  // A list that the source ends in, with no `)` after it.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{4099}}) {
    const vek::TokenList tokens = tokensOf("f(); func g(" + names, chunk);
    ASSERT_EQ(inStretches(tokens, 9), whole(tokens)) << "cut off, chunk " << chunk;
  }
  for (const Case& c : cases) {
    const std::string source = "f(); func g(" + c.list + ") { return 0; } h();";
    for (std::size_t chunk : {std::size_t{0}, std::size_t{4099}, std::size_t{100000}}) {
      const vek::TokenList tokens = tokensOf(source, chunk);
      std::vector<vek::Hit> wholeHits, splitHits;
      vek::ParseOptions options;
      options.hits = &wholeHits;
      const Outcome expected = outcomeOf([&] { return std::string(vek::Parse(tokens, options).view()); });
      options.hits = &splitHits;
      for (std::size_t segments : {2, 9}) {
        splitHits.clear();
        const Outcome split = outcomeOf([&] { return vek::translateSplit(tokens, 4, segments, options).joined(); });
        ASSERT_EQ(split, expected) << c.what << ", chunk " << chunk << ", " << segments << " stretches";
        if (!expected.failed) {
          EXPECT_EQ(sortedHits(splitHits), sortedHits(wholeHits)) << c.what << ", chunk " << chunk;
        }
        // Without notes the shares are counted from their bits rather than walked name by name.
        ASSERT_EQ(inStretches(tokens, segments), expected)
            << c.what << " without notes, chunk " << chunk << ", " << segments << " stretches";
      }
    }
  }
}

// Texts of many MiB copied as they stand (an sqf block, one word, one expression) are copied in
// shares on several threads, from one group or from many.
TEST(ParallelParse, LongCopies) {
  std::string block, word, expression;
  while (block.size() < (std::size_t{9} << 19)) block += "_u setDamage 0; hint \"sq f\"; ";
  word.assign(std::size_t{9} << 19, 'w');
  while (expression.size() < (std::size_t{9} << 19)) expression += "a + (b * c) - ";
  const std::vector<std::string> sources = {
      "f(); sqf: " + block + " sqf g();",
      "f(); sqf: " + block + " g();",  // never closed
      "f(); x = " + word + "; g();",
      "x = " + word + "; if (a) { y = " + word + "; } z = " + word + "; g();",
      "f(); x = (" + word + ") + (b" + word + "); h(" + word + ", (" + word + ")); g();",
      "f(); var x = " + expression + "1; g();",
      "f(); each " + expression + "l { h(); } g();",
  };
  for (const std::string& source : sources) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{100000}}) {
      const vek::TokenList tokens = tokensOf(source, chunk);
      const Outcome expected = whole(tokens);
      for (std::size_t segments : {2, 9}) {
        ASSERT_EQ(inStretches(tokens, segments), expected)
            << source.substr(0, 20) << ", chunk " << chunk << ", " << segments << " stretches";
      }
    }
  }
}

// An expression that runs through whole groups is searched for its end on several threads, in
// stretches of the groups after it; however it ends, in whichever stretch, and with brackets open
// across any number of them, the parse must end where one search from its start ends.
TEST(ParallelParse, LongExpressions) {
  std::string e;
  while (e.size() < (std::size_t{9} << 19)) e += "a + (b * c) - ";
  const std::vector<std::string> sources = {
      "f(); var x = " + e + "1; g();",
      "f(); h(" + e + "1); g();",
      "f(); h(" + e + "(1), 2); g();",
      "f(); var x = (" + e + "1) * 2; g();",
      "f(); var x = ((" + e + "1) + (" + e + "2)); g();",
      "f(); if (" + e + "1) { h(); } g();",
      "f(); var x = " + e + ") + " + e + "1; g();",
      "f(); var x = " + e + "1",
      "f(); var x = (" + e + "1",
  };
  for (const std::string& source : sources) {
    for (std::size_t chunk : {std::size_t{100000}, std::size_t{2600000}}) {
      const vek::TokenList tokens = tokensOf(source, chunk);
      const Outcome expected = whole(tokens);
      for (std::size_t segments : {2, 9}) {
        ASSERT_EQ(inStretches(tokens, segments), expected)
            << source.substr(0, 20) << "..." << source.substr(source.size() - 20) << ", chunk "
            << chunk << ", " << segments << " stretches";
      }
    }
  }
}

TEST(ParallelParse, EmptyListFailsAsParseDoes) {
  const vek::TokenList none = tokensOf("// nothing");
  EXPECT_EQ(inStretches(none, 8), whole(none));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Programs of many MiB take the binary's ways for large input: the read on several threads, the
// source stripped and cut in pieces, and the parse in stretches. What it prints must be what one
// pass over everything gives.
TEST(LargeInput, TranslatesAsOnePassDoes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vek_large_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "in");
  struct Case {
    vekbench::Shape shape;
    std::string breakWith;  // put in at four fifths of the source, or nothing
  };
  const std::vector<Case> cases = {{vekbench::Shape::kOrdinary, ""},
                                   {vekbench::Shape::kHighBytes, ""},
                                   {vekbench::Shape::kCrlf, ""},
                                   {vekbench::Shape::kWord, ""},
                                   {vekbench::Shape::kOrdinary, "}"},
                                   {vekbench::Shape::kOrdinary, " x( "}};
  for (const Case& c : cases) {
    std::string source;
    vekbench::generate(c.shape, std::size_t{9} << 20, 3, source);
    if (!c.breakWith.empty()) source.insert(source.find('\n', source.size() / 5 * 4) + 1, c.breakWith);
    std::ofstream(dir / "in" / "simple.vek", std::ios::binary) << source;

    const std::string stripped = vek::removeComments(source);
    const vek::TokenList tokens = tokensOf(source);
    const Outcome expected = whole(tokens);
    ASSERT_EQ(expected.failed, !c.breakWith.empty()) << "the case does not test what it says";
    const std::string command = "cd '" + dir.string() + "' && '" VEK_BINARY "' > out 2> err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string what = "shape " + std::to_string(static_cast<int>(c.shape)) + " " + c.breakWith;
    if (expected.failed) {
      EXPECT_EQ(WEXITSTATUS(status), 2) << what;
      EXPECT_EQ(readFile(dir / "out"), stripped + "\n") << what;
      const std::string err = readFile(dir / "err");
      EXPECT_EQ(err.substr(0, err.find('\n')), "panic: " + expected.text) << what;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << what;
      EXPECT_TRUE(readFile(dir / "out") == stripped + "\n" + expected.text + "\n") << what;
      EXPECT_EQ(readFile(dir / "err"), "") << what;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
