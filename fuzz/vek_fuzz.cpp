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
  // The slow readings, in memory kept from one input to the next.
  static std::string stripped;
  static fuzz::Cut slow;
  fuzz::stripSlowly(input, stripped);
  if (code.view() != stripped) __builtin_trap();

  const vek::TokenList tokens = vek::cutTokens(std::move(code));
  fuzz::cutSlowly(stripped, slow);
  // The list walked from its first token holds the slow reading's tokens, one by one.
  std::size_t count = 0;
  for (auto c = tokens.begin(); !tokens.atEnd(c); tokens.advance(c), ++count) {
    if (count == slow.ends.size() || !fuzz::same(tokens.textAt(c), slow.token(count))) {
      __builtin_trap();
    }
  }
  if (count != slow.ends.size() || tokens.size() != count) __builtin_trap();
  // Random access finds its way by counting token starts; it must land on the same texts.
  for (std::size_t i = 0; i < tokens.size(); i += 1 + i / 64) {
    if (!fuzz::same(tokens[i].token, slow.token(i))) __builtin_trap();
  }
  fuzz::parse(tokens, input);
  return 0;
}
