// Warnings: code that translates without an error into SQF that almost surely means something
// else than the author meant.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "translate.hpp"

namespace vek {

// The name of every warning there is, as `Diagnostic::code` gives it and `-W no-CODE` names it.
std::span<const std::string_view> warningCodes();

// Every warning of the source, in source order (ties in the order of warningCodes()), placed in
// its original bytes; a source with a great many reports only the first ones.
std::vector<Diagnostic> findWarnings(std::string_view source);
// The same on up to `threads` threads for a large source; 0 uses every processor once the source
// is large enough to gain from it, 1 never starts a thread.
std::vector<Diagnostic> findWarnings(std::string_view source, unsigned threads);

// A warning that the source's text shows, placed, with its message not yet written: a few words
// each, for a front end that shows a great many and writes each message only as it shows it.
struct TextWarning {
  std::size_t offset = 0;  // as in Diagnostic
  std::size_t length = 0;
  std::size_t line = 1;
  std::size_t column = 1;
  std::string_view code;   // one of warningCodes()
  std::size_t detail = 0;  // what the message needs beyond the place
};
// The warnings of findWarnings that the text shows (all but those the parser finds), as found in
// `source`, on up to `threads` threads as findWarnings takes them.
std::vector<TextWarning> findTextWarnings(std::string_view source, unsigned threads);
// Appends the message of `w`, a warning found in `source`: the Diagnostic's message.
void appendWarningMessage(std::string& out, std::string_view source, const TextWarning& w);

namespace detail {
// The walk in pieces of about `chunkBytes`, however small the source: for tests of the seams.
// With `largestBytes`, each wave of one piece per thread takes pieces large enough, at the rate of
// warnings so far, to reach the limit, up to that size.
std::vector<Diagnostic> findWarningsInPieces(std::string_view source, unsigned threads,
                                             std::size_t chunkBytes, std::size_t largestBytes = 0);
std::vector<TextWarning> findTextWarningsInPieces(std::string_view source, unsigned threads,
                                                  std::size_t chunkBytes,
                                                  std::size_t largestBytes = 0);
}  // namespace detail

}  // namespace vek
