// What the editor shows of a document's structure: its tokens placed in the original bytes, the
// functions and variables it declares, and the statement that holds a given byte.
//
// The translator keeps no positions; this walks the source once more by the same comment and
// cutting rules (the tokenizer's own walk and tables), keeping where each token starts and ends.
// Nothing here parses expressions: declarations and statements are recognised by the tokens that
// open and close them, so a broken document still gets an outline up to where it breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vek::lsp {

struct SourceToken {
  std::size_t begin = 0;  // the token's first byte in the source
  std::size_t end = 0;    // one past its last byte
  std::size_t text = 0;   // where its text starts in Tokens::texts
  std::size_t size = 0;   // its text's length
};

struct Tokens {
  // The token texts back to back: each is the source bytes the token was gathered from, without
  // the blanks and comments inside it. (The translator re-encodes bytes above 0x7F; these keep
  // the source's.)
  std::string texts;
  std::vector<SourceToken> list;
  std::string_view text(std::size_t i) const { return {texts.data() + list[i].text, list[i].size}; }
  std::size_t size() const { return list.size(); }
};

Tokens cutWithPlaces(std::string_view source);

enum class SymbolKind { kFunction, kVariable };

struct Symbol {
  SymbolKind kind;
  std::string name;
  std::string detail;           // a function's parameters, as "(a, b)"
  std::size_t begin, end;       // from the keyword to the end of the declaration or body
  std::size_t nameBegin, nameEnd;
  long parent = -1;             // the function whose body declares it, by index
};

// Functions nested deeper than this are listed beside the function at that depth: an outline
// that deep helps nobody, and a client would have to walk it.
constexpr int kMaxSymbolDepth = 32;

// `func NAME(...)` and `var NAME`, in source order. A function's range runs to the `}` that
// closes its body; declarations inside an inline `sqf:` block are SQF text and do not count.
std::vector<Symbol> findSymbols(const Tokens& tokens);

struct Statement {
  std::size_t first, last;  // token indices, both included
  long parent = -1;         // the statement whose block holds it
};

// Every statement, outer ones before the ones nested in their blocks. A simple statement runs to
// its `;`; one with a block (`if`, `while`, `for`, `each`, `switch`, `func`) runs to the `}` that
// closes its last block, an `else` block included; `sqf: ... sqf` runs to its closing marker.
// `case VALUE:` and `default:` are labels, not statements.
std::vector<Statement> findStatements(const Tokens& tokens);

// The innermost statement whose bytes hold `offset`, or -1.
long statementAt(const Tokens& tokens, const std::vector<Statement>& statements,
                 std::size_t offset);

}  // namespace vek::lsp
