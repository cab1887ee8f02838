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

// Every warning of the source, in source order, placed in its original bytes.
std::vector<Diagnostic> findWarnings(std::string_view source);

}  // namespace vek
