// The byte engine of the list: the line counter, the writer, the copier
// and the byte-order mark, working on blocks of bytes and knowing nothing of
// files or of a run.
//
// Line format on reading: a CR, an LF or the pair CR LF ends a line; a final
// line without a line end is still a line; the first Ctrl-Z (26) ends the
// text: nothing behind it is read as lines, and it is written back as it
// stands. A UTF-8 byte-order mark at the start belongs to no line and stays
// where it is. Lines have no length limit. Every line written ends with the
// list's own line end: that of its first line, LF or CR LF (a first line
// ended by a lone CR, or by nothing, leaves the choice to the caller). A
// file holding a NUL byte, or looking like UTF-16 text, is not a text list
// and is refused.

#ifndef PICKLINE_SRC_LINES_H_
#define PICKLINE_SRC_LINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// How a list's text is encoded: in bytes (any 8-bit code page, or UTF-8),
// or in UTF-16 of either byte order.
enum class TextForm { kBytes, kUtf16Le, kUtf16Be };

// What the count pass learnt about one block of text, so that the copy
// pass need not scan it again: where it starts among the bytes fed, its
// size (up to a Ctrl-Z, which ends the text), its line ends, whether its
// lines already stand as they are written, and its last byte.
struct BlockFacts {
  std::uint64_t start = 0;
  std::size_t size = 0;
  std::int64_t line_ends = 0;
  bool well_formed_crlf = false;  // every line end is CR LF
  bool well_formed_lf = false;    // every line end is LF, and no CR stands
  char last = 0;
};

// The two line ends a list is written with.
enum class LineEnd { kCrLf, kLf };

// The bytes of a line end: "\r\n" or "\n".
std::string_view LineEndBytes(LineEnd end);

// What the count pass knows of the first line's end so far.
enum class FirstLineEnd { kNotYet, kCrLast, kCrLf, kLf, kLoneCr };

// Streaming line counter. Feed the text block by block with CountBlock,
// then ask CountedLines. With `facts` set, the facts of every block scanned
// are added to it (a few dozen bytes for each 256 KiB block).
struct LineCounter {
  std::vector<BlockFacts>* facts = nullptr;
  std::uint64_t bytes_fed = 0;   // bytes given to CountBlock so far
  std::int64_t lines_ended = 0;  // line ends seen so far
  bool after_cr = false;         // the last byte seen was a CR
  bool in_line = false;          // bytes of an unended line have been seen
  bool text_ended = false;       // a Ctrl-Z has been seen
  bool holds_nul = false;        // a NUL byte has been seen, anywhere
  // kCrLast while a CR ended the bytes fed and the next byte decides.
  FirstLineEnd first_end = FirstLineEnd::kNotYet;
  // A UTF-16 list is counted unit by unit, and no facts are kept for it;
  // half_unit is set while the bytes fed end in the first byte of a unit
  // (half_byte), which is whole text only once the next block's first byte
  // has joined it.
  TextForm form = TextForm::kBytes;
  bool half_unit = false;
  char half_byte = 0;
};
void CountBlock(LineCounter& counter, const char* data, std::size_t size);
std::int64_t CountedLines(const LineCounter& counter);

// The line end the list is to be written with: that of its first line when
// it is LF or CR LF, and `otherwise` for a first line ended by a lone CR,
// or by nothing (a list of one unended line, or an empty one).
LineEnd ListLineEnd(const LineCounter& counter, LineEnd otherwise);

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

// The bytes of a line end in a text form: "\r\n" or "\n" in bytes, or
// their units in UTF-16 of the form's byte order.
std::string_view EncodedLineEnd(TextForm form, LineEnd end);

