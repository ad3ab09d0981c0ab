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
  state.words = {"/I", "LIST.TXT"};
  state.chosen_line = "";
  EXPECT_EQ(ChosenLineProblem(state),
            std::string("Pickline warning: Blank line in \"/I\"!"));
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

TEST(VisibleTest, ShowsControlBytesSoThatAMessageStaysOneLine) {
  const struct {
    std::string text;
    const char* visible;
  } cases[] = {
      {"C:\\MP3\\LIST.TXT", "C:\\MP3\\LIST.TXT"},
      {"A\rB\nC\tD", "A<CR>B<LF>C<TAB>D"},
      {std::string("\0\x1b\x7f", 3), "<00><1B><7F>"},
      {"\xce\xa9mega \xe6\x97\xa5", "\xce\xa9mega \xe6\x97\xa5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.text), c.visible);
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
