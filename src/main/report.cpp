#include "report.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "diagnostics.hpp"
#include "warnings.hpp"

namespace vekcli {
namespace {

// The colours clang uses: bold for the place and the message, red for errors, magenta for
// warnings, green for the caret.
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kRed = "\033[1;31m";
constexpr std::string_view kMagenta = "\033[1;35m";
constexpr std::string_view kGreen = "\033[1;32m";
constexpr std::string_view kReset = "\033[0m";

std::string_view severityName(vek::Severity s) {
  return s == vek::Severity::kError ? "error" : "warning";
}

void appendJson(std::string& out, std::string_view path, std::size_t line, std::size_t column,
                std::size_t length, std::string_view severity, std::string_view code,
                std::string_view message) {
  out.append("{\"path\":").append(jsonString(path));
  out.append(",\"line\":").append(std::to_string(line));
  out.append(",\"column\":").append(std::to_string(column));
  out.append(",\"length\":").append(std::to_string(length));
  out.append(",\"severity\":").append(jsonString(severity));
  out.append(",\"code\":").append(jsonString(code));
  out.append(",\"message\":").append(jsonString(message)).append("}\n");
}

void paint(std::string& out, const Style& style, std::string_view colour, std::string_view text) {
  if (style.color) out.append(colour);
  out.append(text);
  if (style.color) out.append(kReset);
}

}  // namespace

std::string jsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// What a diagnostic shows, from wherever it comes; the message is appended by `message`.
struct Shown {
  std::size_t offset, length, line, column;
  std::string_view code;
};

template <class Message>
void appendShown(std::string& out, const Style& style, std::string_view path,
                 std::string_view source, const Shown& d, vek::Severity severity,
                 Message&& message) {
  if (style.format == ErrorFormat::kJson) {
    thread_local std::string text;
    text.clear();
    message(text);
    appendJson(out, path, d.line, d.column, d.length, severityName(severity), d.code, text);
    return;
  }
  // Put together in a few pieces on the stack, then appended: a file may have a great many
  // warnings, and each append to the string costs a call.
  char head[128];
  char* at = head;
  const auto put = [&](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  // 20 digits hold any std::size_t.
  const auto number = [&](std::size_t n) { at = std::to_chars(at, at + 20, n).ptr; };
  if (style.color) out.append(kBold);
  out.append(path);
  // At most 2 * 20 digits, 4 colours and 22 bytes more.
  *at++ = ':';
  number(d.line);
  *at++ = ':';
  number(d.column);
  put(": ");
  if (style.color) {
    put(kReset);
    put(severity == vek::Severity::kError ? kRed : kMagenta);
  }
  put(severityName(severity));
  *at++ = ':';
  if (style.color) {
    put(kReset);
    put(kBold);
  }
  *at++ = ' ';
  out.append(head, static_cast<std::size_t>(at - head));
  message(out);
  out.append(" [").append(d.code).push_back(']');
  if (style.color) out.append(kReset);
  out.push_back('\n');
  vek::appendPlace(out, source, d.offset, style.color ? kGreen : std::string_view(),
                   style.color ? kReset : std::string_view());
}

}  // namespace

void appendDiagnostic(std::string& out, const Style& style, std::string_view path,
                      std::string_view source, const vek::Diagnostic& d, vek::Severity severity) {
  appendShown(out, style, path, source, {d.offset, d.length, d.line, d.column, d.code}, severity,
              [&](std::string& to) { to.append(d.message); });
}

void appendDiagnostic(std::string& out, const Style& style, std::string_view path,
                      std::string_view source, const vek::TextWarning& w, vek::Severity severity) {
  // The message is written straight into the lines.
  appendShown(out, style, path, source, {w.offset, w.length, w.line, w.column, w.code}, severity,
              [&](std::string& to) { vek::appendWarningMessage(to, source, w); });
}

void appendNotes(std::string& out, const Style& style, std::string_view path,
                 std::string_view source, const vek::Diagnostic& error,
                 std::string_view explanation) {
  if (style.format == ErrorFormat::kJson || explanation.empty()) return;
  // The first place is the error itself, shown above: its line, and the source line and caret
  // below it when the explanation shows them.
  std::size_t at = explanation.find('\n');
  if (at == std::string_view::npos) return;
  ++at;
  const std::string shown = vek::showPlace(source, error.offset);
  if (explanation.substr(at, shown.size()) == shown) at += shown.size();
  // Every note starts with "path:LINE:COLUMN: note: ".
  const std::string lead = std::string(path).append(":");
  while (at < explanation.size()) {
    if (explanation.substr(at, lead.size()) == lead) {
      const std::size_t note = explanation.find(": note: ", at + lead.size());
      const std::size_t eol = explanation.find('\n', at);
      if (note != std::string_view::npos && note < eol) {
        paint(out, style, kBold, explanation.substr(at, note + 2 - at));
        paint(out, style, kBold, "note:");
        out.append(explanation.substr(note + 7, eol == std::string_view::npos ? std::string_view::npos
                                                                              : eol + 1 - note - 7));
        at = eol == std::string_view::npos ? explanation.size() : eol + 1;
        continue;
      }
    }
    const std::size_t eol = explanation.find('\n', at);
    const std::size_t end = eol == std::string_view::npos ? explanation.size() : eol + 1;
    const std::string_view line = explanation.substr(at, end - at);
    // A caret line holds only blanks, tabs and dots before its caret.
    if (style.color && line.find_first_not_of(" \t.") != std::string_view::npos &&
        line.substr(line.find_first_not_of(" \t.")) == "^\n") {
      paint(out, style, kGreen, line.substr(0, line.size() - 1));
      out.push_back('\n');
    } else {
      out.append(line);
    }
    at = end;
  }
}

void appendFileError(std::string& out, const Style& style, std::string_view path,
                     std::string_view reason) {
  if (style.format == ErrorFormat::kJson) {
    // About the whole file: placed at its start, covering nothing.
    appendJson(out, path, 1, 1, 0, "error", "io-error", reason);
    return;
  }
  out.append("vek: ").append(path).append(": ").append(reason).append("\n");
}

void appendStatus(std::string& out, const Style& style, std::string_view text) {
  if (style.format == ErrorFormat::kJson) {
    appendJson(out, "", 1, 1, 0, "note", "watch", text);
    return;
  }
  out.append("vek: ").append(text).append("\n");
}

}  // namespace vekcli
