#include "lines.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kCtrlZ = 26;

// Writes at least this large skip the writer's buffer. Well-formed blocks
// go straight from the read buffer to the file, so the writer's buffer only
// gathers the pieces of a block that needed rewriting and can stay small.
constexpr std::size_t kDirectWriteSize = 16 * 1024;
constexpr std::size_t kWriterBufferSize = 64 * 1024;

// Cuts a block at the first Ctrl-Z, which ends the text for good.
std::size_t TextPart(const char* data, std::size_t size, bool& text_ended) {
  if (text_ended) return 0;
  const void* ctrl_z = std::memchr(data, kCtrlZ, size);
  if (ctrl_z == nullptr) return size;
  text_ended = true;
  return static_cast<std::size_t>(static_cast<const char*>(ctrl_z) - data);
}

// The count pass's scan is built twice where the processor's features can
// be read without asking the processor again: for processors with AVX2,
// whose wider lanes take its four counts at once, and for any other. glibc
// has asked while starting the process. The compiler's own dispatch asks
// again at start-up, a dozen CPUID instructions, and in a virtual machine
// each is a trip to the host: a tenth of a small run's time, measured.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PICKLINE_AVX2_SCAN 1
#else
#define PICKLINE_AVX2_SCAN 0
#endif

// Byte counts are summed in chunks of this many bytes: each count then fits
// a byte, so that the compiler can keep the counts in vector lanes, and a
// chunk is a whole number of vectors, of 16 bytes and of 32, so that no
// byte of it is left to a loop of one byte at a time.
constexpr std::size_t kCountChunk = 224;

struct BlockScan {
  std::int64_t line_ends = 0;
  // True when every LF follows a CR and every CR but a last one is followed
  // by an LF: the lines of a CR LF list then already stand as they are
  // written.
  bool well_formed_crlf = true;
  // True when the block holds no CR and does not start with the LF of a CR
  // LF that the block before ended in: the lines of an LF list then already
  // stand as they are written.
  bool well_formed_lf = true;
  bool holds_nul = false;  // looked for only when asked
};

// A line end is a CR, or an LF that does not follow a CR; so the block's
// line ends are its CRs and LFs less its CR LF pairs. Whether a NUL byte is
// among them comes out of the same loop for the price of one more vector
// compare.
template <bool kFindNul>
inline __attribute__((always_inline)) BlockScan ScanBlock(const char* data,
                                                          std::size_t size,
                                                          bool after_cr) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t crs = bytes[0] == '\r';
  std::uint64_t lfs = bytes[0] == '\n';
  std::uint64_t inner_pairs = 0;
  std::uint64_t nuls = bytes[0] == 0;
  std::size_t i = 1;
  while (i < size) {
    std::size_t chunk_end = std::min(size, i + kCountChunk);
    std::uint8_t chunk_crs = 0;
    std::uint8_t chunk_lfs = 0;
    std::uint8_t chunk_pairs = 0;
    std::uint8_t chunk_nuls = 0;
    for (; i < chunk_end; ++i) {
      std::uint8_t lf = bytes[i] == '\n';
      chunk_crs += bytes[i] == '\r';
      chunk_lfs += lf;
      chunk_pairs += lf & (bytes[i - 1] == '\r');
      if (kFindNul) chunk_nuls += bytes[i] == 0;
    }
    crs += chunk_crs;
    lfs += chunk_lfs;
    inner_pairs += chunk_pairs;
    nuls += chunk_nuls;
  }
  const bool leading_lf = after_cr && bytes[0] == '\n';
  const std::uint64_t pairs = inner_pairs + (leading_lf ? 1 : 0);
  const std::uint64_t trailing_cr = bytes[size - 1] == '\r' ? 1 : 0;
  BlockScan scan;
  scan.holds_nul = nuls != 0;
  scan.line_ends = static_cast<std::int64_t>(crs + lfs - pairs);
  scan.well_formed_crlf = lfs == pairs && crs - inner_pairs == trailing_cr &&
                          (!after_cr || leading_lf);
  scan.well_formed_lf = crs == 0 && !after_cr;
  return scan;
}

BlockScan ScanCountedBlockAnywhere(const char* data, std::size_t size,
                                   bool after_cr) {
  return ScanBlock<true>(data, size, after_cr);
}

#if PICKLINE_AVX2_SCAN
__attribute__((target("avx2"))) BlockScan ScanCountedBlockAvx2(const char* data,
                                                               std::size_t size,
                                                               bool after_cr) {
  return ScanBlock<true>(data, size, after_cr);
}
#endif

