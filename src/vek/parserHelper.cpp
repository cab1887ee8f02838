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

void startParser(const TokenList& tokens, const TokenList::Cursor& at, Buffer* out) {
  state.tokens = &tokens;
  state.at = at;
  state.current = tokens.atEnd(at) ? std::string_view{} : tokens.textAt(at);
  state.endAt = tokens.endOffset();
  state.out = out;
  state.depth = 0;
  state.engine = false;
  state.hits = nullptr;
  state.literalsNoted = 0;
  state.ownReturn = false;
  state.scopeStarts = nullptr;
  state.runLimit = 0;
  state.threads = 1;
}

void initParser(const TokenList& token) {
  if (token.empty()) fail("No tokens provided", Failure::kNoToken);
  translation = token.takeSpare();
  startParser(token, token.begin(), &translation);
  // Translations run near the size of their token text; capacity that is never written costs
  // nothing, and the buffer grows without copying if a translation needs more.
  const std::size_t text = token.textSize();
  state.out->reserve(text + text / 2 + 4096);
}

}  // namespace vek
