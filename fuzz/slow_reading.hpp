// The slow, obvious readings of the stripping and cutting rules, which the fuzz target holds the
// library to. Built without coverage feedback and without the sanitizers: their branches say
// nothing about the library, and they would cost time at every byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A token list written out: every token's text, one after the other, and where each one ends.
// One string and one vector, not a string per token, so that reading a source of a few thousand
// tokens costs two allocations.
struct Cut {
  std::string joined;
  std::vector<std::size_t> ends;
  std::string_view token(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return {joined.data() + from, ends[i] - from};
  }
};

// Both write over `out`, and keep its memory: the fuzz target reads every input into the same
// strings, which saves the allocator's work, the sanitizer's most of all.
void stripSlowly(std::string_view code, std::string& out);
void cutSlowly(std::string_view text, Cut& out);

}  // namespace fuzz
