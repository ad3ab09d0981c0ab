#include "lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "line_rules.h"

namespace {

// The last block is cut to what remains: 6 bytes in blocks of 4 go in as 4 and then 2. An empty
// text feeds no block, so the counter stays as constructed. `block` must be at least 1, or the
// loop would not advance.
LineCounter CounterInBlocks(const std::string& text, std::size_t block) {
  LineCounter counter;
  for (std::size_t at = 0; at < text.size(); at += block)
    CountBlock(counter, text.data() + at, std::min(block, text.size() - at));
  return counter;
}

// The count is taken after the last block because a final line without a line end counts too: A CR
// LF B gives 2.
std::int64_t CountInBlocks(const std::string& text, std::size_t block) {
  return CountedLines(CounterInBlocks(text, block));
}

// Facts of a count pass in blocks of `block` bytes.
std::vector<BlockFacts> FactsInBlocks(const std::string& text,
                                      std::size_t block) {
  // The counter reaches this vector through a pointer, so the vector has to outlive the CountBlock
  // calls. The counter itself is dropped on return.
  std::vector<BlockFacts> facts;
  LineCounter counter;
  counter.facts = &facts;
  for (std::size_t at = 0; at < text.size(); at += block)
    CountBlock(counter, text.data() + at, std::min(block, text.size() - at));
  return facts;
}

struct Copy {
  std::string output;
  std::string chosen;          // as the copier kept it
  std::string chosen_in_text;  // where the copier says the line lies
  bool chosen_seen = false;
  bool ended_open = false;
  // The left-out line is included, so this equals the result of a count pass.
  std::int64_t lines = 0;
};

// Some tests loop over this array and others index it with 0 or 1, as in `round % 2`, so a change
// of its size has to be carried into those expressions.
constexpr LineEnd kBothEnds[] = {LineEnd::kCrLf, LineEnd::kLf};

std::string EndBytes(LineEnd end) { return std::string(LineEndBytes(end)); }

std::string EndName(LineEnd end) {
  return end == LineEnd::kCrLf ? "CR LF" : "LF";
}

// Copies `text` through `copier`, as set up by the caller, `block` bytes
// at a time; `*half_unit`, where asked, tells whether the text ended in half
// a 16-bit unit.
Copy CopyThrough(LineCopier& copier, const std::string& text, std::size_t block,
                 bool* half_unit = nullptr) {
  Copy copy;
  Writer writer;
  writer.memory = &copy.output;
  for (std::size_t at = 0; at < text.size(); at += block)
    CopyBlock(copier, text.data() + at, std::min(block, text.size() - at),
              writer);
  copy.lines = FinishCopy(copier, writer);
  copy.ended_open = copier.ended_open;
  copy.chosen = copier.chosen_line;
  copy.chosen_in_text = text.substr(copier.chosen_start, copier.chosen_length);
  copy.chosen_seen = copier.chosen_seen;
  if (half_unit != nullptr) *half_unit = copier.half_unit;
  return copy;
}

Copy CopyInBlocks(const std::string& text, std::int64_t leave_out,
                  std::size_t block, std::size_t collect_limit = 1 << 20,
                  const std::vector<BlockFacts>* facts = nullptr,
                  LineEnd end = LineEnd::kCrLf) {
  LineCopier copier;
  copier.line_end = end;
  copier.facts = facts;
  copier.leave_out = leave_out;
  copier.collect_limit = collect_limit;
  return CopyThrough(copier, text, block);
}

// The lines are written out by hand rather than computed, so they check the code without leaning
// on the reference rules. Text and lines are std::string because one case holds a NUL byte.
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
      {"Ctrl-Z after a lone CR",
       "A\r\x1a"
       "B\r\n",
       {"A"}},
      {"lines appended behind a Ctrl-Z",
       "A\r\nB\r\n\x1a"
       "C\r\nD\n",
       {"A", "B"}},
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
      {"NUL, then Ctrl-Z",
       std::string("A\r\n\0\x1a"
                   "B",
                   6),
       {"A", std::string("\0", 1)}},
      {"CR LF throughout",
       "AB\r\nC\r\n\r\nDEF\r\nGH",
       {"AB", "C", "", "DEF", "GH"}},
      {"CR LF throughout, ended", "A\r\nBC\r\nD\r\n", {"A", "BC", "D"}},
  };
  return cases;
}

