// List processing: the text line format of the list, the count of its lines,
// the clock-seeded choice of one line, and the rewrite of the list without
// that line through a temporary file beside it.
//
// Line format on reading: a CR, an LF or the pair CR LF ends a line; a final
// line without a line end is still a line; the first Ctrl-Z (26) ends the
// text: nothing behind it is read as lines, and it is written back as it
// stands. A UTF-8 byte-order mark at the start belongs to no line and stays
// where it is. Lines have no length limit. Every line written ends with
// CR LF. A file holding a NUL byte, or starting with a UTF-16 byte-order
// mark, is not a text list and is refused.

#ifndef PICKLINE_SRC_LIST_H_
#define PICKLINE_SRC_LIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"
#include "run_state.h"

// Streaming line counter. Feed the text block by block with CountBlock,
// then ask CountedLines.
struct LineCounter {
  std::int64_t lines_ended = 0;  // line ends seen so far
  bool after_cr = false;         // the last byte seen was a CR
  bool in_line = false;          // bytes of an unended line have been seen
  bool text_ended = false;       // a Ctrl-Z has been seen
  bool holds_nul = false;        // a NUL byte has been seen, anywhere
};
void CountBlock(LineCounter& counter, const char* data, std::size_t size);
std::int64_t CountedLines(const LineCounter& counter);

// Where the copy pass sends its bytes: to a file, buffered, or (in tests) to
// a string. The first failure is kept and later writes are dropped.
struct Writer {
  platform::File file;
  std::string* memory = nullptr;
  std::string buffer;
  std::string failure;  // the system's reason, empty while all is well
};
void WriteBytes(Writer& writer, const char* data, std::size_t size);
void FlushWriter(Writer& writer);

// Streaming copy of a list without one of its lines. Feed the whole file
// block by block with CopyBlock, then call FinishCopy. Every other line is
// written with CR LF, and what stands from the first Ctrl-Z on is written
// as it is; the left-out line is not written. Runs of lines that already end
// in CR LF are passed on as they stand.
struct LineCopier {
  std::int64_t leave_out = 0;    // 1-based number of the line to leave out
  std::int64_t lines_ended = 0;  // line ends seen so far
  bool after_cr = false;         // the last byte seen was a CR
  bool owes_lf = false;          // the last byte written is a lone CR
  bool in_line = false;          // bytes of an unended line have been seen
  bool text_ended = false;       // a Ctrl-Z has been seen
  bool chosen_seen = false;      // the left-out line has been met
  std::uint64_t bytes_fed = 0;   // bytes given to CopyBlock so far
  // Where the left-out line's bytes lie among the bytes fed, and how many
  // there are. They are also kept in chosen_line while there are no more
  // than collect_limit of them; a longer line is left to be read back from
  // the file, so that only one copy of it is ever held.
  std::uint64_t chosen_start = 0;
  std::uint64_t chosen_length = 0;
  std::size_t collect_limit = 64 * 1024;
  std::string chosen_line;
};
void CopyBlock(LineCopier& copier, const char* data, std::size_t size,
               Writer& writer);
// Ends the copy and returns the number of lines seen.
std::int64_t FinishCopy(LineCopier& copier, Writer& writer);

// What the first bytes of a file say about its encoding.
enum class ByteOrderMark { kNone, kUtf8, kUtf16 };
ByteOrderMark ByteOrderMarkOf(const char* data, std::size_t size);
constexpr std::size_t kUtf8MarkSize = 3;

// The name of the temporary file for a list: its name up to the first dot of
// its last component (after the last "\" or "/"), then ".TMP". Attempts 1 to
// 9 give ".TM1" to ".TM9" instead, for lists whose own name is the first
// choice.
std::string TemporaryName(const std::string& list_name, int attempt);

// The seed for the generator from a time of day: seconds * 256 + hundredths
// in the high 16 bits, hours * 256 + minutes in the low 16 bits.
std::uint32_t SeedFromTime(const platform::TimeOfDay& time);

// Advances the generator and returns a value from 0 to n-1 (0 when n is 0).
// Up to n = 65536 the generator advances once and the value is its high 16
// bits modulo n; above that it advances twice and the two high halves make
// one 32-bit value, so that every line of a long list can be drawn.
std::int64_t Draw(std::uint32_t& seed, std::int64_t n);

// Advances the generator `steps` times, in as many multiplications as
// `steps` has bits.
void Skip(std::uint32_t& seed, std::uint64_t steps);

// Clamps a forced line number to line_count, or draws one when none is
// forced: the generator first advances once for each microsecond in
// clock_steps, then draws.
void SettleLineNumber(RunState& state);

// Opens and locks the list and counts its lines. Returns kExitListEmpty
// (with nothing changed and no message) when the list holds no line, or
// kExitFileFailure after a message when it cannot be read or is not a text
// list.
std::optional<ExitCode> CountLines(RunState& state);

// Writes the list without line `line_number` to the temporary file, keeps
// that line in chosen_line, and flushes the temporary file to the device.
// The temporary file takes the first of its names that no other live run
// holds. Fails, leaving the list as it was and no temporary file, when a
// file cannot be used, when a result file names the list or its temporary
// file (checked before anything is touched, where those files exist), when
// the list has become shorter since it was counted, or when there is not
// memory enough for the chosen line.
std::optional<ExitCode> RewriteList(RunState& state);

// Puts the rewritten list in the place of the list and releases it.
std::optional<ExitCode> ReplaceList(RunState& state);

// Removes the temporary file and releases the list, which stays as it was.
void DiscardRewrite(RunState& state);

#endif  // PICKLINE_SRC_LIST_H_
