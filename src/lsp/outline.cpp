#include "outline.hpp"

#include "cutting.hpp"
#include "tokenizer.hpp"

namespace vek::lsp {

Tokens cutWithPlaces(std::string_view source) {
  Tokens out;
  unsigned char state = cutting::kStart;
  bool pending = false;
  SourceToken word;
  const auto endWord = [&] {
    if (!pending) return;
    word.size = out.texts.size() - word.text;
    out.list.push_back(word);
    pending = false;
  };
  forEachKeptRun(source, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto c = static_cast<unsigned char>(source[i]);
      switch (cutting::step(state, c)) {
        case cutting::Step::kDelimiter:
          endWord();
          out.list.push_back({i, i + 1, out.texts.size(), 1});
          out.texts.push_back(static_cast<char>(c));
          break;
        case cutting::Step::kKeyword:
          endWord();  // and the byte is dropped
          break;
        case cutting::Step::kSkip:
          break;
        case cutting::Step::kAppend:
          if (!pending) {
            pending = true;
            word.begin = i;
            word.text = out.texts.size();
          }
          word.end = i + 1;
          out.texts.push_back(static_cast<char>(c));
          break;
      }
    }
    return true;
  });
  // A word still open at the end of the source is dropped, as the tokenizer drops it.
  if (pending) out.texts.resize(word.text);
  return out;
}

namespace {

bool isDelimiter(std::string_view t) {
  return t.size() == 1 && cutting::kClass[static_cast<unsigned char>(t[0])] == cutting::kDelimiter;
}

// From `i`, the `sqf` that closes an inline block opened at `i - 2`, or the list's size.
std::size_t closingSqf(const Tokens& tokens, std::size_t i) {
  while (i < tokens.size() && tokens.text(i) != "sqf") ++i;
  return i;
}

bool opensInlineSqf(const Tokens& tokens, std::size_t i) {
  return tokens.text(i) == "sqf" && i + 1 < tokens.size() && tokens.text(i + 1) == ":";
}

}  // namespace

std::vector<Symbol> findSymbols(const Tokens& tokens) {
  std::vector<Symbol> symbols;
  std::vector<int> depth;  // per symbol: the functions around it
  // Per open `{`: the function whose body it is, or -1.
  std::vector<long> blocks;
  long pendingFunction = -1;  // a function whose body has not opened yet
  // The function whose body holds the next symbol; at kMaxSymbolDepth, the one around that.
  const auto enclosing = [&]() -> long {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (*it < 0) continue;
      const auto k = static_cast<std::size_t>(*it);
      return depth[k] < kMaxSymbolDepth ? *it : symbols[k].parent;
    }
    return -1;
  };
  const std::size_t n = tokens.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = tokens.text(i);
    if (opensInlineSqf(tokens, i)) {
      i = closingSqf(tokens, i + 2);
      continue;
    }
    if (t == "{") {
      blocks.push_back(pendingFunction);
      pendingFunction = -1;
    } else if (t == "}") {
      if (!blocks.empty()) {
        if (blocks.back() >= 0) symbols[static_cast<std::size_t>(blocks.back())].end = tokens.list[i].end;
        blocks.pop_back();
      }
    } else if (t == ";") {
      pendingFunction = -1;  // a declaration without a body
    } else if ((t == "func" || t == "var") && i + 1 < n && !isDelimiter(tokens.text(i + 1))) {
      const SourceToken& name = tokens.list[i + 1];
      Symbol s{t == "func" ? SymbolKind::kFunction : SymbolKind::kVariable,
               std::string(tokens.text(i + 1)),
               "",
               tokens.list[i].begin,
               name.end,
               name.begin,
               name.end,
               enclosing()};
      depth.push_back(s.parent < 0 ? 0 : depth[static_cast<std::size_t>(s.parent)] + 1);
      if (s.kind == SymbolKind::kFunction) {
        if (i + 2 >= n || tokens.text(i + 2) != "(") {
          depth.pop_back();
          continue;
        }
        // The parameters up to the `)`, which a well-formed header reaches before any `{`.
        std::size_t k = i + 3;
        s.detail = "(";
        while (k < n && tokens.text(k) != ")" && tokens.text(k) != "{" && tokens.text(k) != "}" &&
               tokens.text(k) != ";") {
          s.detail.append(tokens.text(k));
          if (tokens.text(k) == ",") s.detail.push_back(' ');
          ++k;
        }
        s.detail.push_back(')');
        if (k < n && tokens.text(k) == ")") s.end = tokens.list[k].end;
        pendingFunction = static_cast<long>(symbols.size());
        symbols.push_back(std::move(s));
        i = k < n && tokens.text(k) == ")" ? k : k - 1;
      } else {
        symbols.push_back(std::move(s));
        ++i;
      }
    }
  }
  return symbols;
}