// The count pass's scan, which sees every byte of the list.
BlockScan ScanCountedBlock(const char* data, std::size_t size, bool after_cr) {
#if PICKLINE_AVX2_SCAN
  if (CPU_FEATURE_ACTIVE(AVX2))
    return ScanCountedBlockAvx2(data, size, after_cr);
#endif
  return ScanCountedBlockAnywhere(data, size, after_cr);
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Looks for the first line's end among the next bytes of text, until it is
// known.
void FindFirstLineEnd(LineCounter& counter, const char* data,
                      std::size_t size) {
  if (counter.first_end == FirstLineEnd::kCrLast) {
    counter.first_end =
        data[0] == '\n' ? FirstLineEnd::kCrLf : FirstLineEnd::kLoneCr;
    return;
  }
  std::size_t i = 0;
  while (i < size && !IsLineEnd(data[i])) ++i;
  if (i == size) return;
  if (data[i] == '\n')
    counter.first_end = FirstLineEnd::kLf;
  else if (i + 1 == size)
    counter.first_end = FirstLineEnd::kCrLast;
  else
    counter.first_end =
        data[i + 1] == '\n' ? FirstLineEnd::kCrLf : FirstLineEnd::kLoneCr;
}

// The byte that closes each line in a well-formed run, and the bytes of the
// line end written.
char ClosingByte(LineEnd end) { return end == LineEnd::kCrLf ? '\r' : '\n'; }

void WriteLineEnd(const LineCopier& copier, Writer& writer) {
  std::string_view end = LineEndBytes(copier.line_end);
  WriteBytes(writer, end.data(), end.size());
}

bool WellFormedFor(const LineCopier& copier, bool crlf, bool lf) {
  return copier.line_end == LineEnd::kCrLf ? crlf : lf;
}

// Takes the next bytes of the left-out line, which start `at` among the
// bytes fed.
void TakeChosenBytes(LineCopier& copier, const char* data, std::size_t size,
                     std::uint64_t at) {
  if (copier.chosen_length == 0) copier.chosen_start = at;
  copier.chosen_length += size;
  if (copier.chosen_length <= copier.collect_limit)
    copier.chosen_line.append(data, size);
  else if (copier.chosen_line.capacity() > 0)
    std::string().swap(copier.chosen_line);
}

// Walks a block byte run by byte run: the path for blocks that hold the
// left-out line or a line end that must be rewritten. `at` is where the
// block starts among the bytes fed.
void CopyBlockSlowly(LineCopier& copier, const char* data, std::size_t size,
                     std::uint64_t at, Writer& writer) {
  std::size_t i = 0;
  if (copier.after_cr) {
    if (data[0] == '\n') {
      if (copier.owes_lf) WriteBytes(writer, "\n", 1);
      i = 1;
    } else if (copier.owes_lf) {
      WriteBytes(writer, "\n", 1);
    }
    copier.owes_lf = false;
    copier.after_cr = false;
  }
  while (i < size) {
    std::size_t end = i;
    while (end < size && !IsLineEnd(data[end])) ++end;
    bool left_out = copier.lines_ended + 1 == copier.leave_out;
    if (end > i) {
      if (left_out)
        TakeChosenBytes(copier, data + i, end - i, at + i);
      else
        WriteBytes(writer, data + i, end - i);
      copier.in_line = true;
    }
    if (end == size) break;
    if (left_out)
      copier.chosen_seen = true;
    else
      WriteLineEnd(copier, writer);
    ++copier.lines_ended;
    copier.in_line = false;
    if (data[end] == '\r') {
      if (end + 1 == size)
        copier.after_cr = true;
      else if (data[end + 1] == '\n')
        ++end;
    }
    i = end + 1;
  }
}

// Takes over the state at the end of a well-formed run of bytes with
// `line_ends` line ends and `last` for its last byte. Returns how many of
// its first bytes are written already: 1 for the LF of a CR LF split across
// blocks, which went out with its CR, and 0 otherwise.
std::size_t TakeWellFormedRun(LineCopier& copier, std::int64_t line_ends,
                              char last) {
  const std::size_t written = copier.after_cr && !copier.owes_lf ? 1 : 0;
  copier.lines_ended += line_ends;
  copier.after_cr = last == '\r';
  copier.owes_lf = copier.after_cr;
  copier.in_line = !IsLineEnd(last);
  return written;
}

// A well-formed run of bytes already stands as it is written: it goes out
// in one piece, and only the state at its end is taken over.
void CopyWellFormed(LineCopier& copier, const char* data, std::size_t size,
                    std::int64_t line_ends, Writer& writer) {
  std::size_t start = TakeWellFormedRun(copier, line_ends, data[size - 1]);
  WriteBytes(writer, data + start, size - start);
}

std::int64_t CountByte(const char* data, std::size_t size, char byte) {
  std::int64_t total = 0;
  for (std::size_t at = 0; at < size; at += kCountChunk) {
    std::size_t end = std::min(size, at + kCountChunk);
    std::uint8_t here = 0;
    for (std::size_t i = at; i < end; ++i) here += data[i] == byte;
    total += here;
  }
  return total;
}

// Where the n-th `byte` (n >= 1) of a block lies, or size when it holds
// fewer. In a well-formed block every line end is one closing byte (the CR
// of a CR LF, or an LF). Whole strides are skipped by count, so that short
// lines do not cost a search each.
std::size_t NthByte(const char* data, std::size_t size, std::int64_t n,
                    char byte) {
  constexpr std::size_t kStride = 16 * kCountChunk;
  std::size_t at = 0;
  while (size - at > kStride) {
    std::int64_t here = CountByte(data + at, kStride, byte);
    if (here >= n) break;
    n -= here;
    at += kStride;
  }
  for (;;) {
    const void* found = std::memchr(data + at, byte, size - at);
    if (found == nullptr) return size;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (--n == 0) return at;
    ++at;
  }
}

// A well-formed block that holds the left-out line: the lines before it and
// after it go out whole, and only the left-out line with its line end is
// walked byte by byte.
void CopyAroundLeftOut(LineCopier& copier, const char* data, std::size_t size,
                       std::int64_t line_ends, std::uint64_t at,
                       Writer& writer) {
  const std::int64_t in_block = copier.leave_out - copier.lines_ended;
  const char closing = ClosingByte(copier.line_end);
  const std::size_t end_size = LineEndBytes(copier.line_end).size();
  std::size_t line_start = 0;
  if (in_block > 1) {
    std::size_t before = NthByte(data, size, in_block - 1, closing);
    if (before + 1 == size) {
      // The left-out line starts with the next block.
      CopyWellFormed(copier, data, size, line_ends, writer);
      return;
    }
    line_start = before + end_size;
    CopyWellFormed(copier, data, line_start, in_block - 1, writer);
  }
  // The left-out line's own end is the next closing byte, when the block
  // holds it.
  std::size_t rest = size;
  if (in_block <= line_ends) {
    const char* end = static_cast<const char*>(
        std::memchr(data + line_start, closing, size - line_start));
    rest = std::min(size, static_cast<std::size_t>(end - data) + end_size);
  }
  CopyBlockSlowly(copier, data + line_start, rest - line_start, at + line_start,
                  writer);
  if (rest < size)
    CopyWellFormed(copier, data + rest, size - rest, line_ends - in_block,
                   writer);
}

// UTF-16 lists: the line rules applied to 16-bit units. A block is first
// counted whole, as the 8-bit scan counts bytes; only the first line up to
// its end, the left-out line, and a block that holds a Ctrl-Z or a line end
// to be rewritten are walked one unit at a time.

void EndText(LineCopier& copier, Writer& writer);
bool HoldsLeftOut(const LineCopier& copier, std::int64_t line_ends);

constexpr unsigned kCrUnit = 13;
constexpr unsigned kLfUnit = 10;
constexpr unsigned kCtrlZUnit = 26;

inline unsigned UnitAt(bool little_endian, const unsigned char* p) {
  return little_endian ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
}

// Hands a block of a UTF-16 list to `take` in whole units, as
// take(data, even size, where it starts among the bytes fed): a unit split
// between two blocks is joined from a copy of its two bytes, and a lone
// last byte waits for the next block.
template <typename Take>
void InWholeUnits(bool& half_unit, char& half_byte, const char* data,
                  std::size_t size, std::uint64_t at, Take take) {
  if (size == 0) return;
  if (half_unit) {
    const char pair[2] = {half_byte, data[0]};
    half_unit = false;
    take(pair, 2, at - 1);
    ++data;
    --size;
    ++at;
  }
  const std::size_t whole = size & ~std::size_t{1};
  if (whole > 0) take(data, whole, at);
  if (size > whole) {
    half_unit = true;
    half_byte = data[whole];
  }
}

// What a whole count of a UTF-16 block tells, as BlockScan does for bytes.
struct UnitScan {
  std::int64_t line_ends = 0;
  bool well_formed_crlf = false;
  bool well_formed_lf = false;
  bool holds_nul = false;
  bool holds_ctrl_z = false;
  unsigned last = 0;
};

// The units of the host's byte order are loaded as they stand and the
// others swapped, so that the loop below compiles to vector compares.
template <bool kLittleEndian>
inline std::uint16_t LoadUnit(const unsigned char* p) {
  std::uint16_t unit;
  std::memcpy(&unit, p, 2);
  constexpr bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return kLittleEndian == host_little ? unit : __builtin_bswap16(unit);
}

// Units are counted in chunks of this many, so that each count fits 16
// bits.
constexpr std::size_t kUnitChunk = 32 * 1024;

template <bool kLittleEndian>
UnitScan ScanUnits(const char* data, std::size_t size, bool after_cr) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const std::size_t units = size / 2;
  const std::uint16_t first = LoadUnit<kLittleEndian>(p);
  std::uint64_t crs = first == kCrUnit;
  std::uint64_t lfs = first == kLfUnit;
  std::uint64_t inner_pairs = 0;
  std::uint64_t ctrl_zs = first == kCtrlZUnit;
  std::uint64_t nuls = first == 0;
  std::size_t i = 1;
  while (i < units) {
    // Counts in 16-bit lanes, as wide as the units compared.
    const std::size_t chunk_end = std::min(units, i + kUnitChunk);
    std::uint16_t chunk_crs = 0;
    std::uint16_t chunk_lfs = 0;
    std::uint16_t chunk_pairs = 0;
    std::uint16_t chunk_nuls = 0;
    std::uint16_t chunk_ctrl_zs = 0;
    for (; i < chunk_end; ++i) {
      const std::uint16_t unit = LoadUnit<kLittleEndian>(p + 2 * i);
      const std::uint16_t before = LoadUnit<kLittleEndian>(p + 2 * i - 2);
      const std::uint16_t lf = unit == kLfUnit;
      chunk_crs += unit == kCrUnit;
      chunk_lfs += lf;
      chunk_pairs += lf & (before == kCrUnit);
      chunk_nuls += unit == 0;
      chunk_ctrl_zs += unit == kCtrlZUnit;
    }
    crs += chunk_crs;
    lfs += chunk_lfs;
    inner_pairs += chunk_pairs;
    nuls += chunk_nuls;
    ctrl_zs += chunk_ctrl_zs;
  }
  const unsigned last = LoadUnit<kLittleEndian>(p + 2 * (units - 1));
  const bool leading_lf = after_cr && first == kLfUnit;
  const std::uint64_t pairs = inner_pairs + (leading_lf ? 1 : 0);
  const std::uint64_t trailing_cr = last == kCrUnit ? 1 : 0;
  UnitScan scan;
  scan.holds_nul = nuls != 0;
  scan.holds_ctrl_z = ctrl_zs != 0;
  scan.line_ends = static_cast<std::int64_t>(crs + lfs - pairs);
  scan.well_formed_crlf = lfs == pairs && crs - inner_pairs == trailing_cr &&
                          (!after_cr || leading_lf);
  scan.well_formed_lf = crs == 0 && !after_cr;
  scan.last = last;
  return scan;
}

