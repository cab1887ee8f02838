/*
 * Reads text as UTF-8 one sequence at a time and converts between byte offsets and line and
 * character positions. utf8SequenceAt is the base of the UTF-8 cleaning, the validity check and
 * the position walks; its result of 0 makes them either stop or step over a single byte, so a loop
 * cannot stand still on bad input. PositionMap records the line starts once, when it is built.
 * After that, lineOf finds a line by binary search, lineEnd cuts off its break, and a walk along
 * that line turns bytes into code units or back.
 */
#include "text.hpp"

#include <algorithm>
#include <numeric>

namespace vek::lsp {

std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end at the 0 below, as do
  // continuation bytes and anything above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong below U+0800
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong below U+10000
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of the later bytes, which would otherwise run past the end of a
  // truncated sequence.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceAt(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is given up, so the next is judged afresh: E2 82 41 becomes two U+FFFD and
      // then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The value of the escape `\uXXXX` at `i` (the backslash), or -1 when there is none.
long escapeAt(std::string_view s, std::size_t i) {
  // The length test also covers an `i` at the very end, which happens when the caller looks for a
  // second half after the last escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::string replaceLoneSurrogates(std::string_view json, bool& replaced) {
  replaced = false;
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
    } else if (c != '\\') {
      out.push_back(c);
      ++i;
    } else {
      const long value = escapeAt(json, i);
      if (value >= 0xD800 && value <= 0xDBFF) {
        const long low = escapeAt(json, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(json.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (value >= 0xD800 && value <= 0xDFFF) {
        out.append("\\uFFFD");
        replaced = true;
        i += 6;
        continue;
      }
      // Any other escape: the backslash and the byte after it.
      out.append(json.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

PositionMap::PositionMap(std::string_view text) : text_(text) {
  starts_.push_back(0);
  // A "\r\n" adds one start, at its "\n": "a\r\nb\rc" gives 0, 3 and 5.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts_.push_back(i + 1);
    } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      starts_.push_back(i + 1);
    }
  }
}

std::size_t PositionMap::lineOf(std::size_t offset) const {
  // The first start past `offset`, less one. As starts_ begins with 0, the subtraction cannot go
  // below zero.
  return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                  starts_.begin()) -
         1;
}

std::size_t PositionMap::lineEnd(std::size_t line) const {
  if (line + 1 >= starts_.size()) return text_.size();
  std::size_t end = starts_[line + 1] - 1;  // the break's last byte
  // `end > starts_[line]` keeps `end - 1` inside the text when it opens with "\n".
  if (text_[end] == '\n' && end > starts_[line] && text_[end - 1] == '\r') --end;
  return end;
}

namespace {

// Moves from `from` towards `to` along one line, counting code units; stops at `to` or at the
// start of the character that holds it.
std::size_t walkUnits(std::string_view text, std::size_t& from, std::size_t to) {
  std::size_t units = 0;
  while (from < to) {
    // Looks at the whole text, not just up to `to`, so a character that straddles `to` is
    // recognised and left unwalked.
    const std::size_t n = utf8SequenceAt(text, from);
    const std::size_t step = n == 0 ? 1 : n;
    if (from + step > to) break;
    units += n == 4 ? 2 : 1;
    from += step;
  }
  return units;
}

}  // namespace

Position PositionMap::at(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const std::size_t line = lineOf(offset);
  std::size_t from = starts_[line];
  return {line, walkUnits(text_, from, std::min(offset, lineEnd(line)))};
}

std::vector<Position> PositionMap::at(const std::vector<std::size_t>& offsets) const {
  std::vector<std::size_t> order(offsets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // In increasing order the walk never has to go back; `order` keeps the indices, so results land
  // in the caller's order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
  std::vector<Position> out(offsets.size());
  // The walk so far: `byte` is a character start on line `line`, `units` code units into it.
  std::size_t line = 0, byte = 0, units = 0;
  for (std::size_t k : order) {
    const std::size_t offset = std::min(offsets[k], text_.size());
    const std::size_t target = lineOf(offset);
    if (target != line) {
      line = target;
      byte = starts_[line];
      units = 0;
    }
    // Adds only the units since the previous offset: for 5 and 2 in "abcdef", 2 is walked first,
    // then 3 more.
    units += walkUnits(text_, byte, std::min(offset, lineEnd(line)));
    out[k] = {line, units};
  }
  return out;
}

std::size_t PositionMap::offsetOf(const Position& p) const {
  if (p.line >= starts_.size()) return text_.size();
  const std::size_t end = lineEnd(p.line);
  std::size_t i = starts_[p.line];
  std::size_t units = 0;
  // A position between the two units of a four-byte character gives the offset after it, as
  // `units` jumps from 0 to 2.
  while (i < end && units < p.character) {
    const std::size_t n = utf8SequenceAt(text_, i);
    units += n == 4 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return i;
}

}  // namespace vek::lsp
