#include "parserHelper.hpp"

#include <type_traits>

namespace vek {

constinit thread_local ParserState state;
static_assert(std::is_trivially_destructible_v<ParserState>);

namespace {
// The translation of the parse that initParser starts on this thread.
thread_local Buffer translation;
}  // namespace

void fail(std::string message) {
  fail(std::move(message), static_cast<std::int64_t>(state.tokens->indexOf(state.at)));
}

void fail(std::string message, std::int64_t tokenIndex) {
  throw Failure{std::move(message), tokenIndex};
}

void failExpected(std::string_view expected) {
  std::string_view was = state.current;
  std::string message;
  message.reserve(40 + expected.size() + was.size());
  message.append("Parse error, expected '").append(expected).append("' but was '").append(was);
  message.append("'");
  fail(std::move(message));
}

void initParser(const TokenList& token) {
  if (token.empty()) fail("No tokens provided", Failure::kNoToken);
  state.tokens = &token;
  state.at = token.begin();
  state.current = token.textAt(state.at);  // not the end: the list has a token
  translation = token.takeSpare();
  state.out = &translation;
  // Translations run near the size of their token text; capacity that is never written costs
  // nothing, and the buffer grows without copying if a translation needs more.
  const std::size_t text = token.textSize();
  state.out->reserve(text + text / 2 + 4096);
  state.depth = 0;
}

}  // namespace vek
