// pickline: hands out the lines of a list file one at a time, at random.
//
// A run takes one line out of a list file (the DirFile), writes the part of
// that line before its last backslash to the file named by PATHFILE and the
// part after it to the file named by NAMEFILE, and tells the calling script
// what happened through its exit code. This file is the run sequence: it
// calls each stage once, in order, and ends the run with the code the first
// stage that stops it gives.

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front.h"
#include "list.h"
#include "output.h"
#include "platform.h"
#include "result.h"
#include "run_state.h"
#include "turn.h"

namespace {

// One turn of taking a line out of the list: from the folder's lock to the
// replaced list. Ends with kStartOver when the run is to try again with a
// new turn.
std::optional<ExitCode> TakeLine(const Request& request,
                                 StartOvers& start_overs,
                                 std::vector<CreatedFile>& created_result_files,
                                 Turn& turn) {
  if (auto stop = CountLines(request, start_overs, turn)) return stop;
  turn.line_number = SettledLineNumber(request.choice, turn.line_count);
  if (auto stop = RewriteList(request, start_overs, turn)) return stop;

  // A list of bare file names, as DIR /B or ls writes it, would be emptied
  // line by line without a single usable one: it is refused whole, which
  // only such a line makes the run look for.
  if (!request.print_mode && !turn.chosen_line.empty() &&
      !HasFolderPart(turn.chosen_line))
    if (auto stop = RefuseListOfBareNames(request, start_overs, turn))
      return stop;

  // The list is replaced only once the results are out, so a line is never
  // gone from the list without having reached the caller. An unusable line
  // is dropped all the same: handing it out again would not help.
  if (auto problem = ChosenLineProblem(request, turn.chosen_line)) {
    if (auto stop = ReplaceList(request, start_overs, turn)) return stop;
    Say(*problem);
    return kExitInvalidLine;
  }
  const LineParts parts = SplitChosenLine(turn.chosen_line);
  if (request.print_mode) {
    // The line reaches the caller on standard output once the list is
    // replaced, so that a run that fails has printed nothing.
    if (auto stop = ReplaceList(request, start_overs, turn,
                                /*print_chosen_line=*/true))
      return stop;
  } else {
    // The result files of a UTF-16 list carry every name: in UTF-16 where
    // the system's scripts read that whole, in UTF-8 elsewhere.
    const bool in_utf16 =
        turn.text_form != TextForm::kBytes && platform::kUtf16ResultFiles;
    if (auto stop = WriteResultFiles(request, parts, turn.result_places,
                                     created_result_files, in_utf16)) {
      DiscardRewrite(turn);
      return stop;
    }
    if (auto stop = ReplaceList(request, start_overs, turn)) {
      if (*stop != kStartOver) RemoveCreatedResultFiles(created_result_files);
      return stop;
    }
  }
  // Shown once the line is really handed out, so that a turn that starts
  // over shows nothing.
  if (request.info)
    for (const InfoLine& line : InfoDisplay(turn.line_number, parts))
      Show(line.label, line.value);
  return kExitOk;
}

// Turns until one ends the run: each starts from nothing but the request
// and what a turn that starts over hands on.
int TakeTurns(const Request& request) {
  StartOvers start_overs;
  // Kept from turn to turn: a later turn finds the files an earlier one
  // created standing, and a failure must still remove them.
  std::vector<CreatedFile> created_result_files;
  for (;;) {
    Turn turn;
    std::optional<ExitCode> stop;
    try {
      stop = TakeLine(request, start_overs, created_result_files, turn);
    } catch (const std::bad_alloc&) {
      // Only a very long chosen line needs much memory. What it held is
      // given back first, so that the message itself can be made.
      std::string().swap(turn.chosen_line);
      DiscardRewrite(turn);
      throw;
    }
    if (*stop != kStartOver) return *stop;
    --start_overs.left;
    start_overs.started_over = true;
    if (start_overs.pause_first) platform::SleepMilliseconds(100);
    start_overs.pause_first = false;
  }
}

int Run(Request& request, std::size_t argument_count,
        const std::vector<std::string_view>& environment) {
  // A lone /?, -h or --help asks for help, and a lone --version for the
  // version, as with any other command; neither needs the variables. A list
  // that is really named so is reached as ./--help. An empty argument is a
  // word all the same: a loop whose list name came out empty
  // (pickline "$LIST") would otherwise get the usage screen and 0, and
  // replay its last line for ever.
  const std::vector<std::string>& words = request.words;
  const bool lone_word = argument_count == 1 && words.size() == 1;
  if (argument_count == 0 ||
      (lone_word &&
       (words[0] == "/?" || words[0] == "--help" || words[0] == "-h"))) {
    ShowUsageScreen();
    return kExitOk;
  }
  if (lone_word && words[0] == "--version") {
    Show(VersionLine());
    return kExitOk;
  }
  if (words.empty()) {
    Say("Pickline error: no list was named");
    return kExitFileFailure;
  }
  ScanParameters(request);
  if (request.print_mode) SendMessagesToStandardError(true);
  if (platform::kUnixHabits)
    if (auto mistake = MistypedOption(request.words, platform::NameExists)) {
      Say(*mistake);
      return kExitFileFailure;
    }
  if (!request.list_was_named) {
    Say("Pickline error: no list was named, only options");
    return kExitFileFailure;
  }
  if (!request.print_mode)
    if (auto stop = RequireEnvironment(request, environment)) return *stop;
  // Nothing is taken out of the list for an output that cannot carry it.
  if (request.print_mode && !request.standard_output_open) {
    SayFileError("cannot write", "standard output",
                 "it was closed when the run started");
    return kExitFileFailure;
  }
  // Only a draw needs the clock; a forced line never reads it (the local
  // time costs a look at the time zone's file).
  if (request.choice.forced_line == 0) {
    platform::TimeOfDay time = platform::LocalTimeOfDay();
    request.choice.seed = SeedFromTime(time);
    request.choice.clock_steps = static_cast<std::uint32_t>(time.microseconds);
  }
  return TakeTurns(request);
}

// Runs the whole sequence for the given parameter words and environment
// entries and returns the exit code.
int RunPickline(const std::vector<std::string>& arguments,
                const std::vector<std::string_view>& environment,
                bool standard_output_open) {
  Request request;
  request.standard_output_open = standard_output_open;
  try {
    request.words = ParameterWords(arguments);
    return Run(request, arguments.size(), environment);
  } catch (const std::bad_alloc&) {
    SayFileError("cannot hand out a line of", request.dir_file_name,
                 "not enough memory");
    return kExitFileFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = platform::PrepareStandardStreams();
  platform::PrepareSignals();
  return RunPickline(platform::Arguments(argc, argv),
                     platform::EnvironmentEntries(), output_open);
}
