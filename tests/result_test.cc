/*
 * Checks what becomes of the line chosen from a list: its split into directory and file name, the
 * warning for an unusable line, the labelled information display, and the bytes of the result
 * file. Each test feeds fixed input to a function of result.h and compares the whole result.
 */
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
  // A backslash wins even over a later slash, so "C:\A/B\C/D.MP3" gives "C:\A/B" and "C/D.MP3";
  // without a backslash the last slash splits. The separator belongs to neither part, so "\"
  // leaves both empty.
  for (const auto& c : cases) {
    const LineParts parts = SplitChosenLine(c.line);
    EXPECT_EQ(parts.directory, c.directory) << c.line;
    EXPECT_EQ(parts.file_name, c.file_name) << c.line;
  }
}

TEST(ChosenLineProblemTest, NamesBlankLinesAndLinesWithoutBackslash) {
  Request request;
  request.words = {"/I", "LIST.TXT"};
  EXPECT_EQ(ChosenLineProblem(request, ""),
            std::string("Pickline warning: Blank line in \"/I\"!"));
  // Three spaces do not count as a blank line: they get the message for a missing separator, as
  // does a drive letter without one.
  for (const char* line : {"SONG.MP3", "   ", "C:SONG.MP3"}) {
    EXPECT_EQ(ChosenLineProblem(request, line),
              std::string("Fehler: Kein Backslash gefunden!"))
        << line;
  }
  for (const char* line : {"C:\\SONG.MP3", "/music/song.mp3", "\\", "/"}) {
    EXPECT_EQ(ChosenLineProblem(request, line), std::nullopt) << line;
  }
  request.words = {"MY\rLIST\n.TXT"};
  EXPECT_EQ(
      ChosenLineProblem(request, ""),
      std::string("Pickline warning: Blank line in \"MY<CR>LIST<LF>.TXT\"!"));
}

TEST(InfoDisplayTest, LabelsAreThirteenCharactersWide) {
  const LineParts parts = {"C:\\MP3", "A.MP3"};
  std::vector<std::string> lines;
  for (const InfoLine& line : InfoDisplay(7, parts))
    lines.push_back(line.label + std::string(line.value));
  // "Zufallszahl: " is 13 characters long, so "Pfad:" is padded with eight spaces and "Datei:"
  // with seven.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Zufallszahl: 7", "Pfad:        C:\\MP3",
                                      "Datei:       A.MP3"}));
}

// A UTF-16 list's result file is UTF-16 LE with its mark and CR LF; any
// other is the text and the system's line end, byte for byte.
TEST(ResultFileBytesTest, WritesUtf16WithAMarkOrTheTextAsItStands) {
  // The mark, nine characters and CR LF make 12 units, hence 24 bytes; the length is given because
  // the text holds zero bytes. The literal is broken before "3" because "\03" would be read as a
  // single octal escape.
  EXPECT_EQ(ResultFileBytes("\xe6\x97\xa5 %A%.mp3", true),
            std::string("\xff\xfe\xe5\x65 \0%\0A\0%\0.\0m\0p\0"
                        "3\0\r\0\n\0",
                        24));
  EXPECT_EQ(ResultFileBytes("", true), std::string("\xff\xfe\r\0\n\0", 6));
  EXPECT_EQ(ResultFileBytes("caf\xe9", false),
            "caf\xe9" + std::string(platform::kLineEnd));
}

}  // namespace
