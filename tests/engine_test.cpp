// Engine mode's translations, the warnings that need the parser, and the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "translate.hpp"

namespace {

// Warnings are off and one thread parses, so callers of this helper check output and failure text;
// the tests that look at diagnostics call `translate` themselves.
vek::Result engine(std::string_view source) {
  return vek::translate(source, {.engine = true, .warnings = false, .threads = 1});
}

TEST(Engine, TranslatesTheConstructsTheEngineRejectsOtherwise) {
  struct Case {
    const char* source;
    const char* sqf;
  };
  // A side holding one expression stays in its own parentheses, while two or more become an array:
  // `(getPos(b))` is kept as it is, but `(1, 2, 0)` turns into `[1, 2, 0]`. An empty side vanishes
  // together with its brackets, as in `player;`.
  const Case cases[] = {
      // Built-in calls: each side nothing, (A) or [A, B].
      {"$hint()(\"x\");", "hint (\"x\");\n"},
      {"$setPos(u)(getPos(b));", "(u) setPos (getPos(b));\n"},
      {"$setPos(u)(1, 2, 0);", "(u) setPos [1, 2, 0];\n"},
      {"$player()();", "player;\n"},
      {"$call(a, b)(f);", "[a, b] call (f);\n"},
      {"$foo(a)();", "(a) foo;\n"},
      {"$f((a), (b))((d));", "[(a), (b)] f ((d));\n"},
      // Returns break out of the scope their function names first.
      {"func f(a) { if a { return 1; } while a { return; } }",
       "f = {\nscopeName \"vekReturn\";\na = _this select 0;\nif (a) then {\n"
       "(1) breakOut \"vekReturn\";\n};\nwhile {a} do {\nbreakOut \"vekReturn\";\n};\n};\n"},
      {"func f() { func g() { return 1; } g(); }",
       "f = {\ng = {\nscopeName \"vekReturn\";\n(1) breakOut \"vekReturn\";\n};\n[] call g;\n};\n"},
      {"func f() { func g() { } return a+b; }",
       "f = {\nscopeName \"vekReturn\";\ng = {\n};\n(a+b) breakOut \"vekReturn\";\n};\n"},
      {"func f() { x = 1; }", "f = {\nx = 1;\n};\n"},
      {"x = 1;\nreturn x==1;",
       "scopeName \"vekReturn\";\nx = 1;\n(x==1) breakOut \"vekReturn\";\n"},
      {"func f() { return 1; }\nfunc g() { }\nif a { return; }",
       "scopeName \"vekReturn\";\nf = {\nscopeName \"vekReturn\";\n(1) breakOut \"vekReturn\";\n"
       "};\ng = {\n};\nif (a) then {\nbreakOut \"vekReturn\";\n};\n"},
      // Switch: fall-through labels end in `;`, default takes its block directly.
      {"switch x { case 1: case 2: a(); default: }",
       "switch (x) do {\ncase 1;\ncase 2:\n{\n[] call a;\n};\ndefault {};\n};\n"},
      {"switch x { case 1: default: b(); }",
       "switch (x) do {\ncase 1:\n{\n};\ndefault {\n[] call b;\n};\n};\n"},
      {"switch x { default: case 1: }", "switch (x) do {\ndefault {};\ncase 1;\n};\n"},
      {"switch x { case 1: a(); }", "switch (x) do {\ncase 1:\n{\n[] call a;\n};\n};\n"},
      // Everything else as always.
      {"var x = 1; each l { f(_x); } sqf: a b; sqf\n",
       "x = 1;\n{\n[_x] call f;\n} forEach (l);\nab;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const vek::Result r = engine(c.source);
    // The assertion ends the test at the first source that fails to translate, because its output
    // could not be compared with anything useful.
    ASSERT_TRUE(r.ok) << r.failure;
    // The table leaves out the newline that closes the whole output. `$player()();` is listed as
    // `player;\n`, and the translation must be `player;\n\n`.
    EXPECT_EQ(r.output, std::string(c.sqf) + "\n");
  }
}

TEST(Engine, FailsWhereThePlainTranslationFails) {
  // The inputs break in different places: a missing semicolon, an unclosed bracket or block, a
  // label without its colon, and a `$` with nothing after it. Several hold constructs that engine
  // mode writes differently, so the error must not depend on which form is being written.
  const char* sources[] = {"return x", "$hint()(x)", "$hint(x;", "switch x { default: ",
                           "func f() { return 1; ", "switch x { case 1 }", "$"};
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    const vek::Result plain = vek::translate(source, {.warnings = false});
    const vek::Result eng = engine(source);
    // A source that the plain translation accepts would leave no failure text to compare, so the
    // test stops here instead of going on.
    ASSERT_FALSE(plain.ok);
    EXPECT_FALSE(eng.ok);
    EXPECT_EQ(eng.failure, plain.failure);
    EXPECT_TRUE(eng.output.empty());
  }
}

TEST(Engine, ManyFunctionsThatReturnEachGetTheirScope) {
  // The top-level scope name comes first although the `return;` that calls for it is the last
  // statement of the source. The translator must therefore put text ahead of 2000 functions it has
  // already met, and ahead of each body as well.
  std::string source, expected = "scopeName \"vekReturn\";\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    source += "func f" + n + "() { return " + n + "; }\n";
    expected += "f" + n + " = {\nscopeName \"vekReturn\";\n(" + n + ") breakOut \"vekReturn\";\n};\n";
  }
  source += "return;\n";
  expected += "breakOut \"vekReturn\";\n\n";
  EXPECT_EQ(engine(source).output, expected);
}

