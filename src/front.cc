/*
 * Turns the command line and the environment into the fields of a Request, and words the messages
 * for input that does not fit. ScanParameters reads words that are already split and free of empty
 * ones, as ParameterWords gives them, and sorts them into options and a list name. MistypedOption
 * looks at the same kind of words for a "-" where "/" was needed, since ScanParameters takes such
 * a word as a list name. RequireEnvironment fills in the two result file names, and ends with an
 * exit code at the first one that is absent or empty. ReadNumber serves both the /T option and the
 * advice on its misspellings.
 */
#include "front.h"

#include "ascii.h"
#include "output.h"
#include "platform.h"

namespace {

// Letters get values from 10 up whatever the base, and the last comparison refuses those out of
// range: 'A' gives 10 in base 16 and -1 in base 10.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  return value < base ? value : -1;
}

// A second slash makes the word a path: "/tmp/list" names a list, while "/list" is taken as an
// option.
bool IsOption(const std::string& word) {
  return word[0] == '/' && word.find('/', 1) == std::string::npos;
}

// The option a word that starts with "-" resembles, by its first letter
// after the dashes, or "" for none.
std::string ResembledOption(const std::string& word) {
  const std::size_t letter = word.find_first_not_of('-');
  if (letter == std::string::npos) return "";
  const std::string rest = word.substr(letter + 1);
  switch (AsciiUpper(word[letter])) {
    case 'P':
      return "/P";
    case 'I':
      return "/I";
    case 'T':
      if (rest.empty()) return "/T#";
      // "-t5" gives "/T5", but "-txt" gives no advice, since "xt" is no number.
      if (ReadNumber(rest)) return "/T" + rest;
      return "";
    default:
      return "";
  }
}

// What helps when `name` is missing: its name in other letters, where the
// environment holds it so, or else exporting both names or print mode.
std::string EnvironmentHint(const std::vector<std::string_view>& environment,
                            const std::string& name) {
  for (std::string_view entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals != name.size()) continue;
    const std::string_view other = entry.substr(0, equals);
    if (other == name) continue;  // set, but empty
    // Only the environment's side is raised to capitals, so `name` must come in capitals already.
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = AsciiUpper(other[i]) == name[i];
    if (same)
      return "Pickline hint: the environment holds \"" +
             Visible(std::string(other)) + "\", but the name is " + name +
             ", in capitals; or use /P to print the chosen line instead";
  }
  return "Pickline hint: export PATHFILE and NAMEFILE, the names of the two "
         "result files (a variable that is not exported stays in the "
         "shell), or use /P to print the chosen line instead";
}

}  // namespace

std::optional<std::string> MistypedOption(
    const std::vector<std::string>& words,
    bool (*name_exists)(const std::string&)) {
  for (const std::string& word : words) {
    // The name is looked up only for words that start with "-", and one that exists is left alone
    // as a list. A single "-" is passed over.
    if (word.size() < 2 || word[0] != '-' || name_exists(word)) continue;
    const std::string shown = Visible(word);
    std::string advice;
    if (word == "-h" || word == "--help" || word == "--version") {
      advice = shown + " is understood only alone";
    } else if (std::string option = ResembledOption(word); !option.empty()) {
      advice = "did you mean " + option + "?";
    } else {
      advice = "they are /T#, /I and /P";
    }
    return "Pickline error: \"" + shown +
           "\" is no file, and options start with \"/\": " + advice +
           " (a list named so is reached as ./" + shown + ")";
  }
  return std::nullopt;
}

