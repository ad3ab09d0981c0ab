// Feeds arbitrary bytes through the line counter and the copy pass, in
// blocks of a size the input chooses, and checks them against the line rules
// applied one byte at a time: the count pass and the copy pass agree, the
// copy is every other line with the list's line end and then whatever stands
// behind a Ctrl-Z, the left-out line is the one asked for and lies where the
// copier says, and a NUL byte anywhere is seen; reusing the count pass's facts
// about each block, or taking the blocks they vouch for unseen, changes
// nothing. With the pick's bit 16 the text is fed as UTF-16 instead (one
// unit for each byte, ReferenceWide), in either byte order, with half a
// unit behind it now and then, and must come out as the text's copy does,
// unit for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line_rules.h"
#include "lines.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The text as UTF-16 through both passes, checked against the line rules
// applied to the text's bytes.
int CheckUtf16(const std::string& text, std::size_t block, std::uint8_t pick) {
  const bool le = (pick & 32) == 0;
  const TextForm form = le ? TextForm::kUtf16Le : TextForm::kUtf16Be;
  const bool half = (pick & 64) != 0;
  std::string wide = ReferenceWide(text, le);
  if (half) wide += 'C';
  std::vector<std::string> lines = ReferenceLines(text);
  const std::int64_t count = static_cast<std::int64_t>(lines.size());
  const bool text_ends = text.find('\x1a') != std::string::npos;

  LineCounter counter;
  counter.form = form;
  for (std::size_t at = 0; at < wide.size(); at += block)
    CountBlock(counter, wide.data() + at, std::min(block, wide.size() - at));
  Require(CountedLines(counter) == count);
  Require(counter.holds_nul == (text.find('\0') != std::string::npos));
  Require(counter.half_unit == half);
  const LineEnd system = pick & 8 ? LineEnd::kLf : LineEnd::kCrLf;
  const LineEnd end = ListLineEnd(counter, system);
  const std::string end_bytes = end == LineEnd::kCrLf ? "\r\n" : "\n";
  Require(end_bytes ==
          ReferenceLineEnd(text, system == LineEnd::kCrLf ? "\r\n" : "\n"));
  if (count == 0) return 0;

  LineCopier copier;
  copier.form = form;
  copier.line_end = end;
  copier.leave_out = 1 + pick % count;
  copier.find_nul = true;
  if (pick & 1) copier.collect_limit = 6;
  std::string copy;
  Writer writer;
  writer.memory = &copy;
  for (std::size_t at = 0; at < wide.size(); at += block)
    CopyBlock(copier, wide.data() + at, std::min(block, wide.size() - at),
              writer);
  Require(FinishCopy(copier, writer) == count);
  Require(copier.chosen_seen);
  Require(copier.holds_nul == counter.holds_nul);
  Require(copier.half_unit == (half && !text_ends));
  const std::string chosen = ReferenceWide(lines[copier.leave_out - 1], le);
  Require(copier.chosen_length == chosen.size());
  Require(chosen.empty() ||
          wide.compare(copier.chosen_start, chosen.size(), chosen) == 0);
  Require(copier.chosen_line ==
          (chosen.size() <= copier.collect_limit ? chosen : std::string()));
  std::string expected =
      ReferenceWide(ReferenceCopy(text, copier.leave_out, end_bytes), le);
  if (half && text_ends) expected += 'C';
  Require(copy == expected);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  std::size_t block =
      data[0] < 16 ? std::size_t{1} << (data[0] % 16) : 1 + data[0] % 61;
  std::uint8_t pick = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (pick & 16) return CheckUtf16(text, block, pick);
  std::vector<std::string> lines = ReferenceLines(text);
  const std::int64_t count = static_cast<std::int64_t>(lines.size());

  LineCounter counter;
  std::vector<BlockFacts> facts;
  counter.facts = &facts;
  for (std::size_t at = 0; at < text.size(); at += block)
    CountBlock(counter, text.data() + at, std::min(block, text.size() - at));
  Require(CountedLines(counter) == count);
  Require(counter.holds_nul == (text.find('\0') != std::string::npos));
  // The list's own line end, as a run takes it, with the system's given by
  // the pick.
  const LineEnd system = pick & 8 ? LineEnd::kLf : LineEnd::kCrLf;
  const LineEnd end = ListLineEnd(counter, system);
  const std::string end_bytes = end == LineEnd::kCrLf ? "\r\n" : "\n";
  Require(end_bytes ==
          ReferenceLineEnd(text, system == LineEnd::kCrLf ? "\r\n" : "\n"));
  if (count == 0) return 0;

  LineCopier copier;
  copier.line_end = end;
  copier.leave_out = 1 + pick % count;
  // Odd picks keep only short chosen lines, so that both ways of finding the
  // line are taken.
  if (pick & 1) copier.collect_limit = 3;
  // And half the copies reuse what the count pass learnt.
  if (pick & 2) copier.facts = &facts;
  std::string copy;
  Writer writer;
  writer.memory = &copy;
  if (pick & 4) {
    // As a run copies: blocks that the facts show to stand as they are
    // written are taken unseen, the others fed in the count pass's bounds.
    copier.facts = &facts;
    while (copier.bytes_fed < text.size()) {
      std::uint64_t from = 0;
      std::size_t passed = 0;
      if (PassBlock(copier, &from, &passed)) {
        copy.append(text, from, passed);
        continue;
      }
      std::size_t at = copier.bytes_fed;
      CopyBlock(copier, text.data() + at,
                std::min(NextBlockSize(copier, block), text.size() - at),
                writer);
    }
  } else {
    for (std::size_t at = 0; at < text.size(); at += block)
      CopyBlock(copier, text.data() + at, std::min(block, text.size() - at),
                writer);
  }
  Require(FinishCopy(copier, writer) == count);
  Require(copier.chosen_seen);
  const std::string& chosen = lines[copier.leave_out - 1];
  Require(copier.chosen_length == chosen.size());
  Require(chosen.empty() ||
          text.compare(copier.chosen_start, chosen.size(), chosen) == 0);
  Require(copier.chosen_line ==
          (chosen.size() <= copier.collect_limit ? chosen : std::string()));
  Require(copy == ReferenceCopy(text, copier.leave_out, end_bytes));
  return 0;
}
