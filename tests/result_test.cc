#include "result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SplitChosenLineTest, SplitsAtTheLastBackslash) {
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
  state.words = {"/I", "LIST.TXT"};
  state.chosen_line = "";
  EXPECT_EQ(ChosenLineProblem(state),
            std::string("Pickline warning: Blank line in \"/I\"!"));
  for (const char* line : {"SONG.MP3", "   ", "/music/song.mp3"}) {
    state.chosen_line = line;
    EXPECT_EQ(ChosenLineProblem(state),
              std::string("Fehler: Kein Backslash gefunden!"))
        << line;
  }
  state.chosen_line = "C:\\SONG.MP3";
  EXPECT_EQ(ChosenLineProblem(state), std::nullopt);
}

TEST(InfoDisplayTest, LabelsAreThirteenCharactersWide) {
  RunState state;
  state.line_number = 7;
  state.directory_part = "C:\\MP3";
  state.file_name_part = "A.MP3";
  EXPECT_EQ(InfoDisplay(state),
            (std::vector<std::string>{"Zufallszahl: 7", "Pfad:        C:\\MP3",
                                      "Datei:       A.MP3"}));
}

TEST(UsageScreenTest, HasEighteenRowsWithTheEqualsSignsInColumn26) {
  const std::vector<std::string>& screen = UsageScreen();
  ASSERT_EQ(screen.size(), 18u);
  EXPECT_NE(screen[0].find("PICKLINE"), std::string::npos);
  for (int row : {3, 11, 14}) EXPECT_EQ(screen[row - 1], "") << row;
  for (int row : {12, 13, 15, 16, 17, 18})
    EXPECT_EQ(screen[row - 1].find('='), 25u) << row;
  EXPECT_EQ(screen[1], "Syntax:  PICKLINE <DirFile> [/T#] [/I]");
  EXPECT_EQ(screen[12],
            std::string(22, ' ') + "/I = Display some additional info");
  EXPECT_EQ(screen[14], "Return values:" + std::string(9, ' ') + "0 = ok");
  EXPECT_EQ(screen[17],
            std::string(21, ' ') + "100 = Environment variable not set");
}

}  // namespace
