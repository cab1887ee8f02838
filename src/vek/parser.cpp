#include "parser.hpp"

#include <pthread.h>

#include "commands.hpp"
#include "cutting.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <system_error>

namespace vek {
namespace {

bool atBlockEnd() {
  const std::string_view t = state.current;
  switch (t.size()) {  // accept() with each word, sorted by length
    case 1:
      return t[0] == '}';
    case 4:
      return t == "case";
    case 7:
      return t == "default";
    default:
      return false;
  }
}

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
                                                 std::int64_t& depthOut) {
  std::int64_t depth = depthOut;
  const __m256i comma = _mm256_set1_epi8(','), colon = _mm256_set1_epi8(':'),
                semicolon = _mm256_set1_epi8(';'), openBrace = _mm256_set1_epi8('{'),
                closeBrace = _mm256_set1_epi8('}'), openBracket = _mm256_set1_epi8('('),
                closeBracket = _mm256_set1_epi8(')');
  for (std::size_t base = from; base < to; base += 32) {
    // The parser reads the token text front to back: ask for it well before it is needed.
    __builtin_prefetch(t + base + 1024);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + base));
    const __m256i stops = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, comma), _mm256_cmpeq_epi8(v, colon)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, semicolon), _mm256_cmpeq_epi8(v, openBrace))),
        _mm256_cmpeq_epi8(v, closeBrace));
    const std::uint32_t valid =
        to - base >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << (to - base)) - 1;
    const std::uint32_t stop = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops)) & valid;
    const std::uint32_t open =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, openBracket))) & valid;
    const std::uint32_t close =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, closeBracket))) & valid;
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
  depthOut = depth;
  return to;
}
#endif

std::size_t scanExpression(const char* t, std::size_t from, std::size_t to, std::int64_t& depth) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return scanAvx2(t, from, to, depth);
#endif
  return scanPlain(t, from, to, depth);
}

// One statement of a block, chosen by its first word.
inline void parseStatementOfBlock() {
  switch (openingOf(state.current)) {
    case Opening::kVar:
      return parseVar();
    case Opening::kIf:
      return parseIf();
    case Opening::kWhile:
      return parseWhile();
    case Opening::kSwitch:
      return parseSwitch();
    case Opening::kFor:
      return parseFor();
    case Opening::kEach:
      return parseForeach();
    case Opening::kFunc:
      return parseFunction();
    case Opening::kReturn:
      return parseReturn();
    case Opening::kSqf:
      return parseSqf();
    case Opening::kOther:
      return parseStatement();
  }
}

// Where a top-level statement starts, and how much of the translation came before it.
struct Boundary {
  std::size_t offset;
  std::size_t outSize;
};

// program = STATEMENT...
// The top level is one block that runs until the tokens run out, so a `}`, `case` or `default`
// there closes nothing that was opened. Stops early before the first statement that starts at or
// past `limit`; `boundaries`, when given, receives where every statement starts and where the
// parse stopped.
void parseTopLevel(std::size_t limit, std::vector<Boundary>* boundaries) {
  state.depth = 1;  // inside the top-level block
  for (;;) {
    if (boundaries != nullptr) boundaries->push_back({state.at.offset, state.out->size()});
    if (end() || state.at.offset >= limit) return;
    if (atBlockEnd()) {
      std::string message = "Parse error, unexpected '";
      message.append(state.current);
      message.append(accept("}") ? "' with no block open" : "' outside of a switch");
      fail(std::move(message));
    }
    parseStatementOfBlock();
  }
}

// The line that names the scope a `return` breaks out of, in engine mode.
constexpr std::string_view kScopeName = "scopeName \"vekReturn\";\n";

