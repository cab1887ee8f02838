// Deterministic generator of large Vek programs for measuring the translator: realistic code with
// every construct, and inputs of extreme shape (one huge word, a huge comment, deep nesting, ...).
// Every program it writes translates without failure; the smoke test holds it to that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vekbench {

enum class Shape {
  kOrdinary,      // functions, statements of every kind, comments, indentation
  kWord,          // one string literal as long as the whole file
  kComment,       // one block comment as long as the whole file, then a little code
  kLineComments,  // line after line of `//` comments with a statement now and then
  kSqf,           // one `sqf:` block as long as the whole file
  kExpression,    // one `var` whose value is a single expression as long as the whole file
  kParameters,    // one `func` whose parameter list is as long as the whole file
  kNesting,       // 500-deep nested blocks, again and again
  kCrlf,          // ordinary code with CR LF line ends
  kHighBytes,     // ordinary code whose names, strings and comments hold bytes above 0x7F
  kCalls,         // `f();` again and again with nothing between: the most tokens per byte
};

struct ShapeInfo {
  Shape shape;
  std::string_view name;
};
extern const std::vector<ShapeInfo> kShapes;

// Appends to `out` a program of at least `bytes` bytes (a little more, to close what is open).
// The same shape, size and seed always give the same bytes.
void generate(Shape shape, std::size_t bytes, std::uint64_t seed, std::string& out);

}  // namespace vekbench
