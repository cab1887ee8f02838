// Fuzz target: the ways a large source is translated, against the whole. The same source cut in
// pieces of a few bytes on two threads must give the same stripped text, the same tokens however
// they are read, and the same translation or failure, also when that list is parsed in stretches
// on two threads; and the warnings found in pieces must be those of one walk. Any difference,
// exception other than vek::Failure or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "fuzz_common.hpp"
#include "warnings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vek::Buffer code = vek::Buffer::copyOf(input);
  code.resize(vek::removeComments(code.data(), code.size()));
  const std::string stripped(code.view());
  const vek::TokenList tokens = vek::cutTokens(std::move(code));
  const std::vector<std::string> texts = tokens.texts();

  // The piece size and the number of stretches differ for nearly every input, so that seams land
  // everywhere.
  const std::uint32_t h = fuzz::hashOf(input);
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

  const fuzz::Outcome expected = fuzz::parse(tokens, input);
  if (fuzz::parse(split, input) != expected) __builtin_trap();
  if (fuzz::parseInStretches(split, input, 2 + (h >> 8) % 7) != expected) __builtin_trap();

  // The warnings: the same from one walk, from pieces of a few bytes on two threads, and from
  // waves of pieces that grow with the rate of warnings.
  const std::vector<vek::Diagnostic> whole = vek::findWarnings(input, 1);
  const std::size_t chunk = 1 + (h >> 12) % 40;
  for (const std::vector<vek::Diagnostic>& inPieces :
       {vek::detail::findWarningsInPieces(input, 2, chunk),
        vek::detail::findWarningsInPieces(input, 3, chunk, chunk * (2 + (h >> 20) % 30))}) {
    if (whole.size() != inPieces.size()) __builtin_trap();
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (whole[i].offset != inPieces[i].offset || whole[i].code != inPieces[i].code ||
          whole[i].line != inPieces[i].line || whole[i].column != inPieces[i].column ||
          whole[i].message != inPieces[i].message) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
