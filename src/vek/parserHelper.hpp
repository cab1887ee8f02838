// The parser's state and the cursor operations that every construct routine is written in.
//
// The parser is single-pass and keeps no tree: routines look at the current token, advance, and
// append SQF text to the output the moment they recognise something. The state is one module-level
// instance per thread, valid during one parse on that thread; a large list is parsed in pieces on
// several threads at once, each with its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// What the parser notes for the warnings that need to know what a token stands for. Only what
// deserves a warning is noted, which is rare, so noting costs nothing in the usual case.
enum class Note : unsigned char {
  kCommandName,     // a name of the program's own that is an SQF command
  kUnknownCommand,  // a built-in call of no SQF command
  kCommandForm,     // a built-in call whose sides fit no form of its command
  // Constructs whose plain translation the engine rejects or runs differently; the first of
  // each kind only.
  kLiteralReturn,
  kLiteralDefault,
  kLiteralCase,
  kLiteralBuiltin,
};
struct Hit {
  std::size_t offset;   // the token's first byte in the token text
  std::uint32_t length; // the token's length, at most kMaxNotedLength
  Note note;
  // A built-in call's arguments on either side, at most 255.
  unsigned char left = 0, right = 0;
};
constexpr std::size_t kMaxNotedLength = 1 << 16;

void borrowToken(std::string_view text);

// A token text the translation takes over as it stands in the token list instead of copying it:
// it belongs after the first `at` bytes of the output.
struct Borrowed {
  std::size_t at;
  std::size_t kept;  // the statement starts kept by then
  std::string_view text;
};
// From this length on, a token's text is borrowed where the parse allows it.
constexpr std::size_t kBorrowedBytes = std::size_t{1} << 20;

// The bytes that can end an expression in one block of 64 bytes of the token text, one bit each.
struct DelimiterBlock {
  std::uint64_t stop = 0;   // `,` `:` `;` `{` `}`
  std::uint64_t open = 0;   // `(`
  std::uint64_t close = 0;  // `)`
};
// The delimiter bits of a run of blocks, each block (numbered by its first byte over 64) in the
// slot of its number's low bits. Sixteen blocks are the 1 KiB of text that the parser asks for
// ahead of the block it reads; runs of eight or thirty-two were no faster.
constexpr std::size_t kDelimiterBlocks = 16;
struct DelimiterBlocks {
  std::size_t first = 0;  // the run's first block
  std::size_t count = 0;  // its blocks; none at first
  DelimiterBlock blocks[kDelimiterBlocks];
};

struct ParserState {
  const TokenList* tokens = nullptr;  // read only; the caller owns them
  // The list's text and its token start bits, which the routines read at every token: kept here,
  // they cost one load and not two.
  const char* text = nullptr;
  const std::uint64_t* bits = nullptr;
  TokenList::Cursor at;               // the current token; only ever moves forward
  std::string_view current;           // the current token's text; empty at the end
  std::size_t endAt = 0;              // the offset of the list's end, where `at` stops
  Buffer* out = nullptr;              // the translation, only ever appended to
  int depth = 0;                      // blocks open around the current token
  // SQF that the engine accepts where the plain translation gives SQF it rejects.
  bool engine = false;
  std::vector<Hit>* hits = nullptr;  // where warnings are noted; null when they are not wanted
  unsigned char literalsNoted = 0;   // the kinds of literal-SQF notes taken, one bit each
  // Engine mode: the innermost function being parsed, or the top level outside any, holds a
  // return of its own, so it must begin by naming the scope that the return breaks out of.
  bool ownReturn = false;
  // Engine mode: the places in the output where such a function begins.
  std::vector<std::size_t>* scopeStarts = nullptr;
  // A run of like statements may be parsed in one go up to the first that starts here, before
  // which the top-level parse stops.
  std::size_t runLimit = 0;
  // Threads that a construct too long for one may share its work among.
  unsigned threads = 1;
  // Where the texts of long tokens are borrowed, or null when they are copied.
  std::vector<Borrowed>* borrowed = nullptr;
  // The blocks of token text from the one a search for an expression's end last had to look at
  // on: the parse reads the text front to back, and each search after the first starts from
  // their bits.
  DelimiterBlocks delimiters;
};
// Constant-initialised and trivially destructible, so that reaching it costs no more than a plain
// global: the routines touch it at every token.
extern constinit thread_local ParserState state;

// Points this thread's parser at `tokens` from `at` on, appending to `out`; engine mode off,
// nothing noted.
void startParser(const TokenList& tokens, const TokenList::Cursor& at, Buffer* out);
// Starts a parse of the whole list into memory of its own; fails on an empty list.
void initParser(const TokenList& token);

