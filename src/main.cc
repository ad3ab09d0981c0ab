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

namespace {

// One turn of taking a line out of the list: from the folder's lock to the
// replaced list. Ends with kStartOver when the run is to try again.
std::optional<ExitCode> TakeLine(RunState& state) {
  if (auto stop = CountLines(state)) return stop;
  SettleLineNumber(state);
  if (auto stop = RewriteList(state)) return stop;

  // A list of bare file names, as DIR /B or ls writes it, would be emptied
  // line by line without a single usable one: it is refused whole, which
  // only such a line makes the run look for.
  if (!state.print_mode && !state.chosen_line.empty() &&
      !HasFolderPart(state.chosen_line))
    if (auto stop = RefuseListOfBareNames(state)) return stop;

  // The list is replaced only once the results are out, so a line is never
  // gone from the list without having reached the caller. An unusable line
  // is dropped all the same: handing it out again would not help.
  if (auto problem = ChosenLineProblem(state)) {
    if (auto stop = ReplaceList(state)) return stop;
    Say(*problem);
    return kExitInvalidLine;
  }
  SplitChosenLine(state);
  if (state.print_mode) {
    // The line reaches the caller on standard output once the list is
    // replaced, so that a run that fails has printed nothing.
    if (auto stop = ReplaceList(state, /*print_chosen_line=*/true)) return stop;
  } else {
    if (auto stop = WriteResultFiles(state)) {
      DiscardRewrite(state);
      return stop;
    }
    if (auto stop = ReplaceList(state)) {
      if (*stop != kStartOver) RemoveCreatedResultFiles(state);
      return stop;
    }
  }
  // Shown once the line is really handed out, so that a turn that starts
  // over shows nothing.
  if (state.info)
    for (const InfoLine& line : InfoDisplay(state)) Say(line.label, line.value);
  return kExitOk;
}

// What a turn that starts over must find as the first turn found it.
void PrepareToStartOver(RunState& state) {
  --state.start_overs_left;
  if (state.pause_before_start_over) platform::SleepMilliseconds(100);
  state.pause_before_start_over = false;
  state.line_number = state.forced_line_number;
  state.seed = state.first_seed;
  state.line_count = 0;
  state.count_from_record = false;
  state.copied_lines = 0;
  state.appended_after_copy = false;
  state.text_start = 0;
  state.block_facts.clear();
  std::string().swap(state.chosen_line);
  state.directory_part = {};
  state.file_name_part = {};
  state.temporary_file_name.clear();
  state.temporary_entry.clear();
  state.temporary_unnamed = false;
}

int Run(RunState& state, std::size_t argument_count,
        const std::vector<std::string_view>& environment) {
  // A lone /?, -h or --help asks for help, and a lone --version for the
  // version, as with any other command; neither needs the variables. A list
  // that is really named so is reached as ./--help. An empty argument is a
  // word all the same: a loop whose list name came out empty
  // (pickline "$LIST") would otherwise get the usage screen and 0, and
  // replay its last line for ever.
  const bool lone_word = argument_count == 1 && state.words.size() == 1;
  if (argument_count == 0 ||
      (lone_word && (state.words[0] == "/?" || state.words[0] == "--help" ||
                     state.words[0] == "-h"))) {
    ShowUsageScreen();
    return kExitOk;
  }
  if (lone_word && state.words[0] == "--version") {
    Say(VersionLine());
    return kExitOk;
  }
  if (state.words.empty()) {
    Say("Pickline error: no list was named");
    return kExitFileFailure;
  }
  ScanParameters(state);
  if (state.print_mode) SendMessagesToStandardError(true);
  if (!state.list_was_named) {
    Say("Pickline error: no list was named, only options");
    return kExitFileFailure;
  }
  if (!state.print_mode)
    if (auto stop = RequireEnvironment(state, environment)) return *stop;
  // Nothing is taken out of the list for an output that cannot carry it.
  if (state.print_mode && !state.standard_output_open) {
    SayFileError("cannot write", "standard output",
                 "it was closed when the run started");
    return kExitFileFailure;
  }
  // Only a draw needs the clock; a forced line never reads it (the local
  // time costs a look at the time zone's file).
  if (state.line_number == 0) {
    platform::TimeOfDay time = platform::LocalTimeOfDay();
    state.seed = SeedFromTime(time);
    state.clock_steps = static_cast<std::uint32_t>(time.microseconds);
  }
  state.forced_line_number = state.line_number;
  state.first_seed = state.seed;
  for (;;) {
    std::optional<ExitCode> stop = TakeLine(state);
    if (*stop != kStartOver) return *stop;
    PrepareToStartOver(state);
  }
}

// Runs the whole sequence for the given parameter words and environment
// entries and returns the exit code.
int RunPickline(const std::vector<std::string>& arguments,
                const std::vector<std::string_view>& environment,
                bool standard_output_open) {
  RunState state;
  state.standard_output_open = standard_output_open;
  try {
    state.words = ParameterWords(arguments);
    return Run(state, arguments.size(), environment);
  } catch (const std::bad_alloc&) {
    // Only a very long chosen line needs much memory. What it held is given
    // back first, so that the message itself can be made.
    std::string().swap(state.chosen_line);
    DiscardRewrite(state);
    SayFileError("cannot hand out a line of", state.dir_file_name,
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
