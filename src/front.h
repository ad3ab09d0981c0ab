// The command front end: the parameter scan with its number reader, and the
// check of the two environment variables that name the result files.

#ifndef PICKLINE_SRC_FRONT_H_
#define PICKLINE_SRC_FRONT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_state.h"

// Reads a whole text as a number: leading spaces, an optional "+" or "-",
// then decimal digits, or "$" and hexadecimal digits. A decimal magnitude of
// 2^31 or more, a hexadecimal value wider than 32 bits, an empty text and any
// stray character make the text unreadable (nullopt). A hexadecimal value
// with its top bit set reads as negative ($FFFFFFFF is -1).
std::optional<std::int64_t> ReadNumber(const std::string& text);

// The arguments as parameter words: every non-empty argument, in order.
std::vector<std::string> ParameterWords(
    const std::vector<std::string>& arguments);

// Fills dir_file_name, list_was_named, choice.forced_line, print_mode and
// info from the request's words, later words overriding earlier ones. The
// list's name starts as the first word, whatever it is, and list_was_named
// tells whether any word named it. A word is an option when it starts with
// "/" and holds no further "/": "/T" or "/t" followed by a number forces
// that line (an unreadable number or a negative one forces line 1), "/P" or
// "/p" with anything behind it sets print mode, "/" alone does nothing, and
// any other option sets the info flag. Every other word names the list.
void ScanParameters(Request& request);

// Where options start with "-" too (platform::kUnixHabits): the message
// for the first word that starts with "-", is more than "-" alone and names
// nothing that stands (`name_exists` says), with the option it resembles;
// nullopt when there is none. Such a word is a mistyped option far more
// often than a list's name, and taking it for the name would end the run
// with a message about something else. A list really named so is reached
// as ./-p.
std::optional<std::string> MistypedOption(
    const std::vector<std::string>& words,
    bool (*name_exists)(const std::string&));

// The value of the first entry "NAME=value" whose name matches `name`
// upper-cased (the tool's own names are upper case already), or "" when
// there is none. An entry's name matches it letter for letter, or regardless
// of case when `ignore_case` is set.
std::string LookUpVariable(const std::vector<std::string_view>& environment,
                           const std::string& name, bool ignore_case);

// The value without one pair of double quotes around it, if it has them.
std::string WithoutSurroundingQuotes(const std::string& value);

// Fills path_file_name and name_file_name, without surrounding quotes where
// a name cannot hold them. When PATHFILE or else NAMEFILE is unset or empty,
// says so and returns kExitEnvironmentNotSet; where shells keep variables
// to themselves unless exported (platform::kUnixHabits), a second line says
// what helps.
std::optional<ExitCode> RequireEnvironment(
    Request& request, const std::vector<std::string_view>& environment);

#endif  // PICKLINE_SRC_FRONT_H_
