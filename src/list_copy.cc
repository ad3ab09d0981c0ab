// The copy pass: the list without its chosen line into the rewrite, and
// what the list gains at its end until the rewrite has replaced it.

#include <algorithm>
#include <string>

#include "lines.h"
#include "list_steps.h"
#include "output.h"

namespace {

// A UTF-16 list's chosen line goes on in UTF-8. One that no UTF-8 can
// carry (a surrogate without its partner names no character) fails the
// run here, before any result is written or the list replaced, so that it
// stays in the list rather than come out under another name.
std::optional<ExitCode> DecodeChosenLine(const Request& request,
                                         StartOvers& start_overs, Turn& turn) {
  if (turn.text_form == TextForm::kBytes) return std::nullopt;
  std::string decoded;
  if (!Utf16ToUtf8(turn.text_form, turn.chosen_line, &decoded))
    return Fail(start_overs, turn, "cannot use", request.dir_file_name,
                "its line " + std::to_string(turn.line_number) +
                    " is not whole UTF-16 text (it holds half of a "
                    "surrogate pair), so it names no file");
  turn.chosen_line = std::move(decoded);
  return std::nullopt;
}

// A line too long to be kept while it was copied is read back from the
// list, into memory of exactly its size.
std::optional<ExitCode> ReadBackChosenLine(const Request& request,
                                           StartOvers& start_overs, Turn& turn,
                                           LineCopier& copier) {
  if (copier.chosen_line.size() == copier.chosen_length) {
    turn.chosen_line = std::move(copier.chosen_line);
    return DecodeChosenLine(request, start_overs, turn);
  }
  turn.chosen_line.resize(copier.chosen_length);
  std::size_t got = 0;
  std::string reason =
      platform::ReadAt(turn.list_file, turn.text_start + copier.chosen_start,
                       &turn.chosen_line[0], turn.chosen_line.size(), &got);
  if (reason.empty() && got != turn.chosen_line.size())
    reason = kListBecameShorter;
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                reason);
  return DecodeChosenLine(request, start_overs, turn);
}

// The list's bytes from `from` to `to`, written as they stand after what
// the writer holds; `from` becomes `to`.
std::optional<ExitCode> CopyListBytes(const Request& request,
                                      StartOvers& start_overs, Turn& turn,
                                      Writer& writer, std::uint64_t* from,
                                      std::uint64_t to) {
  if (*from == to) return std::nullopt;
  FlushWriter(writer);
  if (!writer.failure.empty())
    return Fail(start_overs, turn, "cannot write", turn.rewrite.name,
                writer.failure);
  std::uint64_t copied = 0;
  std::string reason = platform::CopyRange(turn.list_file, *from, to - *from,
                                           turn.rewrite.file, &copied);
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot write", turn.rewrite.name, reason);
  // What the system did not copy goes through the buffer.
  for (*from += copied; *from < to;) {
    const char* data = nullptr;
    std::size_t got = 0;
    reason = ReadListAt(turn.list_file, *from,
                        static_cast<std::size_t>(
                            std::min<std::uint64_t>(to - *from, kBlockSize)),
                        &data, &got);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
    if (got == 0)
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  kListBecameShorter);
    WriteBytes(writer, data, got);
    *from += got;
  }
  return std::nullopt;
}

// The last bytes of the list that the copy pass took, as the list holds
// them now: up to 64 of them, which a program that writes the list anew
// rather than appending to it changes, as good as always.
std::string ReadEndOfCopy(const Turn& turn, std::string* end) {
  const std::uint64_t size = std::min<std::uint64_t>(64, turn.copied.bytes);
  end->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  std::string reason =
      size == 0 ? std::string()
                : platform::ReadAt(turn.list_file, turn.copied.bytes - size,
                                   &(*end)[0], end->size(), &got);
  end->resize(got);
  return reason;
}

// The last bytes the copy pass took, into copied.end: from the buffer where it
// still holds them, as it does after the copy of a list of one block.
std::string TakeEndOfCopy(Turn& turn) {
  const std::uint64_t size = std::min<std::uint64_t>(64, turn.copied.bytes);
  const std::uint64_t from = turn.copied.bytes - size;
  if (const char* held = HeldListBytes(from, size)) {
    turn.copied.end.assign(held, static_cast<std::size_t>(size));
    return "";
  }
  return ReadEndOfCopy(turn, &turn.copied.end);
}

