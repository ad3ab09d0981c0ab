// Result output: the split of the chosen line at its last backslash, the
// info display, and the two result files.

#ifndef PICKLINE_SRC_RESULT_H_
#define PICKLINE_SRC_RESULT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_state.h"

// True when the line names a folder: it holds a backslash or a slash.
bool HasFolderPart(std::string_view line);

// The message for a chosen line the caller cannot use (an empty one, or,
// but in print mode, one with neither a backslash nor a forward slash), or
// nullopt for a usable line.
std::optional<std::string> ChosenLineProblem(const RunState& state);

// Fills directory_part and file_name_part: the chosen line before and after
// its last backslash or, in a line without one, its last forward slash. A
// line with neither (a bare name in print mode) is all file name.
void SplitChosenLine(RunState& state);

// One line of the info display: its label and its value.
struct InfoLine {
  std::string label;
  std::string_view value;
};

// The three lines of the info display.
std::vector<InfoLine> InfoDisplay(const RunState& state);

// Writes the directory part to the path file and the file-name part to the
// name file, each as one line, and notes in created_result_files those that
// this run created. Both files are opened before either is written; when
// one cannot be opened or written, those that this run created are removed
// again (one that stood before may have been written). Says what failed and
// returns kExitFileFailure when a file cannot be written.
std::optional<ExitCode> WriteResultFiles(RunState& state);

// Removes the result files that this run created, when they could not be
// written or the list could not be replaced after they were.
void RemoveCreatedResultFiles(RunState& state);

#endif  // PICKLINE_SRC_RESULT_H_
