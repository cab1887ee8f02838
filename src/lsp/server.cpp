#include "server.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "outline.hpp"
#include "text.hpp"
#include "translate.hpp"
#include "transport.hpp"

namespace vek::lsp {
namespace {

using nlohmann::json;

// JSON-RPC and LSP error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;

// A file with more warnings than this shows the first ones: an editor cannot show a hundred
// thousand squiggles usefully, and the message carrying them would be many megabytes.
constexpr std::size_t kMaxWarnings = 1000;
// Tracing times the parse of messages from this size up.
constexpr std::size_t kTracedMessageBytes = std::size_t{64} << 10;
// The SQF a hover shows: the statement can be a function of a megabyte.
constexpr std::size_t kMaxHoverBytes = std::size_t{16} << 10;

void logLine(std::string_view line) {
  std::string s = "vek lsp: ";
  s.append(line).push_back('\n');
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t put = write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

// Strings that hold bytes which are not UTF-8 (a message quoting part of a character) are sent
// with U+FFFD in their place rather than failing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Document {
  std::shared_ptr<const std::string> text;
  json version;                  // the client's, echoed in diagnostics
  std::uint64_t generation = 0;  // ours: one more at every change
};

// The tokens and statements of one text, made on the first request that needs them.
struct Analysis {
  std::shared_ptr<const std::string> text;
  Tokens tokens;
  std::vector<Statement> statements;
};

std::string milliseconds(std::chrono::steady_clock::time_point since) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  return std::to_string(ms);
}

// No message of the protocol nests nearly this deep. Deeper JSON is refused while it is parsed:
// copying or freeing it would recurse once per level.
constexpr int kMaxJsonDepth = 64;
struct TooDeep {};

json parseMessage(std::string_view body) {
  const json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  return json::parse(body.begin(), body.end(), limit);
}

struct RpcError {
  int code;
  std::string message;
};

// A line or character: a JSON float or a negative number is refused rather than converted.
Position positionOf(const json& p) {
  const json& line = p.at("line");
  const json& character = p.at("character");
  if (!line.is_number_unsigned() || !character.is_number_unsigned()) {
    throw RpcError{kInvalidParams, "a position's line and character are integers from 0"};
  }
  return {line.get<std::size_t>(), character.get<std::size_t>()};
}

class Server {
 public:
  Server(int in, int out) : in_(in), out_(out) {}

