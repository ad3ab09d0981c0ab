/*
 * Checks how a chosen line is split into directory and file name, which lines are reported as a
 * problem, and how the parts are shown. Each test fills a RunState by hand, so no list has to be
 * read.
 */
#include "result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SplitChosenLineTest, SplitsAtTheLastBackslash) {
  // The separator belongs to neither part. A slash splits the line only when it has no backslash:
  // C:\A/B\C/D.MP3 keeps C/D.MP3 as its file name.
  const struct {
    const char* line;
    const char* directory;
    const char* file_name;
  } cases[] = {
      {"C:\\MP3\\ROCK\\SONG.MP3", "C:\\MP3\\ROCK", "SONG.MP3"},
      {"C:\\SONG.MP3", "C:", "SONG.MP3"},
      {"\\SONG.MP3", "", "SONG.MP3"},
      {"C:\\MP3\\", "C:\\MP3", ""},
      {"C:\\A/B\\C/D.MP3", "C:\\A/B", "C/D.MP3"},
      {"\\", "", ""},
      {"/music/rock/song.mp3", "/music/rock", "song.mp3"},
      {"./song.mp3", ".", "song.mp3"},
      {"/song.mp3", "", "song.mp3"},
      {"music/", "music", ""},
  };
  for (const auto& c : cases) {
    RunState state;
    state.chosen_line = c.line;
    SplitChosenLine(state);
    EXPECT_EQ(state.directory_part, c.directory) << c.line;
    EXPECT_EQ(state.file_name_part, c.file_name) << c.line;
  }
}

TEST(ChosenLineProblemTest, NamesBlankLinesAndLinesWithoutBackslash) {
  RunState state;
  // The warning quotes the first word as given, even when it is a switch and not the list.
  state.words = {"/I", "LIST.TXT"};
  state.chosen_line = "";
  EXPECT_EQ(ChosenLineProblem(state),
            std::string("Pickline warning: Blank line in \"/I\"!"));
  // Three spaces are not a blank line; they fail for want of a separator.
  for (const char* line : {"SONG.MP3", "   ", "C:SONG.MP3"}) {
    state.chosen_line = line;
    EXPECT_EQ(ChosenLineProblem(state),
              std::string("Fehler: Kein Backslash gefunden!"))
        << line;
  }
  for (const char* line : {"C:\\SONG.MP3", "/music/song.mp3", "\\", "/"}) {
    state.chosen_line = line;
    EXPECT_EQ(ChosenLineProblem(state), std::nullopt) << line;
  }
  // Control bytes in the word are shown by name, so the warning stays on one line.
  state.words = {"MY\rLIST\n.TXT"};
  state.chosen_line = "";
  EXPECT_EQ(
      ChosenLineProblem(state),
      std::string("Pickline warning: Blank line in \"MY<CR>LIST<LF>.TXT\"!"));
}

TEST(InfoDisplayTest, LabelsAreThirteenCharactersWide) {
  RunState state;
  state.line_number = 7;
  state.directory_part = "C:\\MP3";
  state.file_name_part = "A.MP3";
  std::vector<std::string> lines;
  for (const InfoLine& line : InfoDisplay(state))
    lines.push_back(line.label + std::string(line.value));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Zufallszahl: 7", "Pfad:        C:\\MP3",
                                      "Datei:       A.MP3"}));
}

}  // namespace