UnitScan ScanUnits(bool little_endian, const char* data, std::size_t size,
                   bool after_cr) {
  return little_endian ? ScanUnits<true>(data, size, after_cr)
                       : ScanUnits<false>(data, size, after_cr);
}

bool HoldsNulUnit(bool little_endian, const char* data, std::size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; i += 2)
    if (UnitAt(little_endian, p + i) == 0) return true;
  return false;
}

void CountUnits(LineCounter& counter, const char* data, std::size_t size) {
  const bool le = counter.form == TextForm::kUtf16Le;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  if (counter.text_ended) {
    if (HoldsNulUnit(le, data, size)) counter.holds_nul = true;
    return;
  }
  // Once the first line's end is known, a block without a Ctrl-Z is only
  // counted. Until then, the units up to that end and the one after it
  // (which tells a CR LF from a lone CR) are walked, and the rest is
  // counted so.
  if (counter.first_end != FirstLineEnd::kNotYet &&
      counter.first_end != FirstLineEnd::kCrLast) {
    const UnitScan scan = ScanUnits(le, data, size, counter.after_cr);
    if (!scan.holds_ctrl_z) {
      if (scan.holds_nul) counter.holds_nul = true;
      counter.lines_ended += scan.line_ends;
      counter.after_cr = scan.last == kCrUnit;
      counter.in_line = scan.last != kCrUnit && scan.last != kLfUnit;
      return;
    }
  } else {
    std::size_t end = 0;
    if (counter.first_end == FirstLineEnd::kNotYet) {
      for (; end < size; end += 2) {
        const unsigned unit = UnitAt(le, p + end);
        if (unit == kCrUnit || unit == kLfUnit || unit == kCtrlZUnit) break;
      }
      end += 2;
    }
    const std::size_t walked = std::min(size, end + 2);
    if (walked < size) {
      CountUnits(counter, data, walked);
      CountUnits(counter, data + walked, size - walked);
      return;
    }
  }
  FirstLineEnd first = counter.first_end;
  bool after_cr = counter.after_cr;
  bool in_line = counter.in_line;
  std::int64_t lines = counter.lines_ended;
  bool holds_nul = false;
  std::size_t i = 0;
  while (i < size) {
    // A run of units that end nothing.
    const std::size_t run = i;
    unsigned unit = 0;
    for (; i < size; i += 2) {
      unit = UnitAt(le, p + i);
      if (unit <= kCtrlZUnit) {
        if (unit == kCrUnit || unit == kLfUnit || unit == kCtrlZUnit) break;
        if (unit == 0) holds_nul = true;
      }
    }
    if (i > run) {
      if (first == FirstLineEnd::kCrLast) first = FirstLineEnd::kLoneCr;
      after_cr = false;
      in_line = true;
    }
    if (i == size || unit == kCtrlZUnit) break;
    if (unit == kCrUnit) {
      ++lines;
      if (first == FirstLineEnd::kNotYet)
        first = FirstLineEnd::kCrLast;
      else if (first == FirstLineEnd::kCrLast)
        first = FirstLineEnd::kLoneCr;
      after_cr = true;
    } else {
      if (!after_cr) {
        ++lines;
        if (first == FirstLineEnd::kNotYet) first = FirstLineEnd::kLf;
      } else if (first == FirstLineEnd::kCrLast) {
        first = FirstLineEnd::kCrLf;
      }
      after_cr = false;
    }
    in_line = false;
    i += 2;
  }
  if (holds_nul) counter.holds_nul = true;
  counter.first_end = first;
  counter.after_cr = after_cr;
  counter.in_line = in_line;
  counter.lines_ended = lines;
  if (i < size) {
    counter.text_ended = true;
    if (HoldsNulUnit(le, data + i, size - i)) counter.holds_nul = true;
  }
}

