// Diagnostics: where in the source a failure happened, shown the way an editor would find it.
//
// Tokens carry no position, so translating pays nothing for this. Only after a failure is the
// original source walked once more, by the same comment and cutting rules as the tokenizer, which
// gives the first byte of every token up to the one the failure is about. That walk also checks
// that the source still yields the token list the parser saw, so a file changed in the meantime
// is never blamed at a wrong place. Most of the source before the token is not walked byte by
// byte but cut again by the tokenizer, in pieces that are compared with the list; only the piece
// that holds the token is walked.
//
// Everything here is linear in the source and prints a bounded amount: long lines are shown as a
// window around the column and a dropped word is quoted only in part.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parserHelper.hpp"
#include "tokenizer.hpp"

namespace vek {

// How much of a dropped word is quoted: it can be the whole rest of a large file.
constexpr std::size_t kMaxShownDropped = 60;
// A source line longer than this is shown as a window of kShownContext bytes on either side of
// the column, so that a line of megabytes still prints as one terminal line.
constexpr std::size_t kMaxShownLine = 120;
constexpr std::size_t kShownContext = 50;

struct Located {
  // False when the source does not yield the same tokens up to the one asked for.
  bool found = false;
  // The first byte of the token in the source; the source's size for the end of the input.
  std::size_t offset = 0;
  // At the end of the input: the word that was still being gathered when the bytes ran out and so
  // never became a token. `droppedLength` counts the source bytes that went into it (the blanks
  // and comments inside it not included); `dropped` holds the first kMaxShownDropped of them.
  std::size_t droppedOffset = 0;
  std::size_t droppedLength = 0;
  std::string dropped;
};

// Walks `code`, the original source of `tokens`, up to the token `tokenIndex`, or to the end of
// the input when `tokenIndex` is the list's size. The source is first cut again in the pieces of
// `recut`, which is many times faster than the walk, as far as the piece that holds the token; the
// walk then begins there. A piece the size of the source walks it all.
Located locateToken(std::string_view code, const TokenList& tokens, std::size_t tokenIndex,
                    const Split& recut = kRecut);

// The first byte in `code` of each token that starts at one of `starts` (ascending, repeats
// allowed) in the token text of `tokens`, with the source cut again as far as the last of them,
// and a walk from the start of each piece that holds some. Empty when the source does not yield
// those tokens.
std::vector<std::size_t> locateTokens(std::string_view code, const TokenList& tokens,
                                      std::span<const std::size_t> starts,
                                      const Split& recut = kRecut);

struct LineColumn {
  std::size_t line;    // from 1; lines end at a newline byte
  std::size_t column;  // from 1, in bytes
};
LineColumn lineColumnOf(std::string_view code, std::size_t offset);
// The newline bytes in `text`, counted many at a time.
std::size_t countNewlines(std::string_view text);

// The source line that holds `offset`, then a caret line whose caret stands under that byte; each
// ends with a newline. Tabs before the column are repeated in the caret line so that it lines up.
std::string showPlace(std::string_view code, std::size_t offset);
// The same appended to `out`, with the caret line (without its newline) between `caretBefore`
// and `caretAfter`, as for colours.
void appendPlace(std::string& out, std::string_view code, std::size_t offset,
                 std::string_view caretBefore = {}, std::string_view caretAfter = {});

// What the driver knows of the source file when a failure reaches it.
struct SourceFile {
  std::string_view path;  // as the user names it, relative to `directory`
  // The first read failed (the input was then empty): the system's reason, and the working
  // directory the path was looked for in.
  bool unreadable = false;
  std::string_view reason;
  std::string_view directory;
  // The file's bytes, read again after the failure; empty when that read failed.
  std::optional<std::string_view> again;
};

// The lines that follow the "panic: " line: where the failure happened and what led to it. Empty
// when there is nothing to add.
std::string explainFailure(const Failure& failure, const TokenList& tokens,
                           const SourceFile& source);

}  // namespace vek
