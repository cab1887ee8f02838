// The commands of the game engine's scripting language, for the warnings about names that the
// engine reads as a command and about built-in calls that fit no form of theirs. The table is
// compiled in from data/sqf-commands.tsv; looking a name up allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vek {

// The forms a command takes: bits of kNular, kUnary and kBinary.
enum CommandForm : unsigned char { kNular = 1, kUnary = 2, kBinary = 4 };

// The forms of the command `name` spells in any letter case, or 0 when it is no command. A name
// that begins with `_` is a local variable and never a command.
unsigned commandForms(std::string_view name);

namespace detail {
// A key of 16 bits from a name's length and its first eight bytes, little end first, with the
// bytes past a shorter name zero: every byte gets the bit that tells a lower-case letter from an
// upper-case one, so that a name has the key of the same name in any letter case.
constexpr std::uint32_t nameKey(std::uint64_t bytes, std::size_t size) {
  return static_cast<std::uint32_t>(((bytes | 0x2020202020202020ull) ^ size) * 0x9E3779B97F4A7C15ull >> 48);
}
// The first eight bytes of `name`, zero past its end, as nameKey takes them.
inline std::uint64_t firstBytes(std::string_view name) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, name.data(), name.size() < 8 ? name.size() : 8);
  return bytes;
}
// Bit k is set when some command's name has the key k.
extern const std::array<std::uint64_t, 1024> kNameKeys;
inline bool commandKey(std::uint64_t bytes, std::size_t size) {
  const std::uint32_t k = nameKey(bytes, size);
  return ((kNameKeys[k >> 6] >> (k & 63)) & 1) != 0;
}
}  // namespace detail

// False for a name that is surely no command, as nearly every name is, in a few instructions;
// commandForms answers for the rest. The parser asks it of every name it meets.
inline bool mayBeCommand(std::string_view name) {
  if (name.empty() || name[0] == '_') return false;
  return detail::commandKey(detail::firstBytes(name), name.size());
}

// mayBeCommand for a name that can be read for eight bytes from its start, such as a token's
// text: one load of its bytes, and no call.
inline bool mayBeCommandPadded(std::string_view name) {
  if (name.empty() || name[0] == '_') return false;
  std::uint64_t bytes;
  std::memcpy(&bytes, name.data(), 8);
  bytes &= ~std::uint64_t{0} >> (64 - 8 * (name.size() < 8 ? name.size() : 8));
  return detail::commandKey(bytes, name.size());
}

// Whether a built-in call with `left` and `right` arguments on its sides fits a form of a command
// with `forms`: none on either side is the nular form, some on the right only the unary form, some
// on both sides the binary form.
constexpr bool fitsForm(unsigned forms, std::size_t left, std::size_t right) {
  if (left != 0) return right != 0 && (forms & kBinary) != 0;
  return (forms & (right != 0 ? kUnary : kNular)) != 0;
}

}  // namespace vek
