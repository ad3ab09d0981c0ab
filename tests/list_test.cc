/*
 * Pins two groups of list helpers to exact results. One derives the name of a temporary file from
 * a list's path and a number. The other turns a clock reading into a seed, advances that seed as a
 * 32-bit generator and settles on a line number counted from 1. Most draw tests compute the
 * expected value from the generator's multiply-and-add step or from fixed numbers, so a change to
 * the arithmetic shows up as a different line.
 */
#include "list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Both slash styles end a directory, and dots in directories don't count: "A.B.C" gives "A.TMP",
// while "C:\\MY.DIR\\LIST" keeps its directory whole. A leading dot leaves an empty stem, hence
// ".TMP".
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
  // Number 0 maps a list already ending in ".TMP" onto its own name; a nonzero digit replaces the
  // "P" and gives a different one.
  EXPECT_EQ(TemporaryName("C:\\MP3\\LIST.TMP", 1), "C:\\MP3\\LIST.TM1");
  EXPECT_EQ(TemporaryName("LIST.TMP", 9), "LIST.TM9");
}

TEST(TemporaryNameTest, CutsAStemTooLongForTheFileSystem) {
  // 252 bytes without a dot: with ".TMP" the name would take 256.
  const std::string stem(252, 'n');
  // The 255-byte limit applies to the last component alone: 251 + 4 bytes fit, and "/srv/" comes
  // on top.
  EXPECT_EQ(TemporaryName("/srv/" + stem, 0),
            "/srv/" + stem.substr(0, 251) + ".TMP");
  EXPECT_EQ(TemporaryName("/srv/" + stem, 3),
            "/srv/" + stem.substr(0, 251) + ".TM3");
  EXPECT_EQ(TemporaryName(std::string(251, 'n'), 0),
            std::string(251, 'n') + ".TMP");
  // A cut never splits a UTF-8 character: 125 two-byte letters and two
  // more bytes leave 250 bytes, not 251.
  const std::string omegas = [] {
    std::string text;
    for (int i = 0; i < 126; ++i) text += "\xce\xa9";
    return text;
  }();
  // One byte in front plus 125 whole letters fills the 251 bytes exactly, so nothing is backed
  // off.
  const std::string cut = TemporaryName("x" + omegas, 0);
  EXPECT_EQ(cut, "x" + omegas.substr(0, 250) + ".TMP");
  EXPECT_LE(cut.size(), 255u);
  // With two bytes in front, the 251st byte is the first of the last Ω
  // that would fit: the cut backs off to 250 bytes.
  EXPECT_EQ(TemporaryName("xx" + omegas, 0),
            "xx" + omegas.substr(0, 248) + ".TMP");
  EXPECT_EQ(TemporaryName("/srv/xx" + omegas, 2),
            "/srv/xx" + omegas.substr(0, 248) + ".TM2");
}

// 13:45:30.50, the clock reading whose draws are known.
platform::TimeOfDay KnownClock() {
  platform::TimeOfDay time;
  time.hours = 13;
  time.minutes = 45;
  time.seconds = 30;
  time.hundredths = 50;
  return time;
}

TEST(DrawTest, ClockReadingPicksTheKnownLines) {
  const platform::TimeOfDay time = KnownClock();
  const struct {
    std::int64_t count;
    std::int64_t line;
  } cases[] = {{10, 6}, {7, 7}, {100, 26}, {3, 2}, {1, 1}};
  for (const auto& c : cases) {
    LineChoice choice;
    choice.seed = SeedFromTime(time);
    EXPECT_EQ(SettledLineNumber(choice, c.count), c.line) << "of " << c.count;
  }
}

TEST(DrawTest, AdvancesOnceUpToTwoToTheSixteenThenTwice) {
  std::uint32_t seed = 12345;
  // Unsigned 32-bit arithmetic wraps, which is the generator's modulus. From 12345 the first step
  // gives 1655067934, whose upper 16 bits are 25254, the draw for 65536.
  std::uint32_t once = seed * 134775813u + 1u;
  std::uint32_t twice = once * 134775813u + 1u;
  std::uint32_t s = seed;
  EXPECT_EQ(Draw(s, 65536), static_cast<std::int64_t>(once >> 16));
  EXPECT_EQ(s, once);
  s = seed;
  // Above 65536 the first step supplies the high half and the second the low half, before the
  // remainder is taken.
  std::uint64_t wide = std::uint64_t{once >> 16} * 65536 + (twice >> 16);
  EXPECT_EQ(Draw(s, 65537), static_cast<std::int64_t>(wide % 65537));
  EXPECT_EQ(s, twice);
  s = seed;
  // An empty range yields 0 instead of dividing by zero.
  EXPECT_EQ(Draw(s, 0), 0);
}

TEST(DrawTest, SkipEqualsThatManySingleSteps) {
  for (std::uint64_t steps : {0, 1, 2, 3, 64, 1000, 9999}) {
    std::uint32_t stepped = 987654321u;
    for (std::uint64_t i = 0; i < steps; ++i)
      stepped = stepped * 134775813u + 1u;
    std::uint32_t skipped = 987654321u;
    Skip(skipped, steps);
    EXPECT_EQ(skipped, stepped) << steps << " steps";
  }
}

// Runs within one hundredth of a second are told apart by the microseconds
// past it; a reading right on the hundredth draws as it always did.
TEST(DrawTest, MicrosecondsPastTheHundredthAdvanceTheGenerator) {
  const platform::TimeOfDay time = KnownClock();
  std::set<std::int64_t> drawn;
  for (std::uint32_t steps : {0u, 1u, 2u, 5000u, 9999u}) {
    LineChoice choice;
    choice.seed = SeedFromTime(time);
    choice.clock_steps = steps;
    const std::int64_t line = SettledLineNumber(choice, 1000);
    std::uint32_t expected_seed = SeedFromTime(time);
    Skip(expected_seed, steps);
    // Draw counts from 0 and lines from 1, hence the added one.
    EXPECT_EQ(line, Draw(expected_seed, 1000) + 1) << steps;
    drawn.insert(line);
    if (steps == 0) {
      EXPECT_EQ(line, 126);
    }
  }
  EXPECT_EQ(drawn.size(), 5u);
  LineChoice forced;
  forced.forced_line = 3;
  forced.clock_steps = 77;
  forced.seed = 5;
  EXPECT_EQ(SettledLineNumber(forced, 10), 3) << "a forced line draws nothing";
}

TEST(DrawTest, ReachesEveryLineOfALongList) {
  const std::int64_t count = 3000000;
  std::uint32_t seed = 1;
  std::int64_t highest = 0;
  for (int i = 0; i < 100000; ++i)
    highest = std::max(highest, Draw(seed, count));
  // A single 16-bit value ends at 65535, so passing 2970000 depends on the second step.
  EXPECT_GT(highest, count - count / 100);
}

TEST(SettledLineNumberTest, ClampsForcedNumbersAndDrawsForZero) {
  const struct {
    std::int64_t forced, count, settled;
  } cases[] = {{99, 10, 10}, {10, 10, 10}, {1, 10, 1}, {5, 1, 1}};
  for (const auto& c : cases) {
    LineChoice choice;
    choice.forced_line = c.forced;
    EXPECT_EQ(SettledLineNumber(choice, c.count), c.settled);
  }
  // Without a forced line the result is drawn, so only its range is checked.
  const std::int64_t drawn = SettledLineNumber(LineChoice(), 10);
  EXPECT_GE(drawn, 1);
  EXPECT_LE(drawn, 10);
}

}  // namespace