// Token soups, mostly broken: engine mode fails exactly where the plain translation fails, writes
// the same text for programs without the constructs it changes, and draws the same warnings about
// names and calls.
TEST(Engine, DiffersFromThePlainTranslationOnlyWhereItMeansTo) {
  // Whole statements and the opening and closing of blocks, with a few loose tokens that break
  // them now and then.
  const char* pieces[] = {"var count = 1;", "x = 1;", "log(x, y);", "$hint()(x);", "$setPos(a)(b);",
                          "$hnit(a)();", "$player()();", "return x+1;", "return;", "if x {",
                          "} else {", "}", "}", "}", "while x {", "switch x {", "case 1:",
                          "default:", "func f(a, name) {", "each units {", "sqf: a; sqf\n",
                          "_y = 2;", ";", "(", ","};
  // The standard fixes the sequence of `mt19937_64` for a given seed, and the code takes
  // remainders instead of using a distribution, whose results may differ between libraries. The
  // same soups thus appear on every platform, which the count checked at the end relies on.
  std::mt19937_64 rng(14);
  int succeeded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string source;
    // A trial joins 1 to 12 pieces, short enough that some of them come out well formed by chance.
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) {
      source.append(pieces[rng() % std::size(pieces)]).append("\n");
    }
    SCOPED_TRACE(source);
    // Warnings stay at their default, on, because the diagnostics of both modes are compared
    // further down.
    const vek::Result plain = vek::translate(source, {.threads = 1});
    const vek::Result eng = vek::translate(source, {.engine = true, .threads = 1});
    ASSERT_EQ(eng.ok, plain.ok);
    EXPECT_EQ(eng.failure, plain.failure);
    succeeded += plain.ok;
    // This is a plain text search, so it may also exclude programs whose output would be equal,
    // which costs a comparison but never causes a false alarm. A `switch` without labels is not
    // excluded: both modes must write it alike.
    const bool changes = source.find_first_of("$") != std::string::npos ||
                         source.find("return") != std::string::npos ||
                         source.find("case") != std::string::npos ||
                         source.find("default") != std::string::npos;
    if (plain.ok && !changes) {
      EXPECT_EQ(eng.output, plain.output);
    }
    // `literal-sqf` is the one code allowed to differ between the modes. The others must match in
    // code, byte offset and order. A syntax error is a diagnostic too, so failing trials are also
    // compared here.
    auto withoutLiteral = [](const vek::Result& r) {
      std::vector<std::pair<std::string, std::size_t>> v;
      for (const vek::Diagnostic& d : r.diagnostics) {
        if (d.code != "literal-sqf") v.emplace_back(d.code, d.offset);
      }
      return v;
    };
    EXPECT_EQ(withoutLiteral(eng), withoutLiteral(plain));
  }
  // Without a lower bound the test could pass with nearly all soups failing, and the output
  // comparison would hardly run. Changing the pieces, the seed or the grammar shifts this number.
  EXPECT_GT(succeeded, 150);  // 225 with this seed: enough translations succeed to compare
}

