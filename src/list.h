// List processing: the count of the list's lines, the clock-seeded choice
// of one line, and the rewrite of the list without that line through a
// temporary file beside it. The bytes themselves are the engine's (lines.h).

#ifndef PICKLINE_SRC_LIST_H_
#define PICKLINE_SRC_LIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"
#include "run_state.h"
#include "turn.h"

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

// The line to take out of a list of `line_count` lines: the forced line,
// down to line_count, or a drawn one, for which a generator from the seed
// first advances once for each microsecond in clock_steps, then draws.
std::int64_t SettledLineNumber(const LineChoice& choice,
                               std::int64_t line_count);

// The stages of one turn below fill `turn` and read what `request` asks for
// (the list's name, the result files' names). Each returns nothing while
// the turn goes on; otherwise it has let go of the list and the folder's
// lock and returns the run's exit code, after a message, or kStartOver
// where start_overs.left allows one more (the run sequence counts it down),
// setting start_overs.pause_first where the next turn should wait a moment.

// Takes the folder's lock, opens the list and counts its lines: fills
// everything in `turn` up to line_count. Returns kExitListEmpty (with nothing
// changed and no message) when the list holds no line, or kExitFileFailure
// after a message when it cannot be read or is not a text list.
std::optional<ExitCode> CountLines(const Request& request,
                                   StartOvers& start_overs, Turn& turn);

// Writes the list without line `turn.line_number` to the temporary file
// (turn.rewrite), with the list's owner and permission bits, and keeps that
// line in turn.chosen_line; notes in turn.result_files_seen what the result
// files' names name. The temporary file takes the first of its names that no
// other live run holds. Fails, leaving the list as it was and no temporary
// file, when a file cannot be used, when a result file names the list or its
// temporary file (checked before anything is touched, where those files exist),
// when the list has become shorter since it was counted, or when there is not
// memory enough for the chosen line.
std::optional<ExitCode> RewriteList(const Request& request,
                                    StartOvers& start_overs, Turn& turn);

// Called after RewriteList for a chosen line that names no folder: looks
// through the list's text for a line that does. Where there is none (a list
// of bare file names), discards the rewrite, says how to make a list with
// folders and returns kExitFileFailure, the list left as it was; otherwise
// returns nullopt and changes nothing.
std::optional<ExitCode> RefuseListOfBareNames(const Request& request,
                                              StartOvers& start_overs,
                                              Turn& turn);

// Appends the chosen line, with the list's line end, to the list that has
// replaced the old one, as a program that adds a line without the lock
// does: for a line that was taken out but could not reach the caller. A
// failure is said.
void PutChosenLineBack(const Request& request, const Turn& turn);

// Flushes the rewritten list to the device and puts it in the place of the
// list, and releases it and the folder's lock. On a failure the list stays
// as it was and the temporary file is removed. With `print_chosen_line`,
// the chosen line then goes to standard output, before any interrupt is
// let through; a line that cannot be written there is put back into the
// list (PutChosenLineBack), and the run fails.
std::optional<ExitCode> ReplaceList(const Request& request,
                                    StartOvers& start_overs, Turn& turn,
                                    bool print_chosen_line = false);

// Removes the temporary file and releases the list and the folder's lock;
// the list stays as it was.
void DiscardRewrite(Turn& turn);

#endif  // PICKLINE_SRC_LIST_H_
