// Checks the number reader against a second reading of the same rules, and
// runs the parameter scan over the input split into words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front.h"

namespace {

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Only leading spaces are skipped, and a sign must stand before the `$`: "-$10" reads as -16,
// while "$-10" and "10 " are refused.
std::optional<std::int64_t> ReferenceNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  bool hex = i < text.size() && text[i] == '$';
  if (hex) ++i;
  std::string digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!IsDigit(c, hex)) return std::nullopt;
  // Leading zeros don't count towards the length limit; for "000" the search gives npos, and the
  // minimum keeps one zero for stoull to read.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // Bounding the length first keeps stoull from throwing on overflow.
  if (digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  std::uint64_t value = std::stoull(digits, nullptr, hex ? 16 : 10);
  std::int64_t number;
  if (hex) {
    // Hex wraps as 32 bits, so $FFFFFFFF is -1; held in 64 bits, -$80000000 can still be negated,
    // to 2147483648.
    number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  } else {
    // The limit is on the magnitude, before the sign, so -2147483648 is refused too.
    if (value >= (std::uint64_t{1} << 31)) return std::nullopt;
    number = static_cast<std::int64_t>(value);
  }
  return negative ? -number : number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (ReadNumber(text) != ReferenceNumber(text)) __builtin_trap();

  Request request;
  std::string word;
  // The added NUL ends the last word; adjacent NULs give empty words.
  for (char c : text + '\0') {
    if (c != '\0') {
      word += c;
    } else {
      request.words.push_back(word);
      word.clear();
    }
  }
  request.words = ParameterWords(request.words);
  if (request.words.empty()) return 0;
  ScanParameters(request);
  if (request.choice.forced_line < 0) __builtin_trap();
  return 0;
}
