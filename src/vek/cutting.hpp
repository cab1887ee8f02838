// The rules that cut comment-free text into tokens, one byte at a time. The tokenizer applies them
// to build the token list; the diagnostics apply them again to find where a failing token began,
// so both always agree on where every token starts and ends.
#pragma once

#include <array>
#include <string_view>

namespace vek::cutting {

enum : unsigned char { kPlain, kDelimiter, kWhitespace };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (char c : std::string_view("=;{}()<>!,:&|$")) t[static_cast<unsigned char>(c)] = kDelimiter;
  for (char c : std::string_view(" \n\t")) t[static_cast<unsigned char>(c)] = kWhitespace;
  return t;
}
inline constexpr std::array<unsigned char, 256> kClass = makeClasses();

// The keyword test, as an automaton over the word gathered so far: each state is a prefix of some
// keyword (letters folded to lower case), so the test costs one table step per byte however long
// the word grows. A word that is no keyword's prefix sinks into kDead and stays there.
constexpr int kMaxStates = 64;
constexpr unsigned char kDead = 0;
constexpr unsigned char kStart = 1;

struct Automaton {
  unsigned char next[kMaxStates][256]{};
  bool keyword[kMaxStates]{};
  int states = 2;
};

constexpr Automaton makeAutomaton() {
  Automaton a;
  constexpr std::string_view words[] = {"var",  "if",      "while",  "switch",   "for",
                                        "each", "func",    "true",   "false",    "case",
                                        "default", "return", "sqfstart", "sqf"};
  for (std::string_view w : words) {
    int s = kStart;
    for (char ch : w) {
      auto c = static_cast<unsigned char>(ch);
      if (a.next[s][c] == kDead) {
        int fresh = a.states++;
        a.next[s][c] = static_cast<unsigned char>(fresh);
        a.next[s][c - 'a' + 'A'] = static_cast<unsigned char>(fresh);
      }
      s = a.next[s][c];
    }
    a.keyword[s] = true;
  }
  return a;
}
inline constexpr Automaton kKeywords = makeAutomaton();
static_assert(kKeywords.states <= kMaxStates);

// What one byte does, in the order the rules are tried.
enum class Step : unsigned char {
  kDelimiter,  // ends the pending word, if any, and is a one-byte token itself
  kKeyword,    // the pending word spells a keyword: it ends, and this byte is dropped
  kSkip,       // whitespace: dropped, and the pending word goes on
  kAppend,     // joins the pending word (bytes from 0x80 up as two bytes of UTF-8)
};

// `state` tracks the pending word; it starts at kStart and is kept between calls.
inline Step step(unsigned char& state, unsigned char c) {
  const unsigned char cls = kClass[c];
  if (cls == kDelimiter) {
    state = kStart;
    return Step::kDelimiter;
  }
  if (kKeywords.keyword[state]) {
    state = kStart;
    return Step::kKeyword;
  }
  if (cls == kWhitespace) return Step::kSkip;
  state = c < 0x80 ? kKeywords.next[state][c] : kDead;
  return Step::kAppend;
}

}  // namespace vek::cutting
