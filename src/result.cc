#include "result.h"

#include "lines.h"
#include "output.h"

namespace {

// Where the chosen line splits: its last backslash or, failing that, its
// last forward slash, as lists written by Unix tools have them.
std::string_view::size_type SplitPosition(std::string_view line) {
  std::string_view::size_type backslash = line.rfind('\\');
  return backslash != std::string_view::npos ? backslash : line.rfind('/');
}

}  // namespace

bool HasFolderPart(std::string_view line) {
  return line.find_first_of("\\/") != std::string_view::npos;
}

std::optional<std::string> ChosenLineProblem(const Request& request,
                                             std::string_view chosen_line) {
  if (chosen_line.empty())
    return "Pickline warning: Blank line in \"" +
           Visible(request.words.front()) + "\"!";
  if (!request.print_mode && !HasFolderPart(chosen_line))
    return std::string("Fehler: Kein Backslash gefunden!");
  return std::nullopt;
}

LineParts SplitChosenLine(std::string_view chosen_line) {
  std::string_view::size_type split = SplitPosition(chosen_line);
  if (split == std::string_view::npos) return {{}, chosen_line};
  return {chosen_line.substr(0, split), chosen_line.substr(split + 1)};
}

std::vector<InfoLine> InfoDisplay(std::int64_t line_number,
                                  const LineParts& parts) {
  return {{"Zufallszahl: " + std::to_string(line_number), {}},
          {"Pfad:        ", parts.directory},
          {"Datei:       ", parts.file_name}};
}

namespace {

struct ResultFile {
  const std::string* name;
  std::string_view text;
  platform::File file;
  bool created = false;
  bool in_utf16 = false;
};

std::string WriteLine(ResultFile& result) {
  // A pipe whose reader is slow holds the folder's lock, and every other
  // run with it: the wait is told.
  const std::string notice =
      result.file.regular ? std::string()
                          : "Pickline: waiting for \"" + Visible(*result.name) +
                                "\": its reader takes nothing in\n";
  // A short line goes out in one write; a long one without a copy.
  std::string reason;
  if (result.in_utf16) {
    const std::string bytes = ResultFileBytes(result.text, true);
    reason =
        platform::WriteResult(result.file, bytes.data(), bytes.size(), notice);
    if (!reason.empty()) {
      static_cast<void>(platform::Close(&result.file));
      return reason;
    }
    return platform::CutAndClose(&result.file, bytes.size());
  }
  if (result.text.size() < 4096) {
    std::string line(result.text);
    line += platform::kLineEnd;
    reason =
        platform::WriteResult(result.file, line.data(), line.size(), notice);
  } else {
    reason = platform::WriteResult(result.file, result.text.data(),
                                   result.text.size(), notice);
    if (reason.empty())
      reason = platform::WriteResult(result.file, platform::kLineEnd.data(),
                                     platform::kLineEnd.size(), notice);
  }
  if (!reason.empty()) {
    // The write's failure is the one to report.
    static_cast<void>(platform::Close(&result.file));
    return reason;
  }
  return platform::CutAndClose(&result.file,
                               result.text.size() + platform::kLineEnd.size());
}

}  // namespace

std::string ResultFileBytes(std::string_view text, bool in_utf16) {
  if (!in_utf16) return std::string(text) + std::string(platform::kLineEnd);
  return std::string(MarkBytes(TextForm::kUtf16Le)) +
         Utf8ToUtf16(TextForm::kUtf16Le, text) +
         std::string(EncodedLineEnd(TextForm::kUtf16Le, LineEnd::kCrLf));
}

std::optional<ExitCode> WriteResultFiles(const Request& request,
                                         const LineParts& parts,
                                         platform::ResultPlace (&places)[2],
                                         std::vector<CreatedFile>& created,
                                         bool in_utf16) {
  // The name file is written second, so when both variables name one file
  // it ends up holding the file-name part.
  ResultFile results[] = {
      {&request.path_file_name, parts.directory, {}, false, in_utf16},
      {&request.name_file_name, parts.file_name, {}, false, in_utf16}};
  const std::string* failed = nullptr;
  std::string reason;
  for (int i = 0; i < 2; ++i) {
    ResultFile& result = results[i];
    reason = platform::OpenResultFile(*result.name, &places[i], &result.file,
                                      &result.created);
    if (!reason.empty()) {
      failed = result.name;
      break;
    }
    if (result.created)
      created.push_back(
          {*result.name, platform::IdentifyOpenFile(result.file)});
  }
  // The second place may share the first one's folder.
  platform::ForgetResultPlace(&places[1]);
  platform::ForgetResultPlace(&places[0]);
  // One file under both names is written through two handles: each cut
  // must go by its size then, not by the size the opening saw.
  if (failed == nullptr &&
      results[0].file.identity == results[1].file.identity) {
    results[0].file.version = {};
    results[1].file.version = {};
  }
  for (ResultFile& result : results) {
    if (failed != nullptr) break;
    reason = WriteLine(result);
    if (!reason.empty()) failed = result.name;
  }
  if (failed == nullptr) return std::nullopt;
  // A file that this run created goes again; one that stood before keeps
  // whatever was written to it.
  for (ResultFile& result : results)
    if (result.file.IsOpen()) static_cast<void>(platform::Close(&result.file));
  RemoveCreatedResultFiles(created);
  SayFileError("cannot write", *failed, reason);
  return kExitFileFailure;
}

void RemoveCreatedResultFiles(std::vector<CreatedFile>& created) {
  // The run ends with the failure it has met; what fails here changes
  // nothing more. A co-user may have put another file under the name since.
  for (const CreatedFile& file : created)
    static_cast<void>(platform::RemoveOwnResultFile(file.name, file.identity));
  created.clear();
}