TEST(CommandTable, LooksNamesUpInAnyCase) {
  EXPECT_EQ(vek::commandForms("hint"), vek::kUnary);
  EXPECT_EQ(vek::commandForms("HINT"), vek::kUnary);
  EXPECT_EQ(vek::commandForms("setPos"), vek::kBinary);
  EXPECT_EQ(vek::commandForms("player"), vek::kNular);
  // The forms are bit flags, so a command that works both with and without a left operand has both
  // bits set.
  EXPECT_EQ(vek::commandForms("log"), vek::kUnary | vek::kBinary);
  EXPECT_EQ(vek::commandForms("!"), vek::kUnary);
  EXPECT_EQ(vek::commandForms("#"), vek::kBinary);
  EXPECT_EQ(vek::commandForms("getposatl"), vek::kUnary);
  // Zero means that the name is no command. The list includes a name one letter short of `hint`
  // and one a letter longer, so a lookup that matches prefixes would be caught, as well as an
  // empty name, a non-ASCII one and a very long one.
  for (const char* none : {"", "_hint", "hin", "hints", "setPos2", "vekReturn", "h\xC3\xAFnt",
                           "aVeryLongNameThatIsNoCommandOfTheEngineAtAll"}) {
    EXPECT_EQ(vek::commandForms(none), 0u) << none;
  }
}

// The compiled table holds every row of the data file with the forms that row gives.
TEST(CommandTable, HoldsEveryRowOfTheDataFile) {
  std::ifstream in(VEK_COMMAND_DATA);
  ASSERT_TRUE(in) << VEK_COMMAND_DATA;
  std::string line;
  std::getline(in, line);  // the heading
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> field;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) field.push_back(f);
    // `getline` yields no field after a final tab. `player\tyes\t\t` gives `player`, `yes` and one
    // empty field, so the fourth is added here; without it, rows with an empty last column would
    // fail the size check.
    if (line.ends_with('\t')) field.emplace_back();
    ASSERT_EQ(field.size(), 4u) << line;
    // The second column counts when it is exactly `yes`; the third and fourth count as soon as
    // they hold any text.
    const unsigned forms = (field[1] == "yes" ? vek::kNular : 0) |
                           (field[2].empty() ? 0 : vek::kUnary) |
                           (field[3].empty() ? 0 : vek::kBinary);
    EXPECT_EQ(vek::commandForms(field[0]), forms) << field[0];
    // The parser's first test lets every command through, in any letter case, whatever the
    // bytes after the name.
    for (bool upper : {false, true}) {
      std::string name = field[0];
      if (upper) {
        // Letters are raised by ASCII arithmetic, so the result does not depend on the locale and
        // other bytes stay as they are.
        for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
      const std::size_t length = name.size();
      // The length is taken before the padding is added and the view is made after it, since
      // appending may move the string's storage. The view covers the name alone, with eight
      // readable bytes behind it: a letter in one round and a non-ASCII byte in the other.
      name.append(8, upper ? '\xff' : 'x');
      EXPECT_TRUE(vek::mayBeCommandPadded(std::string_view(name).substr(0, length))) << name;
    }
    ++rows;
  }
  // The exact count catches a data file that was cut short or read as empty, where the loop would
  // pass without checking anything. It has to change whenever rows are added or removed.
  EXPECT_EQ(rows, 2446);
}

struct Fired {
  std::string code;
  std::size_t line, column;
  bool operator==(const Fired&) const = default;
};
// The test library prints values through this operator, which it finds because it sits in the same
// namespace as `Fired`. A failed comparison then shows `code line:column` instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Fired& f) {
  return o << f.code << " " << f.line << ":" << f.column;
}

// Errors are filtered out, so a source that fails to parse still returns the warnings found before
// the failure.
std::vector<Fired> warnings(std::string_view source, bool engineMode, unsigned threads = 1) {
  const vek::Result r = vek::translate(source, {.engine = engineMode, .threads = threads});
  std::vector<Fired> out;
  for (const vek::Diagnostic& d : r.diagnostics) {
    if (d.severity == vek::Severity::kWarning) out.push_back({d.code, d.line, d.column});
  }
  return out;
}

