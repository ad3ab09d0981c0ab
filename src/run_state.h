// The record of one run and the exit codes a run ends with: the state that
// every stage of the run sequence reads and fills.

#ifndef PICKLINE_SRC_RUN_STATE_H_
#define PICKLINE_SRC_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "platform.h"

// The process exit codes. A batch script tests them with IF ERRORLEVEL, which
// is true for the code named and every higher one, so the codes that must
// stop a loop over the list are the high ones.
enum ExitCode : int {
  kExitOk = 0,
  kExitListEmpty = 1,
  kExitInvalidLine = 2,
  kExitEnvironmentNotSet = 100,
  kExitFileFailure = 101,
};

// Everything one run knows, filled stage by stage in the run sequence.
struct RunState {
  // The parameter words as the system handed them over, empty ones left out.
  std::vector<std::string> words;

  std::string dir_file_name;    // the list, as the user named it
  bool list_was_named = false;  // false while every word was an option
  std::string path_file_name;   // value of PATHFILE
  std::string name_file_name;   // value of NAMEFILE

  std::string list_location;        // where the list really lies
  std::string temporary_file_name;  // beside list_location
  // Where the list's text starts: past a UTF-8 byte-order mark, if any.
  std::uint64_t text_start = 0;

  // The count pass's facts about each block, reused by the copy pass.
  std::vector<BlockFacts> block_facts;

  std::int64_t line_number = 0;  // 1-based; 0 until forced or drawn
  std::int64_t line_count = 0;
  bool info = false;
  std::uint32_t seed = 0;
  // How far the generator advances before it draws: the microseconds past
  // the clock's hundredth.
  std::uint32_t clock_steps = 0;

  std::string chosen_line;
  // The chosen line's two parts, as views into chosen_line.
  std::string_view directory_part;
  std::string_view file_name_part;

  // Held from before the list is opened until the rewritten list is in
  // place: the lock that keeps other runs on the folder's lists out.
  platform::File folder_lock;
  // Open from the count pass until the rewritten list is in place.
  platform::File list_file;
  // Open while the rewritten list is written.
  platform::File temporary_file;
  // True from the creation of the temporary file until it has replaced the
  // list or been removed.
  bool temporary_exists = false;
  // The result files that this run created and wrote, until the list has
  // been replaced.
  std::vector<std::string> created_result_files;
};

#endif  // PICKLINE_SRC_RUN_STATE_H_
