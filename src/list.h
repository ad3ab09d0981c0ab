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

// Takes the folder's lock, opens the list and counts its lines. Returns
// kExitListEmpty (with nothing changed and no message) when the list holds no
// line, or kExitFileFailure after a message when it cannot be read or is not a
// text list.
std::optional<ExitCode> CountLines(RunState& state);

// Writes the list without line `line_number` to the temporary file, with
// the list's owner and permission bits, and keeps that line in chosen_line.
// The temporary file takes the first of its names that no other live run
// holds. Fails, leaving the list as it was and no temporary file, when a
// file cannot be used, when a result file names the list or its temporary
// file (checked before anything is touched, where those files exist), when
// the list has become shorter since it was counted, or when there is not
// memory enough for the chosen line.
std::optional<ExitCode> RewriteList(RunState& state);

// Called after RewriteList for a chosen line that names no folder: looks
// through the list's text for a line that does. Where there is none (a list
// of bare file names), discards the rewrite, says how to make a list with
// folders and returns kExitFileFailure, the list left as it was; otherwise
// returns nullopt and changes nothing.
std::optional<ExitCode> RefuseListOfBareNames(RunState& state);

// Appends the chosen line, with the list's line end, to the list that has
// replaced the old one, as a program that adds a line without the lock
// does: for a line that was taken out but could not reach the caller. A
// failure is said.
void PutChosenLineBack(RunState& state);

// Flushes the rewritten list to the device and puts it in the place of the
// list, and releases it and the folder's lock. On a failure the list stays
// as it was and the temporary file is removed. With `print_chosen_line`,
// the chosen line then goes to standard output, before any interrupt is
// let through; a line that cannot be written there is put back into the
// list (PutChosenLineBack), and the run fails.
std::optional<ExitCode> ReplaceList(RunState& state,
                                    bool print_chosen_line = false);

// Removes the temporary file and releases the list and the folder's lock;
// the list stays as it was.
void DiscardRewrite(RunState& state);

#endif  // PICKLINE_SRC_LIST_H_
