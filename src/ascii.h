// Case in the ASCII letters only, the way names and options are compared:
// a to z and A to Z, every other byte left alone.

#ifndef PICKLINE_SRC_ASCII_H_
#define PICKLINE_SRC_ASCII_H_

#include <string_view>

inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

#endif  // PICKLINE_SRC_ASCII_H_
