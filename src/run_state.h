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
  // Not an exit code: the stage that gives it has let go of every file and
  // lock, and the run starts over from the folder's lock (the list changed
  // under it, or a shared file system's file went stale).
  kStartOver = -1,
};

// A list as the run that last replaced it left it: its identity, its size
// and time of last change, and its number of lines. No identity: unknown.
struct ListFacts {
  platform::FileIdentity identity;
  platform::FileVersion version;
  std::int64_t lines = 0;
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
  // The folder of list_location, held open from the folder's lock on, and
  // the names of the list and its temporary file within it.
  platform::Folder folder;
  std::string list_entry;
  std::string temporary_entry;
  // Where the list's text starts: past a UTF-8 byte-order mark, if any.
  std::uint64_t text_start = 0;

  // The count pass's facts about each block, reused by the copy pass.
  std::vector<BlockFacts> block_facts;
  // The line end the rewritten list gets: the list's own.
  LineEnd list_line_end = LineEnd::kCrLf;

  std::int64_t line_number = 0;  // 1-based; 0 until forced or drawn
  std::int64_t line_count = 0;
  bool info = false;
  // /P: the chosen line goes to standard output, and no result file is
  // written.
  bool print_mode = false;
  // False when the run was started with standard output closed.
  bool standard_output_open = true;
  std::uint32_t seed = 0;
  // How far the generator advances before it draws: the microseconds past
  // the clock's hundredth.
  std::uint32_t clock_steps = 0;

  std::string chosen_line;
  // The chosen line's two parts, as views into chosen_line.
  std::string_view directory_part;
  std::string_view file_name_part;

  // How often the run may still start over before the change it meets is
  // reported; the forced line number and the seed it starts with each time.
  int start_overs_left = 20;
  // Set when the run starts over for a stale file: a shared file system's
  // client then needs a moment to learn the server's names anew.
  bool pause_before_start_over = false;
  std::int64_t forced_line_number = 0;
  std::uint32_t first_seed = 0;

  // Held from before the list is opened until the rewritten list is in
  // place: the folder's lock file, whose lock keeps other runs on the
  // folder's lists out (folder_lock.h).
  platform::File folder_lock;
  std::string lock_file_name;
  // How many bytes the lock file holds, and whether it records this run's
  // temporary file.
  std::uint64_t lock_file_size = 0;
  bool temporary_recorded = false;
  // The list the lock file recorded when this run took the lock, and
  // whether this run may take its number of lines from there (not once a
  // count has come out different).
  ListFacts recorded_list;
  bool may_use_recorded_count = true;
  // True when line_count came from the record: the copy pass then counts
  // the lines and looks for NUL bytes itself.
  bool count_from_record = false;
  // What the copy pass found: the lines it saw, and whether lines appended
  // meanwhile were copied in after it.
  std::int64_t copied_lines = 0;
  bool appended_after_copy = false;
  // The list as the copy pass found it: it must still be so when the
  // rewritten list replaces it, or have only grown at its end. How many of
  // its bytes the copy pass took, and the last of them, to tell a list
  // that grew at its end from one that was written anew.
  platform::FileVersion copied_version;
  std::uint64_t copied_bytes = 0;
  std::string copied_end;
  // The copy pass took a last line without its end (or a last CR without
  // the LF that may follow it), and wrote it ended.
  bool copied_open_end = false;
  // Open from the count pass until the rewritten list is in place.
  platform::File list_file;
  // Open while the rewritten list is written.
  platform::File temporary_file;
  platform::FileIdentity temporary_identity;
  // True while the temporary file has no name yet (it gets one just before
  // it replaces the list).
  bool temporary_unnamed = false;
  // True from the time the temporary file has a name until it has replaced
  // the list or been removed.
  bool temporary_exists = false;
  // What the names of the path file and the name file named before the
  // temporary file was made (no identity where they named nothing).
  platform::FileIdentity result_files_seen[2];
  // The result files that this run created and wrote, until the list has
  // been replaced.
  std::vector<std::string> created_result_files;
};

#endif  // PICKLINE_SRC_RUN_STATE_H_