namespace {

// Deeper blocks than this are taken as one statement with all they hold, so that the walk's
// recursion stays far from the stack's limit.
constexpr int kMaxDepth = 256;

class StatementWalk {
 public:
  StatementWalk(const Tokens& tokens, std::vector<Statement>& out) : t_(tokens), out_(out) {}

  void run() {
    std::size_t i = 0;
    while (i < t_.size()) {
      i = block(i, -1, 0);
      if (i < t_.size()) ++i;  // a `}` that closes nothing
    }
  }

 private:
  bool is(std::size_t i, std::string_view text) const { return i < t_.size() && t_.text(i) == text; }

  // BLOCK = { STATEMENT } up to a `}` or the end; returns where it stopped.
  std::size_t block(std::size_t i, long parent, int depth) {
    while (i < t_.size() && !is(i, "}")) i = statement(i, parent, depth);
    return i;
  }

  // From the `{` at `i`, past the matching `}`; statements inside are not kept.
  std::size_t skipBlock(std::size_t i) const {
    std::size_t open = 0;
    for (; i < t_.size(); ++i) {
      if (is(i, "{")) ++open;
      if (is(i, "}") && --open == 0) return i + 1;
    }
    return i;
  }

  // From the `{` at `i`: the block and its `}`, with the statements inside kept under `self`.
  std::size_t body(std::size_t i, long self, int depth) {
    if (depth >= kMaxDepth) return skipBlock(i);
    i = block(i + 1, self, depth + 1);
    return i < t_.size() ? i + 1 : i;
  }

  std::size_t statement(std::size_t i, long parent, int depth) {
    const std::size_t first = i;
    if (is(i, "case")) {
      while (i < t_.size() && !is(i, ":") && !is(i, "}")) ++i;
      return is(i, ":") ? i + 1 : i;
    }
    if (is(i, "default") && is(i + 1, ":")) return i + 2;
    if (opensInlineSqf(t_, i)) {
      const std::size_t close = closingSqf(t_, i + 2);
      const std::size_t last = close < t_.size() ? close : t_.size() - 1;
      out_.push_back({first, last, parent});
      return last + 1;
    }
    // A `for` header holds three `;`, so only its block ends it.
    const bool loop = is(i, "for");
    for (; i < t_.size(); ++i) {
      if (is(i, "}")) {
        if (i > first) out_.push_back({first, i - 1, parent});
        return i;
      }
      if (is(i, ";") && !loop) {
        out_.push_back({first, i, parent});
        return i + 1;
      }
      if (is(i, "{")) break;
    }
    if (i == t_.size()) {
      out_.push_back({first, i - 1, parent});
      return i;
    }
    const long self = static_cast<long>(out_.size());
    out_.push_back({first, first, parent});
    i = body(i, self, depth);
    if (is(first, "if") && is(i, "else") && is(i + 1, "{")) i = body(i + 1, self, depth);
    out_[static_cast<std::size_t>(self)].last = i - 1;
    return i;
  }

  const Tokens& t_;
  std::vector<Statement>& out_;
};

}  // namespace

std::vector<Statement> findStatements(const Tokens& tokens) {
  std::vector<Statement> out;
  StatementWalk(tokens, out).run();
  return out;
}

long statementAt(const Tokens& tokens, const std::vector<Statement>& statements,
                 std::size_t offset) {
  long best = -1;
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const Statement& s = statements[k];
    const std::size_t begin = tokens.list[s.first].begin;
    const std::size_t end = tokens.list[s.last].end;
    // A statement nested in another comes after it and lies inside it: the last one that holds
    // the byte is the innermost.
    if (begin <= offset && offset < end) best = static_cast<long>(k);
  }
  return best;
}

}  // namespace vek::lsp
