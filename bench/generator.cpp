/*
 * Produces pseudo-random Vek source of about a requested size, either varied code or one construct
 * blown up to fill the program. generate() appends to the caller's string: varied code goes
 * through Program, which draws its choices from an Rng and hands finished lines to a Writer, while
 * the blown-up constructs mostly repeat a fixed piece straight into the string. Writer and
 * generate() work on that same string, so its total length is the measure of progress. Writer
 * holds back each line's end until the next line starts, so a program built through it has to be
 * closed with finish().
 */
#include "generator.hpp"

#include <cctype>
#include <iterator>
#include <cstdio>
#include <cstdlib>

namespace vekbench {

// The benchmark and its smoke run walk this table in order and use the names in directory names,
// so a name has to be valid in a path. A new shape also needs a case in generate(), without which
// no text is added for it.
const std::vector<ShapeInfo> kShapes = {
    {Shape::kOrdinary, "ordinary"},  {Shape::kWord, "huge-word"},
    {Shape::kComment, "huge-comment"}, {Shape::kLineComments, "line-comments"},
    {Shape::kSqf, "huge-sqf"},       {Shape::kExpression, "huge-expression"},
    {Shape::kParameters, "huge-params"}, {Shape::kNesting, "deep-nesting"},
    {Shape::kCrlf, "crlf"},          {Shape::kHighBytes, "high-bytes"},
    {Shape::kCalls, "calls"},
};

namespace {

// A word that starts with a keyword, in any letter case, is cut after the keyword and loses the
// next byte ("format" becomes "for" and "at"), so no generated name may start like one.
constexpr std::string_view kKeywords[] = {"var",  "if",   "while", "switch",  "for",
                                          "each", "func", "true",  "false",   "case",
                                          "default", "return", "sqf"};

// Only the word's bytes are folded to lower case, so the entries of kKeywords must be lower case
// themselves. "Format" matches "for" after three bytes, while "whi" is too short for "while" and
// passes.
bool startsWithKeyword(std::string_view word) {
  for (std::string_view k : kKeywords) {
    if (word.size() < k.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i) {
      // The cast matters for bytes above 0x7F, which may be negative as plain char, and tolower is
      // undefined for such values.
      if (std::tolower(static_cast<unsigned char>(word[i])) != k[i]) same = false;
    }
    if (same) return true;
  }
  return false;
}

// None is an SQF command, which the engine would read in the name's place.
constexpr std::string_view kNames[] = {
    "total",    "tally",     "index",    "trooper",  "unitList", "spot",     "target",
    "wear",     "health",    "pace",     "reach",    "marker",   "band",     "ride",
    "weapon",   "rounds",    "result",   "value",    "message",  "timer",    "points",
    "enemy",    "ally",      "radius",   "height",   "limit",    "offset",   "buffer",
    "spawnPoint", "waypoint", "objective", "reward", "level",    "cargo",    "pilot",
    "squadSize", "alertState", "lastSeen", "heading", "altitude", "supply",  "convoy",
    "patrolRoute", "baseCamp", "medic",   "sniper",   "zeal",     "weather", "daylight",
    "hostage",  "bounty",    "checkpoint", "rallyPoint", "zoneName", "civilians", "intel"};

// Mixes UTF-8 names with raw Latin-1 bytes that are not valid UTF-8. checkNames() goes over the
// plain pools only, so hold a new entry here against kKeywords by hand.
constexpr std::string_view kHighNames[] = {"größe", "zähler", "ménage", "côté", "niño",
                                           "\xE4\xF6\xFC", "leben\xDF", "ø_rest", "überall",
                                           "Ω_omega"};

constexpr std::string_view kFunctions[] = {
    "spawnUnit",  "moveConvoy", "updateScore", "logEvent",   "checkArea",   "addReward",
    "notifyAll",  "resetTimer", "applyDamage", "healUnit",   "patrolZone",  "loadCargo",
    "refuelAll",  "broadcast",  "sendIntel",   "markTarget", "openGate",    "closeGate",
    "alarmBase",  "giveOrders", "pickLeader",  "scanSector", "trackHeading", "drawMarker"};

// SQF commands; the first three take arguments on the right only, the others on both sides.
constexpr std::size_t kUnaryBuiltins = 3;
// The order counts: simpleStatement() treats an index below kUnaryBuiltins as a command without
// left arguments. A new one of that kind goes before "setPos", with the constant raised by one.
constexpr std::string_view kBuiltins[] = {"hint",        "playSound", "removeAllWeapons",
                                          "setPos",      "setDamage", "addAction",
                                          "setDir",      "moveInCargo", "addWeapon",
                                          "setVelocity"};

// The quotes are part of each entry, since text() returns it as a finished token. The contents
// keep to the limits given at expression(): no comma, colon, semicolon or brace.
constexpr std::string_view kStrings[] = {
    "\"Objective complete\"", "\"Reinforcements inbound\"", "\"Hold the line\"",
    "\"Sector clear\"",       "\"Enemy spotted near the bridge\"", "\"Mission failed\"",
    "\"Low on ammunition\"",  "\"Return to base\"", "\"Convoy under attack\""};

constexpr std::string_view kHighStrings[] = {
    "\"Grüße aus Köln\"", "\"café crème\"", "\"日本語のテキスト\"", "\"Ελληνικά\"",
    "\"\xE4\xF6\xFC raw latin-1\"", "\"emoji 🚁 inbound\""};

constexpr std::string_view kCommentWords[] = {
    "check", "the",   "unit",  "before", "moving", "if",    "var",  "each", "return",
    "keeps", "track", "of",    "state",  "for",    "while", "this", "is",   "slow",
    "TODO",  "fix",   "later", "note:",  "see",    "above", "{",    "}",    "(x)"};

constexpr std::string_view kSqfLines[] = {
    "private _pos = getPos player;", "_unit setDamage 0;", "hint \"Inline code\";",
    "{ _x setCaptive true; } count allUnits;", "_group = createGroup west;",
    "player addRating 100;", "_veh = nearestObject [player, \"Car\"];",
    "waitUntil { time > 10 };", "[_unit] joinSilent _group;"};

// Each draw depends on s_ alone, so a seed fixes the whole sequence of numbers.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Returns 0 to n - 1; n must not be 0, which would divide by zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // chance(30) holds for the draws 0 to 29 of 100, so 0 never holds and 100 always does.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  // The pool's length is deduced from the array, so entries can be added to a pool without
  // touching its callers.
  template <std::size_t N>
  std::string_view pick(const std::string_view (&pool)[N]) {
    return pool[below(N)];
  }

