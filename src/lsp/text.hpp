// Positions as the Language Server Protocol counts them: a line from 0, and a character as a
// count of UTF-16 code units from the start of that line.
//
// Lines end at "\n", "\r\n" or a lone "\r", as editors break them. The text is read as UTF-8; a
// byte that does not start a well-formed UTF-8 sequence (a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate, a value above U+10FFFF) counts as one code unit of its
// own, as it does once an editor shows it as U+FFFD. A character above U+FFFF counts two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vek::lsp {

struct Position {
  std::size_t line = 0;
  std::size_t character = 0;
  bool operator==(const Position&) const = default;
};

// The length in bytes of the well-formed UTF-8 sequence that starts at `i`, or 0 when none does.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// JSON text with every `\uD800`..`\uDFFF` escape that is not half of a surrogate pair, inside a
// string, replaced by `\uFFFD`: a client whose strings hold lone surrogates (a file read with
// undecodable bytes kept as such) sends them so, and JSON parsers refuse them. Each stays one
// UTF-16 code unit, so the client's positions still fit. Sets `replaced` when any was.
std::string replaceLoneSurrogates(std::string_view json, bool& replaced);

// Converts between byte offsets and positions of one text, which it must outlive. Building it
// reads the text once; a conversion costs a binary search over the lines and a walk along one
// line, and converting offsets in increasing order walks every line at most once in all.
class PositionMap {
 public:
  explicit PositionMap(std::string_view text);

  // An offset inside a character, or on the "\n" of a "\r\n", is placed where that character or
  // line break starts.
  Position at(std::size_t offset) const;
  // Every offset's position, at one walk's cost when they come in increasing order.
  std::vector<Position> at(const std::vector<std::size_t>& offsets) const;
  // A character past the end of its line means the line's end; a line past the last one means the
  // end of the text.
  std::size_t offsetOf(const Position& p) const;

  std::size_t lineCount() const { return starts_.size(); }

 private:
  std::size_t lineOf(std::size_t offset) const;
  // The end of line `line`'s text, before its line break.
  std::size_t lineEnd(std::size_t line) const;

  std::string_view text_;
  std::vector<std::size_t> starts_;  // the first byte of every line; the first is 0
};

}  // namespace vek::lsp