// Each source fires its warning at the place given, alone; each neighbour fires none.
struct WarningCase {
  const char* source;
  std::size_t line, column;
};
// Other codes are removed before comparing, so a source may draw further warnings without
// upsetting the check, but the tested code must appear exactly once. With `inEngineMode` false,
// the firing sources must stay silent in engine mode; the quiet ones are checked in both modes
// regardless.
void checkWarning(const char* code, std::initializer_list<WarningCase> fire,
                  std::initializer_list<const char*> quiet, bool inEngineMode = true) {
  for (const WarningCase& c : fire) {
    SCOPED_TRACE(c.source);
    std::vector<Fired> got = warnings(c.source, false);
    std::erase_if(got, [&](const Fired& f) { return f.code != code; });
    EXPECT_EQ(got, (std::vector<Fired>{{code, c.line, c.column}}));
    got = warnings(c.source, true);
    std::erase_if(got, [&](const Fired& f) { return f.code != code; });
    if (inEngineMode) {
      EXPECT_EQ(got, (std::vector<Fired>{{code, c.line, c.column}})) << "in engine mode";
    } else {
      EXPECT_TRUE(got.empty()) << "in engine mode";
    }
  }
  for (const char* source : quiet) {
    SCOPED_TRACE(source);
    for (bool e : {false, true}) {
      for (const Fired& f : warnings(source, e)) EXPECT_NE(f.code, code) << f;
    }
  }
}

TEST(Warnings, SqfCommandName) {
  checkWarning("sqf-command-name",
               {{"var count;", 1, 5},
                {"count = 1;", 1, 1},
                {"func Hint() { }", 1, 6},
                {"func f(a, player) { }", 1, 11},
                {"func f(a,player,) { }", 1, 10},
                {"LOG(x);", 1, 1},
                {"each units { }", 1, 6},
                {"for var count = 0; count < 3; count = count+1; { }", 1, 9},
                {"var \xC3\xA9 = 1; // \xC3\xA9\r\n/* \xC3\xA9\r\n */ var name;", 3, 9},
                {"var x = 1;\n\tvar /* c */ name = 2;", 2, 14},
                {"if a {\n  // note\n  name = 1;\n}", 3, 3}},
               {"var _count;", "var counter;", "x = count;", "var x = name;", "f(count);",
                "$hint()(name);", "$count()(x);", "each (units) { }", "each f(units) { }",
                "each units+extra { }", "sqf: count = 1; sqf\n", "func f(_player) { }",
                "switch units { case name: }",
                "for count = 0; i < 3; i = i+1; { }", "for var i = count; i < 3; i = i+1; { }"});
}

TEST(Warnings, UnknownCommand) {
  // The place is that of the name, not of the `$`, so a blank between them moves it from column 2
  // to column 3. An ordinary call to an unknown name is not reported.
  checkWarning("unknown-command", {{"$hnit()(\"x\");", 1, 2}, {"x = 1;\n$ setPo(a)(b);", 2, 3}},
               {"$hint()(\"x\");", "$HINT()(\"x\");", "$setPos(a)(b);", "hnit(\"x\");",
                "var hnit;"});
}

TEST(Warnings, CommandForm) {
  // Which sides are filled must fit the forms of the command: `hint` takes a right side alone,
  // `setPos` both, `player` neither and `log` either of the first two. An unknown name such as
  // `hnit` is left to the other warning, so one mistake is not reported twice.
  checkWarning("command-form",
               {{"$hint(a)(\"x\");", 1, 2},
                {"$setPos()(b);", 1, 2},
                {"$player()(x);", 1, 2},
                {"$player(a)();", 1, 2},
                {"$hint()();", 1, 2},
                {"$setPos(a)();", 1, 2}},
               {"$hint()(\"x\");", "$hint()(a, b);", "$setPos(a)(b);", "$setPos(a, b)(c, d);",
                "$player()();", "$log()(2);", "$log(a)(b);", "$hnit(a)(b);", "$hint()(,);"});
}

TEST(Warnings, LiteralSqfOnlyWithoutEngineMode) {
  // A label is reported when it falls through or has no statements, so `case 1: case 2: a();`
  // fires at the first label. In the two-line source the `$params` call draws nothing and the note
  // lands on `$setPos`.
  checkWarning("literal-sqf",
               {{"func f() { return 1; }", 1, 12},
                {"switch x { default: a(); }", 1, 12},
                {"switch x { case 1: case 2: a(); }", 1, 12},
                {"switch x {\n  case 1:\n}", 2, 3},
                {"x = 1;\n  $hint()(\"x\");", 2, 4},
                {"$params(a, b)(c, d);\n$setPos(a)(b, c);", 2, 2}},
               {"switch x { case 1: a(); }", "f(1);", "var r = 1;", "sqf: return 1; sqf\n",
                "$params(a, b)(\"_c\", \"_d\");"},
               false);
  // Once per kind of construct and file.
  const std::vector<Fired> got =
      warnings("return 1;\n$hint()(a);\nreturn 2;\n$hint()(b);\nswitch x { default: }\n"
               "switch y { default: case 1: }",
               false);
  EXPECT_EQ(got, (std::vector<Fired>{{"literal-sqf", 1, 1},
                                     {"literal-sqf", 2, 2},
                                     {"literal-sqf", 5, 12},
                                     {"literal-sqf", 6, 21}}));
}

