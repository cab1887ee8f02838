// How the command line shows diagnostics: the human form (as compilers print them, optionally in
// colour) or one JSON object per line.
#pragma once

#include <string>
#include <string_view>

#include "translate.hpp"
#include "warnings.hpp"

namespace vekcli {

enum class ErrorFormat { kHuman, kJson };

struct Style {
  ErrorFormat format = ErrorFormat::kHuman;
  bool color = false;
};

// "path:line:col: warning: message [code]", the source line and a caret line; `severity` may
// differ from the diagnostic's own (a warning turned into an error).
void appendDiagnostic(std::string& out, const Style& style, std::string_view path,
                      std::string_view source, const vek::Diagnostic& d, vek::Severity severity);
// The same for a warning whose message is written only now.
void appendDiagnostic(std::string& out, const Style& style, std::string_view path,
                      std::string_view source, const vek::TextWarning& w, vek::Severity severity);

// The notes of a failure's explanation that follow its first place, as they stand.
void appendNotes(std::string& out, const Style& style, std::string_view path,
                 std::string_view source, const vek::Diagnostic& error,
                 std::string_view explanation);

// A file that could not be read or written: "vek: PATH: REASON".
void appendFileError(std::string& out, const Style& style, std::string_view path,
                     std::string_view reason);

// A line of the watch loop that says what a pass did.
void appendStatus(std::string& out, const Style& style, std::string_view text);

// Text as one JSON string: control bytes escaped and bytes that are not UTF-8 replaced.
std::string jsonString(std::string_view text);

}  // namespace vekcli
