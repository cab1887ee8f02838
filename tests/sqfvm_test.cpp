// Engine mode's translations run in SQF-VM, an SQF interpreter written by other people: what it
// logs proves what the translation means. Skips where SQF-VM is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "translate.hpp"

namespace fs = std::filesystem;

namespace {

// Both tools, sqf-run and sqf-parse, are looked up directly in this directory, which the build
// fixes through the macro.
const fs::path kSqfVm = VEK_SQFVM_DIR;

// Reads in binary so that logged bytes are compared unchanged. A file that cannot be opened gives
// an empty string, not an error, so a missing output shows up later as a mismatch.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A test translates Vek source with translated(), hands the SQF to run(), and judges the Outcome.
// Both the SQF files and the tools' captured output live in dir_, which SetUp creates afresh for
// each test.
class SqfVm : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so dir_ stays empty and the test body does not run.
    if (!fs::exists(kSqfVm / "sqf-run") || !fs::exists(kSqfVm / "sqf-parse")) {
      GTEST_SKIP() << "SQF-VM is not at " << kSqfVm
                   << " (configure with -DVEK_SQFVM_DIR=DIR to run these tests)";
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test's name in the path keeps tests that run side by side out of each other's files.
    // Clearing it first matters because a failed earlier run leaves its directory behind.
    dir_ = fs::path(testing::TempDir()) / (std::string("vek_sqfvm_") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failure keeps the directory, so the SQF and the tool's output can be looked at. The check
    // for an empty path covers skipped tests, for which TearDown still runs.
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  // The tool's exit code, or -1 if the command did not exit normally, with its standard output and
  // standard error kept apart because tests compare the first exactly.
  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs `tool` (sqf-run or sqf-parse) on `sqf`, written to a file called `name`.
  Outcome run(const char* tool, std::string_view sqf, const std::string& name = "t") const {
    // Source, output and error files all take their names from `name`: "batch3" gives batch3.sqf,
    // batch3.sqf.out and batch3.sqf.err. Calls that overlap in time therefore need different
    // names.
    const fs::path file = dir_ / (name + ".sqf");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the tool opens it.
    std::ofstream(file, std::ios::binary) << sqf;
    const std::string command = "'" + (kSqfVm / tool).string() + "' '" + file.string() + "' >'" +
                                file.string() + ".out' 2>'" + file.string() + ".err'";
    // std::system returns a wait status rather than an exit code, so it has to be unpacked.
    // Mapping an abnormal end to -1 keeps it from passing for success.
    const int rc = std::system(command.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(file.string() + ".out"),
            readFile(file.string() + ".err")};
  }

  // Uses non-fatal checks, so a failed translation is reported but its output is still returned,
  // and the caller goes on to run it.
  static std::string translated(std::string_view vek) {
    const vek::Result r = vek::translate(vek, {.engine = true});
    EXPECT_TRUE(r.ok) << r.failure << "\n" << vek;
    // A translation can succeed and still carry diagnostics. Only these three codes fail the test,
    // since they mean the Vek source uses a command in a way the test did not intend; others are
    // ignored.
    for (const vek::Diagnostic& d : r.diagnostics) {
      if (d.code == "sqf-command-name" || d.code == "unknown-command" || d.code == "command-form") {
        ADD_FAILURE() << "the program is meant to use SQF commands as they are: " << d.line << ":"
                      << d.column << " " << d.message << "\n"
                      << vek;
      }
    }
    return r.output;
  }

  // Translates `vek` in engine mode and checks what SQF-VM logs when it runs it.
  void expectLogs(std::string_view vek, std::string_view logged) const {
    // The whole log must match, so an extra, missing or reordered line fails as surely as a wrong
    // value does.
    const std::string sqf = translated(vek);
    const Outcome o = run("sqf-run", sqf);
    EXPECT_EQ(o.status, 0) << o.err << "\n" << sqf;
    EXPECT_EQ(o.out, logged) << o.err << "\n" << sqf;
  }

  fs::path dir_;
};

TEST_F(SqfVm, EachConstructOnItsOwn) {
  struct Case {
    const char* what;
    const char* vek;
    const char* logged;
  };
  // Each row is a complete program with its exact log, where strings appear without quotes and
  // each logged value ends in a newline. In the "each" row, s grows by _x over [1, 2, 3], which
  // gives 6.
  const Case cases[] = {
      {"declarations", "var a = 2+3;\nvar b;\nb = a;\n$diag_log()(b);\n", "5\n"},
      {"assignment", "var a = 1;\na = a+41;\n$diag_log()(a);\n", "42\n"},
      {"function and call", "func add(a, b) {\n  $diag_log()(a+b);\n}\nadd(2, 3);\n", "5\n"},
      {"built-in call", "$diag_log()(\"hello\");\n", "hello\n"},
      {"return", "func twice(v) {\n  return v*2;\n}\nvar r = [4]call(twice);\n$diag_log()(r);\n",
       "8\n"},
      {"inline sqf", "sqf: diag_log \"raw\"; sqf\n", "raw\n"},
      {"if and else",
       "var a = 3;\nif a > 2 { $diag_log()(\"big\"); } else { $diag_log()(\"small\"); }\n"
       "if a > 5 { $diag_log()(\"big\"); } else { $diag_log()(\"small\"); }\n",
       "big\nsmall\n"},
      {"while", "var i = 0;\nwhile i < 3 {\n  $diag_log()(i);\n  i = i+1;\n}\n", "0\n1\n2\n"},
      {"each", "sqf: l = [1, 2, 3]; sqf\nvar s = 0;\neach l { s = s+_x; }\n$diag_log()(s);\n",
       "6\n"},
      {"switch",
       "var m = 2;\nswitch m {\n  case 1: $diag_log()(\"one\");\n  case 2: $diag_log()(\"two\");\n"
       "  default: $diag_log()(\"other\");\n}\n",
       "two\n"},
  };
  // The rows reuse one file name, which works because they run one after another. The trace names
  // the row in a failure, and later rows still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectLogs(c.vek, c.logged);
  }
  // SQF-VM has only the `for "_i" from ... to ...` form of for, not the array form that the
  // engine also has and the translation uses; so this one is parsed, not run.
  const std::string sqf = translated("for var i = 0; i < 3; i = i+1; {\n  $diag_log()(i);\n}\n");
  // Only acceptance by the parser is checked here; what the loop would log stays untested.
  const Outcome o = run("sqf-parse", sqf);
  EXPECT_EQ(o.status, 0) << o.err << "\n" << sqf;
}

TEST_F(SqfVm, TheDemo) {
  const std::string sqf = translated(readFile(VEK_DEMO_SOURCE));
  // Parsing the complete translation covers the syntax of the loop too, which the run below leaves
  // out.
  const Outcome parsed = run("sqf-parse", sqf, "whole");
  EXPECT_EQ(parsed.status, 0) << parsed.err << "\n" << sqf;
  // The demo ends with its for loop, which SQF-VM cannot run (see above): everything before it
  // runs, and what it logs shows that the switch fell through to the section of case 3.
  const std::size_t loop = sqf.find("\nfor [{");
  // Has to be fatal: with npos, loop + 1 wraps to 0 and the run below would get an empty program.
  ASSERT_NE(loop, std::string::npos) << sqf;
  // The + 1 keeps the newline in front of the loop, so the part that runs ends with a complete
  // line.
  const Outcome o = run("sqf-run", sqf.substr(0, loop + 1), "before_for");
  EXPECT_EQ(o.status, 0) << o.err << "\n" << sqf;
  EXPECT_EQ(o.out, "6\n192\n") << o.err << "\n" << sqf;
}

// Returns from inside nested ifs, loops, switches and a function within a function must end just
// the function they stand in, and at top level the program.
TEST_F(SqfVm, AReturnLeavesItsOwnFunctionWithItsValue) {
  // seek(3) gives 30 from within its loop, while seek(20) runs out of the loop and gives -1.
  // firstAbove stops at 9, the first element above 6. outer(5) logs 105 from inner and then
  // returns 210, which shows that inner's return did not end outer. noValue(1) logs only "before",
  // and the last return keeps "never" out of the log.
  expectLogs(R"(
func seek(n) {
    var k = 0;
    while k < 10 {
        if k == n {
            if k > 100 {
                return -2;
            }
            return k*10;
        }
        k = k+1;
    }
    return -1;
}
func firstAbove(pool, least) {
    each pool {
        if _x > least {
            return _x;
        }
    }
    return 0;
}
func outer(n) {
    func inner(m) {
        while true {
            if m > 2 {
                return m+100;
            }
            return m;
        }
    }
    var got = [n]call(inner);
    $diag_log()(got);
    return got*2;
}
func grade(v) {
    switch v {
        case 1:
            return "low";
        default:
            if v > 8 {
                return "top";
            }
            return "high";
    }
    return "none";
}
func noValue(n) {
    $diag_log()("before");
    if n > 0 {
        return;
    }
    $diag_log()("after");
}
$diag_log()([3]call(seek));
$diag_log()([20]call(seek));
sqf: pool = [1, 5, 9, 12]; args = [pool, 6]; sqf
$diag_log()((args)call(firstAbove));
$diag_log()([5]call(outer));
$diag_log()([1]call(outer));
$diag_log()([1]call(grade));
$diag_log()([5]call(grade));
$diag_log()([9]call(grade));
noValue(1);
noValue(0);
$diag_log()("top");
if 1 > 0 {
    return;
}
$diag_log()("never");
)",
             "30\n-1\n9\n105\n210\n1\n2\nlow\nhigh\ntop\nbefore\nbefore\nafter\ntop\n");
}