TEST(LineCounterTest, CountsLinesWhateverTheBlockSize) {
  // Block size 1 puts a boundary between every two bytes, and the largest size hands the text over
  // whole. The empty text still gets one round, in which no block is fed.
  for (const LineCase& c : LineCases())
    for (std::size_t block = 1; block <= c.text.size() + 1; ++block)
      EXPECT_EQ(CountInBlocks(c.text, block),
                static_cast<std::int64_t>(c.lines.size()))
          << c.name << ", blocks of " << block;
}

// The first line's end decides the list's form; a lone CR, or no end at
// all, leaves it to the system.
TEST(LineCounterTest, FindsTheFirstLineEndWhateverTheBlockSize) {
  for (const LineCase& c : LineCases())
    for (LineEnd otherwise : kBothEnds)
      for (std::size_t block = 1; block <= c.text.size() + 1; ++block)
        EXPECT_EQ(
            EndBytes(ListLineEnd(CounterInBlocks(c.text, block), otherwise)),
            ReferenceLineEnd(c.text, EndBytes(otherwise)))
            << c.name << ", blocks of " << block;
  // A CR LF further on does not overrule the first LF.
  EXPECT_EQ(ListLineEnd(CounterInBlocks("A\nB\r\n", 1), LineEnd::kCrLf),
            LineEnd::kLf);
  // Blocks of 1 put the CR and its LF in separate calls, so the counter has to remember the CR
  // until the next byte shows which end it is.
  EXPECT_EQ(ListLineEnd(CounterInBlocks("A\r\nB\n", 1), LineEnd::kLf),
            LineEnd::kCrLf);
  // The blocks are A CR, then B CR, then LF. The B shows that the first CR stands alone, so
  // `otherwise` comes back although a CR LF follows.
  EXPECT_EQ(ListLineEnd(CounterInBlocks("A\rB\r\n", 2), LineEnd::kLf),
            LineEnd::kLf);
}

TEST(LineCopierTest, LeavesOutEachLineAndWritesTheRestWithTheListsEnd) {
  for (LineEnd end : kBothEnds) {
    for (const LineCase& c : LineCases()) {
      const std::int64_t count = static_cast<std::int64_t>(c.lines.size());
      for (std::int64_t leave_out = 1; leave_out <= count; ++leave_out) {
        std::string expected = ReferenceCopy(c.text, leave_out, EndBytes(end));
        const std::string& chosen = c.lines[leave_out - 1];
        for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
          SCOPED_TRACE(std::string(c.name) + ", " + EndName(end) + ", line " +
                       std::to_string(leave_out) + ", blocks of " +
                       std::to_string(block));
          Copy copy =
              CopyInBlocks(c.text, leave_out, block, 1 << 20, nullptr, end);
          EXPECT_EQ(copy.output, expected);
          EXPECT_EQ(copy.chosen, chosen);
          EXPECT_EQ(copy.chosen_in_text, chosen);
          EXPECT_TRUE(copy.chosen_seen);
          EXPECT_EQ(copy.lines, count);
          // A line longer than the copier may keep is only located.
          Copy located =
              CopyInBlocks(c.text, leave_out, block, 1, nullptr, end);
          EXPECT_EQ(located.output, expected);
          // With a limit of 1 byte the line A is still kept, while AB comes back empty. The
          // position is right in both cases, so the bytes can still be fetched from the text.
          EXPECT_EQ(located.chosen, chosen.size() <= 1 ? chosen : "");
          EXPECT_EQ(located.chosen_in_text, chosen);
        }
      }
    }
  }
}

// Lines before and after the left-out one go out whole, in blocks that hold
// many lines or the whole list.
TEST(LineCopierTest, WellFormedListPassesThroughUnchanged) {
  for (LineEnd end : kBothEnds) {
    const std::string line_end = EndBytes(end);
    std::string text;
    for (int i = 1; i <= 5000; ++i)
      text +=
          "C:\\MUSIC\\ALBUM " + std::to_string(i) + "\\TRACK.MP3" + line_end;
    std::vector<BlockFacts> facts = FactsInBlocks(text, 4096);
    for (std::size_t block : {std::size_t{4096}, text.size()}) {
      for (int leave_out : {1, 2, 130, 4000, 5000}) {
        SCOPED_TRACE(EndName(end) + ", line " + std::to_string(leave_out) +
                     ", blocks of " + std::to_string(block));
        // Facts describe blocks with fixed bounds, so only the pass in the same 4096-byte blocks
        // gets them. The pass that takes the text as one block has to scan.
        const std::vector<BlockFacts>* known = block == 4096 ? &facts : nullptr;
        Copy copy = CopyInBlocks(text, leave_out, block, 1 << 20, known, end);
        std::string wanted = "C:\\MUSIC\\ALBUM " + std::to_string(leave_out) +
                             "\\TRACK.MP3" + line_end;
        std::string expected = text;
        expected.erase(expected.find(wanted), wanted.size());
        // The chosen line is reported without its end, so 2 bytes go for CR LF and 1 for LF.
        wanted.resize(wanted.size() - line_end.size());
        EXPECT_EQ(copy.chosen, wanted);
        EXPECT_EQ(copy.output, expected);
        EXPECT_EQ(copy.lines, 5000);
      }
    }
  }
  // 9000 empty lines fill 18000 bytes and lie in one block with the last line, number 9001. This
  // packs line ends as tightly as CR LF allows, and the chosen line sits right behind them.
  std::string empty_lines(2 * 9000, '\n');
  for (std::size_t i = 0; i < empty_lines.size(); i += 2) empty_lines[i] = '\r';
  Copy copy = CopyInBlocks(empty_lines + "LAST\r\n", 9001, 1 << 20);
  EXPECT_EQ(copy.chosen, "LAST");
  EXPECT_EQ(copy.output, empty_lines);
}