// The routines below run at every token: they are forced inline, so that the cursor's fields stay
// in registers within a routine and no copy of the cursor is made on the way.
#define VEK_STEP [[gnu::always_inline]] inline

VEK_STEP bool end() { return state.at.offset == state.endAt; }

// TokenList::startBits of the list being parsed.
VEK_STEP std::uint64_t startBits(std::size_t offset) { return state.bits[offset >> 6]; }

inline bool tokenEqual(std::string_view a, Token b) {
  if (a.size() != b.token.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b.token[i]) return false;
  }
  return true;
}

// The current token's text; fails at the end.
VEK_STEP std::string_view currentText() {
  if (end()) fail("No more tokens");
  return state.current;
}
inline Token get() { return {currentText()}; }

// At the end the current text is empty, and no token is: only the empty text needs the test.
VEK_STEP bool accept(std::string_view token) {
  return (!token.empty() || !end()) && tokenEqual(token, Token{state.current});
}

// The same with a word written out in the code: a compare of known length. The current text is
// empty at the end, so a word that is not needs no test of the end.
template <std::size_t N>
VEK_STEP bool accept(const char (&token)[N]) {
  if constexpr (N == 1) {
    return accept(std::string_view{});
  } else {
    return state.current.size() == N - 1 && std::memcmp(state.current.data(), token, N - 1) == 0;
  }
}

// Sets the current text after the cursor has moved.
VEK_STEP void settle() {
  const TokenList::Cursor& c = state.at;
  state.current = end() ? std::string_view{}
                        : std::string_view(state.text + c.offset, std::min(c.next, c.groupEnd) - c.offset);
}

// TokenList::advance on the current token, inline: the next start comes from the start bits, and
// only a move into another group takes the list's own way.
VEK_STEP void step() {
  TokenList::Cursor& c = state.at;
  c.offset = c.next;
  if (c.offset >= c.groupEnd || c.offset == state.endAt) [[unlikely]] {
    if (c.offset != state.endAt) state.tokens->advance(c);  // c.next is c.offset already
    return;
  }
  const std::size_t from = c.offset + 1;
  std::uint64_t w = startBits(from) >> (from & 63);
  if (w != 0) [[likely]] {
    c.next = from + static_cast<std::size_t>(__builtin_ctzll(w));
    return;
  }
  // The token runs on past this block of bits: no further than the end.
  std::size_t block = (from | 63) + 1;
  while (block <= state.endAt && (w = startBits(block)) == 0) block += 64;
  c.next = block <= state.endAt ? std::min(state.endAt, block + static_cast<std::size_t>(__builtin_ctzll(w)))
                                : state.endAt;
}

// The cursor moves in place: a copy of it, read back right after its fields were written one by
// one, would wait for those writes to land.
VEK_STEP void next() {
  if (end()) return;
  step();
  settle();
}

// Moves to the token that starts at `offset` in the token text, a token start or the end.
VEK_STEP void moveTo(std::size_t offset) {
  state.at.next = offset;
  step();
  settle();
}

[[noreturn]] void failExpected(std::string_view expected);

VEK_STEP void expect(std::string_view token) {
  // The same as comparing with get(): at the end the current text is empty and matches no token.
  if (!accept(token)) {
    currentText();  // fails at the end
    failExpected(token);
  }
  next();
}
template <std::size_t N>
VEK_STEP void expect(const char (&token)[N]) {
  if (!accept(token)) {
    currentText();  // fails at the end
    failExpected(token);
  }
  if constexpr (N == 1) {
    next();
  } else {
    step();  // the current token is the word, so the end is not reached yet
    settle();
  }
}

// expect(word) without the move: the start of the token after the word, for a routine that reads
// on from there in the token text and moves the cursor once, further on.
template <std::size_t N>
VEK_STEP std::size_t afterWord(const char (&word)[N]) {
  static_assert(N > 1, "a word is never empty");
  if (!accept(word)) {
    currentText();  // fails at the end
    failExpected(word);
  }
  return state.at.next;
}

// afterWord for a word the current token is known to be, such as the first word of a statement,
// by which the statement's routine was chosen: it is not looked at again.
template <std::size_t N>
VEK_STEP std::size_t afterSeenWord(const char (&)[N]) {
  static_assert(N > 1, "a word is never empty");
  return state.at.next;
}

