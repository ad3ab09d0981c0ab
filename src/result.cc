#include "result.h"

#include "list.h"

std::optional<std::string> ChosenLineProblem(const RunState& state) {
  if (state.chosen_line.empty())
    return "Pickline warning: Blank line in \"" + state.words.front() + "\"!";
  if (state.chosen_line.find('\\') == std::string::npos)
    return std::string("Fehler: Kein Backslash gefunden!");
  return std::nullopt;
}

void SplitChosenLine(RunState& state) {
  std::string::size_type backslash = state.chosen_line.rfind('\\');
  state.directory_part = state.chosen_line.substr(0, backslash);
  state.file_name_part = state.chosen_line.substr(backslash + 1);
}

std::vector<std::string> InfoDisplay(const RunState& state) {
  return {"Zufallszahl: " + std::to_string(state.line_number),
          "Pfad:        " + state.directory_part,
          "Datei:       " + state.file_name_part};
}

std::optional<ExitCode> WriteResultFiles(const RunState& state) {
  // The name file is written second, so when both variables name one file
  // it ends up holding the file-name part.
  const struct {
    const std::string* file;
    const std::string* text;
  } results[] = {{&state.path_file_name, &state.directory_part},
                 {&state.name_file_name, &state.file_name_part}};
  for (const auto& result : results) {
    std::string reason =
        platform::WriteWholeFile(*result.file, *result.text + "\r\n");
    if (!reason.empty()) {
      SayFileError("cannot write", *result.file, reason);
      return kExitFileFailure;
    }
  }
  return std::nullopt;
}
