// What a run is asked to do, what lasts from one turn of taking a line to
// the next, and the exit codes a run ends with. What one turn learns is a
// Turn (turn.h), made anew for every turn.

#ifndef PICKLINE_SRC_RUN_STATE_H_
#define PICKLINE_SRC_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

// The process exit codes. A batch script tests them with IF ERRORLEVEL, which
// is true for the code named and every higher one, so the codes that must
// stop a loop over the list are the high ones.
enum ExitCode : int {
  kExitOk = 0,
  kExitListEmpty = 1,
  kExitInvalidLine = 2,
  kExitEnvironmentNotSet = 100,
  kExitFileFailure = 101,
  // Not an exit code: the stage that gives it has let go of every file and
  // lock, and the run starts over from the folder's lock (the list changed
  // under it, or a shared file system's file went stale).
  kStartOver = -1,
};

// How the line is chosen: forced, or drawn from a generator seeded by the
// clock as the run started. Every turn chooses from the same start.
struct LineChoice {
  std::int64_t forced_line = 0;  // 1-based; 0 for a draw
  std::uint32_t seed = 0;
  // How far the generator advances before it draws: the microseconds past
  // the clock's hundredth.
  std::uint32_t clock_steps = 0;
};

// What the command line and the environment ask for. Filled by the front
// end and the run sequence before the first turn, and only read after.
struct Request {
  // The parameter words as the system handed them over, empty ones left out.
  std::vector<std::string> words;

  std::string dir_file_name;    // the list, as the user named it
  bool list_was_named = false;  // false while every word was an option
  LineChoice choice;
  bool info = false;
  // /P: the chosen line goes to standard output, and no result file is
  // written.
  bool print_mode = false;
  // False when the run was started with standard output closed.
  bool standard_output_open = true;

  std::string path_file_name;  // value of PATHFILE
  std::string name_file_name;  // value of NAMEFILE
};

// What lasts from one turn to the next on purpose, for a run that starts
// over; everything else a turn learns goes with it. (The result files that
// a run has created last too: the run sequence keeps them.)
struct StartOvers {
  // How often the run may still start over before the change it meets is
  // reported.
  int left = 20;
  // Set by a turn that starts over for a stale file: a shared file system's
  // client then needs a moment to learn the server's names anew.
  bool pause_first = false;
  // Whether a turn may take the list's number of lines from the lock file's
  // record: not once a count has come out different.
  bool may_use_recorded_count = true;
  // Set once a turn has started over: every later turn reads a shared
  // folder's names anew, whatever the lock file records.
  bool started_over = false;
};

#endif  // PICKLINE_SRC_RUN_STATE_H_