TEST(LineCopierTest, LineNumberBeyondTheListLeavesNothingOut) {
  // The blocks are A CR, LF B and CR LF, so both line ends meet a boundary or fill a block.
  Copy copy = CopyInBlocks("A\r\nB\r\n", 3, 2);
  EXPECT_EQ(copy.output, "A\r\nB\r\n");
  EXPECT_FALSE(copy.chosen_seen);
  EXPECT_EQ(copy.lines, 2);
}

// Random texts of line ends, Ctrl-Z and a letter hit every way a line end
// can fall across a block boundary.
TEST(LineCopierTest, AgreesWithTheByteByByteRulesOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a round number in a failure message is
  // enough to find the text again.
  std::mt19937 random(20261222);
  const char alphabet[] = {'a', 'a', 'a', '\r', '\n', '\r', '\n', 26};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      char c = alphabet[random() % sizeof alphabet];
      // Three in four Ctrl-Z bytes become a plain letter. A Ctrl-Z ends the text, so keeping them
      // all would leave many texts with little to check.
      if (c == 26 && random() % 4 != 0) c = 'b';
      text += c;
    }
    std::vector<std::string> lines = ReferenceLines(text);
    std::int64_t count = static_cast<std::int64_t>(lines.size());
    std::size_t block = 1 + random() % 8;
    ASSERT_EQ(CountInBlocks(text, block), count);
    // A text without lines has nothing to leave out, and the remainder by `count` below would
    // divide by zero.
    if (count == 0) continue;
    std::int64_t leave_out = 1 + static_cast<std::int64_t>(random() % count);
    // Alternating by round covers both line ends without doubling the work.
    LineEnd end = kBothEnds[round % 2];
    std::string expected = ReferenceCopy(text, leave_out, EndBytes(end));
    Copy copy = CopyInBlocks(text, leave_out, block, 1 << 20, nullptr, end);
    ASSERT_EQ(copy.output, expected) << "round " << round;
    ASSERT_EQ(copy.chosen, lines[leave_out - 1]) << "round " << round;
    ASSERT_EQ(copy.lines, count);
  }
}

// The copy pass that reuses the count pass's facts writes what a copy pass
// that scans every block writes, whatever the blocks; facts that do not fit
// a block are not used.
TEST(LineCopierTest, ReusesTheCountPassFactsWithTheSameResult) {
  for (const LineCase& c : LineCases()) {
    const std::int64_t count = static_cast<std::int64_t>(c.lines.size());
    for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
      std::vector<BlockFacts> facts;
      LineCounter counter;
      counter.facts = &facts;
      for (std::size_t at = 0; at < c.text.size(); at += block)
        CountBlock(counter, c.text.data() + at,
                   std::min(block, c.text.size() - at));
      // These facts are spoiled in two ways: the size no longer fits the block they were made for,
      // and the other fields are false. If the copier used them anyway, the output or the line
      // count could show it.
      std::vector<BlockFacts> wrong = facts;
      for (BlockFacts& fact : wrong) {
        fact.size += 1;
        fact.line_ends += 3;
        fact.well_formed_crlf = !fact.well_formed_crlf;
        fact.well_formed_lf = !fact.well_formed_lf;
      }
      // One loop covers both line ends: the first `count` rounds use CR LF, the next `count` use
      // LF. A text without lines skips the loop, so the divisions below never meet a zero.
      for (std::int64_t leave_out = 1; leave_out <= 2 * count; ++leave_out) {
        LineEnd end = kBothEnds[(leave_out - 1) / count];
        std::int64_t line = (leave_out - 1) % count + 1;
        SCOPED_TRACE(std::string(c.name) + ", " + EndName(end) + ", line " +
                     std::to_string(line) + ", blocks of " +
                     std::to_string(block));
        Copy scanned = CopyInBlocks(c.text, line, block, 1 << 20, nullptr, end);
        Copy reused = CopyInBlocks(c.text, line, block, 1 << 20, &facts, end);
        Copy unfit = CopyInBlocks(c.text, line, block, 1 << 20, &wrong, end);
        EXPECT_EQ(reused.output, scanned.output);
        EXPECT_EQ(reused.chosen, scanned.chosen);
        EXPECT_EQ(reused.lines, scanned.lines);
        EXPECT_EQ(unfit.output, scanned.output);
        EXPECT_EQ(unfit.lines, scanned.lines);
      }
    }
  }
}