// Puts kScopeName at each of `starts` in `out`, in one pass from the back: a function learns
// that it holds a return only after its start has been written.
void insertScopeNames(Buffer& out, std::vector<std::size_t>& starts) {
  if (starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  const std::size_t size = out.size();
  out.resize(size + starts.size() * kScopeName.size());
  char* data = out.data();
  std::size_t end = size;  // the old bytes not yet moved end here
  for (std::size_t k = starts.size(); k-- > 0;) {
    const std::size_t shift = (k + 1) * kScopeName.size();
    std::memmove(data + starts[k] + shift, data + starts[k], end - starts[k]);
    std::memcpy(data + starts[k] + shift - kScopeName.size(), kScopeName.data(), kScopeName.size());
    end = starts[k];
  }
}

Buffer translate(const TokenList& token, const ParseOptions& options) {
  initParser(token);
  std::vector<std::size_t> scopeStarts;
  state.engine = options.engine;
  state.hits = options.hits;
  if (options.engine) state.scopeStarts = &scopeStarts;
  parseTopLevel(~std::size_t{0}, nullptr);
  Buffer out = std::move(*state.out);
  // A return outside any function breaks out of the whole script.
  if (state.ownReturn) scopeStarts.push_back(0);
  insertScopeNames(out, scopeStarts);
  return out;
}

// Runs `job` on a thread with the parser's stack, and passes on what it throws.
void onParserStack(const std::function<void()>& job) {
  struct Job {
    const std::function<void()>* run;
    std::exception_ptr error;
  } j{&job, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kParserStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      (*j->run)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  }, &j);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Most likely a limit on address space (ulimit -v) below the stack's size.
    throw std::system_error(rc, std::generic_category(),
                            "cannot start the parser thread with its " +
                                std::to_string(kParserStackBytes >> 20) + " MiB stack");
  }
  pthread_join(thread, nullptr);
  if (j.error) std::rethrow_exception(j.error);
}

// A stretch of the list parsed on its own, from a place that looks like the start of a top-level
// statement up to the next such place.
struct Segment {
  TokenList::Cursor start;
  std::size_t limit = 0;
  std::vector<Boundary> boundaries;  // the last one is where the parse stopped, unless it failed
  Buffer out;
  std::optional<Failure> failure;
  std::vector<Hit> hits;
};

bool isLiteral(Note n) { return n >= Note::kLiteralReturn; }

void parseSegment(const TokenList& tokens, Segment& segment, bool notes) {
  // Translations run near the size of their token text, so the whole estimate is asked for at
  // once: growing a mapping later holds up every thread that meets a fresh page meanwhile.
  const std::size_t text = std::min(segment.limit, tokens.endOffset()) - segment.start.offset;
  Buffer out = std::move(segment.out);  // memory the caller may have handed over
  out.resize(0);
  out.reserve(text + text / 2 + 65536);
  startParser(tokens, segment.start, &out);
  if (notes) state.hits = &segment.hits;
  try {
    parseTopLevel(segment.limit, &segment.boundaries);
  } catch (Failure& f) {
    segment.failure = std::move(f);
  }
  segment.out = std::move(out);
}

// Calls `block(p, n)` for the joined text of the tokens between two cursors, 64 bytes at a time,
// leaving out blocks in which no token starts: a brace is a token of its own, so none stands
// there. Stops when `block` returns false.
template <class Block>
void forEachBlockWithStarts(const TokenList& tokens, const TokenList::Cursor& from,
                            const TokenList::Cursor& to, Block&& block) {
  bool going = true;
  tokens.forEachPiece(from, to, [&](std::string_view s) {
    std::size_t at = static_cast<std::size_t>(s.data() - tokens.textData());
    const std::size_t end = at + s.size();
    while (going && at < end) {
      const std::size_t blockEnd = std::min(end, (at | 63) + 1);
      if (tokens.startBits(at) != 0) going = block(tokens.textData() + at, blockEnd - at);
      at = blockEnd;
    }
  });
}

#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2,popcnt")]] std::int64_t braceBalance64(const char* p) {
  std::uint64_t open = 0, close = 0;
  for (int half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    open |= std::uint64_t{static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('{'))))}
            << (32 * half);
    close |= std::uint64_t{static_cast<std::uint32_t>(
                 _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('}'))))}
             << (32 * half);
  }
  return __builtin_popcountll(open) - __builtin_popcountll(close);
}
#endif

// Net count of `{` over `}` in the joined text of the tokens between two cursors.
std::int64_t braceBalance(const TokenList& tokens, const TokenList::Cursor& from,
                          const TokenList::Cursor& to) {
  std::int64_t balance = 0;
  forEachBlockWithStarts(tokens, from, to, [&](const char* p, std::size_t n) {
#ifdef VEK_CUTTING_AVX2
    if (n == 64 && cutting::kHaveAvx2) {
      balance += braceBalance64(p);
      return true;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) balance += (p[i] == '{') - (p[i] == '}');
    return true;
  });
  return balance;
}

