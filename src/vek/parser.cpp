#include "parser.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>

namespace vek {
namespace {

bool atBlockEnd() { return accept("}") || accept("case") || accept("default"); }

// program = BLOCK...
// The top level is read as blocks until the tokens run out. A block that stops at once stands on
// a `}`, `case` or `default` that nothing opened.
Buffer translate(const TokenList& token) {
  initParser(token);
  while (state.at.tokenIndex < token.size()) {
    const std::size_t before = state.at.tokenIndex;
    parseBlock();
    if (state.at.tokenIndex == before) {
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
    if (accept("var")) {
      parseVar();
    } else if (accept("if")) {
      parseIf();
    } else if (accept("while")) {
      parseWhile();
    } else if (accept("switch")) {
      parseSwitch();
    } else if (accept("for")) {
      parseFor();
    } else if (accept("each")) {
      parseForeach();
    } else if (accept("func")) {
      parseFunction();
    } else if (accept("return")) {
      parseReturn();
    } else if (accept("sqf")) {
      parseSqf();
    } else {
      parseStatement();
    }
    if (end() || atBlockEnd()) break;
  }
  --state.depth;
}

// EXPR = TOKEN...   (up to `,` `:` `;` `{` `}`, or a `)` that closes nothing opened in EXPR)
// The tokens are copied as they stand, joined with nothing between them. They lie back to back in
// the token list, so the copy is a single slice however long the expression is.
std::string_view parseExpression(bool out) {
  // The walk runs on a copy of the cursor, written back once: expressions are most of the tokens.
  const TokenList& tokens = *state.tokens;
  const TokenList::Cursor start = state.at;
  TokenList::Cursor at = state.at;
  std::int64_t openingBrackets = 0;
  for (; at.tokenIndex < tokens.size(); tokens.advance(at)) {
    const std::string_view current = tokens.textAt(at);
    if (current.size() == 1) {
      const char c = current[0];
      if (c == ',' || c == ':' || c == ';' || c == '{' || c == '}') break;
      if (c == ')') {
        if (openingBrackets == 0) break;
        --openingBrackets;
      } else if (c == '(') {
        ++openingBrackets;
      }
    }
  }
  state.at = at;
  if (at.tokenIndex == tokens.size()) currentText();  // fails: the tokens ran out inside it
  state.current = tokens.textAt(at);
  std::string_view text = tokens.between(start, at);
  if (!out) return text;
  appendOut(text);
  return {};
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
  appendOut(state.tokens->between(start, state.at));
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
  const std::string_view collection = parseExpression(false);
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