// Accepts leading spaces, one sign, then decimal digits, or hexadecimal ones after "$". Anything
// after the digits, even a space, makes the whole text no number.
std::optional<std::int64_t> ReadNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  // Catches text with no digits at all: "", "+" and "$".
  if (i == text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i], base);
    if (digit < 0) return std::nullopt;
    if (base == 16) {
      // Checked before multiplying, so that the top digit is not shifted out: eight significant
      // digits fit, a ninth is refused.
      if (value > 0x0FFFFFFFu) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    } else {
      std::uint64_t wide = std::uint64_t{value} * 10 + digit;
      // Decimal stops at 2147483647 before the sign is applied, so "-2147483648" is refused.
      if (wide >= (std::uint64_t{1} << 31)) return std::nullopt;
      value = static_cast<std::uint32_t>(wide);
    }
  }
  // Hexadecimal values wrap to signed 32 bits: "$FFFFFFFF" is -1, and "-$FFFFFFFF" is 1. Widening
  // to 64 bits first lets "-$80000000" become 2147483648 without overflow.
  std::int64_t number = static_cast<std::int32_t>(value);
  return negative ? -number : number;
}

std::vector<std::string> ParameterWords(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  for (const std::string& argument : arguments)
    if (!argument.empty()) words.push_back(argument);
  return words;
}

void ScanParameters(Request& request) {
  // The first word names the list until a later one does, even when it is
  // an option: it is the name messages show then.
  if (!request.words.empty()) request.dir_file_name = request.words.front();
  for (const std::string& word : request.words) {
    // The last word that is not an option wins as the list name.
    if (!IsOption(word)) {
      request.dir_file_name = word;
      request.list_was_named = true;
    } else if (word.size() == 1) {
      // A bare "/" names no option.
    } else if (AsciiUpper(word[1]) == 'T') {
      std::optional<std::int64_t> number = ReadNumber(word.substr(2));
      // "/T" alone, a malformed number and a negative one all give 1, while "/T0" keeps 0. A later
      // /T replaces an earlier one.
      request.choice.forced_line = (number && *number >= 0) ? *number : 1;
    } else if (AsciiUpper(word[1]) == 'P') {
      request.print_mode = true;
    } else {
      // Any other letter asks for the information, not only "I".
      request.info = true;
    }
  }
}

// The first matching entry wins. An absent variable and an empty one both give "", so callers
// cannot tell them apart.
std::string LookUpVariable(const std::vector<std::string_view>& environment,
                           const std::string& name, bool ignore_case) {
  std::string wanted;
  for (char c : name) wanted += AsciiUpper(c);
  for (std::string_view entry : environment) {
    // The length test comes first, so that the "=" is looked for within the entry; finding it
    // there keeps a longer name with the same start from matching.
    if (entry.size() <= wanted.size() || entry[wanted.size()] != '=') continue;
    bool match = true;
    for (std::size_t i = 0; i < wanted.size() && match; ++i) {
      char c = ignore_case ? AsciiUpper(entry[i]) : entry[i];
      match = c == wanted[i];
    }
    if (match) return std::string(entry.substr(wanted.size() + 1));
  }
  return "";
}

std::string WithoutSurroundingQuotes(const std::string& value) {
  // The size test keeps a lone quote, which is both first and last character, from counting as a
  // pair. Only one pair is removed.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<ExitCode> RequireEnvironment(
    Request& request, const std::vector<std::string_view>& environment) {
  const struct {
    const char* name;
    std::string* value;
  } required[] = {{"PATHFILE", &request.path_file_name},
                  {"NAMEFILE", &request.name_file_name}};
  for (const auto& variable : required) {
    *variable.value = LookUpVariable(environment, variable.name,
                                     platform::kEnvironmentIgnoresCase);
    if (platform::kQuotesAroundNames)
      *variable.value = WithoutSurroundingQuotes(*variable.value);
    // Tested after the quotes are gone, so where they are stripped a value of just two quotes
    // counts as not set.
    if (variable.value->empty()) {
      Say(std::string("Environment variable ") + variable.name +
          " must be set!");
      if (platform::kUnixHabits)
        Say(EnvironmentHint(environment, variable.name));
      return kExitEnvironmentNotSet;
    }
  }
  return std::nullopt;
}