// Where the n-th `unit` (n >= 1) of a UTF-16 block lies, in bytes, or size
// when it holds fewer; whole strides are skipped by count.
template <bool kLittleEndian>
std::size_t NthUnit(const char* data, std::size_t size, std::int64_t n,
                    unsigned unit) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  constexpr std::size_t kStride = 2 * 4096;
  std::size_t at = 0;
  while (size - at > kStride) {
    std::uint16_t here = 0;
    for (std::size_t i = at; i < at + kStride; i += 2)
      here += LoadUnit<kLittleEndian>(p + i) == unit;
    if (here >= n) break;
    n -= here;
    at += kStride;
  }
  for (; at < size; at += 2)
    if (LoadUnit<kLittleEndian>(p + at) == unit && --n == 0) return at;
  return size;
}

std::size_t NthUnit(bool little_endian, const char* data, std::size_t size,
                    std::int64_t n, unsigned unit) {
  return little_endian ? NthUnit<true>(data, size, n, unit)
                       : NthUnit<false>(data, size, n, unit);
}

void CopyUnitsOneByOne(LineCopier& copier, const char* data, std::size_t size,
                       std::uint64_t at, Writer& writer);

void CopyUnits(LineCopier& copier, const char* data, std::size_t size,
               std::uint64_t at, Writer& writer) {
  const bool le = copier.form == TextForm::kUtf16Le;
  if (copier.text_ended) {
    if (copier.find_nul && HoldsNulUnit(le, data, size))
      copier.holds_nul = true;
    WriteBytes(writer, data, size);
    return;
  }
  // A block whose lines already stand as they are written, without the
  // left-out line, goes out whole (less the LF of a CR LF whose CR ended a
  // line written anew or the left-out line), as a well-formed 8-bit block
  // does; one that holds the left-out line goes so around it, and only the
  // left-out line is walked unit by unit.
  const UnitScan scan = ScanUnits(le, data, size, copier.after_cr);
  if (scan.holds_nul && copier.find_nul) copier.holds_nul = true;
  if (!scan.holds_ctrl_z &&
      WellFormedFor(copier, scan.well_formed_crlf, scan.well_formed_lf)) {
    const std::size_t skip = copier.after_cr && !copier.owes_lf ? 2 : 0;
    if (!HoldsLeftOut(copier, scan.line_ends)) {
      copier.lines_ended += scan.line_ends;
      copier.after_cr = scan.last == kCrUnit;
      copier.owes_lf = copier.after_cr;
      copier.in_line = scan.last != kCrUnit && scan.last != kLfUnit;
      WriteBytes(writer, data + skip, size - skip);
      return;
    }
    const unsigned closing =
        copier.line_end == LineEnd::kCrLf ? kCrUnit : kLfUnit;
    const std::size_t end_size = copier.line_end == LineEnd::kCrLf ? 4 : 2;
    const std::int64_t in_block = copier.leave_out - copier.lines_ended;
    if (in_block > 1) {
      // The lines before the left-out one.
      const std::size_t line_start =
          NthUnit(le, data, size, in_block - 1, closing) + end_size;
      if (line_start < size) {
        copier.lines_ended += in_block - 1;
        copier.after_cr = false;
        copier.owes_lf = false;
        copier.in_line = false;
        WriteBytes(writer, data + skip, line_start - skip);
        CopyUnits(copier, data + line_start, size - line_start, at + line_start,
                  writer);
        return;
      }
    } else {
      // The left-out line with its end, then the lines after it.
      const std::size_t rest = NthUnit(le, data, size, 1, closing) + end_size;
      if (rest < size) {
        CopyUnitsOneByOne(copier, data, rest, at, writer);
        CopyUnits(copier, data + rest, size - rest, at + rest, writer);
        return;
      }
    }
  }
  CopyUnitsOneByOne(copier, data, size, at, writer);
}

