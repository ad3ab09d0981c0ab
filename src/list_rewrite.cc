// The rewrite's making and naming, with the checks that keep the result
// files apart from the list and its temporary file, and the rewrite put in
// the list's place.

#include <string>

#include "ascii.h"
#include "folder_lock.h"
#include "lines.h"
#include "list.h"
#include "list_steps.h"
#include "output.h"

namespace {

// The result file among the two that is `file`, or nullptr.
const std::string* ResultFileThatIs(const Request& request,
                                    const platform::FileIdentity results[2],
                                    const platform::FileIdentity& file) {
  if (results[0] == file) return &request.path_file_name;
  if (results[1] == file) return &request.name_file_name;
  return nullptr;
}

// A temporary file that cannot be made where the folder may not be written
// is said as the folder's trouble.
std::optional<ExitCode> FailToCreate(StartOvers& start_overs, Turn& turn,
                                     const std::string& name,
                                     const std::string& reason) {
  if (!platform::IsPermissionRefused(reason))
    return Fail(start_overs, turn, "cannot create", name, reason);
  return Fail(start_overs, turn, "cannot write in",
              FolderShown(turn.list_location), kFolderNotWritable);
}

// The temporary file's names that a run tries: the ten that anybody can
// foresee, then a few that nobody can guess, so that files standing under
// the ten (a co-user's, or leftovers not provably the tool's) never stop a
// run, and stay as they are.
constexpr int kForeseenNames = 10;
constexpr int kNamesToTry = kForeseenNames + 3;

// The temporary file's name for `attempt`, or "" where that name is the
// list's own (as a file system that ignores case would see it), or where
// the system gives no random name.
std::string TemporaryNameToTry(const std::string& list_location, int attempt) {
  if (attempt >= kForeseenNames) {
    const std::string token = platform::RandomToken();
    if (token.empty()) return "";
    const std::string first = TemporaryName(list_location, 0);
    // base.TMP: base.TOKEN.TMP
    return first.substr(0, first.size() - 3) + token +
           first.substr(first.size() - 4);
  }
  std::string name = TemporaryName(list_location, attempt);
  if (EqualIgnoringAsciiCase(name, list_location)) return "";
  return name;
}

// Creates the temporary file: one without a name where the file system
// makes such files, which a run that dies leaves nothing of; otherwise
// under the first of its names that is neither the list's own name, nor
// another name of the list, nor held by another live run, marked and
// recorded in the lock file as soon as it is made, so that the next run can
// tell it was this run's. A result file standing under one of those names stops
// the run before it is touched.
std::optional<ExitCode> CreateTemporaryFile(
    const Request& request, StartOvers& start_overs, Turn& turn,
    const platform::FileIdentity& list,
    const platform::FileIdentity results[2]) {
  bool supported = false;
  std::string reason = platform::CreateUnnamedFile(
      turn.lock.folder(), &turn.rewrite.file, &supported);
  // A file without a name is said as the folder's or, once made, as the
  // list's: a message never names a file that was never made.
  if (supported) {
    if (!reason.empty() && !platform::IsPermissionRefused(reason))
      return Fail(start_overs, turn, "cannot write in",
                  FolderShown(turn.list_location), reason);
    if (!reason.empty())
      return FailToCreate(start_overs, turn, request.dir_file_name, reason);
    turn.rewrite.unnamed = true;
    turn.rewrite.name = request.dir_file_name;
    turn.rewrite.identity = turn.rewrite.file.identity;
    return std::nullopt;
  }
  for (int attempt = 0; attempt < kNamesToTry; ++attempt) {
    std::string name = TemporaryNameToTry(turn.list_location, attempt);
    if (name.empty()) continue;
    const std::string entry = platform::LastComponent(name);
    // Held from the creation to the record, so that an interrupt never
    // leaves the new file without the record the next run removes it by.
    platform::HoldInterrupts();
    bool taken = false;
    reason = platform::CreateTemporaryFile(turn.lock.folder(), entry,
                                           &turn.rewrite.file, &taken);
    if (reason.empty() && !taken) {
      // What ties the file to the record: only its writer can mark it, and
      // the record names it only once it is marked, so a run killed in
      // between leaves a file that no record names, which stays. A file
      // left unmarked (a file system without such marks) is never taken
      // for a leftover either.
      if (const std::string mark = turn.lock.MarkFor(entry); !mark.empty())
        static_cast<void>(platform::MarkTemporaryFile(turn.rewrite.file, mark));
      turn.rewrite.name = name;
      turn.rewrite.entry = entry;
      turn.rewrite.identity = turn.rewrite.file.identity;
      turn.rewrite.exists = true;
      reason = turn.lock.RecordTemporaryFile(entry, turn.rewrite.identity,
                                             turn.list_file.identity);
      if (!reason.empty()) {
        platform::ReleaseInterrupts();
        return Fail(start_overs, turn, "cannot record", turn.lock.name(),
                    reason);
      }
      platform::GuardTemporaryFile(turn.lock.folder(), entry, turn.lock.file(),
                                   ClearedLockRecordSize());
    }
    platform::ReleaseInterrupts();
    if (!reason.empty()) return FailToCreate(start_overs, turn, name, reason);
    if (!taken) return std::nullopt;
    // Whatever stands under a taken name is left as it is; what it is only
    // matters then, so a free name costs no look.
    platform::FileIdentity existing =
        platform::IdentifyInFolder(turn.lock.folder(), entry, true);
    if (const std::string* result =
            ResultFileThatIs(request, results, existing);
        result != nullptr && !(existing == list))
      return Fail(start_overs, turn, "cannot write", *result,
                  "it is the list or its temporary file");
  }
  return Fail(start_overs, turn, "cannot create",
              TemporaryName(turn.list_location, 0),
              "no free name for the temporary file");
}

// Gives the temporary file made without a name the first of its names that
// nothing stands under, recorded in the lock file just before, so that the
// next run can tell it was this run's should this one die before the list
// is replaced. Interrupts are held by the caller.
std::optional<ExitCode> NameRewrite(StartOvers& start_overs, Turn& turn) {
  for (int attempt = 0; attempt < kNamesToTry; ++attempt) {
    std::string name = TemporaryNameToTry(turn.list_location, attempt);
    if (name.empty()) continue;
    const std::string entry = platform::LastComponent(name);
    std::string reason = turn.lock.RecordTemporaryFile(
        entry, turn.rewrite.identity, turn.list_file.identity);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot record", turn.lock.name(), reason);
    // Marked for the name it is about to get (see CreateTemporaryFile).
    if (const std::string mark = turn.lock.MarkFor(entry); !mark.empty())
      static_cast<void>(platform::MarkTemporaryFile(turn.rewrite.file, mark));
    bool taken = false;
    reason = platform::NameUnnamedFile(turn.lock.folder(), turn.rewrite.file,
                                       entry, &taken);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot create", name, reason);
    if (taken) continue;
    turn.rewrite.name = name;
    turn.rewrite.entry = entry;
    turn.rewrite.exists = true;
    return std::nullopt;
  }
  return Fail(start_overs, turn, "cannot create",
              TemporaryName(turn.list_location, 0),
              "no free name for the temporary file");
}

// Whether `name`, a result file's name, is one of the temporary file's
// names in the list's folder.
bool NamesATemporaryName(const Turn& turn, const std::string& name) {
  // The names differ in their last letter only: .TMP, .TM1 to .TM9.
  const std::string entry = platform::LastComponent(name);
  const std::string first =
      platform::LastComponent(TemporaryName(turn.list_location, 0));
  if (entry.size() != first.size() ||
      entry.compare(0, entry.size() - 1, first, 0, first.size() - 1) != 0 ||
      !(entry.back() == 'P' || (entry.back() >= '1' && entry.back() <= '9')))
    return false;
  const std::string folder = FolderOfList(name);
  return platform::IdentifyName(folder.empty() ? "." : folder) ==
         platform::IdentifyFolder(turn.lock.folder());
}

}  // namespace

