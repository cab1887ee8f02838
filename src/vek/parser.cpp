#include "parser.hpp"

#include <pthread.h>

#include "cutting.hpp"

#include <exception>
#include <string>
#include <system_error>

namespace vek {
namespace {

bool atBlockEnd() { return accept("}") || accept("case") || accept("default"); }

// The words that start a statement of their own in a block.
enum class Opening { kOther, kVar, kIf, kWhile, kSwitch, kFor, kEach, kFunc, kReturn, kSqf };

// The same tests as accept() with each word in turn, sorted by length first.
Opening openingOf(std::string_view t) {
  if (end()) return Opening::kOther;
  switch (t.size()) {
    case 2:
      return t == "if" ? Opening::kIf : Opening::kOther;
    case 3:
      if (t == "var") return Opening::kVar;
      if (t == "for") return Opening::kFor;
      return t == "sqf" ? Opening::kSqf : Opening::kOther;
    case 4:
      if (t == "each") return Opening::kEach;
      return t == "func" ? Opening::kFunc : Opening::kOther;
    case 5:
      return t == "while" ? Opening::kWhile : Opening::kOther;
    case 6:
      if (t == "switch") return Opening::kSwitch;
      return t == "return" ? Opening::kReturn : Opening::kOther;
    default:
      return Opening::kOther;
  }
}

// The first byte in [from, to) of the token text that ends an expression, or `to`: one of
// `,` `:` `;` `{` `}`, or a `)` that closes no bracket opened in the expression. `depth` counts
// those brackets and goes on from call to call. Delimiter bytes only ever stand as tokens of one
// byte, so the text can be searched as it is, without walking its tokens.
std::size_t scanPlain(const char* t, std::size_t from, std::size_t to, std::int64_t& depth) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = t[i];
    if (c == ',' || c == ':' || c == ';' || c == '{' || c == '}') return i;
    if (c == ')') {
      if (depth == 0) return i;
      --depth;
    } else if (c == '(') {
      ++depth;
    }
  }
  return to;
}

#ifdef VEK_CUTTING_AVX2
// The same, 32 bytes at a time; reads up to 31 bytes past `to`.
[[gnu::target("avx2,bmi")]] std::size_t scanAvx2(const char* t, std::size_t from, std::size_t to,
                                                 std::int64_t& depth) {
  for (std::size_t base = from; base < to; base += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + base));
#define VEK_IS(c) _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))
    const __m256i stops =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(VEK_IS(','), VEK_IS(':')),
                                        _mm256_or_si256(VEK_IS(';'), VEK_IS('{'))),
                        VEK_IS('}'));
    const std::uint32_t valid =
        to - base >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << (to - base)) - 1;
    const std::uint32_t stop = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops)) & valid;
    const std::uint32_t open = static_cast<std::uint32_t>(_mm256_movemask_epi8(VEK_IS('('))) & valid;
    const std::uint32_t close = static_cast<std::uint32_t>(_mm256_movemask_epi8(VEK_IS(')'))) & valid;
#undef VEK_IS
    std::uint32_t brackets = open | close;
    // Brackets after the first stop do not matter.
    if (stop != 0) brackets &= (stop & -stop) - 1;
    // Which bracket comes next is as good as random, so its kind is counted without a branch on
    // it: a `)` that finds nothing open takes the count below zero.
    while (brackets != 0) {
      const int i = __builtin_ctz(brackets);
      brackets &= brackets - 1;
      depth += static_cast<std::int64_t>((open >> i) & 1) * 2 - 1;
      if (depth < 0) return base + static_cast<std::size_t>(i);
    }
    if (stop != 0) return base + static_cast<std::size_t>(__builtin_ctz(stop));
  }
  return to;
}
#endif

std::size_t scanExpression(const char* t, std::size_t from, std::size_t to, std::int64_t& depth) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return scanAvx2(t, from, to, depth);
#endif
  return scanPlain(t, from, to, depth);
}

// program = BLOCK...
// The top level is read as blocks until the tokens run out. A block that stops at once stands on
// a `}`, `case` or `default` that nothing opened.
Buffer translate(const TokenList& token) {
  initParser(token);
  while (!end()) {
    const std::size_t before = state.at.offset;
    parseBlock();
    if (state.at.offset == before) {
      std::string message = "Parse error, unexpected '";
      message.append(state.current);
      message.append(accept("}") ? "' with no block open" : "' outside of a switch");
      fail(std::move(message));
    }
  }
  return std::move(state.out);
}

