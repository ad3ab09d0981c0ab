// Result output: the split of the chosen line at its last backslash, the
// info display, and the two result files.

#ifndef PICKLINE_SRC_RESULT_H_
#define PICKLINE_SRC_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "run_state.h"

// True when the line names a folder: it holds a backslash or a slash.
bool HasFolderPart(std::string_view line);

// The message for a chosen line the caller cannot use (an empty one, or,
// but in print mode, one with neither a backslash nor a forward slash), or
// nullopt for a usable line.
std::optional<std::string> ChosenLineProblem(const Request& request,
                                             std::string_view chosen_line);

// The chosen line's two parts, as views into the line.
struct LineParts {
  std::string_view directory;
  std::string_view file_name;
};

// The chosen line before and after its last backslash or, in a line without
// one, its last forward slash. A line with neither (a bare name in print
// mode) is all file name.
LineParts SplitChosenLine(std::string_view chosen_line);

// One line of the info display: its label and its value.
struct InfoLine {
  std::string label;
  std::string_view value;
};

// The three lines of the info display, for line `line_number`.
std::vector<InfoLine> InfoDisplay(std::int64_t line_number,
                                  const LineParts& parts);

// The bytes of a result file holding `text`: the text and the system's line
// end, or, `in_utf16`, a UTF-16 LE byte-order mark, then the text (UTF-8)
// and CR LF in UTF-16 LE.
std::string ResultFileBytes(std::string_view text, bool in_utf16);

// A result file that this run made: its name and the file it made.
struct CreatedFile {
  std::string name;
  platform::FileIdentity identity;
};

// Writes the directory part to the request's path file and the file-name
// part to its name file, each as one line (in UTF-16, `in_utf16`; see
// ResultFileBytes), and adds to `created` those that
// this run created. `places` is what the two names named before the
// temporary file was made (RewriteList), let go here. Both files are opened
// before either is written; when one cannot be opened or written, those in
// `created` are removed again (one that stood before may have been
// written). Says what failed and returns kExitFileFailure when a file
// cannot be written.
std::optional<ExitCode> WriteResultFiles(const Request& request,
                                         const LineParts& parts,
                                         platform::ResultPlace (&places)[2],
                                         std::vector<CreatedFile>& created,
                                         bool in_utf16 = false);

// Removes the result files in `created`, which this run created, when the
// list could not be replaced after they were written: each only while its
// name still names the file made (platform::RemoveOwnResultFile).
void RemoveCreatedResultFiles(std::vector<CreatedFile>& created);

#endif  // PICKLINE_SRC_RESULT_H_