// The start of the first statement after a `}` that brings the count of open braces from `depth`
// down to none and is not followed by `else`, between two cursors, if there is one. Only sqf
// blocks hold braces that pair up otherwise, and a wrong guess costs time, not correctness.
std::optional<TokenList::Cursor> afterTopLevelBlock(const TokenList& tokens,
                                                    const TokenList::Cursor& from,
                                                    const TokenList::Cursor& to, std::int64_t depth) {
  std::optional<TokenList::Cursor> found;
  forEachBlockWithStarts(tokens, from, to, [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == '{') {
        ++depth;
      } else if (p[i] == '}' && --depth <= 0) {
        depth = 0;
        const std::size_t offset = static_cast<std::size_t>(p + i - tokens.textData());
        TokenList::Cursor next = tokens.at(offset, from);
        tokens.advance(next);
        if (tokens.atEnd(next) || next.offset >= to.offset) return false;
        if (tokens.textAt(next) != "else") {
          found = next;
          return false;
        }
      }
    }
    return true;
  });
  return found;
}

}  // namespace

Buffer Parse(const TokenList& token) { return Parse(token, ParseOptions{}); }

Buffer Parse(const TokenList& token, const ParseOptions& options) {
  Buffer result;
  onParserStack([&] { result = translate(token, options); });
  return result;
}

std::string Translation::joined() const {
  std::string all;
  for (std::string_view piece : pieces) all.append(piece);
  return all;
}

Translation translateSplit(const TokenList& token, unsigned threads, std::size_t segments,
                           const ParseOptions& options) {
  Translation result;
  // Engine mode inserts lines at the starts of functions once they are parsed, which the pieces
  // of a split parse would have to agree on: it stays on one thread.
  if (segments <= 1 || threads <= 1 || options.engine) {
    result.buffers.push_back(Parse(token, options));
    result.pieces.push_back(result.buffers.back().view());
    return result;
  }
  if (token.empty()) fail("No tokens provided", Failure::kNoToken);
  Buffer spare = token.takeSpare();

  // Where the pieces start: near equal shares of the text, moved on to where a top-level block
  // ends. How many braces are open at each share comes from counting all shares at once.
  const std::size_t total = token.textSize();
  std::vector<TokenList::Cursor> shares(segments + 1);
  shares[0] = token.begin();
  for (std::size_t k = 1; k <= segments; ++k) {
    shares[k] = token.near(k == segments ? total : total / segments * k, shares[k - 1]);
  }
  std::vector<std::int64_t> depth(segments + 1, 0);
  parallelFor(segments, threads, [&](std::size_t k) {
    depth[k + 1] = braceBalance(token, shares[k], shares[k + 1]);
  });
  for (std::size_t k = 1; k <= segments; ++k) depth[k] = std::max<std::int64_t>(0, depth[k] + depth[k - 1]);
  std::vector<std::optional<TokenList::Cursor>> starts(segments);
  starts[0] = shares[0];
  parallelFor(segments - 1, threads, [&](std::size_t k) {
    starts[k + 1] = afterTopLevelBlock(token, shares[k + 1], shares[k + 2], depth[k + 1]);
  });
  std::vector<Segment> parts;
  for (const std::optional<TokenList::Cursor>& found : starts) {
    if (!found) continue;
    const TokenList::Cursor& start = *found;
    if (!parts.empty() && start.offset <= parts.back().start.offset) continue;
    if (token.atEnd(start) && !parts.empty()) continue;
    if (!parts.empty()) parts.back().limit = start.offset;
    parts.push_back({start, ~std::size_t{0}, {}, Buffer(), std::nullopt, {}});
  }
  // The source's memory is in place already: a lone piece writes its translation there. Otherwise
  // it goes back now, and each piece writes into memory of its own.
  if (parts.size() == 1) parts[0].out = std::move(spare);
  spare = Buffer();

  // Every piece is parsed at once. Then, in order: the parse so far has stopped at the start of a
  // top-level statement; if the next piece's parse passed through the same place, the rest of that
  // piece's translation is right as it stands, failure included; otherwise that stretch is parsed
  // again from there.
  // The thread that shares out the stretches parses some of them too, so it needs the parser's
  // stack as much as the others.
  const bool notes = options.hits != nullptr;
  onParserStack([&] {
    parallelFor(parts.size(), threads, [&](std::size_t k) { parseSegment(token, parts[k], notes); },
                kParserStackBytes);
    std::size_t at = parts[0].start.offset;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      Segment& part = parts[k];
      if (at >= part.limit) continue;
      auto b = std::lower_bound(part.boundaries.begin(), part.boundaries.end(), at,
                                [](const Boundary& x, std::size_t o) { return x.offset < o; });
      bool again = b == part.boundaries.end() || b->offset != at;
      // A piece notes only the first literal-SQF construct of each kind; one before the place
      // kept may hide the first one after it.
      if (!again && b != part.boundaries.begin()) {
        for (const Hit& h : part.hits) again |= isLiteral(h.note) && h.offset < b->offset;
      }
      if (again) {
        Segment from{token.at(at, token.begin()), part.limit, {}, Buffer(), std::nullopt, {}};
        parseSegment(token, from, notes);
        part = std::move(from);
        b = part.boundaries.begin();
      }
      // The notes of statements that a piece parsed before the place kept belong to a parse
      // that is thrown away; the piece stopped before its last boundary, or failed after it.
      if (notes) {
        for (const Hit& h : part.hits) {
          if (h.offset >= b->offset) options.hits->push_back(h);
        }
      }
      if (part.failure) throw *part.failure;
      result.pieces.push_back(part.out.view().substr(b->outSize));
      at = part.boundaries.back().offset;
    }
  });
  for (Segment& part : parts) result.buffers.push_back(std::move(part.out));
  return result;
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
    parseStatementOfBlock();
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

