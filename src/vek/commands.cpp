#include "commands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vek {
namespace {

struct Command {
  std::string_view name;  // lower case
  unsigned char forms;
};

constexpr Command kCommands[] = {
#include "sqf_commands.inc"
};
constexpr std::size_t kCount = sizeof kCommands / sizeof kCommands[0];

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// FNV-1a over the lower-cased bytes.
constexpr std::uint32_t hashOf(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(fold(c))) * 16777619u;
  return h;
}

// Open addressing, at most a quarter full, so that a name that is no command (the usual case)
// mostly meets an empty slot at once.
constexpr std::size_t kSlots = 16384;
static_assert(kSlots >= 4 * kCount && (kSlots & (kSlots - 1)) == 0);

// Each slot holds a command's index plus one, 0 when empty. Built by the compiler.
constexpr std::array<std::uint16_t, kSlots> kTable = [] {
  std::array<std::uint16_t, kSlots> t{};
  for (std::size_t i = 0; i < kCount; ++i) {
    std::size_t s = hashOf(kCommands[i].name) & (kSlots - 1);
    while (t[s] != 0) s = (s + 1) & (kSlots - 1);
    t[s] = static_cast<std::uint16_t>(i + 1);
  }
  return t;
}();

// A first test that needs no loop over the name: one bit per key of its length and of its first,
// middle and last bytes, set for every command's key. Of the names a program uses, most are no
// command and most of those find their bit clear; the table is 8 KiB.
constexpr std::uint32_t quickKey(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(fold(s[i]))); };
  std::uint32_t k = static_cast<std::uint32_t>(s.size());
  k = (k * 0x9E3779B1u) ^ at(0);
  k = (k * 0x9E3779B1u) ^ at(s.size() - 1);
  k = (k * 0x9E3779B1u) ^ at(s.size() / 2);
  return (k * 0x9E3779B1u) >> 16;
}

constexpr std::array<std::uint64_t, 1024> kQuick = [] {
  std::array<std::uint64_t, 1024> bits{};
  for (const Command& c : kCommands) {
    const std::uint32_t k = quickKey(c.name);
    bits[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
  return bits;
}();

constexpr std::size_t kLongest = [] {
  std::size_t n = 0;
  for (const Command& c : kCommands) n = c.name.size() > n ? c.name.size() : n;
  return n;
}();

bool sameFolded(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower[i] != fold(name[i])) return false;
  }
  return true;
}

}  // namespace

unsigned commandForms(std::string_view name) {
  if (name.empty() || name.size() > kLongest || name[0] == '_') return 0;
  const std::uint32_t quick = quickKey(name);
  if (((kQuick[quick >> 6] >> (quick & 63)) & 1) == 0) return 0;
  for (std::size_t s = hashOf(name) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
    const std::uint16_t entry = kTable[s];
    if (entry == 0) return 0;
    const Command& c = kCommands[entry - 1];
    if (sameFolded(c.name, name)) return c.forms;
  }
}

}  // namespace vek