// Output goes straight into the buffer's spare room: a fixed text is one copy of known size, and
// a token's text, which is padded, one copy of a fixed block.
template <std::size_t N>
VEK_STEP char* put(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + (N - 1);
}
// Texts up to this long are copied in blocks of kPaddedRead bytes, without a call.
constexpr std::size_t kBlockCopied = 256;
static_assert(TokenList::kPadding >= kBlockCopied);
// Token text, which can be read for kPadding bytes past the end of its group, to `o`, which must
// have room for Buffer::kPaddedRead bytes past the text.
// Copies `n` bytes, shared among the threads of state.threads when there are many MiB of them.
void copyLong(char* to, const char* from, std::size_t n);
VEK_STEP char* putPadded(char* o, std::string_view text) {
  if (text.size() <= Buffer::kPaddedRead) [[likely]] {
    std::memcpy(o, text.data(), Buffer::kPaddedRead);
  } else if (text.size() <= 2 * Buffer::kPaddedRead) {
    // The room past a text this long holds a second block whole: no loop to leave.
    std::memcpy(o, text.data(), Buffer::kPaddedRead);
    std::memcpy(o + Buffer::kPaddedRead, text.data() + Buffer::kPaddedRead, Buffer::kPaddedRead);
  } else if (text.size() <= kBlockCopied) {
    for (std::size_t i = 0; i < text.size(); i += Buffer::kPaddedRead) {
      std::memcpy(o + i, text.data() + i, Buffer::kPaddedRead);
    }
  } else {
    copyLong(o, text.data(), text.size());
  }
  return o + text.size();
}
template <std::size_t N>
VEK_STEP void appendOut(const char (&text)[N]) {
  put(state.out->room(N - 1), text);
  state.out->growBy(N - 1);
}
inline void appendOut(std::string_view str) { state.out->append(str); }
// The text of tokens, which is padded.
VEK_STEP void appendToken(std::string_view text) {
  if (text.size() >= kBorrowedBytes && state.borrowed != nullptr) [[unlikely]] {
    borrowToken(text);
    return;
  }
  char* o = state.out->room(text.size() + Buffer::kPaddedRead);
  state.out->growBy(static_cast<std::size_t>(putPadded(o, text) - o));
}

// The same followed by a fixed text, with one look at the room left.
template <std::size_t N>
VEK_STEP void appendTokenThen(std::string_view text, const char (&after)[N]) {
  if (text.size() >= kBorrowedBytes && state.borrowed != nullptr) [[unlikely]] {
    borrowToken(text);
    appendOut(after);
    return;
  }
  char* o = state.out->room(text.size() + (N - 1) + Buffer::kPaddedRead);
  char* e = put(putPadded(o, text), after);
  state.out->growBy(static_cast<std::size_t>(e - o));
}

// The same with a fixed text before it too.
template <std::size_t M, std::size_t N>
VEK_STEP void appendTokenBetween(const char (&before)[M], std::string_view text,
                                 const char (&after)[N]) {
  if (text.size() >= kBorrowedBytes && state.borrowed != nullptr) [[unlikely]] {
    appendOut(before);
    borrowToken(text);
    appendOut(after);
    return;
  }
  char* o = state.out->room((M - 1) + text.size() + (N - 1) + Buffer::kPaddedRead);
  char* e = put(putPadded(put(o, before), text), after);
  state.out->growBy(static_cast<std::size_t>(e - o));
}

// Notes a warning about the token whose text is `token`, a view into the token list.
inline void note(Note what, std::string_view token, std::size_t left = 0, std::size_t right = 0) {
  state.hits->push_back({static_cast<std::size_t>(token.data() - state.text),
                         static_cast<std::uint32_t>(std::min(token.size(), kMaxNotedLength)), what,
                         static_cast<unsigned char>(std::min<std::size_t>(left, 255)),
                         static_cast<unsigned char>(std::min<std::size_t>(right, 255))});
}

static_assert(TokenList::kPadding >= Buffer::kPaddedRead);

// The joined text of a run of consecutive tokens.
struct TokenRun {
  TokenList::Cursor from, to;
};
// A run over several groups, copied by the threads of state.threads when it is long.
void appendLongRun(const TokenRun& run);
inline void appendOut(const TokenRun& run) {
  if (state.threads > 1 && run.to.offset > run.from.groupEnd) [[unlikely]] {
    appendLongRun(run);
    return;
  }
  // The token text is padded, so a short run is copied as a block of fixed size.
  state.tokens->forEachPiece(run.from, run.to, [](std::string_view s) { appendToken(s); });
}

}  // namespace vek
