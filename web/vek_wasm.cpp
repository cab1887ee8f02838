// The browser's door into the translator: a plain C interface over vek::translate that the page
// calls through the WebAssembly exports. The page copies the source into memory it got from
// malloc, calls vek_translate, then reads the translation as raw bytes and the diagnostics as one
// JSON text. No thread is ever started: the build has no thread support.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "translate.hpp"
#include "warnings.hpp"

namespace {

// The last result; the page reads it before the next call replaces it.
vek::Result last;
std::string diagnosticsJson;

// Bytes above 0x7F pass through unchanged: the page decodes the text as UTF-8, so a message that
// quotes a name in UTF-8 reads as written, and any stray byte shows as a replacement mark.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out.append(escaped);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendField(std::string& out, const char* name, std::size_t value) {
  out.append(",\"").append(name).append("\":").append(std::to_string(value));
}

std::string toJson(const vek::Result& r) {
  std::string out = "{\"ok\":";
  out.append(r.ok ? "true" : "false");
  out.append(",\"failure\":");
  appendJsonString(out, r.failure);
  out.append(",\"explanation\":");
  appendJsonString(out, r.explanation);
  out.append(",\"diagnostics\":[");
  bool first = true;
  for (const vek::Diagnostic& d : r.diagnostics) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"severity\":");
    out.append(d.severity == vek::Severity::kError ? "\"error\"" : "\"warning\"");
    out.append(",\"code\":");
    appendJsonString(out, d.code);
    appendField(out, "offset", d.offset);
    appendField(out, "length", d.length);
    appendField(out, "line", d.line);
    appendField(out, "column", d.column);
    out.append(",\"message\":");
    appendJsonString(out, d.message);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace

extern "C" {

// Translates `size` bytes at `source`; `engine` selects the engine's form of the SQF. Returns the
// diagnostics as NUL-terminated JSON: {"ok", "failure", "explanation", "diagnostics": [{"severity",
// "code", "offset", "length", "line", "column", "message"}]}, with offsets in bytes of the source.
const char* vek_translate(const char* source, std::size_t size, int engine) {
  vek::Options options;
  options.engine = engine != 0;
  options.threads = 1;
  try {
    last = vek::translate(std::string_view(source, size), options, "<playground>");
  } catch (const std::exception& e) {
    // Out of memory, most likely: the page says so instead of stopping.
    last = vek::Result{};
    last.failure = std::string("the translator stopped: ") + e.what();
    vek::Diagnostic d;
    d.code = "internal-error";
    d.message = last.failure;
    last.diagnostics.push_back(std::move(d));
  }
  diagnosticsJson = toJson(last);
  return diagnosticsJson.c_str();
}

// The translation of the last call: its bytes, which may hold any byte value, and their count.
const char* vek_output_data() { return last.output.data(); }
std::size_t vek_output_size() { return last.output.size(); }

// Every warning name, as JSON: ["keyword-prefix", ...].
const char* vek_warning_codes() {
  static const std::string codes = [] {
    std::string out = "[";
    for (std::string_view code : vek::warningCodes()) {
      if (out.size() > 1) out.push_back(',');
      appendJsonString(out, code);
    }
    return out.append("]");
  }();
  return codes.c_str();
}

}
