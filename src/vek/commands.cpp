#include "commands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

constexpr std::size_t kLongest = [] {
  std::size_t n = 0;
  for (const Command& c : kCommands) n = c.name.size() > n ? c.name.size() : n;
  return n;
}();

unsigned lookUp(std::string_view name);

bool sameFolded(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower[i] != fold(name[i])) return false;
  }
  return true;
}

}  // namespace

// A first test that needs no loop over the name: one bit per key of its length and first eight
// bytes, set for every command's key. Of the names a program uses, most are no command and most
// of those find their bit clear; the table is 8 KiB.
constexpr std::array<std::uint64_t, 1024> detail::kNameKeys = [] {
  std::array<std::uint64_t, 1024> bits{};
  for (const Command& c : kCommands) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < c.name.size() && i < 8; ++i) {
      bytes |= std::uint64_t{static_cast<unsigned char>(c.name[i])} << (8 * i);
    }
    const std::uint32_t k = detail::nameKey(bytes, c.name.size());
    bits[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
  return bits;
}();

unsigned commandForms(std::string_view name) {
  if (name.empty() || name.size() > kLongest || name[0] == '_') return 0;
  const std::uint64_t bytes = detail::firstBytes(name);
  if (!detail::commandKey(bytes, name.size())) return 0;
  // Programs call the same few commands again and again: the last answers are kept, one for each
  // of 256 slots picked by the name's key.
  struct Recent {
    char name[32];
    unsigned char length = 0xFF;
    unsigned char forms = 0;
  };
  thread_local Recent recent[256];
  Recent& slot = recent[detail::nameKey(bytes, name.size()) & 255];
  if (slot.length == name.size() && std::memcmp(slot.name, name.data(), name.size()) == 0) {
    return slot.forms;
  }
  const unsigned forms = lookUp(name);
  if (name.size() <= sizeof slot.name) {
    std::memcpy(slot.name, name.data(), name.size());
    slot.length = static_cast<unsigned char>(name.size());
    slot.forms = static_cast<unsigned char>(forms);
  }
  return forms;
}

namespace {

unsigned lookUp(std::string_view name) {
  for (std::size_t s = hashOf(name) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
    const std::uint16_t entry = kTable[s];
    if (entry == 0) return 0;
    const Command& c = kCommands[entry - 1];
    if (sameFolded(c.name, name)) return c.forms;
  }
}

}  // namespace

}  // namespace vek