// Notes a name of the program's own that the engine would read as one of its commands.
inline void noteName(std::string_view name) {
  if (state.hits != nullptr && commandForms(name) != 0) note(Note::kCommandName, name);
}

// Notes the first construct of its kind whose plain translation the engine does not run as
// meant; engine mode translates them all.
inline void noteLiteral(Note what, std::string_view token) {
  const unsigned bit = 1u << (static_cast<unsigned>(what) - static_cast<unsigned>(Note::kLiteralReturn));
  if (state.hits == nullptr || state.engine || (state.literalsNoted & bit) != 0) return;
  state.literalsNoted |= static_cast<unsigned char>(bit);
  note(what, token);
}

// var NAME [= EXPR] ;
void parseVar() {
  expect("var");
  noteName(currentText());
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

// return [EXPR] ;
// In engine mode: (EXPR) breakOut "vekReturn";  and the function begins with  scopeName "vekReturn";
void parseReturn() {
  if (!state.engine) {
    noteLiteral(Note::kLiteralReturn, state.current);
    expect("return");
    appendOut("return ");
    parseExpression(true);
    expect(";");
    appendOut(";\n");
    return;
  }
  expect("return");
  state.ownReturn = true;
  const TokenRun value = parseExpression(false);
  expect(";");
  if (value.from.offset != value.to.offset) {
    appendOut("(");
    appendOut(value);
    appendOut(") ");
  }
  appendOut("breakOut \"vekReturn\";\n");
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
    noteName(name);
    appendOut(name);
    parseAssignment();
  } else if (name == "$") {
    const std::string_view builtin = currentText();
    next();
    parseBuildinFunctionCall(builtin);
  } else {
    noteName(name);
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

// ARGS as parseParameter copies them; returns how many there are.
std::size_t parseArguments() {
  std::size_t count = 0;
  while (!accept(")")) {
    ++count;
    parseExpression(true);
    if (!accept(")")) {
      expect(",");
      appendOut(", ");
    }
  }
  return count;
}

// One side of a built-in call in engine mode: nothing for no argument, one in parentheses,
// several as an array. Returns how many there are.
std::size_t parseEngineSide() {
  const std::size_t open = state.out->size();
  appendOut("[");
  const std::size_t count = parseArguments();
  if (count == 0) {
    state.out->resize(open);
  } else if (count == 1) {
    state.out->data()[open] = '(';
    appendOut(")");
  } else {
    appendOut("]");
  }
  return count;
}

// ( ARGS ) ( ARGS ) ;
// In engine mode each side is nothing, (A) or [A, B]:  (u) setPos [1, 2, 0];  hint ("x");  player;
void parseBuildinFunctionCall(std::string_view name) {
  unsigned forms = 0;
  if (state.hits != nullptr) {
    noteLiteral(Note::kLiteralBuiltin, name);
    forms = commandForms(name);
    if (forms == 0) note(Note::kUnknownCommand, name);
  }
  std::size_t left, right;
  expect("(");
  if (!state.engine) {
    appendOut("[");
    left = parseArguments();
    expect(")");
    appendOut("] ");
    expect("(");
    appendOut(name);
    appendOut(" [");
    right = parseArguments();
    expect(")");
    expect(";");
    appendOut("];\n");
  } else {
    left = parseEngineSide();
    expect(")");
    if (left != 0) appendOut(" ");
    expect("(");
    appendOut(name);
    const std::size_t before = state.out->size();
    appendOut(" ");
    right = parseEngineSide();
    if (right == 0) state.out->resize(before);
    expect(")");
    expect(";");
    appendOut(";\n");
  }
  if (forms != 0 && !fitsForm(forms, left, right)) note(Note::kCommandForm, name, left, right);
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
  if (state.hits != nullptr && collection.from.offset != collection.to.offset) {
    TokenList::Cursor second = collection.from;
    state.tokens->advance(second);
    if (second.offset == collection.to.offset) noteName(state.tokens->textAt(collection.from));
  }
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
// In engine mode a label without a block of its own falls through as SQF writes it, `case 2;`,
// and `default` takes its block directly: `default {...};`, `default {};`.
void parseSwitchBlock() {
  for (;;) {
    if (accept("}")) return;
    if (accept("case")) {
      const std::string_view label = state.current;
      expect("case");
      appendOut("case ");
      parseExpression(true);
      expect(":");
      if (!accept("case") && !accept("}")) {
        appendOut(":\n{\n");
        parseBlock();
        appendOut("};\n");
      } else if (state.engine) {
        appendOut(";\n");
      } else {
        noteLiteral(Note::kLiteralCase, label);
        appendOut(":\n");
      }
    } else if (accept("default")) {
      noteLiteral(Note::kLiteralDefault, state.current);
      expect("default");
      expect(":");
      if (state.engine) {
        if (atBlockEnd()) {
          appendOut("default {};\n");
        } else {
          appendOut("default {\n");
          parseBlock();
          appendOut("};\n");
        }
      } else {
        appendOut("default:\n");
        if (!accept("}")) {
          appendOut("{\n");
          parseBlock();
          appendOut("};\n");
        }
      }
    } else {
      return;
    }
  }
}

// func NAME ( PARAMS ) { BLOCK }
void parseFunction() {
  expect("func");
  noteName(currentText());
  appendOut(currentText());
  appendOut(" = {\n");
  const std::size_t start = state.out->size();
  const bool outerReturn = state.ownReturn;
  state.ownReturn = false;
  next();
  expect("(");
  parseFunctionParameter();
  expect(")");
  expect("{");
  parseBlock();
  expect("}");
  if (state.ownReturn) state.scopeStarts->push_back(start);
  state.ownReturn = outerReturn;
  appendOut("};\n");
}

// PARAMS = [NAME] { , [NAME] }   (each a single token, taken from _this by position)
void parseFunctionParameter() {
  if (accept("{")) return;
  // The position in decimal, kept as digits and counted up in place: no division per parameter.
  // The digits stand at the end of the first half; the second half lets a fixed-size copy
  // read past them.
  char digits[48] = {};
  std::size_t first = 23;
  digits[23] = '0';
  constexpr std::string_view kSelect = " = _this select ";
  while (!accept(")")) {
    const std::string_view name = currentText();
    noteName(name);
    // The usual case is a comma right after the name and another token after that, all in one
    // group: the cursor then moves past both at once. A comma byte is a token of its own.
    const std::size_t after = state.at.next;
    const bool comma = after + 1 < state.at.groupEnd && state.tokens->textData()[after] == ',';
    const std::size_t count = 24 - first;
    char* o = state.out->room(name.size() + kSelect.size() + 24 + 2 + Buffer::kPaddedRead);
    if (name.size() <= Buffer::kPaddedRead) {
      std::memcpy(o, name.data(), Buffer::kPaddedRead);  // the token text is padded
    } else {
      std::memcpy(o, name.data(), name.size());
    }
    o += name.size();
    std::memcpy(o, kSelect.data(), kSelect.size());
    o += kSelect.size();
    std::memcpy(o, digits + first, 24);
    o += count;
    std::memcpy(o, ";\n", 2);
    state.out->growBy(name.size() + kSelect.size() + count + 2);
    std::size_t d = 23;
    while (digits[d] == '9') digits[d--] = '0';
    if (d < first) {
      digits[d] = '1';
      first = d;
    } else {
      ++digits[d];
    }
    if (comma) {
      moveTo(after + 1);
    } else {
      next();
      if (!accept(")")) expect(",");
    }
  }
}

}  // namespace vek
