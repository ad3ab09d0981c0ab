/*
 * Builds the tool's texts and sends them to standard output or standard error. Say and Show share
 * WriteLine and differ only in the function they hand it, which picks the stream at each write
 * from print_mode and the system's habit. SendMessagesToStandardError therefore has to run before
 * the first text it is meant to move. PrintLine bypasses that choice and is the one writer here
 * that reports a failure.
 */
#include "output.h"

#include "platform.h"

// Built on the first call and kept until the process ends, so the reference stays valid. The
// condition at the end picks one text, which keeps the line count equal on both systems.
const std::vector<std::string>& UsageScreen() {
  static const std::vector<std::string> screen = {
      "PICKLINE - hands out the lines of a list one at a time, at random",
      "Syntax:  PICKLINE <DirFile> [/T#] [/I]",
      "",
      "This tool rewrites two files which names are given by the environment",
      "variables PATHFILE and NAMEFILE.",
      "<DirFile> contains a list of files that can be generated with the DOS",
      "command \"DIR /S /B *.MP3\".",
      "Pickline deletes a randomly chosen line from <DirFile> and evaluates",
      "the filename on that line. Its path will be saved to <Pathfile> and",
      "the actual filename will be saved to <NameFile>.",
      "",
      "Optional parameters: /T# = Force line number #",
      "                      /I = Display some additional info",
      "",
      "Return values:         0 = ok",
      "                       1 = <DirFile> was empty",
      "                       2 = Invalid lines in <DirFile>",
      "                     100 = Environment variable not set",
      "                     101 = A file could not be used",
      "",
      "Print mode:           /P = Print the chosen line; PATHFILE, NAMEFILE "
      "unused",
      platform::kUnixHabits
          ? "Manual:               man pickline; README.md and doc/ in "
            "share/doc/pickline"
          : "Manual:               README.txt and doc\\*.txt beside "
            "pickline.exe",
  };
  return screen;
}

namespace {

bool print_mode = false;

void Write(bool to_error, const std::string& bytes) {
  if (to_error)
    platform::WriteToStandardError(bytes);
  else
    platform::WriteToStandardOutput(bytes);
}

void WriteMessage(const std::string& bytes) {
  Write(print_mode || platform::kUnixHabits, bytes);
}

void WriteDisplay(const std::string& bytes) { Write(print_mode, bytes); }

void WriteLine(void (*write)(const std::string&), std::string_view head,
               std::string_view tail) {
  // A long part (a long chosen line under /I) goes out as it lies, without
  // a second copy of it.
  constexpr std::size_t kGathered = 4096;
  // The limit leaves out the line end: 4096 bytes of text still go out in one call, 4097 take
  // three, and another process's output to the same stream can fall between those.
  if (head.size() + tail.size() <= kGathered) {
    std::string line;
    line.reserve(head.size() + tail.size() + platform::kLineEnd.size());
    line.append(head).append(tail).append(platform::kLineEnd);
    write(line);
    return;
  }
  write(std::string(head));
  write(std::string(tail));
  write(std::string(platform::kLineEnd));
}

}  // namespace

void Say(std::string_view head, std::string_view tail) {
  WriteLine(WriteMessage, head, tail);
}

void Show(std::string_view head, std::string_view tail) {
  WriteLine(WriteDisplay, head, tail);
}

void SendMessagesToStandardError(bool to_error) { print_mode = to_error; }

// The line goes out byte for byte, not through Visible; joined with its end, it needs one call and
// one result to check.
std::string PrintLine(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + platform::kLineEnd.size());
  bytes.append(line).append(platform::kLineEnd);
  return platform::PrintToStandardOutput(bytes);
}

std::string Visible(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test below;
    // unsigned, bytes from 128 up pass unchanged, so UTF-8 names stay whole.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) {
      visible += c;
    } else if (c == '\r') {
      visible += "<CR>";
    } else if (c == '\n') {
      visible += "<LF>";
    } else if (c == '\t') {
      visible += "<TAB>";
    } else {
      // Byte 27 gives 27 >> 4 = 1 and 27 & 15 = 11, hence <1B>; 127 gives <7F>.
      const char* digits = "0123456789ABCDEF";
      visible += '<';
      visible += digits[byte >> 4];
      visible += digits[byte & 15];
      visible += '>';
    }
  }
  return visible;
}

std::string VersionLine() {
  return std::string("pickline ") + PICKLINE_VERSION;
}

void ShowUsageScreen() {
  std::string screen;
  for (const std::string& line : UsageScreen())
    screen.append(line).append(platform::kLineEnd);
  WriteDisplay(screen);
}

// Only the name is made visible, so a line break in the action or reason would split the message.
void SayFileError(const std::string& action, const std::string& name,
                  const std::string& reason) {
  Say("Pickline error: " + action + " \"" + Visible(name) + "\": " + reason);
}