// Whether the list, as it stands now, only grew at its end since the copy
// pass took it.
bool OnlyGrew(const Turn& turn, const platform::FileVersion& now) {
  if (!now.known || now.size <= turn.copied.bytes) return false;
  std::string end;
  return ReadEndOfCopy(turn, &end).empty() && end == turn.copied.end;
}

}  // namespace

// The copy pass: the list without its chosen line into the temporary file,
// read once more to its end. Blocks that the count pass found to stand as
// they are to be written are copied from the file unseen, and whatever the
// count pass left in the buffer is not read again; a list that has changed
// since it was opened is read and scanned anew.
std::optional<ExitCode> CopyList(const Request& request,
                                 StartOvers& start_overs, Turn& turn) {
  LineCopier copier;
  copier.line_end = turn.list_line_end;
  copier.leave_out = turn.line_number;
  copier.find_nul = turn.count_from_record;
  copier.form = turn.text_form;
  Writer writer;
  writer.file = turn.rewrite.file;
  const platform::FileVersion now = platform::VersionOfOpenFile(turn.list_file);
  turn.copied.version = now;
  if (now == turn.list_file.version) {
    copier.facts = &turn.block_facts;
  } else {
    ForgetHeldListBytes();
    const char* data = nullptr;
    std::size_t got = 0;
    // Enough of the list's start to tell its form again.
    std::string reason = ReadListAt(turn.list_file, 0, 32, &data, &got);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
    const TextStart start = TextStartOf(data, got);
    // A list written anew in another form is counted anew.
    if (start.form != turn.text_form)
      return StartOverOrFail(request, start_overs, turn);
    turn.text_start = start.mark;
  }
  // The byte-order mark stays in front.
  WriteBytes(writer, MarkBytes(turn.text_form).data(), turn.text_start);
  // The bytes not yet written that go out as they stand.
  std::uint64_t unwritten_from = turn.text_start;
  std::uint64_t unwritten_to = turn.text_start;
  for (;;) {
    std::uint64_t from = 0;
    std::size_t size = 0;
    if (PassBlock(copier, &from, &size)) {
      from += turn.text_start;
      if (from != unwritten_to) {
        if (auto stop = CopyListBytes(request, start_overs, turn, writer,
                                      &unwritten_from, unwritten_to))
          return *stop;
        unwritten_from = from;
      }
      unwritten_to = from + size;
      continue;
    }
    if (auto stop = CopyListBytes(request, start_overs, turn, writer,
                                  &unwritten_from, unwritten_to))
      return *stop;
    // The end the list had as the pass began needs no read that finds
    // nothing more: what was added since is caught up with before the
    // replacement.
    const std::uint64_t at = turn.text_start + copier.bytes_fed;
    if (now.known && at == now.size) break;
    // Nor is anything asked for past it (ReadListBlock, list.cc).
    std::size_t wanted = NextBlockSize(copier, kBlockSize);
    if (now.known && at < now.size)
      wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(wanted, now.size - at));
    const char* data = nullptr;
    std::size_t got = 0;
    std::string reason = ReadListAt(turn.list_file, at, wanted, &data, &got);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
    if (got == 0) break;
    CopyBlock(copier, data, got, writer);
    unwritten_from = unwritten_to = turn.text_start + copier.bytes_fed;
  }
  std::int64_t lines_seen = FinishCopy(copier, writer);
  FlushWriter(writer);
  if (!writer.failure.empty())
    return Fail(start_overs, turn, "cannot write", turn.rewrite.name,
                writer.failure);
  if (copier.holds_nul)
    return Fail(start_overs, turn, "cannot use", request.dir_file_name,
                turn.text_form == TextForm::kBytes ? kHoldsNul : kHoldsNulUnit);
  if (copier.half_unit)
    return Fail(start_overs, turn, "cannot use", request.dir_file_name,
                kEndsInHalfUnit);
  // A recorded count that is not the list's own cost this pass; the run
  // counts first from now on.
  if (turn.count_from_record && lines_seen != turn.line_count) {
    start_overs.may_use_recorded_count = false;
    return StartOverOrFail(request, start_overs, turn);
  }
  if (lines_seen < turn.line_count)
    return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                kListBecameShorter);
  turn.copied.lines = lines_seen;
  turn.copied.open_end = copier.ended_open;
  turn.copied.bytes = turn.text_start + copier.bytes_fed;
  std::string reason = TakeEndOfCopy(turn);
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                reason);
  return ReadBackChosenLine(request, start_overs, turn, copier);
}