  int run() {
    std::thread worker([this] { checkLoop(); });
    MessageReader reader(in_, [](std::string_view line) { logLine(line); });
    const auto complete = [](std::string_view part) {
      return json::accept(part.begin(), part.end());
    };
    int status = 1;  // the input ended without `exit`
    for (;;) {
      std::optional<std::string> body = reader.next(complete);
      if (!body) break;
      if (const std::optional<int> exit = handleBody(*body, reader)) {
        status = *exit;
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker.join();
    return status;
  }

 private:
  void send(const json& message) {
    const std::string body = dump(message);
    std::lock_guard lock(outMutex_);
    if (outGone_) return;
    if (!writeMessage(out_, body)) {
      outGone_ = true;
      logLine("the output is closed: nothing more is sent");
    }
  }
  void respond(const json& id, json result) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void respondError(const json& id, int code, std::string_view message) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

  // The exit status once `exit` arrives.
  std::optional<int> handleBody(const std::string& body, MessageReader& reader) {
    json message;
    const auto started = std::chrono::steady_clock::now();
    try {
      message = parseMessage(body);
      if (trace_ && body.size() >= kTracedMessageBytes) {
        logLine("a message of " + std::to_string(body.size()) + " bytes parsed in " +
                milliseconds(started) + " ms");
      }
    } catch (const TooDeep&) {
      logLine("a message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels: dropped");
      respondError(nullptr, kInvalidRequest, "Invalid Request: nested too deeply");
      return std::nullopt;
    } catch (const json::parse_error& e) {
      // A client that sends the bytes of a document in another encoding as they are, or whose
      // strings hold lone surrogates: the document is opened with U+FFFD in their place, as an
      // editor would show it.
      bool surrogates = false;
      const bool bytes = !isValidUtf8(body);
      const std::string repaired =
          replaceLoneSurrogates(bytes ? replaceInvalidUtf8(body) : body, surrogates);
      if (bytes || surrogates) {
        try {
          message = parseMessage(repaired);
          if (bytes) logLine("a message held bytes that are not UTF-8: each was read as U+FFFD");
          if (surrogates)
            logLine("a message held lone surrogates (\\uD800 to \\uDFFF): each was read as U+FFFD");
        } catch (const json::exception&) {
        } catch (const TooDeep&) {
        }
      }
      if (message.is_null()) {
        logLine(std::string("invalid JSON: ") + e.what());
        respondError(nullptr, kParseError, "Parse error");
        if (reader.resumeInside()) logLine("the message held another header: reading on there");
        return std::nullopt;
      }
    }
    if (!message.is_object()) {
      respondError(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
      return std::nullopt;
    }
    const auto idIt = message.find("id");
    const bool hasId = idIt != message.end();
    json id = hasId ? *idIt : json(nullptr);
    if (hasId && !id.is_string() && !id.is_number_integer() && !id.is_null()) {
      respondError(nullptr, kInvalidRequest,
                   "Invalid Request: the id is neither a number nor a string");
      return std::nullopt;
    }
    const auto methodIt = message.find("method");
    if (methodIt == message.end()) {
      // A response to a request of ours (we send none), or nothing at all.
      if (hasId && (message.contains("result") || message.contains("error"))) return std::nullopt;
      respondError(id, kInvalidRequest, "Invalid Request: no method");
      return std::nullopt;
    }
    if (!methodIt->is_string()) {
      respondError(id, kInvalidRequest, "Invalid Request: the method is not a string");
      return std::nullopt;
    }
    const std::string method = *methodIt;
    const json params = message.value("params", json::object());
    if (!hasId) {
      if (method == "exit") return shutdown_ ? 0 : 1;
      try {
        notification(method, params);
      } catch (const RpcError& e) {
        logLine("notification " + method + " dropped: " + e.message);
      } catch (const std::exception& e) {
        logLine("notification " + method + " dropped: " + e.what());
      }
      return std::nullopt;
    }
    try {
      const auto started = std::chrono::steady_clock::now();
      json result = request(method, params);
      if (trace_) logLine(method + " answered in " + milliseconds(started) + " ms");
      respond(id, std::move(result));
    } catch (const RpcError& e) {
      respondError(id, e.code, e.message);
    } catch (const json::exception& e) {
      respondError(id, kInvalidParams, std::string("Invalid params: ") + e.what());
    } catch (const std::exception& e) {
      respondError(id, kInternalError, std::string("Internal error: ") + e.what());
    }
    return std::nullopt;
  }

  json request(const std::string& method, const json& params) {
    if (method == "initialize") {
      if (initialized_) throw RpcError{kInvalidRequest, "initialize was sent already"};
      initialized_ = true;
      // A client that does not say it can nest symbols gets a flat list.
      try {
        const json::json_pointer p(
            "/capabilities/textDocument/documentSymbol/hierarchicalDocumentSymbolSupport");
        hierarchicalSymbols_ = params.is_object() && params.contains(p) &&
                               params.at(p).is_boolean() && params.at(p).get<bool>();
      } catch (const json::exception&) {
        hierarchicalSymbols_ = false;
      }
      // The hover's format: the first of the client's that we can write, markdown if it names none.
      try {
        const json::json_pointer p("/capabilities/textDocument/hover/contentFormat");
        if (params.is_object() && params.contains(p) && params.at(p).is_array()) {
          for (const json& f : params.at(p)) {
            if (f == "markdown" || f == "plaintext") {
              plainHover_ = f == "plaintext";
              break;
            }
          }
        }
      } catch (const json::exception&) {
      }
      // `"initializationOptions": {"engine": true}` checks and hovers in engine mode.
      if (params.is_object() && params.contains("initializationOptions")) {
        const json& o = params.at("initializationOptions");
        if (o.is_object() && o.contains("engine") && o.at("engine").is_boolean())
          engine_ = o.at("engine").get<bool>();
      }
      return initializeResult();
    }
    if (!initialized_) throw RpcError{kServerNotInitialized, "the server is not initialized"};
    if (shutdown_) throw RpcError{kInvalidRequest, "the server is shutting down"};
    if (method == "shutdown") {
      shutdown_ = true;
      return nullptr;
    }
    if (method == "textDocument/hover") return hover(params);
    if (method == "textDocument/documentSymbol") return symbols(params);
    if (method == "vek/translation") return translation(params);
    throw RpcError{kMethodNotFound, "Method not found: " + method};
  }

  json initializeResult() const {
    return {{"capabilities",
             {{"positionEncoding", "utf-16"},
              {"textDocumentSync",
               {{"openClose", true}, {"change", 1}, {"save", {{"includeText", false}}}}},
              {"hoverProvider", true},
              {"documentSymbolProvider", true},
              {"experimental", {{"translationRequest", "vek/translation"}}}}},
            {"serverInfo", {{"name", "vek"}}}};
  }

  void notification(const std::string& method, const json& params) {
    if (!initialized_ || shutdown_) {
      if (method != "initialized" && method.rfind("$/", 0) != 0)
        logLine("notification " + method + " before initialize or after shutdown: dropped");
      return;
    }
    if (method == "textDocument/didOpen") {
      const json& doc = params.at("textDocument");
      setText(doc.at("uri").get<std::string>(),
              std::make_shared<const std::string>(doc.at("text").get<std::string>()),
              doc.value("version", json(nullptr)), true);
    } else if (method == "textDocument/didChange") {
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      const json version = params.at("textDocument").value("version", json(nullptr));
      std::shared_ptr<const std::string> text;
      {
        std::lock_guard lock(mutex_);
        const auto it = documents_.find(uri);
        if (it == documents_.end())
          throw std::runtime_error("change of a document that is not open: " + uri);
        text = it->second.text;
      }
      for (const json& change : params.at("contentChanges")) text = applyChange(*text, change);
      setText(uri, std::move(text), version, false);
    } else if (method == "textDocument/didClose") {
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      std::lock_guard lock(mutex_);
      documents_.erase(uri);
      analyses_.erase(uri);
      publish(uri, json(nullptr), json::array());
    } else if (method == "textDocument/didSave" || method == "initialized" ||
               method.rfind("$/", 0) == 0 || method.rfind("workspace/", 0) == 0) {
      // Nothing to do: the text on disk is the text we have.
    } else {
      logLine("notification " + method + " is not known: dropped");
    }
  }

  // A change with a range replaces that range; one without replaces the whole text.
  static std::shared_ptr<const std::string> applyChange(const std::string& text,
                                                        const json& change) {
    std::string replacement = change.at("text").get<std::string>();
    if (!change.contains("range"))
      return std::make_shared<const std::string>(std::move(replacement));
    const PositionMap map(text);
    const std::size_t from = map.offsetOf(positionOf(change.at("range").at("start")));
    const std::size_t to = std::max(from, map.offsetOf(positionOf(change.at("range").at("end"))));
    std::string out = text.substr(0, from);
    out.append(replacement).append(text, to);
    return std::make_shared<const std::string>(std::move(out));
  }

  void setText(const std::string& uri, std::shared_ptr<const std::string> text, json version,
               bool open) {
    {
      std::lock_guard lock(mutex_);
      Document& d = documents_[uri];
      if (open) d = Document{};
      d.text = std::move(text);
      d.version = std::move(version);
      ++d.generation;
      analyses_.erase(uri);
      if (pendingSet_.insert(uri).second) pending_.push_back(uri);
    }
    wake_.notify_one();
  }

  // Must be called with mutex_ held, so that a close's empty list never overtakes a check's.
  void publish(const std::string& uri, const json& version, json diagnostics) {
    json params = {{"uri", uri}, {"diagnostics", std::move(diagnostics)}};
    if (!version.is_null()) params["version"] = version;
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/publishDiagnostics"},
          {"params", std::move(params)}});
  }

  void checkLoop() {
    for (;;) {
      std::string uri;
      std::shared_ptr<const std::string> text;
      std::uint64_t generation = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        uri = pending_.front();
        pending_.pop_front();
        pendingSet_.erase(uri);
        const auto it = documents_.find(uri);
        if (it == documents_.end()) continue;
        text = it->second.text;
        generation = it->second.generation;
      }
      const auto started = std::chrono::steady_clock::now();
      json diagnostics;
      try {
        diagnostics = check(*text, engine_);
      } catch (const std::exception& e) {
        logLine("checking " + uri + " failed: " + e.what());
        continue;
      }
      const std::string ms = milliseconds(started);
      std::lock_guard lock(mutex_);
      const auto it = documents_.find(uri);
      if (it == documents_.end() || it->second.generation != generation) continue;  // superseded
      if (trace_)
        logLine("checked " + uri + ": " + std::to_string(text->size()) + " bytes in " + ms + " ms");
      publish(uri, it->second.version, std::move(diagnostics));
    }
  }