// A case without a body shares the next one's: 2 and 3 both log "twoOrThree". A case with a body
// ends there, so 1 logs just "one". The values 7, 8 and 9 match no case of the first switch and
// account for the three "other" lines. The other two switches have no bodies, so they must run
// without logging.
TEST_F(SqfVm, SwitchFallsThroughAndDefaultTakesTheRest) {
  expectLogs(R"(
func classify(v) {
    switch v {
        case 1:
            $diag_log()("one");
        case 2:
        case 3:
            $diag_log()("twoOrThree");
        case 4:
        default:
            $diag_log()("other");
    }
    switch v {
        case 7:
        default:
    }
    switch v {
        case 8:
    }
}
classify(1);
classify(2);
classify(3);
classify(4);
classify(7);
classify(8);
classify(9);
)",
             "one\ntwoOrThree\ntwoOrThree\nother\nother\nother\n");
}

// One argument is passed as it is and several become an array: show logs 7 for a single 7, but
// [7,8] for two. In both(), params unpacks [1,2] into _pa and _pb, so 1*10+2 logs 12.
TEST_F(SqfVm, BuiltInCallsWithNoneOneOrSeveralArgumentsOnEachSide) {
  expectLogs(R"(
func show() {
    $diag_log()(_this);
}
$player()();
$diag_log()("one");
$diag_log()(1, 2);
$call(7)(show);
$call(7, 8)(show);
$setPos(player)(1, 2, 0);
$diag_log()(getPos(player));
sqf: bag = [4]; sqf
$pushBack(bag)(5);
$diag_log()(bag);
func both() {
    $params(1, 2)("_pa", "_pb");
    $diag_log()(_pa*10+_pb);
}
both();
)",
             "one\n[1,2]\n7\n[7,8]\n[1,2,0]\n[4,5]\n12\n");
}