// Lines another program appended to the list since the copy pass go into
// the rewritten list too, as they stand, so that nothing appended is lost
// and nobody need start over for it. A list that changed otherwise makes
// the run start over.
std::optional<ExitCode> CatchUpWithAppends(const Request& request,
                                           StartOvers& start_overs,
                                           Turn& turn) {
  for (int round = 0; round < 100; ++round) {
    const platform::FileVersion now =
        platform::VersionOfOpenFile(turn.list_file);
    if (now == turn.copied.version) return std::nullopt;
    // An unended last line that the list then grew behind may have been the
    // first part of a line another program was appending (a write that
    // crosses a page can be read before it is whole): the rest would stand
    // as a line of its own behind it, and that part might be the line
    // handed out. The run reads the list again instead.
    if (turn.copied.open_end || !OnlyGrew(turn, now))
      return StartOverOrFail(request, start_overs, turn);
    Writer writer;
    writer.file = turn.rewrite.file;
    std::uint64_t from = turn.copied.bytes;
    turn.copied.appended_after = true;
    if (auto stop =
            CopyListBytes(request, start_overs, turn, writer, &from, now.size))
      return stop;
    FlushWriter(writer);
    if (!writer.failure.empty())
      return Fail(start_overs, turn, "cannot write", turn.rewrite.name,
                  writer.failure);
    std::string reason = platform::Sync(turn.rewrite.file);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot sync", turn.rewrite.name, reason);
    // Bytes added as they stand go on with whatever line they continue.
    turn.copied.open_end = false;
    turn.copied.bytes = now.size;
    turn.copied.version = now;
    reason = ReadEndOfCopy(turn, &turn.copied.end);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
  }
  return StartOverOrFail(request, start_overs, turn);
}

// What was appended to the old list in the moment between the last look
// and the replacement went into a file that no longer has a name; it is
// added to the new list. The line is handed out by then, so a failure here
// is said, and the run still ends as it would have.
void KeepLateAppends(const Request& request, Turn& turn,
                     const platform::FileIdentity& rewrite) {
  if (!turn.list_file.IsOpen()) return;
  const platform::FileVersion now = platform::VersionOfOpenFile(turn.list_file);
  if (now == turn.copied.version || !OnlyGrew(turn, now)) return;
  platform::File added;
  std::string reason =
      platform::OpenForAppending(turn.lock.folder(), turn.list_entry, &added);
  if (reason.empty() && !(added.identity == rewrite))
    reason = "the list was replaced by another program meanwhile";
  std::uint64_t from = turn.copied.bytes;
  // A copy that ended inside its last line wrote that line with an end it
  // did not have yet: what was appended since goes on with it, behind the
  // line's own bytes. (Where that line was the one handed out, its rest can
  // only follow as it stands.)
  if (reason.empty() && turn.copied.open_end &&
      turn.line_number != turn.copied.lines) {
    const std::string_view end =
        EncodedLineEnd(turn.text_form, turn.list_line_end);
    const std::string_view crlf =
        EncodedLineEnd(turn.text_form, LineEnd::kCrLf);
    const std::string_view cr = crlf.substr(0, crlf.size() / 2);
    const std::string_view lf = EncodedLineEnd(turn.text_form, LineEnd::kLf);
    const std::string& last = turn.copied.end;
    if (last.size() >= cr.size() &&
        last.compare(last.size() - cr.size(), cr.size(), cr) == 0) {
      // A last CR was ended in full; an LF behind it belongs to that end.
      const char* data = nullptr;
      std::size_t got = 0;
      reason = ReadListAt(turn.list_file, from, lf.size(), &data, &got);
      if (reason.empty() && got == lf.size() &&
          std::string_view(data, got) == lf)
        from += lf.size();
    } else {
      const platform::FileVersion written = platform::VersionOfOpenFile(added);
      if (written.known && written.size >= end.size())
        reason = platform::Resize(added, written.size - end.size());
    }
  }
  for (; reason.empty() && from < now.size;) {
    const char* data = nullptr;
    std::size_t got = 0;
    reason = ReadListAt(turn.list_file, from,
                        static_cast<std::size_t>(std::min<std::uint64_t>(
                            now.size - from, kBlockSize)),
                        &data, &got);
    if (reason.empty() && got == 0) break;
    if (reason.empty()) reason = platform::Write(added, data, got);
    from += got;
  }
  if (reason.empty() && added.IsOpen()) reason = platform::Sync(added);
  if (added.IsOpen()) {
    std::string close_reason = platform::Close(&added);
    if (reason.empty()) reason = close_reason;
  }
  if (!reason.empty())
    SayFileError("cannot keep the lines added meanwhile to",
                 request.dir_file_name, reason);
}
