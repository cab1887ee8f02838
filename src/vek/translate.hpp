// The one entry point for front ends: source bytes in, the translation or the failure out, with
// every diagnostic placed in the original bytes. No files, no standard streams, no exit codes:
// the command line, the watch loop, the language server and the browser build each decide how to
// show the result.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"

namespace vek {

enum class Severity { kError, kWarning };

struct Diagnostic {
  Severity severity = Severity::kError;
  // A short stable name: "syntax-error" for the failure, the warning's name otherwise.
  std::string code;
  std::size_t offset = 0;  // the first byte it is about, in the original source
  std::size_t length = 0;  // the source bytes it covers; 0 only at the end of the source
  std::size_t line = 1;    // from 1; lines end at a newline byte
  std::size_t column = 1;  // from 1, in bytes
  std::string message;     // one line, bounded in length
};

struct Options {
  // Translate into SQF that the game engine accepts where the plain translation does not.
  bool engine = false;
  // Compute warnings; off costs nothing.
  bool warnings = true;
  // Threads for a large source: 0 uses every processor the process may run on once the source is
  // large enough to gain from it; 1 never starts a thread.
  unsigned threads = 0;
  // With `warnings`, whether those that the source's text shows are found too (all but the
  // parser's). A front end that finds them itself, with findTextWarnings, turns this off.
  bool textWarnings = true;
};

struct Result {
  bool ok = false;
  // The translation, ending in the newline that the run without arguments prints after it: the
  // bytes an output file holds. Empty when the source failed.
  std::string output;
  // From the translation of a buffer: the same bytes in pieces, held by `buffers`, and `output`
  // stays empty. Empty when the source failed.
  std::vector<std::string_view> pieces;
  std::vector<Buffer> buffers;
  // The warnings in source order, then the error, if any.
  std::vector<Diagnostic> diagnostics;
  // On failure: the message that the run without arguments prints after "panic: ", and the lines
  // it prints below that line, with `path` naming the source.
  std::string failure;
  std::string explanation;
};

// `path` only names the source in `explanation`.
Result translate(std::string_view source, const Options& options = {},
                 std::string_view path = "<input>");

// The same for a source in a buffer that the translation takes over: the tokenizer works in it in
// place, nothing is copied, and the translation comes back in `pieces`. The warnings that the
// parser finds and the error of a failure are placed in the original bytes, which the tokenizer has
// changed by then: `again` gives them back (a file can be read again, since showing the
// diagnostics needs its lines anyway). It is called at most once: when those diagnostics need it,
// or at the start for a large source with warnings, whose warnings are then found in those bytes
// while the buffer is translated (a small source's are found in the buffer before it is
// tokenized). Bytes from `again` that are not the first source's lose those diagnostics their
// place, nothing else. Without `again` the source is copied first.
Result translate(Buffer source, const Options& options, std::string_view path,
                 const std::function<std::string_view()>& again);

// The line and column of `offset` in `source`, both from 1.
void placeDiagnostic(std::string_view source, Diagnostic& d);

}  // namespace vek