  static json range(const Position& from, const Position& to) {
    return {{"start", {{"line", from.line}, {"character", from.character}}},
            {"end", {{"line", to.line}, {"character", to.character}}}};
  }

  static json check(const std::string& text, bool engine) {
    Options options;
    options.engine = engine;
    Result result = translate(text, options, "<document>");
    std::vector<Diagnostic>& all = result.diagnostics;
    // The warnings come first and the error last: the error is kept whatever the count.
    std::size_t warnings = 0;
    std::vector<Diagnostic> shown;
    for (Diagnostic& d : all) {
      if (d.severity == Severity::kWarning && warnings++ >= kMaxWarnings) continue;
      shown.push_back(std::move(d));
    }
    std::vector<std::size_t> offsets;
    for (const Diagnostic& d : shown) {
      offsets.push_back(d.offset);
      offsets.push_back(d.offset + d.length);
    }
    const std::vector<Position> places = PositionMap(text).at(offsets);
    json out = json::array();
    for (std::size_t k = 0; k < shown.size(); ++k) {
      const Diagnostic& d = shown[k];
      out.push_back({{"range", range(places[2 * k], places[2 * k + 1])},
                     {"severity", d.severity == Severity::kError ? 1 : 2},
                     {"code", d.code},
                     {"source", "vek"},
                     {"message", d.message}});
    }
    return out;
  }