// A copy pass as a run makes it: each block the facts show to stand as it is
// written is taken from the text unseen; any other is fed, in blocks of the
// count pass's bounds where they are known and of `block` bytes elsewhere.
Copy PassInBlocks(const std::string& text, std::int64_t leave_out,
                  std::size_t block, const std::vector<BlockFacts>& facts,
                  int* passed, LineEnd end = LineEnd::kCrLf) {
  Copy copy;
  LineCopier copier;
  copier.line_end = end;
  copier.facts = &facts;
  copier.leave_out = leave_out;
  Writer writer;
  writer.memory = &copy.output;
  *passed = 0;
  while (copier.bytes_fed < text.size()) {
    std::uint64_t from = 0;
    std::size_t size = 0;
    if (PassBlock(copier, &from, &size)) {
      copy.output.append(text, from, size);
      ++*passed;
      continue;
    }
    std::size_t at = copier.bytes_fed;
    CopyBlock(copier, text.data() + at,
              std::min(NextBlockSize(copier, block), text.size() - at), writer);
  }
  copy.lines = FinishCopy(copier, writer);
  copy.ended_open = copier.ended_open;
  copy.chosen = copier.chosen_line;
  copy.chosen_seen = copier.chosen_seen;
  return copy;
}

// Blocks taken unseen change nothing in the copy, whether the copy pass
// reads in the count pass's blocks or in others; and a well-formed list
// of several blocks is mostly taken unseen.
TEST(LineCopierTest, BlocksTakenUnseenGiveTheSameCopy) {
  for (const LineCase& c : LineCases()) {
    const std::int64_t count = static_cast<std::int64_t>(c.lines.size());
    for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
      std::vector<BlockFacts> facts = FactsInBlocks(c.text, block);
      // The copy pass reads in the count pass's blocks, in blocks one byte longer and in blocks of
      // 3, so its bounds both match and miss those of the facts.
      for (std::size_t copy_block : {block, block + 1, std::size_t{3}}) {
        for (std::int64_t leave_out = 1; leave_out <= 2 * count; ++leave_out) {
          LineEnd end = kBothEnds[(leave_out - 1) / count];
          std::int64_t line = (leave_out - 1) % count + 1;
          SCOPED_TRACE(std::string(c.name) + ", " + EndName(end) + ", line " +
                       std::to_string(line) + ", blocks of " +
                       std::to_string(block) + " and " +
                       std::to_string(copy_block));
          Copy scanned =
              CopyInBlocks(c.text, line, block, 1 << 20, nullptr, end);
          int passed = 0;
          Copy unseen =
              PassInBlocks(c.text, line, copy_block, facts, &passed, end);
          EXPECT_EQ(unseen.output, scanned.output);
          EXPECT_EQ(unseen.chosen, scanned.chosen);
          EXPECT_TRUE(unseen.chosen_seen);
          EXPECT_EQ(unseen.lines, scanned.lines);
        }
      }
    }
  }
  for (LineEnd end : kBothEnds) {
    std::string list;
    for (int i = 0; i < 100; ++i)
      list += "C:\\MUSIC\\" + std::to_string(i) + ".MP3" + EndBytes(end);
    std::vector<BlockFacts> facts = FactsInBlocks(list, 64);
    int passed = 0;
    Copy unseen = PassInBlocks(list, 50, 64, facts, &passed, end);
    EXPECT_EQ(unseen.output,
              CopyInBlocks(list, 50, 64, 1 << 20, nullptr, end).output);
    EXPECT_GE(passed, static_cast<int>(facts.size()) - 2) << EndName(end);
    // A list of the other form is rewritten, never taken unseen.
    LineEnd other = end == LineEnd::kCrLf ? LineEnd::kLf : LineEnd::kCrLf;
    Copy rewritten = PassInBlocks(list, 50, 64, facts, &passed, other);
    EXPECT_EQ(passed, 0) << EndName(end);
    EXPECT_EQ(rewritten.output, ReferenceCopy(list, 50, EndBytes(other)));
  }
}

