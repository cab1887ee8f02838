// What both fuzz targets share: the outcome of a parse, compared between ways of reaching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.hpp"
#include "slow_reading.hpp"
#include "parser.hpp"
#include "tokenizer.hpp"

namespace fuzz {

// Byte by byte, not through memcmp: the fuzzer watches every memcmp for its mutations, and the
// target's own comparisons say nothing it could use. Here in the target, where the sanitizer
// checks every byte read of the library's memory.
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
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

inline Outcome failed(const vek::Failure& f, const vek::TokenList& tokens, std::string_view input) {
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

inline Outcome parse(const vek::TokenList& tokens, std::string_view input) {
  try {
    return {false, std::string(vek::Parse(tokens).view()), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, input);
  }
}

// The parse that large inputs get: in stretches, on several threads.
inline Outcome parseInStretches(const vek::TokenList& tokens, std::string_view input, std::size_t segments) {
  try {
    return {false, vek::translateSplit(tokens, 2, segments).joined(), 0, ""};
  } catch (const vek::Failure& f) {
    return failed(f, tokens, input);
  }
}

// Picks the size of the pieces a source is cut into for the split run, and the number of
// stretches it is parsed in: a few of each, so that seams land everywhere, and different ones for
// nearly every input.
inline std::uint32_t hashOf(std::string_view input) {
  std::uint32_t h = 2166136261u;
  for (char c : input) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

}  // namespace fuzz