  // The document's text and, when `analysed`, its tokens and statements.
  std::shared_ptr<const Analysis> analysis(const json& params) {
    const std::string uri = params.at("textDocument").at("uri").get<std::string>();
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(mutex_);
      if (const auto it = analyses_.find(uri); it != analyses_.end()) return it->second;
      const auto it = documents_.find(uri);
      if (it == documents_.end())
        throw RpcError{kInvalidParams, "the document is not open: " + uri};
      text = it->second.text;
    }
    auto a = std::make_shared<Analysis>();
    a->text = text;
    a->tokens = cutWithPlaces(*text);
    a->statements = findStatements(a->tokens);
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(uri);
    if (it != documents_.end() && it->second.text == text) analyses_[uri] = a;
    return a;
  }

  // `{"textDocument": {"uri": ...}}` as the protocol's requests carry it, or `{"uri": ...}`.
  static std::string documentUri(const json& params) {
    if (params.is_object() && !params.contains("textDocument") && params.contains("uri"))
      return params.at("uri").get<std::string>();
    return params.at("textDocument").at("uri").get<std::string>();
  }

  std::shared_ptr<const std::string> textOf(const std::string& uri) {
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(uri);
    if (it == documents_.end()) throw RpcError{kInvalidParams, "the document is not open: " + uri};
    return it->second.text;
  }

  json hover(const json& params) {
    const std::shared_ptr<const Analysis> a = analysis(params);
    const std::string& text = *a->text;
    const PositionMap map(text);
    const std::size_t offset = map.offsetOf(positionOf(params.at("position")));
    const long at = statementAt(a->tokens, a->statements, offset);
    if (at < 0) return nullptr;
    const Statement& s = a->statements[static_cast<std::size_t>(at)];
    const std::size_t begin = a->tokens.list[s.first].begin;
    const std::size_t end = a->tokens.list[s.last].end;
    // The statement translated on its own; a newline ends a closing `sqf` marker, which the
    // tokenizer would otherwise drop as the last word of the input.
    std::string slice = text.substr(begin, end - begin);
    slice.push_back('\n');
    Options options;
    options.warnings = false;
    options.engine = engine_;
    const Result r = translate(slice, options, "<statement>");
    std::string shown;
    if (r.ok) {
      std::string sqf = r.output;
      while (!sqf.empty() && sqf.back() == '\n') sqf.pop_back();
      if (sqf.size() > kMaxHoverBytes) sqf = sqf.substr(0, kMaxHoverBytes) + "\n...";
      shown = plainHover_ ? sqf : "```sqf\n" + sqf + "\n```";
    } else {
      shown = "This statement does not translate on its own: " + r.failure;
    }
    const std::vector<Position> places = map.at(std::vector<std::size_t>{begin, end});
    return {{"contents", {{"kind", plainHover_ ? "plaintext" : "markdown"}, {"value", shown}}},
            {"range", range(places[0], places[1])}};
  }

