#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
