// Result output: the split of the chosen line at its last backslash, the
// info display, and the two result files.

#ifndef PICKLINE_SRC_RESULT_H_
#define PICKLINE_SRC_RESULT_H_

#include <optional>
#include <string>
#include <vector>

#include "main.h"

// The message for a chosen line the caller cannot use (an empty one, or one
// without a backslash), or nullopt for a usable line.
std::optional<std::string> ChosenLineProblem(const RunState& state);

// Fills directory_part and file_name_part: the chosen line before and after
// its last backslash. Only a backslash separates.
void SplitChosenLine(RunState& state);

// The three lines of the info display, without line ends.
std::vector<std::string> InfoDisplay(const RunState& state);

// Writes the directory part to the path file and the file-name part to the
// name file, each as one line. Says what failed and returns
// kExitFileFailure when a file cannot be written.
std::optional<ExitCode> WriteResultFiles(const RunState& state);

#endif  // PICKLINE_SRC_RESULT_H_
