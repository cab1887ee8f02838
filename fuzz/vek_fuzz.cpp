// Fuzz target: arbitrary bytes through the steps the driver runs, without the printing: comment
// stripping in place, cutting, parsing, and on a failure the explanation of where it happened. A
// vek::Failure is a clean answer to bad input. Anything else is a finding: another exception
// escaping, a sanitizer report, a tokenizer that disagrees with the slow, obvious reading of the
// same rules below, or a source cut in small pieces on two threads, or parsed in stretches, that
// comes out differently from the same source cut and parsed whole, or warnings that differ
// between one walk and a walk in pieces.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "diagnostics.hpp"
#include "parser.hpp"
#include "tokenizer.hpp"
#include "warnings.hpp"

namespace {

// Comment stripping, one byte at a time into a fresh string: '//' runs to the newline and takes it
// along, '/*' runs to the first "*/" whose '*' may be the opening one, so "/*/" is a whole comment.
std::string stripSlowly(std::string_view code) {
  auto after = [&](std::size_t i) { return i + 1 < code.size() ? code[i + 1] : '0'; };
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '/' && after(i) == '/') {
      ++i;
      while (i < code.size() && code[i] != '\n') ++i;
    } else if (code[i] == '/' && after(i) == '*') {
      std::size_t k = i + 1;
      while (k < code.size() && !(code[k] == '*' && after(k) == '/')) ++k;
      i = k < code.size() ? k + 1 : code.size();
    } else {
      out += code[i];
    }
  }
  return out;
}

// Cutting, with the keyword list searched afresh at every byte. Only a word of at most eight bytes
// (the length of "sqfstart") can spell a keyword, which keeps long words linear.
std::vector<std::string> cutSlowly(std::string_view text) {
  constexpr std::string_view delimiters = "=;{}()<>!,:&|$";
  constexpr std::string_view keywords[] = {"var",  "if",    "while", "switch",  "for",
                                           "each", "func",  "true",  "false",   "case",
                                           "default", "return", "sqfstart", "sqf"};
  std::vector<std::string> tokens;
  std::string word;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 0 && delimiters.find(ch) != std::string_view::npos) {
      if (!word.empty()) tokens.push_back(word);
      tokens.emplace_back(1, ch);
      word.clear();
      continue;
    }
    bool keyword = false;
    if (word.size() <= 8) {
      std::string lower = word;
      for (char& l : lower) {
        if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
      }
      for (std::string_view k : keywords) keyword = keyword || lower == k;
    }
    if (keyword) {
      tokens.push_back(word);
      word.clear();
    } else if (c == ' ' || c == '\n' || c == '\t') {
      // dropped; the word goes on
    } else if (c < 0x80) {
      word += ch;
    } else {
      word += static_cast<char>(0xC0 | (c >> 6));
      word += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return tokens;
}

// What parsing a token list ends in: the translation, or the failure with the token it is about
// and the explanation the driver would print.
struct Outcome {
  bool failed = false;
  std::string text;
  std::int64_t tokenIndex = 0;
  std::string explained;
  bool operator==(const Outcome&) const = default;
};

Outcome failed(const vek::Failure& f, const vek::TokenList& tokens, std::string_view input) {
  const auto count = static_cast<std::int64_t>(tokens.size());
  const bool located = f.tokenIndex == vek::Failure::kNoToken
                           ? tokens.empty()
                           : f.tokenIndex >= 0 && f.tokenIndex <= count;
  if (!located || f.message.empty()) __builtin_trap();
  Outcome o;
  o.failed = true;
  o.text = f.message;
  o.tokenIndex = f.tokenIndex;
  vek::SourceFile file;
  file.path = "in/simple.vek";
  file.again = input;
  o.explained = vek::explainFailure(f, tokens, file);
  return o;
}

Outcome parse(const vek::TokenList& tokens, std::string_view input) {
  try {
    return {false, std::string(vek::Parse(tokens).view()), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, input);
  }
}

// The parse that large inputs get: in stretches, on several threads.
Outcome parseInStretches(const vek::TokenList& tokens, std::string_view input, std::size_t segments) {
  try {
    return {false, vek::translateSplit(tokens, 2, segments).joined(), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, input);
  }
}

// Picks the size of the pieces a source is cut into for the second run, and the number of
// stretches it is parsed in: a few of each, so that seams land everywhere, and different ones for
// nearly every input.
std::uint32_t hashOf(std::string_view input) {
  std::uint32_t h = 2166136261u;
  for (char c : input) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vek::Buffer code = vek::Buffer::copyOf(input);
  code.resize(vek::removeComments(code.data(), code.size()));
  const std::string stripped = stripSlowly(input);
  if (code.view() != stripped) __builtin_trap();

  const vek::TokenList tokens = vek::cutTokens(std::move(code));
  const std::vector<std::string> texts = tokens.texts();
  if (texts != cutSlowly(stripped)) __builtin_trap();
  // Random access finds its way from the nearest mark; it must land on the same texts.
  for (std::size_t i = 0; i < texts.size(); i += 1 + i / 64) {
    if (tokens[i].token != texts[i]) __builtin_trap();
  }

  // The same source in pieces of a few bytes on two threads: the same stripped text, the same
  // tokens however they are read, and the same translation or failure, also when that list is
  // parsed in stretches.
  const std::uint32_t h = hashOf(input);
  std::string piecesStripped;
  const vek::TokenList split = vek::tokenizeSplit(
      vek::Buffer::copyOf(input), vek::Split{1 + h % 16, 2},
      [&](std::span<const std::string_view> pieces) {
        for (std::string_view p : pieces) piecesStripped.append(p);
      });
  if (piecesStripped != stripped) __builtin_trap();
  if (split.size() != texts.size() || split.texts() != texts) __builtin_trap();
  for (std::size_t i = 0; i < texts.size(); i += 1 + i / 64) {
    if (split[i].token != texts[i] || split.indexOf(split.seek(i)) != i) __builtin_trap();
  }

  const Outcome expected = parse(tokens, input);
  if (parse(split, input) != expected) __builtin_trap();
  if (parseInStretches(split, input, 2 + (h >> 8) % 7) != expected) __builtin_trap();

  // The warnings: the same from one walk and from pieces of a few bytes on two threads.
  const std::vector<vek::Diagnostic> whole = vek::findWarnings(input, 1);
  const std::vector<vek::Diagnostic> inPieces =
      vek::detail::findWarningsInPieces(input, 2, 1 + (h >> 12) % 40);
  if (whole.size() != inPieces.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].offset != inPieces[i].offset || whole[i].code != inPieces[i].code ||
        whole[i].message != inPieces[i].message) {
      __builtin_trap();
    }
  }
  return 0;
}
