/*
 * Checks how the program's command-line words and environment entries are turned into settings,
 * from raw words to a filled Request. The tests share no state: most run a table of rows through
 * one function and print the failing row's input. Number reading is tested by itself first, and
 * the /T rows then show what becomes of numbers it refuses. The file system is not touched,
 * because the hint for mistyped options takes its file check as a function argument.
 */
#include "front.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct NumberCase {
  const char* text;
  std::optional<std::int64_t> value;
};

// Decimal and "$" values have different ranges. A decimal's digits may reach 2147483647, so
// "-2147483648" is refused, while "$" digits fill 32 bits read as two's complement, so "$80000000"
// gives that very value and "$FFFFFFFF" gives -1. Leading zeros do not count towards the limit,
// and blanks may lead but not follow.
TEST(ReadNumberTest, ReadsDecimalAndHexadecimalOrRefuses) {
  const NumberCase cases[] = {
      {"0", 0},
      {"12", 12},
      {"+3", 3},
      {"-7", -7},
      {"00012", 12},
      {"   42", 42},
      {"$1F", 31},
      {"$1f", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483648LL},
      {"$000000000000FF", 255},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", std::nullopt},
      {"99999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"12x", std::nullopt},
      {"1 2", std::nullopt},
      {"12 ", std::nullopt},
      {"$1G", std::nullopt},
      {"+-1", std::nullopt},
      {"1F", std::nullopt},
  };
  for (const NumberCase& c : cases)
    EXPECT_EQ(ReadNumber(c.text), c.value) << "text: \"" << c.text << "\"";
}

struct ScanCase {
  std::vector<std::string> words;
  std::string dir_file_name;
  // False when no word served as the list's name; dir_file_name may be filled even then, as the
  // lone "/I" row shows.
  bool named;
  std::int64_t line_number;
  bool info;
};

// The last list name and the last /T win. A /T value that cannot be read or is negative becomes 1,
// so "/T-5" and "/T12x" both give 1, but "/T0" stays 0, the same as no /T at all. An unknown
// option such as "/X" turns info on, while a path such as "/tmp/x.lst" is still taken as the list.
TEST(ScanParametersTest, FillsListNameLineNumberAndInfoFlag) {
  const ScanCase cases[] = {
      {{"LIST.TXT"}, "LIST.TXT", true, 0, false},
      {{"/I", "LIST.TXT"}, "LIST.TXT", true, 0, true},
      {{"/I"}, "/I", false, 0, true},
      {{"A.TXT", "B.TXT"}, "B.TXT", true, 0, false},
      {{"L", "/T5", "/T7"}, "L", true, 7, false},
      {{"L", "/t12"}, "L", true, 12, false},
      {{"L", "/T+3"}, "L", true, 3, false},
      {{"L", "/T00012"}, "L", true, 12, false},
      {{"L", "/T$1F"}, "L", true, 31, false},
      {{"L", "/T0"}, "L", true, 0, false},
      {{"L", "/T"}, "L", true, 1, false},
      {{"L", "/Tx"}, "L", true, 1, false},
      {{"L", "/T12x"}, "L", true, 1, false},
      {{"L", "/T2147483648"}, "L", true, 1, false},
      {{"L", "/T-5"}, "L", true, 1, false},
      {{"L", "/T$FFFFFFFF"}, "L", true, 1, false},
      {{"L", "/T99999"}, "L", true, 99999, false},
      {{"L", "/X"}, "L", true, 0, true},
      {{"L", "/info"}, "L", true, 0, true},
      {{"L", "/"}, "L", true, 0, false},
      {{"-I"}, "-I", true, 0, false},
      {{"/tmp/x.lst", "/T3"}, "/tmp/x.lst", true, 3, false},
      {{"/home/u/l"}, "/home/u/l", true, 0, false},
      {{"/T3", "my list.txt"}, "my list.txt", true, 3, false},
  };
  for (const ScanCase& c : cases) {
    Request request;
    request.words = c.words;
    ScanParameters(request);
    // Brackets around each word keep words with spaces apart in a failure message.
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(request.dir_file_name, c.dir_file_name) << shown;
    EXPECT_EQ(request.list_was_named, c.named) << shown;
    EXPECT_EQ(request.choice.forced_line, c.line_number) << shown;
    EXPECT_EQ(request.info, c.info) << shown;
  }
}

bool NothingStands(const std::string&) { return false; }
bool EverythingStands(const std::string&) { return true; }

// One or two dashes and either letter case lead to the same hint, and a readable number is
// repeated as typed ("--t$1f" gives "/T$1f"). With an unreadable one, as in "-tx", the hint lists
// the options instead.
TEST(MistypedOptionTest, NamesTheOptionAWordThatNamesNothingResembles) {
  const struct {
    std::vector<std::string> words;
    const char* advice;  // nullptr: no mistake
  } cases[] = {
      {{"-p", "L.LST"}, "did you mean /P?"},
      {{"L.LST", "--PRINT"}, "did you mean /P?"},
      {{"-i"}, "did you mean /I?"},
      {{"-t12"}, "did you mean /T12?"},
      {{"-t"}, "did you mean /T#?"},
      {{"--t$1f"}, "did you mean /T$1f?"},
      {{"-tx"}, "they are /T#, /I and /P"},
      {{"-?"}, "they are /T#, /I and /P"},
      {{"L.LST", "-h"}, "-h is understood only alone"},
      {{"--version", "L.LST"}, "--version is understood only alone"},
      {{"L.LST", "/P"}, nullptr},
      {{"-", "L.LST"}, nullptr},
      {{"/-p"}, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> said = MistypedOption(c.words, NothingStands);
    if (c.advice == nullptr) {
      EXPECT_FALSE(said) << *said;
      continue;
    }
    // Must be an ASSERT, since the optional is dereferenced below.
    ASSERT_TRUE(said) << c.words[0];
    std::string word;
    // Each row that expects advice has exactly one word starting with a dash, and that is the word
    // the message must quote.
    for (const std::string& w : c.words)
      if (w[0] == '-') word = w;
    EXPECT_EQ(*said,
              "Pickline error: \"" + word +
                  "\" is no file, and options start with \"/\": " + c.advice +
                  " (a list named so is reached as ./" + word + ")");
    // The same words bring no complaint once the check says that such a file exists.
    EXPECT_FALSE(MistypedOption(c.words, EverythingStands));
  }
  // The word is shown as a message shows names: on one line.
  EXPECT_NE(MistypedOption({"-\n"}, NothingStands)->find("\"-<LF>\""),
            std::string::npos);
}

// A lone quote character is not a pair and stays, and of doubled quotes only the outer pair goes.
TEST(WithoutSurroundingQuotesTest, TakesOffOnePairAroundTheWholeValue) {
  const struct {
    const char* value;
    const char* without;
  } cases[] = {
      {"\"My Dir\\P.TXT\"", "My Dir\\P.TXT"},
      {"\"\"", ""},
      {"P.TXT", "P.TXT"},
      {"\"P.TXT", "\"P.TXT"},
      {"P.TXT\"", "P.TXT\""},
      {"\"", "\""},
      {"\"\"A\"\"", "\"A\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WithoutSurroundingQuotes(c.value), c.without) << c.value;
}

TEST(ParameterWordsTest, DropsEmptyArgumentsAndKeepsSpaces) {
  EXPECT_TRUE(ParameterWords({""}).empty());
  EXPECT_EQ(ParameterWords({"", "a b", "", "/I"}),
            (std::vector<std::string>{"a b", "/I"}));
}

// With false, the lower-case entry is passed over even when asked for as "pathfile"; with true,
// the first entry matching in any case wins, here "lower". The value starts after the first "=",
// so "EQ=a=b" gives "a=b". A missing variable and an empty one both give "".
TEST(LookUpVariableTest, FindsFirstExactEntry) {
  const std::vector<std::string_view> environment = {
      "PATH=/bin",       "PATHFILEX=no", "pathfile=lower", "PATHFILE=first",
      "PATHFILE=second", "NAMEFILE=",    "EQ=a=b"};
  EXPECT_EQ(LookUpVariable(environment, "PATHFILE", false), "first");
  EXPECT_EQ(LookUpVariable(environment, "pathfile", false), "first");
  EXPECT_EQ(LookUpVariable(environment, "PATHFILE", true), "lower");
  EXPECT_EQ(LookUpVariable(environment, "NAMEFILE", false), "");
  EXPECT_EQ(LookUpVariable(environment, "MISSING", false), "");
  EXPECT_EQ(LookUpVariable(environment, "EQ", false), "a=b");
  std::string long_value(1000, 'x');
  // The joined string is a temporary that lives until the whole expression ends, so the view of it
  // stays valid during the call.
  EXPECT_EQ(LookUpVariable({"PATHFILE=" + long_value}, "PATHFILE", false),
            long_value);
}

}  // namespace