// Random programs of every construct, with names that are no SQF commands and built-in calls in
// their commands' forms.
class Generator {
 public:
  // The seed fixes the sequence of random choices, so a failing program can be made again from its
  // seed.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Gives 3 to 10 top-level statements. The random state is not reset, so a second call on the
  // same object continues the sequence instead of repeating the program.
  std::string program() {
    out_.clear();
    const int n = 3 + below(8);
    for (int i = 0; i < n; ++i) statement(0);
    return out_;
  }

  // Public because GeneratedProgramsParse checks that neither pool holds an SQF command. A name
  // added here must pass that check.
  static constexpr const char* kNames[] = {"alpha", "bravo", "kilo", "lima", "mike", "oscar",
                                           "papa", "romeo", "sierra", "tango", "zulu", "quebec"};
  static constexpr const char* kFunctions[] = {"spawnSquad", "marchOn", "tallyUp", "reportIn"};

 private:
  // Gives 0 to n-1, so n must be positive.
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  template <std::size_t N>
  const char* pick(const char* const (&pool)[N]) {
    return pool[below(static_cast<int>(N))];
  }
  std::string name() { return pick(kNames); }

  // From depth 2 on only the first three cases can be drawn, none of which recurses. That bounds
  // the nesting at two pairs of parentheses, as in "(1 + (2 * alpha))".
  std::string term(int depth) {
    switch (below(depth < 2 ? 6 : 3)) {
      case 0: return name();
      case 1: return std::to_string(below(100));
      case 2: return "\"text\"";
      case 3: return "(" + expression(depth + 1) + ")";
      case 4: return "!" + name();
      default: return std::to_string(below(9)) + ".5";
    }
  }
  // One to three terms, joined by random operators.
  std::string expression(int depth = 0) {
    static constexpr const char* kOps[] = {" + ", " - ", " * ", " / ", " % "};
    std::string e = term(depth);
    for (int i = below(3); i > 0; --i) e.append(pick(kOps)).append(term(depth));
    return e;
  }
  // One condition in four gets a second operand behind && or ||. Starting that operand and the
  // right-hand side at depth 1 keeps them to one pair of parentheses.
  std::string condition() {
    static constexpr const char* kCompare[] = {" < ", " > ", " == ", " != ", " <= ", " >= "};
    std::string c = expression() + pick(kCompare) + term(1);
    if (below(4) == 0) c += (below(2) ? " && " : " || ") + term(1);
    return c;
  }
  // Gives `least` to `least` + 2 arguments. Function calls pass 0 and may have none; built-in
  // calls pass 1, because an operand their command needs must not be missing.
  std::string arguments(int least) {
    std::string a;
    for (int i = 0, n = least + below(3); i < n; ++i) a += (i ? ", " : "") + expression();
    return a;
  }
  void line(int depth, const std::string& text) {
    out_.append(static_cast<std::size_t>(depth) * 2, ' ').append(text).append("\n");
  }
  // Zero to three statements, so empty bodies are generated too. `depth` is that of the statements
  // inside, not of the line that opens the block.
  void block(int depth) {
    for (int i = below(4); i > 0; --i) statement(depth);
  }

