// The commands of the game engine's scripting language, for the warnings about names that the
// engine reads as a command and about built-in calls that fit no form of theirs. The table is
// compiled in from data/sqf-commands.tsv; looking a name up allocates nothing.
#pragma once

#include <string_view>

namespace vek {

// The forms a command takes: bits of kNular, kUnary and kBinary.
enum CommandForm : unsigned char { kNular = 1, kUnary = 2, kBinary = 4 };

// The forms of the command `name` spells in any letter case, or 0 when it is no command. A name
// that begins with `_` is a local variable and never a command.
unsigned commandForms(std::string_view name);

// Whether a built-in call with `left` and `right` arguments on its sides fits a form of a command
// with `forms`: none on either side is the nular form, some on the right only the unary form, some
// on both sides the binary form.
constexpr bool fitsForm(unsigned forms, std::size_t left, std::size_t right) {
  if (left != 0) return right != 0 && (forms & kBinary) != 0;
  return (forms & (right != 0 ? kUnary : kNular)) != 0;
}

}  // namespace vek
