#include "warnings.hpp"

namespace vek {

namespace {
constexpr std::string_view kCodes[] = {
    // The cutting rules.
    "keyword-prefix", "joined-words", "dropped-text", "comment-in-quotes", "delimiter-in-quotes",
    "carriage-return", "upper-case-keyword", "else-if",
    // SQF that the engine would not run as meant.
    "sqf-command-name", "unknown-command", "command-form", "literal-sqf"};
}  // namespace

std::span<const std::string_view> warningCodes() { return kCodes; }

std::vector<Diagnostic> findWarnings(std::string_view) { return {}; }

}  // namespace vek
