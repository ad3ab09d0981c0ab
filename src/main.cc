#include "main.h"

#include "front.h"
#include "list.h"
#include "result.h"

const std::vector<std::string>& UsageScreen() {
  static const std::vector<std::string> screen = {
      "PICKLINE - hands out the lines of a list one at a time, at random",
      "Syntax:  PICKLINE <DirFile> [/T#] [/I]",
      "",
      "This tool rewrites two files which names are given by the environment",
      "variables PATHFILE and NAMEFILE.",
      "<DirFile> contains a list of files that can be generated with the DOS",
      "command \"DIR /S /B *.MP3\".",
      "Pickline deletes a randomly chosen line from <DirFile> and evaluates",
      "the filename on that line. Its path will be saved to <Pathfile> and",
      "the actual filename will be saved to <NameFile>.",
      "",
      "Optional parameters: /T# = Force line number #",
      "                      /I = Display some additional info",
      "",
      "Return values:         0 = ok",
      "                       1 = <DirFile> was empty",
      "                       2 = Invalid lines in <DirFile>",
      "                     100 = Environment variable not set",
  };
  return screen;
}

void Say(const std::string& line) {
  platform::WriteToStandardOutput(line + "\r\n");
}

namespace {

int Run(RunState& state, const std::vector<std::string>& environment) {
  if (state.words.empty()) {
    std::string screen;
    for (const std::string& line : UsageScreen()) screen += line + "\r\n";
    platform::WriteToStandardOutput(screen);
    return kExitOk;
  }
  if (auto stop = RequireEnvironment(state, environment)) return *stop;
  state.dir_file_name = state.words.front();
  ScanParameters(state);
  state.seed = SeedFromTime(platform::LocalTimeOfDay());
  if (auto stop = CountLines(state)) return *stop;
  SettleLineNumber(state);
  if (auto stop = RewriteList(state)) return *stop;

  // The list is replaced only once the results are out, so a line is never
  // gone from the list without having reached the caller. An unusable line
  // is dropped all the same: handing it out again would not help.
  if (auto problem = ChosenLineProblem(state)) {
    if (auto stop = ReplaceList(state)) return *stop;
    Say(*problem);
    return kExitInvalidLine;
  }
  SplitChosenLine(state);
  if (state.info)
    for (const std::string& line : InfoDisplay(state)) Say(line);
  if (auto stop = WriteResultFiles(state)) {
    DiscardRewrite(state);
    return *stop;
  }
  if (auto stop = ReplaceList(state)) return *stop;
  return kExitOk;
}

}  // namespace

int RunPickline(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment) {
  RunState state;
  state.words = ParameterWords(arguments);
  return Run(state, environment);
}
