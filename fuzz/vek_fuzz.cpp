// Fuzz target: arbitrary bytes through the steps the driver runs on an ordinary source, without
// the printing: comment stripping in place, cutting, parsing, and on a failure the explanation of
// where it happened. A vek::Failure is a clean answer to bad input. Anything else is a finding:
// another exception escaping, a sanitizer report, or a tokenizer that disagrees with the slow,
// obvious reading of the same rules. Everything runs on the calling thread, as it does for a
// source below the size at which threads start; vek_fuzz_split covers the ways a large source
// takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buffer.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vek::Buffer code = vek::Buffer::copyOf(input);
  code.resize(vek::removeComments(code.data(), code.size()));
  // The slow readings and the list written out, in memory kept from one input to the next.
  static std::string stripped;
  static fuzz::Cut slow, walked;
  fuzz::stripSlowly(input, stripped);
  if (code.view() != stripped) __builtin_trap();

  const vek::TokenList tokens = vek::cutTokens(std::move(code));
  // The list walked from its first token, written out as the slow reading writes it.
  walked.joined.clear();
  walked.ends.clear();
  for (auto c = tokens.begin(); !tokens.atEnd(c); tokens.advance(c)) {
    walked.joined += tokens.textAt(c);
    walked.ends.push_back(walked.joined.size());
  }
  fuzz::cutSlowly(stripped, slow);
  if (walked.ends.size() != tokens.size() || walked != slow) __builtin_trap();
  // Random access finds its way by counting token starts; it must land on the same texts.
  for (std::size_t i = 0; i < tokens.size(); i += 1 + i / 64) {
    if (tokens[i].token != walked.token(i)) __builtin_trap();
  }
  fuzz::parse(tokens, input);
  return 0;
}