 private:
  std::uint64_t s_;
};

// Writes code line by line. With CR LF line ends a CR joins the first word of the next line (CR is
// an ordinary byte), which is harmless before a plain name but would spoil a keyword, a `}` or a
// `$`; such lines follow a bare LF instead, so the program still translates.
class Writer {
 public:
  Writer(std::string& out, bool crlf) : out_(out), crlf_(crlf) {}

  // The end of the previous line is chosen here, because whether CR LF may be used depends on how
  // this text starts. This line's own end stays pending for the same reason.
  void line(std::string_view text) {
    breakLine(plainStart(text));
    out_.append(static_cast<std::size_t>(indent_) * 4, ' ');
    out_.append(text);
    pending_ = true;
  }
  // A line comment swallows the CR before its newline, so its own end is always safe.
  void comment(std::string_view text) {
    breakLine(false);
    out_.append(static_cast<std::size_t>(indent_) * 4, ' ');
    out_.append("// ").append(text);
    out_.append(crlf_ ? "\r\n" : "\n");
    pending_ = false;
  }
  // Must directly follow line(), while that line is still open. It writes the line end itself and
  // clears pending_, so the next line does not add a second one.
  void trailingComment(std::string_view text) {
    out_.append(" // ").append(text);
    out_.append(crlf_ ? "\r\n" : "\n");
    pending_ = false;
  }
  void finish() { breakLine(false); }

  void in() { ++indent_; }
  // Calls must pair with in(): a negative indent_ would turn into a huge count when line()
  // converts it to std::size_t.
  void out() { --indent_; }
  std::size_t size() const { return out_.size(); }
  std::string& text() { return out_; }

 private:
  // Does nothing when no line is open, so the program does not start with a blank line and nothing
  // is doubled after a comment.
  void breakLine(bool crlfSafe) {
    if (pending_) out_.append(crlf_ && crlfSafe ? "\r\n" : "\n");
    pending_ = false;
  }
  static bool plainStart(std::string_view text) {
    if (text.empty()) return false;
    // In the C locale isalpha rejects bytes above 0x7F, so a line starting with a name such as
    // "größe" still counts as plain, but one starting with "überall" follows a bare LF.
    const unsigned char c = static_cast<unsigned char>(text[0]);
    return (std::isalpha(c) || c == '_') && !startsWithKeyword(text);
  }

