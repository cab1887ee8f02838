#include "translate.hpp"

#include <algorithm>
#include <future>
#include <optional>

#include "buffer.hpp"
#include "cutting.hpp"
#include "commands.hpp"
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
// delimiter, blank or comment marker, which covers the word as an editor shows it. No token goes
// on past the start of the next, `limit`, whatever the bytes there: a source that changed since it
// was cut could otherwise send each of many searches to its end.
std::size_t tokenSpan(std::string_view source, std::size_t offset,
                      std::size_t limit = ~std::size_t{0}) {
  if (offset >= source.size()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(source[i]); };
  if (cutting::kClass[at(offset)] == cutting::kDelimiter) return 1;
  const std::size_t stop = std::min(limit, source.size());
  std::size_t end = offset;
  while (end < stop && cutting::kClass[at(end)] == cutting::kPlain && at(end) != '/') ++end;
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

// How much of a name a warning quotes.
constexpr std::size_t kMaxQuoted = 60;

std::string quoted(std::string_view name) {
  std::string q = "`";
  q.append(name.substr(0, kMaxQuoted));
  if (name.size() > kMaxQuoted) q.append("...");
  return q.append("`");
}

// The forms a command takes, as the sides of a built-in call.
std::string formsOf(unsigned forms) {
  std::string s;
  auto add = [&](std::string_view what) {
    if (!s.empty()) s.append(" or ");
    s.append(what);
  };
  if (forms & kNular) add("no arguments");
  if (forms & kUnary) add("arguments on the right only");
  if (forms & kBinary) add("arguments on both sides");
  return s;
}

std::string sidesOf(const Hit& h) {
  if (h.left == 0 && h.right == 0) return "no arguments";
  if (h.left == 0) return "arguments on the right only";
  if (h.right == 0) return "arguments on the left only";
  return "arguments on both sides";
}

Diagnostic warningOf(const Hit& h, std::string_view name) {
  Diagnostic d;
  d.severity = Severity::kWarning;
  const std::string q = quoted(name);
  switch (h.note) {
    case Note::kCommandName:
      d.code = "sqf-command-name";
      d.message = q + " is an SQF command, which the engine reads in its place; choose another "
                      "name (names that begin with `_` never are commands)";
      break;
    case Note::kUnknownCommand:
      d.code = "unknown-command";
      d.message = q + " is no SQF command, so the engine rejects the call; check the spelling, or "
                      "call a function of your own without the `$`";
      break;
    case Note::kCommandForm:
      d.code = "command-form";
      d.message = q + " is given " + sidesOf(h) + ", but takes " + formsOf(commandForms(name)) +
                  "; the engine rejects the call";
      break;
    case Note::kLiteralReturn:
      d.code = "literal-sqf";
      d.message = "SQF has no `return`, so the engine rejects this translation; translate with "
                  "`--engine`, which leaves the function with `breakOut`";
      break;
    case Note::kLiteralDefault:
      d.code = "literal-sqf";
      d.message = "the engine rejects `default:` in SQF; translate with `--engine`, which writes "
                  "`default {...};`";
      break;
    case Note::kLiteralCase:
      d.code = "literal-sqf";
      d.message = "a `case` label without statements becomes `case ...:` with no block, which "
                  "the engine does not run as a fall-through; translate with `--engine`, which "
                  "ends it in `;`";
      break;
    case Note::kLiteralBuiltin:
      d.code = "literal-sqf";
      d.message = "a built-in call becomes `[...] " + std::string(name.substr(0, kMaxQuoted)) +
                  " [...]`, with arrays on both sides, which the engine rejects or runs "
                  "differently; translate with `--engine`, which gives each side its own form";
      break;
  }
  return d;
}

// The warnings of the notes, placed in the source, in source order; one literal-SQF warning per
// kind of construct.
std::vector<Diagnostic> warningsOf(std::string_view source, const TokenList& tokens,
                                   std::vector<Hit>& hits) {
  std::vector<Diagnostic> out;
  if (hits.empty()) return out;
  // Of the literal-SQF notes, which may come once per statement, only the first of each kind is
  // kept; it is found in one pass, before the few that remain are sorted.
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t firstOf[32];
  std::fill(std::begin(firstOf), std::end(firstOf), kNone);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const Hit& h = hits[k];
    if (h.note >= Note::kLiteralReturn) {
      std::size_t& first = firstOf[static_cast<unsigned>(h.note)];
      if (first == kNone || h.offset < hits[first].offset) first = k;
    }
  }
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const bool literal = hits[k].note >= Note::kLiteralReturn;
    if (!literal || firstOf[static_cast<unsigned>(hits[k].note)] == k) hits[kept++] = hits[k];
  }
  hits.resize(kept);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.offset < b.offset; });
  std::vector<std::size_t> starts(hits.size());
  for (std::size_t k = 0; k < hits.size(); ++k) starts[k] = hits[k].offset;
  const std::vector<std::size_t> at = locateTokens(source, tokens, starts);
  if (at.size() != hits.size()) return out;  // the source is not what was parsed
  out.reserve(hits.size());
  // Each token ends before the next one starts.
  std::vector<std::size_t> spans(hits.size());
  for (std::size_t k = hits.size(), next = source.size(); k-- > 0;) {
    if (k + 1 < hits.size() && at[k + 1] == at[k]) {
      spans[k] = spans[k + 1];
      continue;
    }
    spans[k] = tokenSpan(source, at[k], next);
    next = at[k];
  }
  // Lines are counted in one walk, since the warnings come in source order.
  std::size_t line = 1, lineStart = 0, counted = 0;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const Hit& h = hits[k];
    Diagnostic d = warningOf(h, std::string_view(tokens.textData() + h.offset, h.length));
    d.offset = at[k];
    d.length = spans[k];
    if (counted < d.offset) {
      const std::string_view run = source.substr(counted, d.offset - counted);
      const std::size_t breaks = countNewlines(run);
      if (breaks != 0) {
        line += breaks;
        lineStart = counted + run.rfind('\n') + 1;
      }
      counted = d.offset;
    }
    d.line = line;
    d.column = d.offset - lineStart + 1;
    out.push_back(std::move(d));
  }
  return out;
}