// The line rules applied unit by unit, for a block of whole units of text.
void CopyUnitsOneByOne(LineCopier& copier, const char* data, std::size_t size,
                       std::uint64_t at, Writer& writer) {
  const bool le = copier.form == TextForm::kUtf16Le;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const std::string_view lf = EncodedLineEnd(copier.form, LineEnd::kLf);
  const std::string_view line_end =
      EncodedLineEnd(copier.form, copier.line_end);
  // Bytes from `pending` on go out as they stand, up to where a line end
  // must be rewritten or the left-out line begins.
  std::size_t pending = 0;
  auto write_pending = [&](std::size_t to) {
    if (to > pending) WriteBytes(writer, data + pending, to - pending);
    pending = to;
  };
  std::size_t pos = 0;
  if (copier.after_cr) {
    const bool lf_next = UnitAt(le, p) == kLfUnit;
    if (copier.owes_lf && !lf_next) WriteBytes(writer, lf.data(), lf.size());
    if (lf_next) {
      pos = 2;
      // The LF of a CR LF whose CR went out as it stood goes out too; one
      // behind a line end written anew is dropped.
      if (!copier.owes_lf) pending = 2;
    }
    copier.after_cr = false;
    copier.owes_lf = false;
  }
  while (pos < size) {
    std::size_t end = pos;
    unsigned unit = 0;
    for (; end < size; end += 2) {
      unit = UnitAt(le, p + end);
      if (unit <= kCtrlZUnit) {
        if (unit == kCrUnit || unit == kLfUnit || unit == kCtrlZUnit) break;
        if (unit == 0 && copier.find_nul) copier.holds_nul = true;
      }
    }
    const bool left_out = copier.lines_ended + 1 == copier.leave_out;
    if (end > pos) {
      copier.in_line = true;
      if (left_out) {
        write_pending(pos);
        TakeChosenBytes(copier, data + pos, end - pos, at + pos);
        pending = end;
      }
    }
    if (end == size) break;
    if (unit == kCtrlZUnit) {
      // What follows a Ctrl-Z goes back as it stands.
      write_pending(end);
      copier.text_ended = true;
      EndText(copier, writer);
      if (copier.find_nul && HoldsNulUnit(le, data + end, size - end))
        copier.holds_nul = true;
      WriteBytes(writer, data + end, size - end);
      return;
    }
    std::size_t end_size = 2;
    const bool cr_last = unit == kCrUnit && end + 2 == size;
    if (unit == kCrUnit && !cr_last && UnitAt(le, p + end + 2) == kLfUnit)
      end_size = 4;
    if (left_out) {
      copier.chosen_seen = true;
      write_pending(end);
      pending = end + end_size;
      copier.after_cr = cr_last;
    } else {
      // A CR that ends the block goes out as it stands in a CR LF list: its
      // LF follows, or is owed.
      const bool as_it_stands = copier.line_end == LineEnd::kCrLf
                                    ? end_size == 4 || cr_last
                                    : unit == kLfUnit;
      if (!as_it_stands) {
        write_pending(end);
        WriteBytes(writer, line_end.data(), line_end.size());
        pending = end + end_size;
      }
      copier.after_cr = cr_last;
      copier.owes_lf = cr_last && as_it_stands;
    }
    ++copier.lines_ended;
    copier.in_line = false;
    pos = end + end_size;
  }
  write_pending(size);
}

}  // namespace

