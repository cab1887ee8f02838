#include "parserHelper.hpp"

#include <type_traits>

#include "parallel.hpp"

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

namespace {
// A copy this long writes enough fresh pages to be worth the threads' wake-up.
constexpr std::size_t kSharedBytes = std::size_t{4} << 20;
}  // namespace

void appendLongRun(const TokenRun& run) {
  std::vector<std::string_view> pieces;
  std::size_t total = 0;
  state.tokens->forEachPiece(run.from, run.to, [&](std::string_view s) {
    pieces.push_back(s);
    total += s.size();
  });
  if (total < kSharedBytes || state.borrowed != nullptr) {
    for (std::string_view s : pieces) appendToken(s);
    return;
  }
  std::vector<std::size_t> offsets(pieces.size() + 1, 0);
  for (std::size_t k = 0; k < pieces.size(); ++k) offsets[k + 1] = offsets[k] + pieces[k].size();
  char* out = state.out->room(total);
  const unsigned threads = state.threads;
  parallelFor(pieces.size(), threads, [&](std::size_t k) {
    const unsigned own = state.threads;  // the thread's own state, which may be another parse's
    state.threads = threads;
    copyLong(out + offsets[k], pieces[k].data(), pieces[k].size());
    state.threads = own;
  });
  state.out->growBy(total);
}

void copyLong(char* to, const char* from, std::size_t n) {
  if (n < kSharedBytes || state.threads <= 1) {
    std::memcpy(to, from, n);
    return;
  }
  const std::size_t pieces = std::min<std::size_t>(std::size_t{4} * state.threads, n >> 20);
  parallelFor(pieces, state.threads, [&](std::size_t k) {
    const std::size_t begin = n / pieces * k, end = k + 1 == pieces ? n : n / pieces * (k + 1);
    std::memcpy(to + begin, from + begin, end - begin);
  });
}

void startParser(const TokenList& tokens, const TokenList::Cursor& at, Buffer* out) {
  state.tokens = &tokens;
  state.text = tokens.textData();
  state.bits = tokens.startBitsData();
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
  state.borrowed = nullptr;
  state.delimiters.count = 0;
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