std::optional<ExitCode> RewriteList(const Request& request,
                                    StartOvers& start_overs, Turn& turn) {
  // The result files are written while both the list and its temporary file
  // still exist, so neither may be one of them; where they exist already,
  // that is known before anything is touched.
  platform::FileIdentity list = platform::IdentifyOpenFile(turn.list_file);
  // Without the list's identity the checks could not see a result file
  // that is the list.
  if (!list.exists)
    return Fail(start_overs, turn, "cannot inspect", request.dir_file_name,
                "the system did not tell the file's identity");
  std::string result_refusals[2];
  const platform::FileIdentity results[2] = {
      platform::LookAtResultName(request.path_file_name, &result_refusals[0],
                                 &turn.result_places[0]),
      platform::LookAtResultName(request.name_file_name, &result_refusals[1],
                                 &turn.result_places[1],
                                 &turn.result_places[0])};
  if (const std::string* result = ResultFileThatIs(request, results, list))
    return Fail(start_overs, turn, "cannot write", *result,
                "it is the list or its temporary file");
  if (const std::string* result =
          ResultFileThatIs(request, results, turn.lock.file().identity))
    return Fail(start_overs, turn, "cannot write", *result,
                "it is the folder's lock file");
  const std::string* result_names[] = {&request.path_file_name,
                                       &request.name_file_name};
  for (int i = 0; i < 2; ++i) {
    if (!result_refusals[i].empty())
      return Fail(start_overs, turn, "cannot write", *result_names[i],
                  result_refusals[i]);
    // The temporary file gets its name only later, where it is made
    // without one: none of its names may be a result file's.
    if (NamesATemporaryName(turn, *result_names[i]))
      return Fail(start_overs, turn, "cannot write", *result_names[i],
                  "it is the list or its temporary file");
  }
  // A list that the last run left as the lock file records it carries that
  // run's mark: its token serves this run too.
  if (turn.count_from_record) turn.lock.AdoptRecordedProof();
  if (auto stop =
          CreateTemporaryFile(request, start_overs, turn, list, results))
    return *stop;
  // A file system that made no file without a name, where the lock file
  // recorded the list just as this run found it, so took a second write
  // into it, is a shared one's FUSE client of those that the record is
  // written on (CephFS's, GlusterFS's): neither trades names, and neither
  // need be asked what it is.
  turn.on_shared_fuse_client =
      !turn.rewrite.unnamed && turn.lock.list_found_recorded() &&
      platform::TakeForSharedFuseClient(turn.list_file);
  const std::string& temporary = turn.rewrite.name;

  // A result name that named no file may now name the new temporary file
  // (the name itself, or a link to it); one that named a file names that
  // one still.
  platform::FileIdentity rewrite = turn.rewrite.identity;
  if (!rewrite.exists)
    return Fail(start_overs, turn, "cannot inspect", temporary,
                "the system did not tell the file's identity");
  for (int i = 0; i < 2; ++i) {
    if (!results[i].exists && !turn.rewrite.unnamed &&
        platform::IdentifyName(*result_names[i]) == rewrite)
      return Fail(start_overs, turn, "cannot write", *result_names[i],
                  "it is the list or its temporary file");
  }

  if (auto stop = CopyList(request, start_overs, turn)) return *stop;

  std::string reason =
      platform::CopyOwnerAndMode(turn.list_file, turn.rewrite.file);
  // Without root, a new file takes one of its maker's groups only: a list
  // of the user's whose group is not one of theirs (copied with sudo, then
  // given to them) cannot keep it.
  const platform::FileAccess& access = turn.list_file.access;
  if (!reason.empty() && platform::IsPermissionRefused(reason) &&
      access.known && platform::OwnedByThisProcess(access) &&
      !platform::InOwnGroups(access.group))
    return Fail(start_overs, turn, "cannot keep the group of",
                request.dir_file_name,
                "its group \"" + Visible(platform::GroupName(access.group)) +
                    "\" is not one of yours; give it one of yours (chgrp), "
                    "or copy the list without sudo");
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot set the permissions of", temporary,
                reason);
  return std::nullopt;
}

