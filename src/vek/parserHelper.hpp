// The parser's state and the cursor operations that every construct routine is written in.
//
// The parser is single-pass and keeps no tree: routines look at the current token, advance, and
// append SQF text to the output the moment they recognise something. The state is one module-level
// instance per thread, valid during one parse on that thread; a large list is parsed in pieces on
// several threads at once, each with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buffer.hpp"
#include "tokenizer.hpp"

namespace vek {

// The one failure of the translator: bad input. Nothing below the driver catches it. The message
// may hold any byte, NUL included, since it quotes tokens.
struct Failure {
  std::string message;
  // The token the failure is about: the one it quotes, or where the nesting limit was reached;
  // the list's size when the input ran out; kNoToken when no token is involved.
  std::int64_t tokenIndex;
  static constexpr std::int64_t kNoToken = -1;
};

[[noreturn]] void fail(std::string message);                      // about the current token
[[noreturn]] void fail(std::string message, std::int64_t tokenIndex);

struct ParserState {
  const TokenList* tokens = nullptr;  // read only; the caller owns them
  TokenList::Cursor at;               // the current token; only ever moves forward
  std::string_view current;           // the current token's text; empty at the end
  Buffer* out = nullptr;              // the translation, only ever appended to
  int depth = 0;                      // blocks open around the current token
};
// Constant-initialised and trivially destructible, so that reaching it costs no more than a plain
// global: the routines touch it at every token.
extern constinit thread_local ParserState state;

// Points this thread's parser at `tokens` from `at` on, appending to `out`.
void startParser(const TokenList& tokens, const TokenList::Cursor& at, Buffer* out);
// Starts a parse of the whole list into memory of its own; fails on an empty list.
void initParser(const TokenList& token);

inline bool end() { return state.tokens->atEnd(state.at); }

inline bool tokenEqual(std::string_view a, Token b) {
  if (a.size() != b.token.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b.token[i]) return false;
  }
  return true;
}

// The current token's text; fails at the end.
inline std::string_view currentText() {
  if (end()) fail("No more tokens");
  return state.current;
}
inline Token get() { return {currentText()}; }

// At the end the current text is empty, and no token is: only the empty text needs the test.
inline bool accept(std::string_view token) {
  return (!token.empty() || !end()) && tokenEqual(token, Token{state.current});
}

inline void next() {
  if (end()) return;
  state.tokens->advance(state.at);
  state.current = end() ? std::string_view{} : state.tokens->textAt(state.at);
}

// Moves to the token that starts at `offset` in the token text, a token start or the end.
inline void moveTo(std::size_t offset) {
  state.at = state.tokens->at(offset, state.at);
  state.current = end() ? std::string_view{} : state.tokens->textAt(state.at);
}

[[noreturn]] void failExpected(std::string_view expected);

inline void expect(std::string_view token) {
  // The same as comparing with get(): at the end the current text is empty and matches no token.
  if (!accept(token)) {
    currentText();  // fails at the end
    failExpected(token);
  }
  next();
}

inline void appendOut(std::string_view str) { state.out->append(str); }

static_assert(TokenList::kPadding >= Buffer::kPaddedRead);

// The joined text of a run of consecutive tokens.
struct TokenRun {
  TokenList::Cursor from, to;
};
inline void appendOut(const TokenRun& run) {
  // The token text is padded, so a short run is copied as a block of fixed size.
  state.tokens->forEachPiece(run.from, run.to, [](std::string_view s) { state.out->appendPadded(s); });
}

}  // namespace vek
