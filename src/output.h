// What the tool says: the usage screen, the version, the info display and
// the one-line messages (errors, warnings, notices), each line ended by the
// system's line end (platform::kLineEnd). What was asked for (the usage
// screen, the version, the info display) goes to standard output; messages
// go to standard error where that is the system's habit (POSIX), and with
// the rest to standard output elsewhere (the Windows console). In print mode
// everything goes to standard error, so that standard output carries the
// chosen line alone.

#ifndef PICKLINE_SRC_OUTPUT_H_
#define PICKLINE_SRC_OUTPUT_H_

#include <string>
#include <string_view>
#include <vector>

// The twenty-two lines of the usage screen, without line ends.
const std::vector<std::string>& UsageScreen();

// The name and the version: "pickline 1.1.0".
std::string VersionLine();

// Writes the usage screen.
void ShowUsageScreen();

// Writes one message line, `head` and then `tail`, ended by the system's
// line end, to the stream that carries messages.
void Say(std::string_view head, std::string_view tail = {});

// Writes one line of what was asked for (the version, the info display) in
// the same way, to the stream that carries it.
void Show(std::string_view head, std::string_view tail = {});

// Print mode (true): every later message and display goes to standard
// error, which leaves standard output to the chosen line.
void SendMessagesToStandardError(bool to_error);

// Writes `line` and the system's line end to standard output, whatever
// carries the messages; returns the system's reason for a failure, or "".
std::string PrintLine(std::string_view line);

// Says "Pickline error: <action> "<name>": <reason>", with the name's
// control bytes shown in a visible form.
void SayFileError(const std::string& action, const std::string& name,
                  const std::string& reason);

// The text with every control byte (below 32, and 127) shown as <CR>, <LF>,
// <TAB> or <XX> in hexadecimal, so that a message stays one line.
std::string Visible(std::string_view text);

#endif  // PICKLINE_SRC_OUTPUT_H_
