// The steps that the list's stages share: list.cc (names, generator, count
// pass), list_copy.cc (the copy pass and what is appended meanwhile) and
// list_rewrite.cc (the rewrite made, named and put in the list's place).
// Nothing else includes this file.

#ifndef PICKLINE_SRC_LIST_STEPS_H_
#define PICKLINE_SRC_LIST_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"
#include "run_state.h"
#include "turn.h"

// The size of the one buffer the list is read through.
constexpr std::size_t kBlockSize = 256 * 1024;

extern const char kListBecameShorter[];
extern const char kHoldsNul[];
extern const char kHoldsNulUnit[];
extern const char kEndsInHalfUnit[];

// Up to `size` bytes (at most kBlockSize) of the list from `offset` on, read
// into the buffer or found there; `*got` is less than `size` only at the
// end of the list. The bytes stay until the next read.
std::string ReadListAt(const platform::File& list, std::uint64_t offset,
                       std::size_t size, const char** data, std::size_t* got);

// The list's bytes from `from` on, `size` of them, where the buffer still
// holds them all; nullptr otherwise.
const char* HeldListBytes(std::uint64_t from, std::uint64_t size);

// Makes the buffer hold nothing: the list it held may have changed.
void ForgetHeldListBytes();

// Lets go of everything for a turn that starts over once a shared file
// system's client has had a moment to catch up with its server.
std::optional<ExitCode> StartOverAfterPause(StartOvers& start_overs,
                                            Turn& turn);

// Ends the turn on a failure to `action` the file `name`: the run starts
// over where the file went stale (a shared file system's) and start-overs
// are left, and otherwise fails after saying why.
std::optional<ExitCode> Fail(StartOvers& start_overs, Turn& turn,
                             const std::string& action, const std::string& name,
                             const std::string& reason);

// The list changed under the run: it starts over, or, once it has done so
// too often, gives up.
std::optional<ExitCode> StartOverOrFail(const Request& request,
                                        StartOvers& start_overs, Turn& turn);

// The copy pass: the list without line turn.line_number into the open
// rewrite, read once more to its end; fills turn.copied and turn.chosen_line.
std::optional<ExitCode> CopyList(const Request& request,
                                 StartOvers& start_overs, Turn& turn);

// Just before the rewrite replaces the list: copies in what was appended to
// the list since the copy pass, or starts over where the list changed
// otherwise.
std::optional<ExitCode> CatchUpWithAppends(const Request& request,
                                           StartOvers& start_overs, Turn& turn);

// Just after the rewrite `rewrite` replaced the list: adds to it what was
// appended to the old list after the last look. A failure is said.
void KeepLateAppends(const Request& request, Turn& turn,
                     const platform::FileIdentity& rewrite);

#endif  // PICKLINE_SRC_LIST_STEPS_H_