// A copy that ends in an unended line, or in a CR, tells so: what another
// program appends behind it goes on with that line (half of a line whose
// append was read before it was whole), so the run must not take it as
// ended. An ended last line, a user's list without a final line end that
// nothing grows, and text behind a Ctrl-Z are as before.
TEST(LineCopierTest, TellsAnEndThatAddedBytesWouldGoOnWith) {
  const struct {
    const char* name;
    std::string text;
    bool open;
  } cases[] = {
      {"ended by CR LF", "C:\\A\\1.MP3\r\nC:\\A\\2.MP3\r\n", false},
      {"ended by LF", "C:\\A\\1.MP3\nC:\\A\\2.MP3\n", false},
      {"half a line", "C:\\A\\1.MP3\r\nC:\\A\\2", true},
      {"a CR whose LF is still to come", "C:\\A\\1.MP3\r\nC:\\A\\2.MP3\r",
       true},
      {"one unended line", "C:\\A\\1.MP3", true},
      {"empty", "", false},
      {"unended line behind a Ctrl-Z",
       "C:\\A\\1.MP3\r\n\x1a"
       "C:\\A\\2",
       false},
      {"Ctrl-Z in an unended line", "C:\\A\\1.MP3\r\nC:\\A\x1a", false},
  };
  for (const auto& c : cases) {
    for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
      std::vector<BlockFacts> facts = FactsInBlocks(c.text, block);
      for (std::int64_t leave_out = 1; leave_out <= 3; ++leave_out) {
        SCOPED_TRACE(std::string(c.name) + ", line " +
                     std::to_string(leave_out) + ", blocks of " +
                     std::to_string(block));
        EXPECT_EQ(CopyInBlocks(c.text, leave_out, block).ended_open, c.open);
        int passed = 0;
        EXPECT_EQ(
            PassInBlocks(c.text, leave_out, block, facts, &passed).ended_open,
            c.open);
      }
    }
  }
}

// A count pass whose reads came out uneven (a short read of a network file
// system) leaves facts whose sizes match blocks of the copy pass that start
// elsewhere; they must not be taken for those blocks.
TEST(LineCopierTest, FactsOfBlocksThatStartElsewhereAreNotUsed) {
  std::string text;
  // Mixing the ends matters: with CR LF as the copy's end, AB LF has to be rewritten while CD CR
  // LF can stand, so facts of a neighbouring block would give a wrong copy.
  for (int i = 0; i < 40; ++i) text += i % 3 == 0 ? "AB\n" : "CD\r\n";
  std::vector<BlockFacts> facts;
  LineCounter counter;
  counter.facts = &facts;
  // One byte goes first, so the later blocks of 8 start at 1, 9 and 17, while the copy pass starts
  // its blocks at 0, 8 and 16. The sizes match but the bytes do not.
  CountBlock(counter, text.data(), 1);
  for (std::size_t at = 1; at < text.size(); at += 8)
    CountBlock(counter, text.data() + at,
               std::min<std::size_t>(8, text.size() - at));
  for (std::int64_t leave_out = 1; leave_out <= 40; ++leave_out) {
    SCOPED_TRACE("line " + std::to_string(leave_out));
    Copy scanned = CopyInBlocks(text, leave_out, 8);
    Copy reused = CopyInBlocks(text, leave_out, 8, 1 << 20, &facts);
    EXPECT_EQ(reused.output, scanned.output);
    EXPECT_EQ(reused.lines, scanned.lines);
  }
}

TEST(LineCounterTest, SeesANulByteAnywhere) {
  // A NUL counts even behind a Ctrl-Z, where it belongs to no line, so the counter has to look at
  // the bytes after the end of the text too.
  const struct {
    const char* name;
    std::string text;
    bool holds_nul;
  } cases[] = {
      {"plain text", "C:\\A.MP3\r\nC:\\B.MP3\r\n", false},
      {"NUL in a line", std::string("C:\\A\0.MP3\r\n", 11), true},
      {"NUL first", std::string("\0C:\\A.MP3", 9), true},
      {"NUL behind a Ctrl-Z", std::string("C:\\A\r\n\x1a\0", 8), true},
      {"Ctrl-Z first, NUL later",
       std::string("\x1a"
                   "AB\0",
                   4),
       true},
      {"high bytes are text", "C:\\\xc3\xa9t\xe9.MP3\xff\r\n", false},
  };
  for (const auto& c : cases)
    for (std::size_t block = 1; block <= c.text.size(); ++block)
      EXPECT_EQ(CounterInBlocks(c.text, block).holds_nul, c.holds_nul)
          << c.name << ", blocks of " << block;
}

