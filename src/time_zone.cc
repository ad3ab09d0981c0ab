#include "time_zone.h"

#include <cstddef>

namespace {

constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kTypeSize = 6;

struct Counts {
  std::uint64_t utc_indicators = 0;
  std::uint64_t standard_indicators = 0;
  std::uint64_t leap_seconds = 0;
  std::uint64_t transitions = 0;
  std::uint64_t types = 0;
  std::uint64_t name_bytes = 0;
};

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 |
         static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 |
         static_cast<std::uint32_t>(bytes[3]);
}

std::int64_t BigEndian64(const unsigned char* bytes) {
  const std::uint64_t high = BigEndian32(bytes);
  const std::uint64_t low = BigEndian32(bytes + 4);
  return static_cast<std::int64_t>(high << 32 | low);
}

// The header at `at`; false where there is none, or it is of version 1,
// whose 32-bit times glibc does not use on a 64-bit system either.
bool ReadHeader(std::string_view file, std::size_t at, Counts* counts) {
  if (file.size() < at || file.size() - at < kHeaderSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data()) + at;
  if (file.substr(at, 4) != "TZif" || bytes[4] < '2') return false;
  counts->utc_indicators = BigEndian32(bytes + 20);
  counts->standard_indicators = BigEndian32(bytes + 24);
  counts->leap_seconds = BigEndian32(bytes + 28);
  counts->transitions = BigEndian32(bytes + 32);
  counts->types = BigEndian32(bytes + 36);
  counts->name_bytes = BigEndian32(bytes + 40);
  return true;
}

std::uint64_t DataSize(const Counts& counts, std::uint64_t time_size) {
  return counts.transitions * (time_size + 1) + counts.types * kTypeSize +
         counts.name_bytes + counts.leap_seconds * (time_size + 4) +
         counts.standard_indicators + counts.utc_indicators;
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the digits of a field of at most two, no greater than `most`.
bool TakeField(std::string_view& text, int most, int* value) {
  std::size_t digits = 0;
  int number = 0;
  while (digits < text.size() && digits < 3 && IsDigit(text[digits]))
    number = number * 10 + (text[digits++] - '0');
  if (digits == 0 || digits > 2 || number > most) return false;
  text.remove_prefix(digits);
  *value = number;
  return true;
}

// The offset of a rule with a standard time only ("JST-9", "<+0330>-3:30",
// "UTC0"), in seconds east of UTC; nothing for a rule with a daylight-saving
// part, or one written in a way glibc would read otherwise. The name comes
// first: three or more letters, or a quoted name; then the offset, hours
// west of UTC, with minutes and seconds where given.
std::optional<std::int32_t> StandardOnlyOffset(std::string_view rule) {
  std::size_t name_end = 0;
  if (!rule.empty() && rule[0] == '<') {
    name_end = rule.find('>');
    if (name_end == std::string_view::npos || name_end < 4) return std::nullopt;
    for (std::size_t i = 1; i < name_end; ++i)
      if (!IsLetter(rule[i]) && !IsDigit(rule[i]) && rule[i] != '+' &&
          rule[i] != '-')
        return std::nullopt;
    ++name_end;
  } else {
    while (name_end < rule.size() && IsLetter(rule[name_end])) ++name_end;
    if (name_end < 3) return std::nullopt;
  }
  rule.remove_prefix(name_end);
  int east = -1;
  if (!rule.empty() && (rule[0] == '+' || rule[0] == '-')) {
    east = rule[0] == '-' ? 1 : -1;
    rule.remove_prefix(1);
  }
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  if (!TakeField(rule, 24, &hours)) return std::nullopt;
  if (!rule.empty() && rule[0] == ':') {
    rule.remove_prefix(1);
    if (!TakeField(rule, 59, &minutes)) return std::nullopt;
    if (!rule.empty() && rule[0] == ':') {
      rule.remove_prefix(1);
      if (!TakeField(rule, 59, &seconds)) return std::nullopt;
    }
  }
  if (!rule.empty()) return std::nullopt;
  return east * (hours * 3600 + minutes * 60 + seconds);
}

}  // namespace

std::optional<std::int32_t> ZoneFileOffset(std::string_view zone_file,
                                           std::int64_t utc_seconds) {
  // The version 1 part comes first and is skipped: the second header and
  // its 64-bit data follow it.
  Counts counts;
  if (!ReadHeader(zone_file, 0, &counts)) return std::nullopt;
  const std::uint64_t first_size = DataSize(counts, 4);
  if (first_size > zone_file.size() - kHeaderSize) return std::nullopt;
  const std::size_t second = kHeaderSize + static_cast<std::size_t>(first_size);
  if (!ReadHeader(zone_file, second, &counts)) return std::nullopt;
  const std::uint64_t data_size = DataSize(counts, 8);
  const std::size_t data = second + kHeaderSize;
  if (data > zone_file.size() || data_size > zone_file.size() - data)
    return std::nullopt;
  // Leap seconds shift every answer; the C library counts them.
  if (counts.leap_seconds != 0 || counts.types == 0) return std::nullopt;

  const auto* bytes = reinterpret_cast<const unsigned char*>(zone_file.data());
  const unsigned char* times = bytes + data;
  const unsigned char* type_of = times + counts.transitions * 8;
  const unsigned char* types = type_of + counts.transitions;
  for (std::uint64_t i = 0; i < counts.transitions; ++i)
    if (type_of[i] >= counts.types) return std::nullopt;
  auto offset_of_type = [&](std::uint64_t type) {
    return static_cast<std::int32_t>(BigEndian32(types + type * kTypeSize));
  };
  auto is_daylight_type = [&](std::uint64_t type) {
    return types[type * kTypeSize + 4] != 0;
  };
  auto transition = [&](std::uint64_t i) { return BigEndian64(times + i * 8); };

  const std::uint64_t last = counts.transitions;
  if (last == 0 || utc_seconds < transition(0)) {
    // Before the first transition, glibc takes the first type of standard
    // time, or the very first type where every type is daylight-saving.
    std::uint64_t type = 0;
    while (type < counts.types && is_daylight_type(type)) ++type;
    return offset_of_type(type == counts.types ? 0 : type);
  }
  if (utc_seconds >= transition(last - 1)) {
    // After it, the rule that ends the file holds, and without one the last
    // transition's type.
    std::string_view footer = zone_file.substr(data + data_size);
    if (footer.size() < 2 || footer[0] != '\n') return std::nullopt;
    // glibc takes everything to the end of the file as the rule.
    const std::size_t end = footer.find('\n', 1);
    if (end != footer.size() - 1) return std::nullopt;
    std::string_view rule = footer.substr(1, end - 1);
    if (rule.empty()) return offset_of_type(type_of[last - 1]);
    return StandardOnlyOffset(rule);
  }
  // The type of the last transition at or before the instant.
  std::uint64_t low = 0;
  std::uint64_t high = last - 1;
  while (low + 1 < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (transition(middle) <= utc_seconds)
      low = middle;
    else
      high = middle;
  }
  return offset_of_type(type_of[low]);
}