  json symbols(const json& params) {
    const std::shared_ptr<const Analysis> a = analysis(params);
    const std::vector<Symbol> found = findSymbols(a->tokens);
    std::vector<std::size_t> offsets;
    for (const Symbol& s : found) {
      offsets.insert(offsets.end(), {s.begin, s.end, s.nameBegin, s.nameEnd});
    }
    const std::vector<Position> places = PositionMap(*a->text).at(offsets);
    constexpr int kFunction = 12, kVariable = 13;
    if (!hierarchicalSymbols_) {
      json out = json::array();
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      for (std::size_t k = 0; k < found.size(); ++k) {
        // `range` and `selectionRange` beside `location`: a client that reads the answer as
        // DocumentSymbol[] although it did not ask for them still finds its places; one that
        // reads SymbolInformation[] goes by `location` and ignores them.
        json item = {
            {"name", found[k].name},
            {"kind", found[k].kind == SymbolKind::kFunction ? kFunction : kVariable},
            {"location", {{"uri", uri}, {"range", range(places[4 * k], places[4 * k + 1])}}},
            {"range", range(places[4 * k], places[4 * k + 1])},
            {"selectionRange", range(places[4 * k + 2], places[4 * k + 3])}};
        if (found[k].parent >= 0)
          item["containerName"] = found[static_cast<std::size_t>(found[k].parent)].name;
        out.push_back(std::move(item));
      }
      return out;
    }
    // A parent comes before its children, so walking backwards completes every child before its
    // parent takes it.
    std::vector<json> items(found.size());
    std::vector<std::vector<std::size_t>> children(found.size());
    std::vector<std::size_t> top;
    for (std::size_t k = 0; k < found.size(); ++k) {
      (found[k].parent >= 0 ? children[static_cast<std::size_t>(found[k].parent)] : top)
          .push_back(k);
    }
    for (std::size_t k = found.size(); k-- > 0;) {
      json item = {{"name", found[k].name},
                   {"kind", found[k].kind == SymbolKind::kFunction ? kFunction : kVariable},
                   {"range", range(places[4 * k], places[4 * k + 1])},
                   {"selectionRange", range(places[4 * k + 2], places[4 * k + 3])},
                   {"children", json::array()}};
      if (!found[k].detail.empty()) item["detail"] = found[k].detail;
      json& list = item["children"];
      for (std::size_t c : children[k]) list.push_back(std::move(items[c]));
      items[k] = std::move(item);
    }
    json out = json::array();
    for (std::size_t k : top) out.push_back(std::move(items[k]));
    return out;
  }

  json translation(const json& params) {
    const std::string uri = documentUri(params);
    const std::shared_ptr<const std::string> text = textOf(uri);
    Options options;
    options.warnings = false;
    options.engine = engine_;
    if (params.contains("engine")) options.engine = params.at("engine").get<bool>();
    const Result r = translate(*text, options, uri);
    json out = {{"ok", r.ok}, {"sqf", r.output}};
    if (!r.ok) out["error"] = r.failure + "\n" + r.explanation;
    return out;
  }

  const int in_, out_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool hierarchicalSymbols_ = false;
  bool plainHover_ = false;
  // Set once by initialize, before the worker checks anything in engine mode.
  std::atomic<bool> engine_ = false;
  const bool trace_ = std::getenv("VEK_LSP_TRACE") != nullptr;

  std::mutex outMutex_;
  bool outGone_ = false;

  // Documents, analyses and the queue of documents to check, shared with the worker.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Document> documents_;
  std::map<std::string, std::shared_ptr<const Analysis>> analyses_;
  std::deque<std::string> pending_;
  std::set<std::string> pendingSet_;
  bool stopping_ = false;
};

}  // namespace
}  // namespace vek::lsp

int runLanguageServer(int inFd, int outFd) {
  // A client that goes away must end the server with an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Every change of a large document allocates its text, its JSON and its tokens anew. Kept in
  // the heap once freed, rather than handed back to the system, that memory needs no fresh
  // pages the next time, whose first touch costs more than the work done in them.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    return vek::lsp::Server(inFd, outFd).run();
  } catch (const std::exception& e) {
    vek::lsp::logLine(std::string("stopped: ") + e.what());
    return 1;
  }
}
