// Warnings: code that translates without an error into SQF that almost surely means something
// else than the author meant.
#pragma once

#include <span>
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

namespace detail {
// The walk in pieces of about `chunkBytes`, however small the source: for tests of the seams.
// With `largestBytes`, each wave of one piece per thread takes pieces large enough, at the rate of
// warnings so far, to reach the limit, up to that size.
std::vector<Diagnostic> findWarningsInPieces(std::string_view source, unsigned threads,
                                             std::size_t chunkBytes, std::size_t largestBytes = 0);
}  // namespace detail

}  // namespace vek
