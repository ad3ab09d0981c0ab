// The line rules of a list applied one byte at a time, the plain way: the
// reference that the tests and the fuzzer hold the block scanner to.

#ifndef PICKLINE_TESTS_LINE_RULES_H_
#define PICKLINE_TESTS_LINE_RULES_H_

#include <cstdint>
#include <string>
#include <vector>

// The lines of a text: CR, LF or CR LF ends a line, a final line without a
// line end counts, and a Ctrl-Z ends the text.
inline std::vector<std::string> ReferenceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  bool in_line = false;
  for (std::size_t i = 0; i < text.size() && text[i] != 26; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      in_line = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      in_line = true;
    }
  }
  if (in_line) lines.push_back(line);
  return lines;
}

// The first line's end: "\r\n" or "\n", or `otherwise` when the first line
// ends in a lone CR or has no end before the text does.
inline std::string ReferenceLineEnd(const std::string& text,
                                    const std::string& otherwise) {
  for (std::size_t i = 0; i < text.size() && text[i] != 26; ++i) {
    if (text[i] == '\n') return "\n";
    if (text[i] == '\r')
      return i + 1 < text.size() && text[i + 1] == '\n' ? "\r\n" : otherwise;
  }
  return otherwise;
}

// What the copy pass writes for a text without its line `leave_out`: every
// other line with `line_end`, then everything from the first Ctrl-Z on, as
// it stands.
inline std::string ReferenceCopy(const std::string& text,
                                 std::int64_t leave_out,
                                 const std::string& line_end = "\r\n") {
  std::vector<std::string> lines = ReferenceLines(text);
  std::string copy;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (static_cast<std::int64_t>(i) + 1 != leave_out)
      copy += lines[i] + line_end;
  std::string::size_type ctrl_z = text.find('\x1a');
  if (ctrl_z != std::string::npos) copy += text.substr(ctrl_z);
  return copy;
}

// A text made UTF-16, one unit for each byte: a NUL, a CR, an LF or a
// Ctrl-Z becomes that unit, and any other byte b a unit whose high half is
// b ^ 0x5A, which makes some of them hold the byte of a CR, an LF or a
// Ctrl-Z in that half (0x0D57, 0x0A50, 0x1A40). Its lines are then the
// units of the text's lines, and its copy the units of the text's copy.
inline std::string ReferenceWide(const std::string& text, bool little_endian) {
  std::string wide;
  for (char c : text) {
    const bool special = c == 0 || c == '\r' || c == '\n' || c == 26;
    const char high = special ? 0 : static_cast<char>(c ^ 0x5A);
    wide += little_endian ? c : high;
    wide += little_endian ? high : c;
  }
  return wide;
}

#endif  // PICKLINE_TESTS_LINE_RULES_H_