struct ParseJob {
  const TokenList* tokens;
  Buffer result;
  std::exception_ptr error;
};

void* runParseJob(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  try {
    job->result = translate(*job->tokens);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Buffer Parse(const TokenList& token) {
  ParseJob job{&token, Buffer(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kParserStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runParseJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Most likely a limit on address space (ulimit -v) below the stack's size.
    throw std::system_error(rc, std::generic_category(),
                            "cannot start the parser thread with its " +
                                std::to_string(kParserStackBytes >> 20) + " MiB stack");
  }
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.result);
}

// BLOCK = STATEMENT...   (up to the end, a `}`, `case` or `default`, none of which it consumes)
void parseBlock() {
  // The top-level block is level 0: state.depth counts the blocks around this one, so exactly
  // kMaxNesting constructs may nest inside one another.
  if (state.depth > kMaxNesting) {
    fail("Nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  ++state.depth;
  for (;;) {
    switch (openingOf(state.current)) {
      case Opening::kVar:
        parseVar();
        break;
      case Opening::kIf:
        parseIf();
        break;
      case Opening::kWhile:
        parseWhile();
        break;
      case Opening::kSwitch:
        parseSwitch();
        break;
      case Opening::kFor:
        parseFor();
        break;
      case Opening::kEach:
        parseForeach();
        break;
      case Opening::kFunc:
        parseFunction();
        break;
      case Opening::kReturn:
        parseReturn();
        break;
      case Opening::kSqf:
        parseSqf();
        break;
      case Opening::kOther:
        parseStatement();
        break;
    }
    if (end() || atBlockEnd()) break;
  }
  --state.depth;
}

// EXPR = TOKEN...   (up to `,` `:` `;` `{` `}`, or a `)` that closes nothing opened in EXPR)
// The tokens are copied as they stand, joined with nothing between them. They lie back to back in
// the token text, so the copy is a slice of it however long the expression is.
TokenRun parseExpression(bool out) {
  const TokenList& tokens = *state.tokens;
  const TokenList::Cursor start = state.at;
  std::int64_t openingBrackets = 0;
  for (;;) {
    if (end()) currentText();  // fails: the tokens ran out inside it
    const std::size_t stop =
        scanExpression(tokens.textData(), state.at.offset, state.at.groupEnd, openingBrackets);
    if (stop < state.at.groupEnd) {
      moveTo(stop);
      break;
    }
    state.at = tokens.nextGroup(state.at);
  }
  const TokenRun run{start, state.at};
  if (out) appendOut(run);
  return run;
}

// ARGS = [EXPR] { "," [EXPR] }   (up to the closing `)`, which it leaves)
void parseParameter() {
  while (!accept(")")) {
    parseExpression(true);
    if (!accept(")")) {
      expect(",");
      appendOut(", ");
    }
  }
}

// var NAME [= EXPR] ;
void parseVar() {
  expect("var");
  appendOut(currentText());
  next();
  if (accept("=")) {
    next();
    appendOut(" = ");
    parseExpression(true);
  }
  appendOut(";\n");
  expect(";");
}

// return EXPR ;
void parseReturn() {
  expect("return");
  appendOut("return ");
  parseExpression(true);
  expect(";");
  appendOut(";\n");
}

// sqf : TOKEN... sqf   (the tokens are copied as they stand)
void parseSqf() {
  expect("sqf");
  expect(":");
  const TokenList::Cursor start = state.at;
  while (!accept("sqf")) {
    currentText();
    next();
  }
  appendOut(TokenRun{start, state.at});
  appendOut("\n");
  expect("sqf");
}

// STATEMENT = NAME = VALUE ;  |  $ NAME ( ARGS ) ( ARGS ) ;  |  NAME ( ARGS ) ;
// Nothing at all at a `}`, `case` or `default`: that is where a block ends.
void parseStatement() {
  if (atBlockEnd()) return;
  const std::string_view name = currentText();
  next();
  if (accept("=")) {
    appendOut(name);
    parseAssignment();
  } else if (name == "$") {
    const std::string_view builtin = currentText();
    next();
    parseBuildinFunctionCall(builtin);
  } else {
    parseFunctionCall();
    appendOut(name);
    appendOut(";\n");
  }
}

// = VALUE ;   (the value is exactly one token)
void parseAssignment() {
  expect("=");
  appendOut(" = ");
  appendOut(currentText());
  next();
  expect(";");
  appendOut(";\n");
}

// ( ARGS ) ;
void parseFunctionCall() {
  expect("(");
  appendOut("[");
  parseParameter();
  expect(")");
  expect(";");
  appendOut("] call ");
}

// ( ARGS ) ( ARGS ) ;
void parseBuildinFunctionCall(std::string_view name) {
  expect("(");
  appendOut("[");
  parseParameter();
  expect(")");
  appendOut("] ");
  expect("(");
  appendOut(name);
  appendOut(" [");
  parseParameter();
  expect(")");
  expect(";");
  appendOut("];\n");
}

// if EXPR { BLOCK } [else { BLOCK }]
void parseIf() {
  expect("if");
  appendOut("if (");
  parseExpression(true);
  appendOut(") then {\n");
  expect("{");
  parseBlock();
  expect("}");
  if (accept("else")) {
    next();
    expect("{");
    appendOut("} else {\n");
    parseBlock();
    expect("}");
  }
  appendOut("};\n");
}

// while EXPR { BLOCK }
void parseWhile() {
  expect("while");
  appendOut("while {");
  parseExpression(true);
  appendOut("} do {\n");
  expect("{");
  parseBlock();
  expect("}");
  appendOut("};\n");
}

// for [var] EXPR ; EXPR ; EXPR ; { BLOCK }
void parseFor() {
  expect("for");
  appendOut("for [{");
  if (accept("var")) next();
  parseExpression(true);
  expect(";");
  appendOut("}, {");
  parseExpression(true);
  expect(";");
  appendOut("}, {");
  parseExpression(true);
  expect(";");
  appendOut("}] do {\n");
  expect("{");
  parseBlock();
  expect("}");
  appendOut("};\n");
}

// each EXPR { BLOCK }   (the collection is emitted after the body)
void parseForeach() {
  expect("each");
  const TokenRun collection = parseExpression(false);
  expect("{");
  appendOut("{\n");
  parseBlock();
  expect("}");
  appendOut("} forEach (");
  appendOut(collection);
  appendOut(");\n");
}

// switch EXPR { SECTION... }
void parseSwitch() {
  expect("switch");
  appendOut("switch (");
  parseExpression(true);
  appendOut(") do {\n");
  expect("{");
  parseSwitchBlock();
  expect("}");
  appendOut("};\n");
}

// SECTION = case EXPR : [BLOCK]  |  default : [BLOCK]
// A section's statements have no braces of their own; they run to the next label or the `}`.
void parseSwitchBlock() {
  for (;;) {
    if (accept("}")) return;
    if (accept("case")) {
      expect("case");
      appendOut("case ");
      parseExpression(true);
      expect(":");
      appendOut(":\n");
      if (!accept("case") && !accept("}")) {
        appendOut("{\n");
        parseBlock();
        appendOut("};\n");
      }
    } else if (accept("default")) {
      expect("default");
      expect(":");
      appendOut("default:\n");
      if (!accept("}")) {
        appendOut("{\n");
        parseBlock();
        appendOut("};\n");
      }
    } else {
      return;
    }
  }
}

// func NAME ( PARAMS ) { BLOCK }
void parseFunction() {
  expect("func");
  appendOut(currentText());
  appendOut(" = {\n");
  next();
  expect("(");
  parseFunctionParameter();
  expect(")");
  expect("{");
  parseBlock();
  expect("}");
  appendOut("};\n");
}

// PARAMS = [NAME] { , [NAME] }   (each a single token, taken from _this by position)
void parseFunctionParameter() {
  if (accept("{")) return;
  std::int64_t i = 0;
  char digits[24];
  while (!accept(")")) {
    const std::string_view name = currentText();
    next();
    appendOut(name);
    appendOut(" = _this select ");
    char* p = digits + sizeof digits;
    std::uint64_t v = static_cast<std::uint64_t>(i);
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    appendOut(std::string_view(p, digits + sizeof digits - p));
    appendOut(";\n");
    ++i;
    if (!accept(")")) expect(",");
  }
}

}  // namespace vek