void CountBlock(LineCounter& counter, const char* data, std::size_t size) {
  if (counter.form != TextForm::kBytes) {
    const std::uint64_t at = counter.bytes_fed;
    counter.bytes_fed += size;
    InWholeUnits(
        counter.half_unit, counter.half_byte, data, size, at,
        [&counter](const char* units, std::size_t bytes, std::uint64_t) {
          CountUnits(counter, units, bytes);
        });
    return;
  }
  const std::uint64_t at = counter.bytes_fed;
  counter.bytes_fed += size;
  const bool text_was_ended = counter.text_ended;
  std::size_t text = TextPart(data, size, counter.text_ended);
  if (counter.text_ended && std::memchr(data + text, 0, size - text) != nullptr)
    counter.holds_nul = true;
  if (text == 0 || text_was_ended) return;
  BlockScan scan = ScanCountedBlock(data, text, counter.after_cr);
  if (scan.holds_nul) counter.holds_nul = true;
  if (counter.first_end == FirstLineEnd::kNotYet ||
      counter.first_end == FirstLineEnd::kCrLast)
    FindFirstLineEnd(counter, data, text);
  char last = data[text - 1];
  if (counter.facts != nullptr)
    counter.facts->push_back({at, text, scan.line_ends, scan.well_formed_crlf,
                              scan.well_formed_lf, last});
  counter.lines_ended += scan.line_ends;
  counter.after_cr = last == '\r';
  counter.in_line = !IsLineEnd(last);
}

std::int64_t CountedLines(const LineCounter& counter) {
  return counter.lines_ended + (counter.in_line ? 1 : 0);
}

std::string_view LineEndBytes(LineEnd end) {
  return end == LineEnd::kCrLf ? "\r\n" : "\n";
}

LineEnd ListLineEnd(const LineCounter& counter, LineEnd otherwise) {
  switch (counter.first_end) {
    case FirstLineEnd::kCrLf:
      return LineEnd::kCrLf;
    case FirstLineEnd::kLf:
      return LineEnd::kLf;
    default:
      return otherwise;
  }
}

void WriteBytes(Writer& writer, const char* data, std::size_t size) {
  if (writer.memory != nullptr) {
    writer.memory->append(data, size);
    return;
  }
  if (!writer.failure.empty() || size == 0) return;
  if (writer.buffer.size() + size > kWriterBufferSize) FlushWriter(writer);
  if (size >= kDirectWriteSize) {
    FlushWriter(writer);
    if (writer.failure.empty())
      writer.failure = platform::Write(writer.file, data, size);
    return;
  }
  // The buffer grows with what it gathers: room for all of it at once took
  // the heap past its first size, which cost a short run whose chosen line
  // lies near an end of the list some 20 µs here, more than the copies of
  // a growing buffer cost a block whose every line is rewritten.
  writer.buffer.append(data, size);
}

void FlushWriter(Writer& writer) {
  if (writer.memory != nullptr || writer.buffer.empty()) return;
  if (writer.failure.empty())
    writer.failure = platform::Write(writer.file, writer.buffer.data(),
                                     writer.buffer.size());
  writer.buffer.clear();
}