  // Fills the sides that the command's form takes: neither for nular, the right one for unary,
  // both for binary. A command put in the wrong pool would draw the diagnostics that the test
  // forbids.
  void builtin(int depth) {
    static constexpr const char* kNular[] = {"player", "time"};
    static constexpr const char* kUnary[] = {"diag_log", "hint", "systemChat", "str"};
    static constexpr const char* kBinary[] = {"setPos", "pushBack", "setDir"};
    switch (below(3)) {
      case 0: return line(depth, "$" + std::string(pick(kNular)) + "()();");
      case 1: return line(depth, "$" + std::string(pick(kUnary)) + "()(" + arguments(1) + ");");
      default:
        return line(depth, "$" + std::string(pick(kBinary)) + "(" + arguments(1) + ")(" +
                               arguments(1) + ");");
    }
  }

  void statement(int depth) {
    // From depth 4 on only the six statements without a body can be drawn, which ends the
    // recursion.
    switch (below(depth < 4 ? 14 : 6)) {
      case 0: return line(depth, "var " + name() + " = " + expression() + ";");
      case 1: return line(depth, "var " + name() + ";");
      case 2: return line(depth, name() + " = " + name() + "+" + std::to_string(below(9)) + ";");
      case 3: return line(depth, std::string(pick(kFunctions)) + "(" + arguments(0) + ");");
      case 4: return builtin(depth);
      // Can be drawn at any depth, including outside a function and in the middle of a block.
      case 5: return line(depth, below(2) ? "return " + expression() + ";" : "return;");
      case 6:
        line(depth, "if " + condition() + " {");
        block(depth + 1);
        if (below(2)) {
          line(depth, "} else {");
          block(depth + 1);
        }
        return line(depth, "}");
      case 7:
        // The condition is random and may never turn false, which does no harm since these
        // programs are parsed and not run.
        line(depth, "while " + condition() + " {");
        block(depth + 1);
        return line(depth, "}");
      case 8: {
        const std::string i = name();
        line(depth, "for var " + i + " = 0; " + i + " < 3; " + i + " = " + i + "+1; {");
        block(depth + 1);
        return line(depth, "}");
      }
      case 9:
        line(depth, "each " + name() + " {");
        block(depth + 1);
        return line(depth, "}");
      case 10: {
        line(depth, "switch " + expression() + " {");
        // Zero to three cases, whose labels may repeat. A default, when drawn, comes last.
        for (int k = below(4); k > 0; --k) {
          line(depth + 1, "case " + (below(2) ? std::to_string(below(5)) : "\"x\"") + ":");
          block(depth + 2);
        }
        if (below(2)) {
          line(depth + 1, "default:");
          block(depth + 2);
        }
        return line(depth, "}");
      }
      case 11: {
        std::string params;
        // Zero to three parameters, drawn independently, so one name can occur twice in a list.
        for (int k = below(4); k > 0; --k) params += (params.empty() ? "" : ", ") + name();
        line(depth, "func " + std::string(pick(kFunctions)) + "(" + params + ") {");
        block(depth + 1);
        if (below(2)) line(depth + 1, "return " + expression() + ";");
        return line(depth, "}");
      }
      case 12: return line(depth, "sqf: " + name() + " = [1, 2]; sqf");
      default: return line(depth, name() + " = " + std::to_string(below(9)) + ";");
    }
  }

