// The slow, obvious readings of the stripping and cutting rules, which the fuzz target holds the
// library to. Built without coverage feedback and without the sanitizers: their branches say
// nothing about the library, and they would cost time at every byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

std::string stripSlowly(std::string_view code);
std::vector<std::string> cutSlowly(std::string_view text);

}  // namespace fuzz