namespace {

// The count pass's facts about the block that starts `at` among the bytes
// fed, if it has any; facts about blocks before it are passed over for good.
const BlockFacts* FactsAt(LineCopier& copier, std::uint64_t at) {
  if (copier.facts == nullptr) return nullptr;
  const std::vector<BlockFacts>& facts = *copier.facts;
  while (copier.next_fact < facts.size() && facts[copier.next_fact].start < at)
    ++copier.next_fact;
  if (copier.next_fact < facts.size() && facts[copier.next_fact].start == at)
    return &facts[copier.next_fact];
  return nullptr;
}

// True when a well-formed run of text that follows the copy's state and
// holds `line_ends` line ends also holds the left-out line: the line in
// progress when it starts, every line that starts in it, or the one left
// unended at its end.
bool HoldsLeftOut(const LineCopier& copier, std::int64_t line_ends) {
  return copier.leave_out > copier.lines_ended &&
         copier.leave_out <= copier.lines_ended + line_ends + 1;
}

void CopyText(LineCopier& copier, const char* data, std::size_t size,
              std::uint64_t at, Writer& writer) {
  // Both passes see the same bytes with the same state at each block's
  // start, so what the count pass found about a block of the same bounds
  // holds here too.
  const BlockFacts* known = FactsAt(copier, at);
  BlockScan scan;
  if (known != nullptr && known->size == size) {
    scan.line_ends = known->line_ends;
    scan.well_formed_crlf = known->well_formed_crlf;
    scan.well_formed_lf = known->well_formed_lf;
  } else if (copier.find_nul) {
    scan = ScanCountedBlock(data, size, copier.after_cr);
    if (scan.holds_nul) copier.holds_nul = true;
  } else {
    scan = ScanBlock<false>(data, size, copier.after_cr);
  }
  if (!WellFormedFor(copier, scan.well_formed_crlf, scan.well_formed_lf)) {
    CopyBlockSlowly(copier, data, size, at, writer);
    return;
  }
  if (HoldsLeftOut(copier, scan.line_ends))
    CopyAroundLeftOut(copier, data, size, scan.line_ends, at, writer);
  else
    CopyWellFormed(copier, data, size, scan.line_ends, writer);
}

// Closes the text: the lone CR's LF and the end of an unended last line.
void EndText(LineCopier& copier, Writer& writer) {
  if (copier.owes_lf) {
    std::string_view lf = EncodedLineEnd(copier.form, LineEnd::kLf);
    WriteBytes(writer, lf.data(), lf.size());
  }
  copier.owes_lf = false;
  copier.after_cr = false;
  if (copier.in_line) {
    if (copier.lines_ended + 1 == copier.leave_out) {
      copier.chosen_seen = true;
    } else {
      std::string_view end = EncodedLineEnd(copier.form, copier.line_end);
      WriteBytes(writer, end.data(), end.size());
    }
    ++copier.lines_ended;
    copier.in_line = false;
  }
}

}  // namespace

void CopyBlock(LineCopier& copier, const char* data, std::size_t size,
               Writer& writer) {
  const std::uint64_t at = copier.bytes_fed;
  copier.bytes_fed += size;
  if (copier.form != TextForm::kBytes) {
    InWholeUnits(
        copier.half_unit, copier.half_byte, data, size, at,
        [&](const char* units, std::size_t bytes, std::uint64_t units_at) {
          CopyUnits(copier, units, bytes, units_at, writer);
        });
    return;
  }
  if (copier.text_ended) {
    if (copier.find_nul && std::memchr(data, 0, size) != nullptr)
      copier.holds_nul = true;
    WriteBytes(writer, data, size);
    return;
  }
  std::size_t text = TextPart(data, size, copier.text_ended);
  if (text > 0) CopyText(copier, data, text, at, writer);
  if (copier.text_ended) {
    if (copier.find_nul && std::memchr(data + text, 0, size - text) != nullptr)
      copier.holds_nul = true;
    // What follows a Ctrl-Z is nobody's line, but it may be somebody's text
    // (lines appended with >> after an editor's Ctrl-Z): it goes back as it
    // stands.
    EndText(copier, writer);
    WriteBytes(writer, data + text, size - text);
  }
}

std::int64_t FinishCopy(LineCopier& copier, Writer& writer) {
  copier.ended_open = !copier.text_ended && (copier.in_line || copier.after_cr);
  if (!copier.text_ended) EndText(copier, writer);
  // Half a unit behind a Ctrl-Z goes back as it stands; in the text it
  // stays told, and the list is no text list.
  if (copier.half_unit && copier.text_ended) {
    WriteBytes(writer, &copier.half_byte, 1);
    copier.half_unit = false;
  }
  return copier.lines_ended;
}

std::size_t NextBlockSize(const LineCopier& copier, std::size_t most) {
  if (copier.text_ended || copier.facts == nullptr) return most;
  for (std::size_t i = copier.next_fact; i < copier.facts->size(); ++i) {
    const BlockFacts& fact = (*copier.facts)[i];
    if (fact.start > copier.bytes_fed) break;
    if (fact.start == copier.bytes_fed) return std::min(most, fact.size);
  }
  return most;
}

bool PassBlock(LineCopier& copier, std::uint64_t* from, std::size_t* size) {
  if (copier.text_ended) return false;
  const BlockFacts* known = FactsAt(copier, copier.bytes_fed);
  if (known == nullptr ||
      !WellFormedFor(copier, known->well_formed_crlf, known->well_formed_lf) ||
      HoldsLeftOut(copier, known->line_ends))
    return false;
  // What CopyWellFormed does with the block's bytes, done from its facts.
  std::size_t skip = TakeWellFormedRun(copier, known->line_ends, known->last);
  *from = copier.bytes_fed + skip;
  *size = known->size - skip;
  copier.bytes_fed += known->size;
  return true;
}

ByteOrderMark ByteOrderMarkOf(const char* data, std::size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                    (bytes[0] == 0xFE && bytes[1] == 0xFF)))
    return ByteOrderMark::kUtf16;
  if (size >= kUtf8MarkSize && bytes[0] == 0xEF && bytes[1] == 0xBB &&
      bytes[2] == 0xBF)
    return ByteOrderMark::kUtf8;
  return ByteOrderMark::kNone;
}

