#include "diagnostics.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cutting.hpp"

namespace vek {
namespace {

// Replays the cutting rules over the surviving bytes of the source, each with its offset in the
// original, and compares every token it cuts with the list the parser saw. Every byte the walk
// would write belongs to the list's token at the cursor, since all tokens before it matched; so
// the bytes are compared with that token's text as they come, and a token's length with the
// list's when the token ends.
class Walk {
 public:
  enum class Outcome { kGoOn, kFound, kDiverged };

  // Looks for the token `target`, or, with `starts`, for each token that starts at one of
  // `starts` in the token text (ascending), whose source offsets go to `found`.
  // The walk begins at `from`, with the list's token at its text offset.
  Walk(const TokenList& tokens, const CutMark& from, std::size_t target,
       std::span<const std::size_t> starts = {}, std::vector<std::size_t>* found = nullptr)
      : tokens_(tokens),
        target_(target),
        starts_(starts),
        found_(found),
        cursor_(tokens.at(tokens.bufferOffset(from.text), tokens.begin())),
        current_(tokens.atEnd(cursor_) ? std::string_view() : tokens.textAt(cursor_)),
        cut_(from.tokens) {}

  Outcome feed(std::size_t offset, unsigned char c) {
    switch (cutting::step(state_, c)) {
      case cutting::Step::kDelimiter: {
        if (wordLength_ != 0) {
          const Outcome o = endWord();
          if (o != Outcome::kGoOn) return o;
        }
        const std::size_t from = written_;
        const bool same = matches(c);
        return endToken(offset, from, same);
      }
      case cutting::Step::kKeyword:
        return endWord();
      case cutting::Step::kSkip:
        return Outcome::kGoOn;
      case cutting::Step::kAppend:
        if (wordLength_ == 0) {
          wordOffset_ = offset;
          wordFrom_ = written_;
          wordSame_ = true;
          shown_.clear();
        }
        ++wordLength_;
        if (shown_.size() < kMaxShownDropped) shown_.push_back(static_cast<char>(c));
        if (c < 0x80) {
          wordSame_ &= matches(c);
        } else {
          wordSame_ &= matches(static_cast<unsigned char>(0xC0 | (c >> 6)));
          wordSame_ &= matches(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
        return Outcome::kGoOn;
    }
    return Outcome::kDiverged;
  }

  std::size_t foundOffset() const { return foundOffset_; }

  // The bytes ran out: the walk has reached the end of the input, and a pending word is dropped.
  Located finish(std::size_t size) const {
    Located at;
    if (target_ != tokens_.size() || cut_ != tokens_.size()) return at;
    at.found = true;
    at.offset = size;
    if (wordLength_ != 0) {
      at.droppedOffset = wordOffset_;
      at.droppedLength = wordLength_;
      at.dropped = shown_;
    }
    return at;
  }

 private:
  // Writes one byte of token text, as the tokenizer would, and tells whether the list holds the
  // same byte there.
  bool matches(unsigned char b) {
    const std::size_t k = written_ - tokenFrom_;
    const bool same = k < current_.size() && static_cast<unsigned char>(current_[k]) == b;
    ++written_;
    return same;
  }

  Outcome endWord() {
    wordLength_ = 0;
    return endToken(wordOffset_, wordFrom_, wordSame_);
  }

  // A token of the text written from `from` on has ended; it began at `offset` in the source.
  // Every earlier token matched, so the list's token at the cursor starts at `from` as well.
  Outcome endToken(std::size_t offset, std::size_t from, bool same) {
    if (!same || cut_ == tokens_.size() || current_.size() != written_ - from) {
      return Outcome::kDiverged;
    }
    if (cut_ == target_) {
      foundOffset_ = offset;
      return Outcome::kFound;
    }
    if (found_ != nullptr) {
      while (found_->size() < starts_.size() && starts_[found_->size()] == cursor_.offset) {
        found_->push_back(offset);
      }
      if (found_->size() == starts_.size()) return Outcome::kFound;
    }
    tokens_.advance(cursor_);
    ++cut_;
    tokenFrom_ = written_;
    current_ = tokens_.atEnd(cursor_) ? std::string_view() : tokens_.textAt(cursor_);
    return Outcome::kGoOn;
  }

  const TokenList& tokens_;
  const std::size_t target_;
  const std::span<const std::size_t> starts_;
  std::vector<std::size_t>* const found_;
  TokenList::Cursor cursor_;  // the list's token that the next token cut must equal
  std::string_view current_;  // its text; empty past the end
  std::size_t cut_;           // tokens cut so far
  std::size_t written_ = 0;   // bytes of token text written so far, the pending word's included
  std::size_t tokenFrom_ = 0; // where the cursor's token starts among them
  unsigned char state_ = cutting::kStart;
  std::size_t wordLength_ = 0;  // source bytes in the pending word; 0 when there is none
  std::size_t wordOffset_ = 0;  // where the pending word's first byte is in the source
  std::size_t wordFrom_ = 0;    // where its text starts among the bytes written
  bool wordSame_ = true;        // whether its bytes so far match the list
  std::string shown_;           // its first source bytes, to quote if it is dropped
  std::size_t foundOffset_ = 0;
};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The part of the message worth repeating beside the place. Quoted tokens can be huge, so only
// short fixed texts are kept whole.
std::string describe(std::string_view message) {
  constexpr std::string_view kExpected = "Parse error, expected '";
  constexpr std::string_view kWas = "' but was '";
  constexpr std::string_view kPrefix = "Parse error, ";
  constexpr std::size_t kMaxShownMessage = 200;
  if (message.substr(0, kExpected.size()) == kExpected) {
    const std::size_t was = message.find(kWas, kExpected.size());
    if (was != std::string_view::npos) {
      std::string d = "expected '";
      d.append(message.substr(kExpected.size(), was - kExpected.size())).append("' here");
      return d;
    }
  }
  if (message == "No more tokens") return "the input ends here, before the construct is complete";
  if (message.substr(0, kPrefix.size()) == kPrefix) message.remove_prefix(kPrefix.size());
  if (message.size() <= kMaxShownMessage) return std::string(message);
  return std::string(message.substr(0, kMaxShownMessage)).append("...");
}

std::string quoteDropped(const Located& at) {
  std::string q = "'";
  q.append(at.dropped);
  if (at.droppedLength > at.dropped.size()) {
    q.append("...' (").append(std::to_string(at.droppedLength)).append(" bytes)");
  } else {
    q.append("'");
  }
  return q;
}

// "path:LINE:COLUMN: what", a newline, then the line and its caret.
std::string placed(std::string_view path, std::string_view code, std::size_t offset,
                   std::string_view what, bool show = true) {
  const LineColumn lc = lineColumnOf(code, offset);
  std::string s(path);
  s.append(":").append(std::to_string(lc.line)).append(":").append(std::to_string(lc.column));
  s.append(": ").append(what).append("\n");
  if (show) s.append(showPlace(code, offset));
  return s;
}

std::string unknownPlace(std::string_view path, std::string_view why) {
  std::string s(path);
  s.append(": the place is unknown: ").append(why).append("\n");
  return s;
}

constexpr std::string_view kWordRule =
    "a word becomes a token only when a delimiter such as ';' ends it";

// "No tokens provided": the input was unreadable, empty, or yielded nothing.
std::string explainNoTokens(const TokenList& tokens, const SourceFile& source) {
  std::string s(source.path);
  if (source.unreadable) {
    s.append(": the file could not be read: ").append(source.reason);
    s.append(" (looked for in ").append(source.directory).append(")\n");
    return s;
  }
  if (!source.again) return unknownPlace(source.path, "the file could not be read again");
  const std::string_view code = *source.again;
  if (code.empty()) return s.append(": the file is empty\n");
  const Located at = locateToken(code, tokens, tokens.size());
  if (!at.found) return unknownPlace(source.path, "the file changed while it was translated");
  if (at.droppedLength == 0) return s.append(": the file holds only blanks and comments\n");
  std::string what = "the file holds no token: its text ";
  what.append(quoteDropped(at)).append(" was dropped, since ").append(kWordRule);
  return placed(source.path, code, at.droppedOffset, what);
}

}  // namespace

namespace {

// Feeds the source from `from` on to `walk` until it stops; tells whether it did.
bool walkFrom(std::string_view code, const CutMark& from, Walk& walk, Walk::Outcome& outcome) {
  bool stopped = false;
  walkComments(code.data() + from.source, code.size() - from.source, from.in,
               [&](std::size_t begin, std::size_t end) {
                 for (std::size_t i = from.source + begin; i < from.source + end; ++i) {
                   outcome = walk.feed(i, static_cast<unsigned char>(code[i]));
                   if (outcome != Walk::Outcome::kGoOn) {
                     stopped = true;
                     return false;
                   }
                 }
                 return true;
               });
  return stopped;
}

}  // namespace

Located locateToken(std::string_view code, const TokenList& tokens, std::size_t tokenIndex,
                    const Split& recut) {
  // The source is cut again in large pieces, which is fast, as far as the token's piece; only
  // that piece is walked byte by byte.
  const std::size_t joined = tokenIndex < tokens.size()
                                 ? tokens.joinedOffset(tokens.seek(tokenIndex).offset)
                                 : tokens.textSize();
  const CutMark from = matchingMarks(code, tokens, joined, recut).back();
  Walk walk(tokens, from, tokenIndex);
  Walk::Outcome outcome = Walk::Outcome::kGoOn;
  if (!walkFrom(code, from, walk, outcome)) return walk.finish(code.size());
  Located at;
  if (outcome == Walk::Outcome::kFound) {
    at.found = true;
    at.offset = walk.foundOffset();
  }
  return at;
}

std::vector<std::size_t> locateTokens(std::string_view code, const TokenList& tokens,
                                      std::span<const std::size_t> starts,
                                      const Split& recut) {
  std::vector<std::size_t> found;
  if (starts.empty()) return found;
  found.reserve(starts.size());
  // Every piece up to the last token is compared once, cut again; then each run of tokens that
  // share the last mark before them is found in one walk from that mark.
  const std::vector<CutMark> marks = matchingMarks(code, tokens, tokens.joinedOffset(starts.back()), recut);
  std::size_t m = 0;
  for (std::size_t k = 0; k < starts.size();) {
    const std::size_t joined = tokens.joinedOffset(starts[k]);
    while (m + 1 < marks.size() && marks[m + 1].text <= joined) ++m;
    std::size_t last = k + 1;
    while (last < starts.size() &&
           (m + 1 == marks.size() || tokens.joinedOffset(starts[last]) < marks[m + 1].text)) {
      ++last;
    }
    std::vector<std::size_t> some;
    some.reserve(last - k);
    Walk walk(tokens, marks[m], ~std::size_t{0}, starts.subspan(k, last - k), &some);
    Walk::Outcome outcome = Walk::Outcome::kGoOn;
    walkFrom(code, marks[m], walk, outcome);
    if (some.size() != last - k) return {};
    found.insert(found.end(), some.begin(), some.end());
    k = last;
  }
  return found;
}

namespace {

std::size_t countNewlinesPlainly(const char* p, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    x ^= 0x0A0A0A0A0A0A0A0Aull;  // zero bytes where the newlines are
    // The top bit of each byte that is not zero, then the count of the others.
    const std::uint64_t nonzero = ((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x;
    count += 8 - static_cast<std::size_t>(__builtin_popcountll(nonzero & 0x8080808080808080ull));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

#ifdef VEK_CUTTING_AVX2
[[gnu::target("avx2")]] std::size_t countNewlinesAvx2(const char* p, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  const __m256i newline = _mm256_set1_epi8('\n');
  while (i + 32 <= n) {
    // Up to 255 blocks add their matches byte by byte before the sums are widened.
    __m256i sums = _mm256_setzero_si256();
    const std::size_t stop = std::min(n - 31, i + 255 * 32);
    for (; i < stop; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      sums = _mm256_sub_epi8(sums, _mm256_cmpeq_epi8(v, newline));
    }
    const __m256i wide = _mm256_sad_epu8(sums, _mm256_setzero_si256());
    count += static_cast<std::size_t>(_mm256_extract_epi64(wide, 0) + _mm256_extract_epi64(wide, 1) +
                                      _mm256_extract_epi64(wide, 2) + _mm256_extract_epi64(wide, 3));
  }
  return count + countNewlinesPlainly(p + i, n - i);
}
#endif

}  // namespace

std::size_t countNewlines(std::string_view text) {
#ifdef VEK_CUTTING_AVX2
  if (cutting::kHaveAvx2) return countNewlinesAvx2(text.data(), text.size());
#endif
  return countNewlinesPlainly(text.data(), text.size());
}

LineColumn lineColumnOf(std::string_view code, std::size_t offset) {
  offset = std::min(offset, code.size());
  const std::string_view before = code.substr(0, offset);
  const std::size_t lines = countNewlines(before);
  const std::size_t lastBreak = before.rfind('\n');
  const std::size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  return {lines + 1, offset - lineStart + 1};
}

std::string showPlace(std::string_view code, std::size_t offset) {
  std::string s;
  appendPlace(s, code, offset);
  return s;
}

void appendPlace(std::string& s, std::string_view code, std::size_t offset,
                 std::string_view caretBefore, std::string_view caretAfter) {
  offset = std::min(offset, code.size());
  // Only the bytes within kMaxShownLine on either side matter: a line break further off makes
  // the line long, and then only the window around the place is shown. So the cost does not grow
  // with the length of the line.
  const std::size_t reach = kMaxShownLine + 1;
  const std::size_t backFrom = offset > reach ? offset - reach : 0;
  const void* before = offset > backFrom ? memrchr(code.data() + backFrom, '\n', offset - backFrom) : nullptr;
  const bool startKnown = before != nullptr || backFrom == 0;
  const std::size_t lineStart =
      before != nullptr ? static_cast<std::size_t>(static_cast<const char*>(before) - code.data()) + 1 : 0;
  const std::size_t aheadTo = std::min(code.size(), offset + reach);
  const void* after = offset < aheadTo ? std::memchr(code.data() + offset, '\n', aheadTo - offset) : nullptr;
  const bool endKnown = after != nullptr || aheadTo == code.size();
  const std::size_t lineEnd =
      after != nullptr ? static_cast<std::size_t>(static_cast<const char*>(after) - code.data()) : code.size();

  // [from, to) is what is shown, in offsets of `code`; the line goes on past either end that is
  // cut.
  std::size_t from = lineStart;
  std::size_t to = lineEnd;
  bool cutBefore = false, cutAfter = false;
  if (!startKnown || !endKnown || lineEnd - lineStart > kMaxShownLine) {
    if (!startKnown || offset - lineStart > kShownContext) from = offset - kShownContext;
    if (!endKnown || lineEnd > offset + kShownContext) to = offset + kShownContext;
    // Cut between characters of UTF-8 text rather than inside one, which never takes more than
    // three bytes; other text is cut where it falls.
    for (int k = 0; k < 3 && (!startKnown || from > lineStart) && isContinuation(code[from]); ++k) --from;
    for (int k = 0; k < 3 && (!endKnown || to < lineEnd) && isContinuation(code[to]); ++k) ++to;
    cutBefore = !startKnown || from > lineStart;
    cutAfter = !endKnown || to < lineEnd;
  }
  constexpr std::string_view kCut = "...";
  if (cutBefore) s.append(kCut);
  s.append(code.substr(from, to - from));
  if (cutAfter) s.append(kCut);
  s.append("\n");

  s.append(caretBefore);
  if (cutBefore) s.append(kCut.size(), ' ');
  // One blank per character a terminal shows: the continuation bytes of a UTF-8 character add
  // none, and a tab stays a tab so that it expands to the same width as above.
  // Most lines are plain ASCII without tabs up to the place, eight bytes of which are checked at
  // once: one blank per byte then.
  bool plain = true;
  std::size_t k = from;
  for (; k + 8 <= offset && plain; k += 8) {
    std::uint64_t x;
    std::memcpy(&x, code.data() + k, 8);
    const std::uint64_t tabs = x ^ 0x0909090909090909ull;  // zero bytes where the tabs are
    plain = ((x | ((tabs - 0x0101010101010101ull) & ~tabs)) & 0x8080808080808080ull) == 0;
  }
  for (; k < offset && plain; ++k) {
    const auto b = static_cast<unsigned char>(code[k]);
    plain = b < 0x80 && b != '\t';
  }
  if (plain) {
    s.append(offset - from, ' ');
    s.push_back('^');
    s.append(caretAfter);
    s.push_back('\n');
    return;
  }
  int continuations = 0;
  for (std::size_t k = from; k < offset; ++k) {
    const auto b = static_cast<unsigned char>(code[k]);
    if (continuations > 0 && isContinuation(b)) {
      --continuations;
      continue;
    }
    continuations = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    s.push_back(b == '\t' ? '\t' : ' ');
  }
  s.push_back('^');
  s.append(caretAfter);
  s.push_back('\n');
}

std::string explainFailure(const Failure& failure, const TokenList& tokens,
                           const SourceFile& source) {
  if (failure.tokenIndex == Failure::kNoToken) {
    return tokens.empty() ? explainNoTokens(tokens, source) : std::string();
  }
  if (!source.again) return unknownPlace(source.path, "the file could not be read again");
  const std::string_view code = *source.again;
  const std::size_t index = std::min(static_cast<std::size_t>(failure.tokenIndex), tokens.size());
  const Located at = locateToken(code, tokens, index);
  if (!at.found) return unknownPlace(source.path, "the file changed while it was translated");
  std::string s = placed(source.path, code, at.offset, describe(failure.message));
  if (at.offset < code.size() && code[at.offset] == '\r') {
    // A quoted token that starts with a carriage return prints as if it began a line, and the
    // caret stands past the visible end of one: both puzzle anyone with Windows line ends.
    s.append(placed(source.path, code, at.offset,
                    "note: the token starts with the carriage return at the end of this line, "
                    "which is no blank and so joins the word that follows",
                    false));
  }
  if (index == tokens.size() && at.droppedLength != 0) {
    std::string note = "note: the text ";
    note.append(quoteDropped(at)).append(" at the end was dropped: ").append(kWordRule);
    s.append(placed(source.path, code, at.droppedOffset, note));
  }
  return s;
}

}  // namespace vek