// Streaming copy of a list without one of its lines. Feed the whole file
// block by block with CopyBlock, then call FinishCopy. Every other line is
// written with `line_end`, and what stands from the first Ctrl-Z on is
// written as it is; the left-out line is not written. Runs of lines that
// already end so are passed on as they stand.
struct LineCopier {
  LineEnd line_end = LineEnd::kCrLf;
  // The count pass's facts about the same bytes, used for a block that
  // starts and ends where one of the count pass's did (any other block is
  // scanned again).
  const std::vector<BlockFacts>* facts = nullptr;
  std::size_t next_fact = 0;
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
  // With find_nul set, the blocks scanned are also looked through for a NUL
  // byte, behind a Ctrl-Z too (for a copy that no count pass went before),
  // and holds_nul tells whether one was seen.
  bool find_nul = false;
  bool holds_nul = false;
  // Set by FinishCopy when the text ended in a line without a line end, or
  // in a CR that an LF may still join: bytes added behind it would go on
  // with that line rather than start one (behind a Ctrl-Z stand no lines).
  bool ended_open = false;
  // A UTF-16 list is copied unit by unit (no facts are used for it), its
  // line ends written in its byte order. half_unit is set while the bytes
  // fed end in the first byte of a unit; after FinishCopy it tells that the
  // list's text ended in half a unit, so that it is no text list.
  TextForm form = TextForm::kBytes;
  bool half_unit = false;
  char half_byte = 0;
};
void CopyBlock(LineCopier& copier, const char* data, std::size_t size,
               Writer& writer);
// Ends the copy and returns the number of lines seen.
std::int64_t FinishCopy(LineCopier& copier, Writer& writer);

// How many bytes to feed next: the size of the count pass's block that
// starts where the copy stands, so that its facts fit, or `most` where
// there is none.
std::size_t NextBlockSize(const LineCopier& copier, std::size_t most);

// Takes the next block as copied without seeing it, where the count pass's
// facts show that it would be written exactly as it stands: a block of
// well-formed text that does not hold the left-out line. Returns
// false, changing nothing, for any other. On true, the bytes fed from
// `*from` on, `*size` of them, are the block's to write, just as they stand
// (they are its bytes less the LF of a CR LF whose CR ended the block
// before); the caller writes them, after whatever the writer holds.
bool PassBlock(LineCopier& copier, std::uint64_t* from, std::size_t* size);

// What the first bytes of a file say about its encoding.
enum class ByteOrderMark { kNone, kUtf8, kUtf16 };
ByteOrderMark ByteOrderMarkOf(const char* data, std::size_t size);
constexpr std::size_t kUtf8MarkSize = 3;

// True when the first bytes of a file look like UTF-16 text without a
// byte-order mark (what cmd /u writes): its first two characters lie
// between U+0001 and U+00FF, as the start of every path does ("C:", "\\"),
// so that in each of its first two pairs of bytes one byte is NUL, the same
// one both times, and the other is not. What follows them may be any
// character. No 8-bit list looks so: it would hold NUL bytes.
bool LooksLikeUtf16(const char* data, std::size_t size);

// What the first bytes of a list tell of its text: its form, and the size
// of the byte-order mark in front of it, which belongs to no line (3 for
// UTF-8, 2 for UTF-16, 0 for none). Text without a mark is UTF-16 where
// LooksLikeUtf16 says so, little-endian where the NULs are the second
// bytes of their pairs, and bytes otherwise.
struct TextStart {
  TextForm form = TextForm::kBytes;
  std::size_t mark = 0;
};
TextStart TextStartOf(const char* data, std::size_t size);

// The byte-order mark of a form, to be written in front of a list that had
// one: the UTF-8 one for bytes.
std::string_view MarkBytes(TextForm form);

// The UTF-8 form of UTF-16 text of `form`'s byte order (whole units).
// Returns false, `utf8` left unset, where a surrogate stands without its
// partner: such a unit names no character.
bool Utf16ToUtf8(TextForm form, std::string_view units, std::string* utf8);

// The UTF-16 form, in `form`'s byte order, of UTF-8 text, as Utf16ToUtf8
// makes it; a byte that begins no UTF-8 character becomes U+FFFD.
std::string Utf8ToUtf16(TextForm form, std::string_view utf8);

// The first unit of a UTF-16 text of `form`'s byte order.
unsigned FirstUnit(TextForm form, const char* data);

// True when the UTF-16 text (whole units) holds a backslash or a slash
// before its first Ctrl-Z; *text_ended is set when it holds a Ctrl-Z.
bool HoldsFolderSign(TextForm form, const char* data, std::size_t size,
                     bool* text_ended);

#endif  // PICKLINE_SRC_LINES_H_