void PutChosenLineBack(const Request& request, const Turn& turn) {
  // A UTF-16 list gets the line back in its own form.
  std::string line = turn.text_form == TextForm::kBytes
                         ? turn.chosen_line
                         : Utf8ToUtf16(turn.text_form, turn.chosen_line);
  line += EncodedLineEnd(turn.text_form, turn.list_line_end);
  platform::File list;
  std::string reason =
      platform::OpenForAppending(turn.lock.folder(), turn.list_entry, &list);
  if (reason.empty()) reason = platform::Write(list, line.data(), line.size());
  if (reason.empty()) reason = platform::Sync(list);
  if (list.IsOpen()) {
    std::string close_reason = platform::Close(&list);
    if (reason.empty()) reason = close_reason;
  }
  if (!reason.empty())
    SayFileError("cannot put the chosen line back into", request.dir_file_name,
                 reason);
}

std::optional<ExitCode> ReplaceList(const Request& request,
                                    StartOvers& start_overs, Turn& turn,
                                    bool print_chosen_line) {
  // Flushed only now, after the result files: the small flushes of the
  // result files first and the larger one of the new list after them took
  // an ext4 disk about 60 µs less a run than the other way round.
  const std::string& temporary = turn.rewrite.name;
  const platform::FileIdentity rewrite = turn.rewrite.identity;
  std::string reason = platform::Sync(turn.rewrite.file);
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot sync", temporary, reason);
  // A program that writes the list without taking the lock (one that
  // appends to it, or puts a new list in its place) must not have its
  // change undone: the list must still be the very file the copy pass read,
  // as it read it, but for lines appended since. The looks come as late as
  // they can, after the flush, which takes longest.
  if (auto stop = CatchUpWithAppends(request, start_overs, turn)) return stop;
  // What the next run may count the lines from; appended lines were not
  // counted.
  ListFacts written;
  if (!turn.copied.appended_after) {
    written.identity = rewrite;
    written.version = platform::VersionOfOpenFile(turn.rewrite.file);
    written.lines = turn.copied.lines - 1;
  }
  reason = platform::Close(&turn.rewrite.file);
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot close", temporary, reason);
  // Closing forgets the identity; the replacement looks for it before it
  // trades anything back.
  turn.rewrite.file.identity = rewrite;
  // Replacing the list releases its lock, and the next run may then create
  // a temporary file of the same name; an interrupt handled before this run
  // forgets its own would remove that one.
  platform::HoldInterrupts();
  // The record the next run needs should this one die from here on names
  // the file as it is about to take its part in the replacement.
  std::optional<ExitCode> stop;
  if (turn.rewrite.unnamed) {
    stop = NameRewrite(start_overs, turn);
  } else {
    reason = turn.lock.RecordTemporaryFile(turn.rewrite.entry, rewrite,
                                           turn.list_file.identity);
    if (!reason.empty())
      stop = Fail(start_overs, turn, "cannot record", turn.lock.name(), reason);
  }
  if (stop) {
    platform::ReleaseInterrupts();
    return stop;
  }
  // The old list comes out under the temporary name in the trade, and is
  // removed just after; marked as the rewrite is, so that the next run can
  // tell it for a leftover should this one die in between, unless it
  // carries that mark already: the last run's rewrite under the first name,
  // whose token this run took. Another user's list would not be removed as
  // a leftover anyway.
  const bool first_name =
      turn.rewrite.entry ==
      platform::LastComponent(TemporaryName(turn.list_location, 0));
  if (!(first_name && turn.lock.adopted_proof()) &&
      platform::OwnedByThisProcess(turn.list_file.access))
    if (const std::string mark = turn.lock.MarkFor(turn.rewrite.entry);
        !mark.empty())
      static_cast<void>(platform::MarkTemporaryFile(turn.list_file, mark));
  std::string replace_reason;
  const platform::Replacement replaced = platform::ReplaceLockedFile(
      turn.lock.folder(), turn.rewrite.entry, turn.list_entry, &turn.list_file,
      &turn.rewrite.file, turn.on_shared_fuse_client, &replace_reason);
  if (replaced == platform::Replacement::kToReplaced) {
    platform::ReleaseInterrupts();
    return StartOverOrFail(request, start_overs, turn);
  }
  if (replaced == platform::Replacement::kDone) {
    turn.rewrite.exists = false;
    turn.lock.RecordReplacedList(written, first_name);
    KeepLateAppends(request, turn, rewrite);
  } else if (replaced != platform::Replacement::kNotDone) {
    // The rewrite is the list, or was put back over: no longer under the
    // temporary name either way.
    turn.rewrite.exists = false;
  }
  DiscardRewrite(turn);
  if (replaced == platform::Replacement::kNotDone) {
    platform::ReleaseInterrupts();
    SayFileError("cannot replace", request.dir_file_name, replace_reason);
    return kExitFileFailure;
  }
  if (replaced == platform::Replacement::kPutBack) {
    platform::ReleaseInterrupts();
    SayFileError("cannot flush the folder of", request.dir_file_name,
                 replace_reason + "; the list is as it was");
    return kExitFileFailure;
  }
  if (replaced == platform::Replacement::kUnsure) {
    // The line is out of the list as it stands, but the device may still
    // hold the old list: it is named, so that it is not lost either way.
    SayFileError("cannot flush the folder of", request.dir_file_name,
                 replace_reason + "; the line \"" + Visible(turn.chosen_line) +
                     "\" is out of the list, but may come back after a "
                     "restart");
    return kExitFileFailure;
  }
  // Past this point the line is out of the list for good, so the run must
  // hand it out: an interrupt from here on waits until the run has ended,
  // which discards it, and the run ends as it would have without it. The
  // line is printed after the lock is let go, so that a slow reader holds
  // up no other run.
  std::string print_reason;
  if (print_chosen_line) {
    print_reason = PrintLine(turn.chosen_line);
    if (!print_reason.empty()) PutChosenLineBack(request, turn);
  }
  if (!print_reason.empty()) {
    SayFileError("cannot write", "standard output", print_reason);
    return kExitFileFailure;
  }
  return std::nullopt;
}
