/*
 * Checks the text the tool shows its user: how control bytes in a message are made visible, how
 * the usage screen is laid out row by row, and what form the version line has. Each test compares
 * what a function of output.h returns with fixed text or positions, and no state passes between
 * the tests.
 */
#include "output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(VisibleTest, ShowsControlBytesSoThatAMessageStaysOneLine) {
  // The third text holds a zero byte, so it is built with an explicit length of 3; taken as a
  // plain literal it would be empty.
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

TEST(UsageScreenTest, HasTwentyTwoRowsWithTheEqualsSignsInColumn26) {
  const std::vector<std::string>& screen = UsageScreen();
  ASSERT_EQ(screen.size(), 22u);
  EXPECT_NE(screen[0].find("PICKLINE"), std::string::npos);
  // Rows are counted from 1 and the vector from 0, so row 3 is screen[2]; likewise column 26 is
  // position 25.
  for (int row : {3, 11, 14, 20}) EXPECT_EQ(screen[row - 1], "") << row;
  for (int row : {12, 13, 15, 16, 17, 18, 19, 21})
    EXPECT_EQ(screen[row - 1].find('='), 25u) << row;
  for (const std::string& line : screen) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_EQ(screen[1], "Syntax:  PICKLINE <DirFile> [/T#] [/I]");
  EXPECT_EQ(screen[12],
            std::string(22, ' ') + "/I = Display some additional info");
  EXPECT_EQ(screen[14], "Return values:" + std::string(9, ' ') + "0 = ok");
  EXPECT_EQ(screen[17],
            std::string(21, ' ') + "100 = Environment variable not set");
  EXPECT_EQ(screen[18].substr(0, 27), std::string(21, ' ') + "101 = ");
  EXPECT_GT(screen[18].size(), 27u);
  EXPECT_EQ(screen[20].substr(0, 27),
            "Print mode:" + std::string(11, ' ') + "/P = ");
  // The last row says where the manual is, its text where "/P" stands.
  EXPECT_EQ(screen[21].substr(0, 22), "Manual:" + std::string(15, ' '));
  EXPECT_NE(screen[21].find("README"), std::string::npos);
}

TEST(VersionLineTest, NamesTheToolAndItsVersion) {
  const std::string line = VersionLine();
  // A search from position 0 backwards can match at the front alone, so this tests the
  // nine-character prefix that substr(9) then cuts off.
  ASSERT_EQ(line.rfind("pickline ", 0), 0u) << line;
  const std::string version = line.substr(9);
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos)
      << line;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << line;
}

}  // namespace
