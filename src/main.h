// The run state, the exit codes and the run sequence of pickline.
//
// A run takes one line out of a list file (the DirFile), writes the part of
// that line before its last backslash to the file named by PATHFILE and the
// part after it to the file named by NAMEFILE, and tells the calling script
// what happened through its exit code.

#ifndef PICKLINE_SRC_MAIN_H_
#define PICKLINE_SRC_MAIN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  bool dir_file_named = false;  // false when every word was an option
  std::string path_file_name;   // value of PATHFILE
  std::string name_file_name;   // value of NAMEFILE

  std::string list_location;        // where the list really lies
  std::string temporary_file_name;  // beside list_location
  // Where the list's text starts: past a UTF-8 byte-order mark, if any.
  std::uint64_t text_start = 0;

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

  // Open from the count pass until the rewritten list is in place; holding
  // the list open holds its lock, which keeps other runs out.
  platform::File list_file;
  // Open while the rewritten list is written.
  platform::File temporary_file;
  // True from the creation of the temporary file until it has replaced the
  // list or been removed.
  bool temporary_exists = false;
};

// The eighteen lines of the usage screen, without line ends.
const std::vector<std::string>& UsageScreen();

// Writes one line of output, `head` and then `tail`, ended by CR LF.
void Say(std::string_view head, std::string_view tail = {});

// The text with every control byte (below 32, and 127) shown as <CR>, <LF>,
// <TAB> or <XX> in hexadecimal, so that a message stays one line.
std::string Visible(std::string_view text);

// Runs the whole sequence for the given parameter words and environment
// entries and returns the exit code.
int RunPickline(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment);

#endif  // PICKLINE_SRC_MAIN_H_