  std::string& out_;
  bool crlf_;
  // True while the last line written still lacks its line end.
  bool pending_ = false;
  int indent_ = 0;
};

class Program {
 public:
  // crlf affects line ends only and draws nothing from rng_, whereas high changes which draws are
  // made. With the same seed, CR LF code therefore has the statements of ordinary code until the
  // size limit stops it.
  Program(std::string& out, std::uint64_t seed, bool crlf, bool high)
      : w_(out, crlf), rng_(seed), high_(high) {}

  // Here and in nesting(), `bytes` is the length the whole string should reach, including text
  // that was there before. It is checked between items only, so the last item runs past it; a
  // limit of 1 on an empty string gives exactly one item, which the folder tool relies on.
  void ordinary(std::size_t bytes) {
    while (w_.size() < bytes) topItem();
    w_.finish();
  }

  // Deep nesting: a tower of 500 blocks of assorted kinds, each with a statement, again and again.
  void nesting(std::size_t bytes) {
    constexpr int kDepth = 500;
    // Checked once per tower, so each tower is closed completely and the result may overshoot by
    // nearly a whole one.
    while (w_.size() < bytes) {
      for (int d = 0; d < kDepth; ++d) {
        switch (d % 4) {
          case 0: w_.line("if " + condition() + " {"); break;
          case 1: w_.line("while " + condition() + " {"); break;
          case 2: w_.line("each " + name() + " {"); break;
          default: w_.line("for var i = 0; i < " + name() + "; i = i + 1; {"); break;
        }
        simpleStatement();
      }
      // The tower is written without in() and out(): at four spaces a level, the innermost lines
      // would carry almost 2000 spaces each and indentation would outweigh the code.
      for (int d = 0; d < kDepth; ++d) w_.line("}");
    }
    w_.finish();
  }

  Writer& writer() { return w_; }
  Rng& rng() { return rng_; }

  std::string name() {
    std::string_view n = high_ && rng_.chance(30) ? rng_.pick(kHighNames) : rng_.pick(kNames);
    return std::string(n);
  }
  std::string text() {
    return std::string(high_ && rng_.chance(40) ? rng_.pick(kHighStrings) : rng_.pick(kStrings));
  }
  std::string number() { return std::to_string(rng_.below(1000)); }

  std::string commentText() {
    std::string t;
    const std::size_t words = 3 + rng_.below(8);
    for (std::size_t i = 0; i < words; ++i) {
      if (i != 0) t += ' ';
      t += rng_.pick(kCommentWords);
    }
    if (high_ && rng_.chance(50)) t += " — naïve café";
    return t;
  }

  // A value for an assignment: exactly one token, so no delimiters.
  std::string value() {
    switch (rng_.below(4)) {
      case 0: return number();
      case 1: return text();
      case 2: return name() + " + " + number();
      default: return name() + " * " + name() + " - " + number();
    }
  }

