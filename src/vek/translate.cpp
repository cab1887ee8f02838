#include "translate.hpp"

#include <algorithm>
#include <future>

#include "buffer.hpp"
#include "diagnostics.hpp"
#include "parallel.hpp"
#include "parser.hpp"
#include "parserHelper.hpp"
#include "tokenizer.hpp"
#include "warnings.hpp"

namespace vek {
namespace {

// Below a few MiB, starting threads costs more than they save.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;
// A failure message quotes tokens, which can be megabytes long.
constexpr std::size_t kMaxMessage = 200;

std::string bounded(std::string_view message) {
  if (message.size() <= kMaxMessage) return std::string(message);
  return std::string(message.substr(0, kMaxMessage)).append("...");
}

// The source bytes of the token that starts at `offset`: one for a delimiter, else up to the next
// delimiter, blank or comment marker, which covers the word as an editor shows it.
std::size_t tokenSpan(std::string_view source, std::size_t offset) {
  if (offset >= source.size()) return 0;
  if (byteArrayContains(delimiter, source[offset])) return 1;
  std::size_t end = offset;
  while (end < source.size() && !byteArrayContains(delimiter, source[end]) &&
         !byteArrayContains(whitespace, source[end]) && source[end] != '/') {
    ++end;
  }
  return std::max<std::size_t>(end - offset, 1);
}

Diagnostic failureDiagnostic(std::string_view source, const TokenList& tokens,
                             const Failure& failure) {
  Diagnostic d;
  d.severity = Severity::kError;
  d.code = "syntax-error";
  d.message = bounded(failure.message);
  if (failure.tokenIndex != Failure::kNoToken) {
    const std::size_t index =
        std::min(static_cast<std::size_t>(failure.tokenIndex), tokens.size());
    const Located at = locateToken(source, tokens, index);
    if (at.found) d.offset = at.offset;
  } else if (tokens.empty()) {
    const Located at = locateToken(source, tokens, 0);
    if (at.found && at.droppedLength != 0) d.offset = at.droppedOffset;
  }
  d.length = tokenSpan(source, d.offset);
  placeDiagnostic(source, d);
  return d;
}

}  // namespace

void placeDiagnostic(std::string_view source, Diagnostic& d) {
  const LineColumn lc = lineColumnOf(source, d.offset);
  d.line = lc.line;
  d.column = lc.column;
}

Result translate(std::string_view source, const Options& options, std::string_view path) {
  Result result;
  const unsigned threads =
      options.threads != 0 ? options.threads
                           : (source.size() >= kParallelBytes ? availableProcessors() : 1);
  // The warnings only read the source, so on a large one they are found while it is translated:
  // the translation leaves most processors idle for much of its time. (The future waits for them
  // when it goes, whichever way this returns.)
  std::future<std::vector<Diagnostic>> warnings;
  if (options.warnings && threads > 1 && source.size() >= kParallelBytes) {
    warnings = std::async(std::launch::async, [&] { return findWarnings(source, threads); });
  } else if (options.warnings) {
    result.diagnostics = findWarnings(source, threads);
  }
  auto collect = [&] {
    if (warnings.valid()) result.diagnostics = warnings.get();
  };
  const Split split =
      threads > 1 ? defaultSplit(source.size()) : Split{source.size() + 1, 1};
  TokenList tokens =
      tokenizeSplit(Buffer::copyOf(source), split, [](std::span<const std::string_view>) {});
  try {
    const Translation out = translateSplit(tokens, threads, 4 * threads);
    std::size_t size = 1;
    for (std::string_view piece : out.pieces) size += piece.size();
    result.output.reserve(size);
    for (std::string_view piece : out.pieces) result.output.append(piece);
    result.output.push_back('\n');
    result.ok = true;
    collect();
  } catch (const Failure& failure) {
    collect();
    result.failure = failure.message;
    SourceFile file;
    file.path = path;
    file.again = source;
    result.explanation = explainFailure(failure, tokens, file);
    result.diagnostics.push_back(failureDiagnostic(source, tokens, failure));
  }
  return result;
}

}  // namespace vek