TEST(ByteOrderMarkTest, TellsUtf16WithoutAMark) {
  const struct {
    std::string start;
    bool utf16;
  } cases[] = {
      {std::string("C\0:\0\\\0A\0", 8), true},  // little-endian
      {std::string("\0C\0:\0\\\0A", 8), true},  // big-endian
      {std::string("C\0:\0", 4), true},
      {std::string("C\0", 2), false},  // too short to tell
      // Any character may follow the first two: U+5C5C here.
      {std::string("C\0:\0\\\\A\0", 8), true},
      {std::string("C\0:\0\\\0\xe5\x65", 8), true},  // C:\日, little-endian
      {std::string("\0C\0:\0\\\x65\xe5", 8), true},  // C:\日, big-endian
      {std::string("C\0\xa9\x03", 4), false},  // Ω second: no Latin start
      {std::string("\0\0\0\0", 4), false},     // NULs, not text
      {std::string("C\0\0\0", 4), false},      // NULs, not text
      {"C:\\A.MP3\r\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LooksLikeUtf16(c.start.data(), c.start.size()), c.utf16)
        << testing::PrintToString(c.start);
}

TEST(ByteOrderMarkTest, TellsUtf8AndUtf16Marks) {
  // Both byte orders of UTF-16 give the same value. A mark cut short, such as EF BB without BF or
  // a single FF, counts as none.
  const struct {
    std::string start;
    ByteOrderMark mark;
  } cases[] = {
      {"\xef\xbb\xbf"
       "C:\\A",
       ByteOrderMark::kUtf8},
      {"\xef\xbb\xbf", ByteOrderMark::kUtf8},
      {"\xef\xbb", ByteOrderMark::kNone},
      {"\xff\xfe"
       "C\0",
       ByteOrderMark::kUtf16},
      {"\xfe\xff\0C", ByteOrderMark::kUtf16},
      {"\xff", ByteOrderMark::kNone},
      {"C:\\A", ByteOrderMark::kNone},
      {"", ByteOrderMark::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ByteOrderMarkOf(c.start.data(), c.start.size()), c.mark)
        << c.start;
}

// UTF-16 lists. An 8-bit case with each of its bytes made a unit of the
// same value has the same lines, in either byte order.

constexpr TextForm kBothOrders[] = {TextForm::kUtf16Le, TextForm::kUtf16Be};

std::string OrderName(TextForm form) {
  return form == TextForm::kUtf16Le ? "UTF-16 LE" : "UTF-16 BE";
}

std::string Units(TextForm form, const std::vector<unsigned>& units) {
  std::string bytes;
  for (unsigned unit : units) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += form == TextForm::kUtf16Le ? low : high;
    bytes += form == TextForm::kUtf16Le ? high : low;
  }
  return bytes;
}

std::string Widen(TextForm form, const std::string& text) {
  std::vector<unsigned> units;
  for (char c : text) units.push_back(static_cast<unsigned char>(c));
  return Units(form, units);
}

LineCounter WideCounterInBlocks(TextForm form, const std::string& text,
                                std::size_t block) {
  LineCounter counter;
  counter.form = form;
  for (std::size_t at = 0; at < text.size(); at += block)
    CountBlock(counter, text.data() + at, std::min(block, text.size() - at));
  return counter;
}

Copy WideCopyInBlocks(TextForm form, const std::string& text,
                      std::int64_t leave_out, std::size_t block,
                      std::size_t collect_limit, LineEnd end,
                      bool* half_unit = nullptr) {
  LineCopier copier;
  copier.form = form;
  copier.line_end = end;
  copier.leave_out = leave_out;
  copier.collect_limit = collect_limit;
  copier.find_nul = true;
  return CopyThrough(copier, text, block, half_unit);
}

TEST(Utf16LinesTest, CountsAndFindsTheFirstLineEndAsBytesDo) {
  for (TextForm form : kBothOrders)
    for (const LineCase& c : LineCases()) {
      const std::string wide = Widen(form, c.text);
      for (std::size_t block = 1; block <= wide.size() + 1; ++block) {
        SCOPED_TRACE(std::string(c.name) + ", " + OrderName(form) +
                     ", blocks of " + std::to_string(block));
        const LineCounter counter = WideCounterInBlocks(form, wide, block);
        EXPECT_EQ(CountedLines(counter),
                  static_cast<std::int64_t>(c.lines.size()));
        EXPECT_EQ(counter.holds_nul, c.text.find('\0') != std::string::npos);
        EXPECT_FALSE(counter.half_unit);
        EXPECT_TRUE(counter.facts == nullptr);
        for (LineEnd otherwise : kBothEnds)
          EXPECT_EQ(EndBytes(ListLineEnd(counter, otherwise)),
                    ReferenceLineEnd(c.text, EndBytes(otherwise)));
      }
    }
}

// Every kept line goes out byte for byte with the list's line end in the
// list's byte order, and what stands from the Ctrl-Z on as it stands.
TEST(Utf16LinesTest, LeavesOutEachLineAndWritesTheRestInTheListsForm) {
  for (TextForm form : kBothOrders)
    for (LineEnd end : kBothEnds)
      for (const LineCase& c : LineCases()) {
        const std::string wide = Widen(form, c.text);
        const std::int64_t count = static_cast<std::int64_t>(c.lines.size());
        for (std::int64_t leave_out = 1; leave_out <= count; ++leave_out) {
          const std::string expected =
              Widen(form, ReferenceCopy(c.text, leave_out, EndBytes(end)));
          const std::string chosen = Widen(form, c.lines[leave_out - 1]);
          const Copy bytes = CopyInBlocks(c.text, leave_out, c.text.size() + 1,
                                          1 << 20, nullptr, end);
          for (std::size_t block = 1; block <= wide.size() + 1; ++block) {
            SCOPED_TRACE(std::string(c.name) + ", " + OrderName(form) + ", " +
                         EndName(end) + ", line " + std::to_string(leave_out) +
                         ", blocks of " + std::to_string(block));
            Copy copy =
                WideCopyInBlocks(form, wide, leave_out, block, 1 << 20, end);
            EXPECT_EQ(copy.output, expected);
            EXPECT_EQ(copy.chosen, chosen);
            EXPECT_EQ(copy.chosen_in_text, chosen);
            EXPECT_TRUE(copy.chosen_seen);
            EXPECT_EQ(copy.lines, count);
            EXPECT_EQ(copy.ended_open, bytes.ended_open);
            Copy located =
                WideCopyInBlocks(form, wide, leave_out, block, 2, end);
            EXPECT_EQ(located.output, expected);
            EXPECT_EQ(located.chosen, chosen.size() <= 2 ? chosen : "");
            EXPECT_EQ(located.chosen_in_text, chosen);
          }
        }
      }
}

// Only whole units end lines or the text: a character that has the byte of
// a CR, an LF or a Ctrl-Z in one half is part of its line.
TEST(Utf16LinesTest, UnitsWithALineEndByteInThemAreText) {
  const std::vector<unsigned> units = {'C',    0x0D0A, 0x1A00, 0x000D, 0x000A,
                                       0x010D, 0x0A0D, 0x4E00, 0x001A, 'X'};
  const std::vector<unsigned> first = {'C', 0x0D0A, 0x1A00};
  const std::vector<unsigned> second = {0x010D, 0x0A0D, 0x4E00};
  for (TextForm form : kBothOrders) {
    const std::string text = Units(form, units);
    for (std::size_t block = 1; block <= text.size(); ++block) {
      SCOPED_TRACE(OrderName(form) + ", blocks of " + std::to_string(block));
      const LineCounter counter = WideCounterInBlocks(form, text, block);
      EXPECT_EQ(CountedLines(counter), 2);
      EXPECT_FALSE(counter.holds_nul);  // 0x4E00 has a NUL byte, no NUL unit
      Copy copy = WideCopyInBlocks(form, text, 1, block, 1 << 20, LineEnd::kLf);
      EXPECT_EQ(copy.chosen, Units(form, first));
      std::vector<unsigned> rest = second;
      rest.insert(rest.end(), {0x000A, 0x001A, 'X'});
      EXPECT_EQ(copy.output, Units(form, rest));
    }
  }
}

// A NUL unit anywhere, or half a unit at the end of the text, makes no text
// list; half a unit behind a Ctrl-Z goes back as it stands.
TEST(Utf16LinesTest, TellsNulUnitsAndHalfAUnit) {
  for (TextForm form : kBothOrders) {
    const std::string ended = Widen(form, "C:\\A\r\n");
    const std::string nul_late = ended + Units(form, {0x1A, 'X', 0});
    const std::string half = ended + "C";
    const std::string half_behind = ended + Units(form, {0x1A}) + "C";
    for (std::size_t block = 1; block <= half_behind.size(); ++block) {
      SCOPED_TRACE(OrderName(form) + ", blocks of " + std::to_string(block));
      EXPECT_TRUE(WideCounterInBlocks(form, nul_late, block).holds_nul);
      EXPECT_TRUE(WideCounterInBlocks(form, half, block).half_unit);
      bool half_left = false;
      WideCopyInBlocks(form, half, 1, block, 1 << 20, LineEnd::kCrLf,
                       &half_left);
      EXPECT_TRUE(half_left);
      Copy copy = WideCopyInBlocks(form, half_behind, 1, block, 1 << 20,
                                   LineEnd::kCrLf, &half_left);
      EXPECT_FALSE(half_left);
      EXPECT_EQ(copy.output, Units(form, {0x1A}) + "C");
    }
  }
}

TEST(Utf16LinesTest, TellsTheFormAndTheMarkOfAList) {
  const struct {
    std::string start;
    TextForm form;
    std::size_t mark;
  } cases[] = {
      {std::string("\xff\xfe"
                   "C\0",
                   4),
       TextForm::kUtf16Le, 2},  // PowerShell 5.1's >
      {std::string("\xfe\xff\0C", 4), TextForm::kUtf16Be, 2},
      {std::string("C\0:\0\\\0", 6), TextForm::kUtf16Le, 0},  // cmd /u
      {std::string("\0C\0:\0\\", 6), TextForm::kUtf16Be, 0},
      {"\xef\xbb\xbf"
       "C:\\",
       TextForm::kBytes, 3},
      {"C:\\A.MP3\r\n", TextForm::kBytes, 0},
      {std::string("C:\\\0", 4), TextForm::kBytes, 0},  // refused for its NUL
      {"", TextForm::kBytes, 0},
  };
  for (const auto& c : cases) {
    const TextStart start = TextStartOf(c.start.data(), c.start.size());
    EXPECT_EQ(start.form, c.form) << testing::PrintToString(c.start);
    EXPECT_EQ(start.mark, c.mark) << testing::PrintToString(c.start);
    if (c.mark > 0) {
      EXPECT_EQ(MarkBytes(c.form), c.start.substr(0, c.mark));
    }
  }
}

TEST(Utf16LinesTest, ConvertsWholeTextAndRefusesHalfPairs) {
  const std::string utf8 = "C:\\\xce\xa9\\\xe6\x97\xa5 \xf0\x9f\x8e\xb5.mp3";
  const std::vector<unsigned> units = {'C',    ':', '\\',   0x03A9, '\\',
                                       0x65E5, ' ', 0xD83C, 0xDFB5, '.',
                                       'm',    'p', '3'};
  for (TextForm form : kBothOrders) {
    SCOPED_TRACE(OrderName(form));
    std::string decoded;
    ASSERT_TRUE(Utf16ToUtf8(form, Units(form, units), &decoded));
    EXPECT_EQ(decoded, utf8);
    EXPECT_EQ(Utf8ToUtf16(form, utf8), Units(form, units));
    for (const std::vector<unsigned>& broken :
         {std::vector<unsigned>{'A', 0xD83C}, std::vector<unsigned>{0xDFB5},
          std::vector<unsigned>{0xD83C, 'A'},
          std::vector<unsigned>{0xD83C, 0xD83C, 0xDFB5}}) {
      std::string kept = "as it was";
      EXPECT_FALSE(Utf16ToUtf8(form, Units(form, broken), &kept));
      EXPECT_EQ(kept, "as it was");
    }
    // A byte that starts no UTF-8 character becomes U+FFFD.
    EXPECT_EQ(Utf8ToUtf16(form, "A\xff\xe6\x97"),
              Units(form, {'A', 0xFFFD, 0xFFFD, 0xFFFD}));
  }
}

TEST(Utf16LinesTest, FindsAFolderSignBeforeTheCtrlZOnly) {
  for (TextForm form : kBothOrders) {
    bool ended = false;
    EXPECT_TRUE(HoldsFolderSign(form, Widen(form, "A\r\nC:\\B").data(),
                                Widen(form, "A\r\nC:\\B").size(), &ended));
    const std::string behind = Widen(form, "A\r\n\x1a\\");
    EXPECT_FALSE(HoldsFolderSign(form, behind.data(), behind.size(), &ended));
    EXPECT_TRUE(ended);
    // U+5C01 and U+2F2F hold the bytes of a backslash and a slash.
    const std::string lookalikes = Units(form, {0x5C01, 0x015C, 0x2F2F});
    ended = false;
    EXPECT_FALSE(
        HoldsFolderSign(form, lookalikes.data(), lookalikes.size(), &ended));
    EXPECT_FALSE(ended);
  }
}

}  // namespace
