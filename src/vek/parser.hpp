// The translator proper: Vek tokens in, SQF text out, in one pass with no syntax tree.
//
// Each routine below parses one construct, starting at the current token, and appends its SQF
// translation as soon as it has recognised it. The grammar comment above each routine in
// parser.cpp is the whole language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "parserHelper.hpp"
#include "tokenizer.hpp"

namespace vek {

// How deeply constructs may nest inside one another. Real scripts stay below a few dozen levels;
// the limit exists so that generated or hostile input fails with a message instead of holding
// memory for ever deeper blocks. The nesting is kept on a list of open constructs, not on the call
// stack: the parse needs the same stack however deep it goes, and runs on the caller's thread.
constexpr int kMaxNesting = 10000;

// How a parse runs beyond the plain translation.
struct ParseOptions {
  // SQF that the engine accepts: built-in calls in their command's own form, `return` as a
  // `breakOut` of a scope that the function names, `default` and fall-through `case` labels as
  // SQF writes them. Always parsed on one thread.
  bool engine = false;
  // Receives the notes for the warnings, in no particular order; null when they are not wanted.
  // A failing parse leaves the notes taken up to the failure.
  std::vector<Hit>* hits = nullptr;
};

// Translates the whole token list and returns the SQF text. Throws Failure on bad input.
Buffer Parse(const TokenList& token);
Buffer Parse(const TokenList& token, const ParseOptions& options);

// The translation as pieces of text, in order, and the buffers that hold them.
struct Translation {
  std::vector<Buffer> buffers;
  std::vector<std::string_view> pieces;
  // Some pieces are long token texts that stand in the token list, or stand in memory it lends:
  // they last as long as its text does.
  bool borrowsTokenText = false;
  std::string joined() const;
};
// The same as Parse, in about `segments` stretches parsed on up to `threads` threads at once; the
// result, and the failure thrown if any, are those of Parse. Gives the memory of the source that
// the list holds back to the system.
Translation translateSplit(const TokenList& token, unsigned threads, std::size_t segments,
                           const ParseOptions& options = {});

// BLOCK, with every block nested in it. A construct routine below parses up to its block's `{`,
// puts itself on the list of open constructs and returns; the block's statements follow, and the
// close routine named after the construct runs at the block's end.
void parseBlock();
void enterBlock();
void closeBlock();
TokenRun parseExpression(bool out);
void parseParameter();

void parseVar();
void parseReturn();
void parseSqf();
void parseStatement();
void parseAssignment();
void parseFunctionCall();
void parseBuildinFunctionCall(std::string_view name);

void parseIf();
void closeIf();
void parseWhile();
void parseFor();
void parseForeach();
void closeForeach(const TokenRun& collection);

void parseSwitch();
void parseSwitchBlock();
void continueSwitch();
void closeSection();

void parseFunction();
void parseFunctionParameter();

}  // namespace vek