void mergeWarnings(std::vector<Diagnostic>& into, std::vector<Diagnostic> more) {
  if (more.empty()) return;
  // Merged from the back, in place: the few warnings of the parser go in among what may be a
  // great many of the walk's, each of which moves once at most. On equal offsets the walk's come
  // first.
  std::size_t i = into.size(), j = more.size(), k = into.size() + more.size();
  into.resize(k);
  while (j > 0) {
    if (i > 0 && into[i - 1].offset > more[j - 1].offset) {
      into[--k] = std::move(into[--i]);
    } else {
      into[--k] = std::move(more[--j]);
    }
  }
}

}  // namespace

void placeDiagnostic(std::string_view source, Diagnostic& d) {
  const LineColumn lc = lineColumnOf(source, d.offset);
  d.line = lc.line;
  d.column = lc.column;
}

namespace {

// The translation of `code`. `original` gives the source's bytes as they were before the tokenizer
// changed `code`; `separate` says they are held elsewhere and cost nothing to get.
Result translateIn(Buffer code, const std::function<std::string_view()>& original, bool separate,
                   const Options& options, std::string_view path) {
  Result result;
  const std::size_t size = code.size();
  const unsigned threads =
      options.threads != 0 ? options.threads : (size >= kParallelBytes ? availableProcessors() : 1);
  // The original bytes, asked for once; empty when what comes back cannot be them.
  std::optional<std::string_view> kept;
  auto source = [&]() -> std::string_view {
    if (!kept) {
      const std::string_view again = original();
      kept = again.size() == size ? again : std::string_view();
    }
    return *kept;
  };
  // The warnings only read the source, so on a large one they are found while it is translated,
  // in the original bytes (a buffer's are asked for at once then): the translation leaves most
  // processors idle for much of its time. (The future waits for them when it goes, whichever way
  // this returns.)
  std::future<std::vector<Diagnostic>> warnings;
  if (!options.warnings || !options.textWarnings) {
    // None to find in the text.
  } else if (threads > 1 && size >= kParallelBytes && source().size() == size) {
    // In the background, on half the processors: the translation takes precedence, and the
    // warnings fill the time it leaves processors idle.
    const unsigned warningThreads = std::max(2u, threads / 2);
    warnings = std::async(std::launch::async, [bytes = source(), warningThreads] {
      BackgroundWork background;
      return findWarnings(bytes, warningThreads);
    });
  } else {
    result.diagnostics = findWarnings(separate ? source() : code.view(), threads);
  }
  auto collect = [&] {
    if (warnings.valid()) result.diagnostics = warnings.get();
  };
  const Split split = threads > 1 ? defaultSplit(size) : Split{size + 1, 1};
  TokenList tokens =
      tokenizeSplit(std::move(code), split, [](std::span<const std::string_view>) {});
  std::vector<Hit> hits;
  ParseOptions parse;
  parse.engine = options.engine;
  if (options.warnings) parse.hits = &hits;
  auto placeHits = [&] {
    if (hits.empty() || source().size() != size) return;
    mergeWarnings(result.diagnostics, warningsOf(source(), tokens, hits));
  };
  try {
    Translation out = translateSplit(tokens, threads, 4 * threads, parse);
    collect();
    placeHits();
    result.pieces = std::move(out.pieces);
    result.pieces.emplace_back("\n");
    result.buffers = std::move(out.buffers);
    if (out.borrowsTokenText) result.buffers.push_back(std::move(tokens).takeText());
    result.ok = true;
  } catch (const Failure& failure) {
    collect();
    placeHits();
    result.failure = failure.message;
    SourceFile file;
    file.path = path;
    if (source().size() == size) file.again = source();
    result.explanation = explainFailure(failure, tokens, file);
    result.diagnostics.push_back(failureDiagnostic(source(), tokens, failure));
  }
  return result;
}

}  // namespace

Result translate(std::string_view source, const Options& options, std::string_view path) {
  Result result = translateIn(
      Buffer::copyOf(source), [&] { return source; }, true, options, path);
  if (result.ok) {
    std::size_t size = 0;
    for (std::string_view piece : result.pieces) size += piece.size();
    result.output.reserve(size);
    for (std::string_view piece : result.pieces) result.output.append(piece);
    result.pieces.clear();
    result.buffers.clear();
  }
  return result;
}

Result translate(Buffer source, const Options& options, std::string_view path,
                 const std::function<std::string_view()>& again) {
  if (again) return translateIn(std::move(source), again, false, options, path);
  Buffer copy = Buffer::copyOf(source.view());
  return translateIn(
      std::move(source), [&] { return copy.view(); }, true, options, path);
}

}  // namespace vek
