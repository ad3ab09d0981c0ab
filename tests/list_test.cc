#include "list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "line_rules.h"

namespace {

std::int64_t CountInBlocks(const std::string& text, std::size_t block) {
  LineCounter counter;
  for (std::size_t at = 0; at < text.size() && !counter.text_ended; at += block)
    CountBlock(counter, text.data() + at, std::min(block, text.size() - at));
  return CountedLines(counter);
}

struct Copy {
  std::string output;
  std::string chosen;
  bool chosen_seen = false;
  std::int64_t lines = 0;
};

Copy CopyInBlocks(const std::string& text, std::int64_t leave_out,
                  std::size_t block) {
  Copy copy;
  LineCopier copier;
  copier.leave_out = leave_out;
  Writer writer;
  writer.memory = &copy.output;
  for (std::size_t at = 0; at < text.size() && !copier.text_ended; at += block)
    CopyBlock(copier, text.data() + at, std::min(block, text.size() - at),
              writer);
  copy.lines = FinishCopy(copier, writer);
  copy.chosen = copier.chosen_line;
  copy.chosen_seen = copier.chosen_seen;
  return copy;
}

struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"no final line end", "A\r\nB", {"A", "B"}},
      {"empty line", "A\r\n\r\n", {"A", ""}},
      {"lone CR", "A\rB\r\n", {"A", "B"}},
      {"lone LF", "A\nB\r\n", {"A", "B"}},
      {"LF only", "A\nB\nC\n", {"A", "B", "C"}},
      {"LF CR is two ends", "A\n\rB", {"A", "", "B"}},
      {"Ctrl-Z ends text",
       "A\r\n\x1a"
       "B\r\n",
       {"A"}},
      {"Ctrl-Z mid line",
       "AB\x1a"
       "C",
       {"AB"}},
      {"empty file", "", {}},
      {"Ctrl-Z first",
       "\x1a"
       "A\r\n",
       {}},
      {"only line end", "\r\n", {""}},
      {"long line",
       std::string(300, 'x') + "\r\nB\r\n",
       {std::string(300, 'x'), "B"}},
      {"CR at end", "A\r", {"A"}},
      {"two CRs", "A\r\rB", {"A", "", "B"}},
      {"NUL byte kept", std::string("A\0B\r\n", 5), {std::string("A\0B", 3)}},
      {"CR LF throughout",
       "AB\r\nC\r\n\r\nDEF\r\nGH",
       {"AB", "C", "", "DEF", "GH"}},
      {"CR LF throughout, ended", "A\r\nBC\r\nD\r\n", {"A", "BC", "D"}},
  };
  return cases;
}

TEST(LineCounterTest, CountsLinesWhateverTheBlockSize) {
  for (const LineCase& c : LineCases())
    for (std::size_t block = 1; block <= c.text.size() + 1; ++block)
      EXPECT_EQ(CountInBlocks(c.text, block),
                static_cast<std::int64_t>(c.lines.size()))
          << c.name << ", blocks of " << block;
}

TEST(LineCopierTest, LeavesOutEachLineAndWritesTheRestWithCrLf) {
  for (const LineCase& c : LineCases()) {
    const std::int64_t count = static_cast<std::int64_t>(c.lines.size());
    for (std::int64_t leave_out = 1; leave_out <= count; ++leave_out) {
      std::string expected;
      for (std::int64_t i = 0; i < count; ++i)
        if (i + 1 != leave_out) expected += c.lines[i] + "\r\n";
      for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
        Copy copy = CopyInBlocks(c.text, leave_out, block);
        SCOPED_TRACE(std::string(c.name) + ", line " +
                     std::to_string(leave_out) + ", blocks of " +
                     std::to_string(block));
        EXPECT_EQ(copy.output, expected);
        EXPECT_EQ(copy.chosen, c.lines[leave_out - 1]);
        EXPECT_TRUE(copy.chosen_seen);
        EXPECT_EQ(copy.lines, count);
      }
    }
  }
}

// Lines before and after the left-out one go out whole, in blocks that hold
// many lines or the whole list.
TEST(LineCopierTest, WellFormedListPassesThroughUnchanged) {
  std::string text;
  for (int i = 1; i <= 5000; ++i)
    text += "C:\\MUSIC\\ALBUM " + std::to_string(i) + "\\TRACK.MP3\r\n";
  for (std::size_t block : {std::size_t{4096}, text.size()}) {
    for (int leave_out : {1, 2, 130, 4000, 5000}) {
      SCOPED_TRACE("line " + std::to_string(leave_out) + ", blocks of " +
                   std::to_string(block));
      Copy copy = CopyInBlocks(text, leave_out, block);
      std::string wanted =
          "C:\\MUSIC\\ALBUM " + std::to_string(leave_out) + "\\TRACK.MP3\r\n";
      std::string expected = text;
      expected.erase(expected.find(wanted), wanted.size());
      wanted.resize(wanted.size() - 2);
      EXPECT_EQ(copy.chosen, wanted);
      EXPECT_EQ(copy.output, expected);
      EXPECT_EQ(copy.lines, 5000);
    }
  }
  std::string empty_lines(2 * 9000, '\n');
  for (std::size_t i = 0; i < empty_lines.size(); i += 2) empty_lines[i] = '\r';
  Copy copy = CopyInBlocks(empty_lines + "LAST\r\n", 9001, 1 << 20);
  EXPECT_EQ(copy.chosen, "LAST");
  EXPECT_EQ(copy.output, empty_lines);
}

