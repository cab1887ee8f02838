// Warnings: code that translates without an error into SQF that almost surely means something
// else than the author meant.
#pragma once

#include <string_view>
#include <vector>

#include "translate.hpp"

namespace vek {

// Every warning of the source, in source order, placed in its original bytes.
std::vector<Diagnostic> findWarnings(std::string_view source);

}  // namespace vek