bool LooksLikeUtf16(const char* data, std::size_t size) {
  // Only the first two characters can be known to be Latin: a folder's name
  // in Greek or Chinese may follow at once.
  constexpr std::size_t pairs = 2;
  if (size < 2 * pairs) return false;
  for (int nul_at = 0; nul_at < 2; ++nul_at) {
    bool all = true;
    for (std::size_t i = 0; i < pairs && all; ++i)
      all = data[2 * i + nul_at] == 0 && data[2 * i + 1 - nul_at] != 0;
    if (all) return true;
  }
  return false;
}

TextStart TextStartOf(const char* data, std::size_t size) {
  switch (ByteOrderMarkOf(data, size)) {
    case ByteOrderMark::kUtf8:
      return {TextForm::kBytes, kUtf8MarkSize};
    case ByteOrderMark::kUtf16:
      return {static_cast<unsigned char>(data[0]) == 0xFF ? TextForm::kUtf16Le
                                                          : TextForm::kUtf16Be,
              2};
    case ByteOrderMark::kNone:
      break;
  }
  if (LooksLikeUtf16(data, size))
    return {data[1] == 0 ? TextForm::kUtf16Le : TextForm::kUtf16Be, 0};
  return {};
}

std::string_view MarkBytes(TextForm form) {
  switch (form) {
    case TextForm::kUtf16Le:
      return "\xFF\xFE";
    case TextForm::kUtf16Be:
      return "\xFE\xFF";
    case TextForm::kBytes:
      break;
  }
  return "\xEF\xBB\xBF";
}

std::string_view EncodedLineEnd(TextForm form, LineEnd end) {
  static constexpr char kLe[] = {'\r', 0, '\n', 0};
  static constexpr char kBe[] = {0, '\r', 0, '\n'};
  const bool crlf = end == LineEnd::kCrLf;
  switch (form) {
    case TextForm::kUtf16Le:
      return crlf ? std::string_view(kLe, 4) : std::string_view(kLe + 2, 2);
    case TextForm::kUtf16Be:
      return crlf ? std::string_view(kBe, 4) : std::string_view(kBe + 2, 2);
    case TextForm::kBytes:
      break;
  }
  return LineEndBytes(end);
}

unsigned FirstUnit(TextForm form, const char* data) {
  return UnitAt(form == TextForm::kUtf16Le,
                reinterpret_cast<const unsigned char*>(data));
}

bool Utf16ToUtf8(TextForm form, std::string_view units, std::string* utf8) {
  const bool le = form == TextForm::kUtf16Le;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(units.data());
  const std::size_t size = units.size() & ~std::size_t{1};
  std::string out;
  out.reserve(size / 2 * 3 / 2 + 8);
  for (std::size_t i = 0; i < size; i += 2) {
    std::uint32_t code = UnitAt(le, p + i);
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 2 >= size) return false;
      const std::uint32_t low = UnitAt(le, p + i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  *utf8 = std::move(out);
  return true;
}

namespace {

void AppendUnit(bool little_endian, std::uint32_t unit, std::string& out) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xFF);
  out += little_endian ? low : high;
  out += little_endian ? high : low;
}

// The character that starts at `*at` in UTF-8 text, and `*at` moved past
// it; U+FFFD, one byte on, for a byte that starts none.
std::uint32_t NextCharacter(std::string_view text, std::size_t* at) {
  const unsigned char first = static_cast<unsigned char>(text[*at]);
  std::size_t length = first < 0x80                    ? 1
                       : first >= 0xF0 && first < 0xF5 ? 4
                       : first >= 0xE0                 ? 3
                       : first >= 0xC2 && first < 0xE0 ? 2
                                                       : 0;
  std::uint32_t code = length == 4   ? first & 0x07
                       : length == 3 ? first & 0x0F
                       : length == 2 ? first & 0x1F
                                     : first;
  bool whole = length != 0 && *at + length <= text.size();
  for (std::size_t i = 1; whole && i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[*at + i]);
    whole = (next & 0xC0) == 0x80;
    code = (code << 6) | (next & 0x3F);
  }
  const std::uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0;
  if (!whole || code < least || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    ++*at;
    return 0xFFFD;
  }
  *at += length;
  return code;
}

}  // namespace

std::string Utf8ToUtf16(TextForm form, std::string_view utf8) {
  const bool le = form == TextForm::kUtf16Le;
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t at = 0; at < utf8.size();) {
    const std::uint32_t code = NextCharacter(utf8, &at);
    if (code < 0x10000) {
      AppendUnit(le, code, out);
    } else {
      AppendUnit(le, 0xD800 + ((code - 0x10000) >> 10), out);
      AppendUnit(le, 0xDC00 + ((code - 0x10000) & 0x3FF), out);
    }
  }
  return out;
}

bool HoldsFolderSign(TextForm form, const char* data, std::size_t size,
                     bool* text_ended) {
  const bool le = form == TextForm::kUtf16Le;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned unit = UnitAt(le, p + i);
    if (unit == '\\' || unit == '/') return true;
    if (unit == kCtrlZUnit) {
      *text_ended = true;
      return false;
    }
  }
  return false;
}