TEST(LineCopierTest, LineNumberBeyondTheListLeavesNothingOut) {
  Copy copy = CopyInBlocks("A\r\nB\r\n", 3, 2);
  EXPECT_EQ(copy.output, "A\r\nB\r\n");
  EXPECT_FALSE(copy.chosen_seen);
  EXPECT_EQ(copy.lines, 2);
}

// Random texts of line ends, Ctrl-Z and a letter hit every way a line end
// can fall across a block boundary.
TEST(LineCopierTest, AgreesWithTheByteByByteRulesOnRandomTexts) {
  std::mt19937 random(20261222);
  const char alphabet[] = {'a', 'a', 'a', '\r', '\n', '\r', '\n', 26};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      char c = alphabet[random() % sizeof alphabet];
      if (c == 26 && random() % 4 != 0) c = 'b';
      text += c;
    }
    std::vector<std::string> lines = ReferenceLines(text);
    std::int64_t count = static_cast<std::int64_t>(lines.size());
    std::size_t block = 1 + random() % 8;
    ASSERT_EQ(CountInBlocks(text, block), count);
    if (count == 0) continue;
    std::int64_t leave_out = 1 + static_cast<std::int64_t>(random() % count);
    std::string expected;
    for (std::int64_t i = 0; i < count; ++i)
      if (i + 1 != leave_out) expected += lines[i] + "\r\n";
    Copy copy = CopyInBlocks(text, leave_out, block);
    ASSERT_EQ(copy.output, expected) << "round " << round;
    ASSERT_EQ(copy.chosen, lines[leave_out - 1]) << "round " << round;
    ASSERT_EQ(copy.lines, count);
  }
}

TEST(TemporaryNameTest, CutsTheLastComponentAtItsFirstDot) {
  const struct {
    const char* list;
    const char* temporary;
  } cases[] = {
      {"LIST.TXT", "LIST.TMP"},
      {"C:\\MP3\\LIST.TXT", "C:\\MP3\\LIST.TMP"},
      {"LIST", "LIST.TMP"},
      {"A.B.C", "A.TMP"},
      {"C:\\MY.DIR\\LIST", "C:\\MY.DIR\\LIST.TMP"},
      {"..\\LIST.TXT", "..\\LIST.TMP"},
      {"./list.txt", "./list.TMP"},
      {"/srv/my.lists/mp3", "/srv/my.lists/mp3.TMP"},
      {".hidden", ".TMP"},
      {"LIST.TMP", "LIST.TMP"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TemporaryName(c.list, 0), c.temporary) << c.list;
  EXPECT_EQ(TemporaryName("C:\\MP3\\LIST.TMP", 1), "C:\\MP3\\LIST.TM1");
  EXPECT_EQ(TemporaryName("LIST.TMP", 9), "LIST.TM9");
}

TEST(DrawTest, ClockReadingPicksTheKnownLines) {
  platform::TimeOfDay time;
  time.hours = 13;
  time.minutes = 45;
  time.seconds = 30;
  time.hundredths = 50;
  const struct {
    std::int64_t count;
    std::int64_t line;
  } cases[] = {{10, 6}, {7, 7}, {100, 26}, {3, 2}, {1, 1}};
  for (const auto& c : cases) {
    RunState state;
    state.seed = SeedFromTime(time);
    state.line_count = c.count;
    SettleLineNumber(state);
    EXPECT_EQ(state.line_number, c.line) << "of " << c.count;
  }
}

TEST(DrawTest, AdvancesOnceUpToTwoToTheSixteenThenTwice) {
  std::uint32_t seed = 12345;
  std::uint32_t once = seed * 134775813u + 1u;
  std::uint32_t twice = once * 134775813u + 1u;
  std::uint32_t s = seed;
  EXPECT_EQ(Draw(s, 65536), static_cast<std::int64_t>(once >> 16));
  EXPECT_EQ(s, once);
  s = seed;
  std::uint64_t wide = std::uint64_t{once >> 16} * 65536 + (twice >> 16);
  EXPECT_EQ(Draw(s, 65537), static_cast<std::int64_t>(wide % 65537));
  EXPECT_EQ(s, twice);
  s = seed;
  EXPECT_EQ(Draw(s, 0), 0);
}

TEST(DrawTest, ReachesEveryLineOfALongList) {
  const std::int64_t count = 3000000;
  std::uint32_t seed = 1;
  std::int64_t highest = 0;
  for (int i = 0; i < 100000; ++i)
    highest = std::max(highest, Draw(seed, count));
  EXPECT_GT(highest, count - count / 100);
}

TEST(SettleLineNumberTest, ClampsForcedNumbersAndDrawsForZero) {
  const struct {
    std::int64_t forced, count, settled;
  } cases[] = {{99, 10, 10}, {10, 10, 10}, {1, 10, 1}, {5, 1, 1}};
  for (const auto& c : cases) {
    RunState state;
    state.line_number = c.forced;
    state.line_count = c.count;
    std::uint32_t seed_before = state.seed;
    SettleLineNumber(state);
    EXPECT_EQ(state.line_number, c.settled);
    EXPECT_EQ(state.seed, seed_before) << "a forced line draws nothing";
  }
  RunState state;
  state.line_count = 10;
  SettleLineNumber(state);
  EXPECT_GE(state.line_number, 1);
  EXPECT_LE(state.line_number, 10);
}

}  // namespace