TEST(Warnings, AFailingFileKeepsTheWarningsBeforeTheFailureThenTheError) {
  const vek::Result r =
      vek::translate("var count = 1;\n$hnit()(x);\nfunc f(name) {\n  foo;\n}\n", {.engine = true});
  ASSERT_FALSE(r.ok);
  std::vector<Fired> got;
  // Severity is not filtered here, unlike in `warnings`, because the closing syntax error belongs
  // to the expected list.
  for (const vek::Diagnostic& d : r.diagnostics) got.push_back({d.code, d.line, d.column});
  EXPECT_EQ(got, (std::vector<Fired>{{"sqf-command-name", 1, 5},
                                     {"unknown-command", 2, 2},
                                     {"sqf-command-name", 3, 8},
                                     {"syntax-error", 4, 6}}));
  // The length covers the name `count`, five bytes, and not the whole declaration.
  EXPECT_EQ(r.diagnostics[0].length, 5u);
  EXPECT_NE(r.diagnostics[0].message.find("`count`"), std::string::npos);
}

TEST(Warnings, ACommandCallWithoutItsBracketKeepsItsNoteBeforeTheError) {
  const struct {
    std::string source;
    std::vector<Fired> expected;
  } cases[] = {
      {"$ foo;", {{"unknown-command", 1, 3}, {"syntax-error", 1, 6}}},
      {"$hnit;", {{"unknown-command", 1, 2}, {"syntax-error", 1, 6}}},
      {"$ a,(b)();", {{"unknown-command", 1, 3}, {"syntax-error", 1, 4}}},
      {"$ hnit(", {{"unknown-command", 1, 3}, {"syntax-error", 1, 8}}},
  };
  for (const auto& c : cases) {
    for (const bool engine : {false, true}) {
      const vek::Result r = vek::translate(c.source, {.engine = engine});
      EXPECT_FALSE(r.ok) << c.source;
      std::vector<Fired> got;
      for (const vek::Diagnostic& d : r.diagnostics) got.push_back({d.code, d.line, d.column});
      EXPECT_EQ(got, c.expected) << c.source << (engine ? " (engine)" : "");
    }
  }
}

TEST(Warnings, OffCostsTheNotes) {
  // With warnings on, this source would draw notes for the variable's name, the unknown command
  // and the `return`.
  EXPECT_TRUE(vek::translate("var count;\n$hnit(a)();\nreturn;", {.warnings = false})
                  .diagnostics.empty());
}

TEST(Warnings, AParallelParseKeepsTheNotesOfTheParseItKeeps) {
  // Blocks whose sqf braces do not pair up make the guessed starts of pieces wrong now and then,
  // so that pieces are parsed again from elsewhere.
  std::string source;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    // The parameter `count` gives one warning per function, so the notes are spread over the whole
    // source and a piece that is lost, doubled or out of order shows up in the comparison.
    source += "func f" + n + "(a, count) {\n    return a;\n}\n";
    if (i % 7 == 0) source += "sqf: x = { 1 }; } sqf\n";
    if (i % 11 == 0) source += "sqf: { sqf\n";
    source += "var v" + n + " = " + n + ";\n";
    if (i % 5 == 0) source += "player = 1;\n$hnit()(x);\n";
    if (i % 13 == 0) source += "switch v { case 1: default: }\n$hint(a)(b);\n";
  }
  // The single-threaded parse is the reference. Eight and three threads divide the source at
  // different points, and both must give the same list in the same order.
  const std::vector<Fired> one = warnings(source, false, 1);
  ASSERT_GT(one.size(), 3000u);
  EXPECT_EQ(warnings(source, false, 8), one);
  EXPECT_EQ(warnings(source, false, 3), one);
  // A failure near the end: everything before it is kept.
  const std::vector<Fired> failing = warnings(source + "oops;\n", false, 8);
  EXPECT_EQ(failing, one);
}

}  // namespace