  std::mt19937_64 rng_;
  std::string out_;
};

TEST_F(SqfVm, GeneratedProgramsParse) {
  // Checked first, because a name that is also a command would make the diagnostics below fail for
  // a reason that lies in the pools, not in the translator.
  for (const char* n : Generator::kNames) ASSERT_EQ(vek::commandForms(n), 0u) << n;
  for (const char* n : Generator::kFunctions) ASSERT_EQ(vek::commandForms(n), 0u) << n;
  constexpr int kPrograms = 400;
  // SQF-VM's start-up costs more than parsing a small program, and its parse time grows faster
  // than the file: programs go to it in files of a few KiB.
  constexpr std::size_t kBatchBytes = 8 << 10;
  // The joined translations, with the indices of the programs in them so that a failing file can
  // be traced back to its parts.
  struct Batch {
    std::string sqf;
    std::vector<int> programs;
  };
  std::vector<std::string> vek(kPrograms), sqf(kPrograms);
  std::vector<Batch> batches(1);
  for (int i = 0; i < kPrograms; ++i) {
    // Program i comes from seed i + 1, so the same 400 programs are tried on each run.
    vek[i] = Generator(static_cast<std::uint64_t>(i) + 1).program();
    const vek::Result r = vek::translate(vek[i], {.engine = true});
    ASSERT_TRUE(r.ok) << r.failure << "\n" << vek[i];
    for (const vek::Diagnostic& d : r.diagnostics) {
      EXPECT_NE(d.code, "sqf-command-name") << vek[i];
      EXPECT_NE(d.code, "unknown-command") << vek[i];
      EXPECT_NE(d.code, "command-form") << vek[i];
    }
    sqf[i] = r.output;
    // The size is tested before appending, so a batch overshoots by up to one program: at 8000
    // bytes it still takes a 3000-byte one, and the next program opens a new batch.
    if (batches.back().sqf.size() > kBatchBytes) batches.emplace_back();
    batches.back().sqf += sqf[i];
    batches.back().programs.push_back(i);
  }
  std::vector<std::future<Outcome>> parsed;
  // Waiting for the fourth newest task after each start leaves at most three running, so a new one
  // makes four.
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // `b` is captured by value because the loop changes it. `batches` is captured by reference and
    // must not change from here on. If the test returns early, the futures' destructors wait for
    // their tasks before `batches` is destroyed.
    parsed.push_back(std::async(std::launch::async, [&, b] {
      return run("sqf-parse", batches[b].sqf, "batch" + std::to_string(b));
    }));
    // A few at a time: the machine is shared.
    if (parsed.size() >= 4) parsed[parsed.size() - 4].wait();
  }
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const Outcome o = parsed[b].get();
    if (o.status == 0) continue;
    // Name the first program of the batch that fails on its own.
    for (int i : batches[b].programs) {
      // Runs one at a time and stops at the first failure, so the message shows a single program
      // with its translation instead of a whole batch.
      const Outcome one = run("sqf-parse", sqf[i], "program" + std::to_string(i));
      ASSERT_EQ(one.status, 0) << one.err << "\n" << vek[i] << "\n" << sqf[i];
    }
    // Reached only when each program parses alone, so the failure comes from joining them.
    ADD_FAILURE() << "batch " << b << " fails although each of its programs parses:\n" << o.err;
  }
}

}  // namespace