  // An expression: anything but `,` `:` `;` and braces, with balanced parentheses.
  std::string expression(int depth = 0) {
    std::string e = term(depth);
    const std::size_t more = rng_.below(3);
    static constexpr std::string_view kOps[] = {" + ", " - ", " * ", " / ", " % "};
    for (std::size_t i = 0; i < more; ++i) e.append(rng_.pick(kOps)).append(term(depth));
    return e;
  }
  // Callers put " {" right after the result, so it has to keep to the limits of expression() and
  // contain no brace.
  std::string condition() {
    static constexpr std::string_view kCompare[] = {" < ", " > ", " == ", " != ", " <= ", " >= "};
    std::string c = expression() + std::string(rng_.pick(kCompare)) + term(1);
    if (rng_.chance(25)) c += (rng_.chance(50) ? " && " : " || ") + term(1);
    if (rng_.chance(10)) c = "!(" + c + ")";
    return c;
  }
  // Gives `least` to 3 arguments: arguments() may be empty, arguments(1) has one to three. `least`
  // must stay below 4, or the range handed to below() is 0 or wraps around.
  std::string arguments(std::size_t least = 0) {
    std::string a;
    const std::size_t n = least + rng_.below(4 - least);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) a += ", ";
      a += expression();
    }
    return a;
  }

  void simpleStatement() {
    // Calls take two of the six numbers and so come up twice as often as each other form.
    switch (rng_.below(6)) {
      case 0: w_.line("var " + name() + " = " + expression() + ";"); break;
      case 1: w_.line("var " + name() + ";"); break;
      case 2: w_.line(name() + " = " + value() + ";"); break;
      case 3:
      case 4: w_.line(std::string(rng_.pick(kFunctions)) + "(" + arguments() + ");"); break;
      default: {
        // Called in a form the command has.
        const std::size_t b = rng_.below(std::size(kBuiltins));
        const std::string left = b < kUnaryBuiltins ? std::string() : arguments(1);
        w_.line("$" + std::string(kBuiltins[b]) + "(" + left + ")(" + arguments(1) + ");");
        break;
      }
    }
    if (rng_.chance(12)) w_.trailingComment(commentText());
  }

 private:
  std::string term(int depth) {
    // From depth 2 on only the first four cases can be drawn, all of them plain names, numbers or
    // strings, which is what ends the recursion.
    switch (rng_.below(depth < 2 ? 7 : 4)) {
      case 0:
      case 1: return name();
      case 2: return number();
      case 3: return rng_.chance(30) ? text() : name();
      case 4: return "(" + expression(depth + 1) + ")";
      case 5: return std::string(rng_.pick(kFunctions)) + "(" + expression(depth + 1) + ")";
      default: return "!" + name();
    }
  }

  // Writes at least one line, so the loop in ordinary() always makes progress.
  void topItem() {
    const std::size_t r = rng_.below(10);
    if (r < 7) {
      function(0);
    } else {
      const std::size_t n = 1 + rng_.below(4);
      for (std::size_t i = 0; i < n; ++i) simpleStatement();
    }
  }

  // Nested functions come through here too, with the depth of the statement that holds them, so
  // they count against the same nesting limit.
  void function(int depth) {
    if (rng_.chance(40)) {
      w_.line("/* " + std::string(rng_.pick(kFunctions)) + ": " + commentText());
      w_.line(" * " + commentText());
      w_.line(" */");
    }
    std::string params;
    const std::size_t n = rng_.below(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) params += ", ";
      params += name();
    }
    w_.line("func " + std::string(rng_.pick(kFunctions)) + "(" + params + ") {");
    w_.in();
    block(depth + 1, 2 + rng_.below(8));
    if (rng_.chance(60)) w_.line("return " + expression() + ";");
    w_.out();
    w_.line("}");
  }

  void block(int depth, std::size_t statements) {
    for (std::size_t i = 0; i < statements; ++i) statement(depth);
  }

  void statement(int depth) {
    // The forms numbered 0 to 11 hold no further statements, and those from 12 on do. At depth 4
    // only the first group can be drawn, which bounds the recursion; a new nesting form must
    // therefore go above 11 and a flat one below the limit.
    const std::size_t r = rng_.below(depth < 4 ? 20 : 12);
    if (r < 9) {
      simpleStatement();
    } else if (r < 10) {
      w_.comment(commentText());
    } else if (r < 11) {
      w_.line("return " + (rng_.chance(80) ? expression() : std::string()) + ";");
    } else if (r < 12) {
      w_.line("sqf:");
      w_.in();
      const std::size_t n = 1 + rng_.below(3);
      for (std::size_t i = 0; i < n; ++i) w_.line(rng_.pick(kSqfLines));
      w_.out();
      w_.line("sqf");
    } else if (r < 15) {
      w_.line("if " + condition() + " {");
      body(depth);
      if (rng_.chance(40)) {
        w_.line("} else {");
        body(depth);
      }
      w_.line("}");
    } else if (r < 16) {
      w_.line("while " + condition() + " {");
      body(depth);
      w_.line("}");
    } else if (r < 17) {
      w_.line(std::string(rng_.chance(70) ? "for var i = 0; i < " : "for i = 0; i < ") + name() +
              "; i = i + 1; {");
      body(depth);
      w_.line("}");
    } else if (r < 18) {
      w_.line("each " + name() + " {");
      body(depth);
      w_.line("}");
    } else if (r < 19) {
      switchStatement(depth);
    } else {
      function(depth);
    }
  }

  void body(int depth) {
    w_.in();
    block(depth + 1, 1 + rng_.below(4));
    w_.out();
  }

  // Reached only from statement() at depth 3 or less, so the bodies of its cases are at depth 4 at
  // most.
  void switchStatement(int depth) {
    w_.line("switch " + term(1) + " {");
    w_.in();
    const std::size_t cases = 1 + rng_.below(4);
    for (std::size_t i = 0; i < cases; ++i) {
      w_.line("case " + (rng_.chance(70) ? number() : text()) + ":");
      if (rng_.chance(20)) continue;  // falls through to the next label
      body(depth);
    }
    if (rng_.chance(70)) {
      w_.line("default:");
      body(depth);
    }
    w_.out();
    w_.line("}");
  }

  Writer w_;
  Rng rng_;
  bool high_;
};

// Runs on every generate() call, so a bad pool entry stops the first program made. Under the
// benchmark this happens in the forked child, and the parent reports that it cannot write the
// program.
void checkNames() {
  for (std::string_view n : kNames) {
    if (startsWithKeyword(n)) std::abort();
  }
  for (std::string_view n : kFunctions) {
    if (startsWithKeyword(n)) std::abort();
  }
  for (std::string_view n : kBuiltins) {
    if (startsWithKeyword(n)) std::abort();
  }
}

// `bytes` is again the length of the whole string. The tail is counted in advance, so the
// overshoot stays below one piece, provided head and tail fit. With piece "f();", tail "\n" and 10
// bytes wanted from empty, it adds three pieces (12 bytes) and ends at 13. An empty piece would
// loop forever if there were room to fill.
void huge(std::string& out, std::size_t bytes, std::string_view head, std::string_view piece,
          std::string_view tail) {
  out.append(head);
  while (out.size() + tail.size() < bytes) out.append(piece);
  out.append(tail);
}

}  // namespace

void generate(Shape shape, std::size_t bytes, std::uint64_t seed, std::string& out) {
  checkNames();
  const std::size_t base = out.size();
  // The caller's existing text is kept and counted: with 100 bytes in `out` and 50 requested, the
  // goal is 150.
  const std::size_t goal = base + bytes;
  Program p(out, seed, shape == Shape::kCrlf, shape == Shape::kHighBytes);
  switch (shape) {
    case Shape::kOrdinary:
    case Shape::kCrlf:
    case Shape::kHighBytes:
      p.ordinary(goal);
      break;
    case Shape::kWord:
      huge(out, goal, "var message = \"", "Lorem ipsum dolor sit amet consectetur ", "\";\n");
      break;
    case Shape::kComment:
      huge(out, goal, "/* Release notes\n",
           " * the convoy now waits at each checkpoint; // not a line comment here\n",
           " */\nvar done = 1;\n");
      break;
    // One statement follows every fifty comments, and a last one ends the program, so there is
    // code even when the goal is tiny.
    case Shape::kLineComments: {
      std::size_t i = 0;
      while (out.size() < goal) {
        p.writer().comment(p.commentText());
        if (++i % 50 == 0) p.simpleStatement();
      }
      p.simpleStatement();
      p.writer().finish();
      break;
    }
    case Shape::kSqf:
      huge(out, goal, "sqf:\n", "    private _pos = getPos player; _unit setDamage 0;\n",
           "sqf\n");
      break;
    case Shape::kExpression:
      // Each piece has balanced parentheses and starts with its operator, so any number of repeats
      // leaves one valid statement.
      huge(out, goal, "var total = 0", " + (health * pace - (rounds / 2)) * spawnUnit(level)",
           ";\n");
      break;
    case Shape::kParameters:
      out.append("func marshalAll(");
      // The closing text below is 20 bytes long, so stopping within 16 bytes of the goal still
      // brings the program at least 4 bytes past it. The running number keeps the parameter names
      // distinct.
      for (std::size_t i = 0; out.size() + 16 < goal; ++i) {
        if (i != 0) out.append(", ");
        out.append("param").append(std::to_string(i));
      }
      out.append(") {\n    return 0;\n}\n");
      break;
    case Shape::kNesting:
      p.nesting(goal);
      break;
    case Shape::kCalls:
      // All calls stand on a single line, as the only line break is in the tail.
      huge(out, goal, "", "f();", "\n");
      break;
  }
}

}  // namespace vekbench
