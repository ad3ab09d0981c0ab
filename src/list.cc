// The list's names, the generator, and the count pass; what every stage of
// a turn falls back on when it fails; and the one buffer that the list is
// read through.

#include "list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ascii.h"
#include "folder_lock.h"
#include "lines.h"
#include "list_steps.h"
#include "output.h"

const char kListBecameShorter[] = "the list became shorter while it was read";
const char kHoldsNul[] = "it holds NUL bytes, so it is not a text list";
const char kHoldsNulUnit[] =
    "it is UTF-16 text that holds NUL characters, so it is not a text list";
const char kEndsInHalfUnit[] =
    "it is UTF-16 text that ends in half a character, so it is not a text "
    "list";

namespace {

// Large reads into a page-aligned buffer keep the kernel's copy fast; the
// buffer is static so that a run allocates nothing for it.
alignas(4096) char block[kBlockSize];
// The bytes of the list that `block` holds: held_size of them from
// held_offset on (none while held_size is 0). The copy pass takes what the
// count pass left there instead of reading it again.
std::uint64_t held_offset = 0;
std::size_t held_size = 0;

constexpr char kListKeepsChanging[] =
    "the list keeps changing: another program writes it while pickline works";

// The longest file name, in bytes, that the file systems in use take.
constexpr std::size_t kLongestName = 255;

std::uint32_t Advance(std::uint32_t& seed) {
  seed = seed * 134775813u + 1u;
  return seed >> 16;
}

// Reads the list's next block, which starts at `offset`, into `block`;
// `*size` is 0 at the end of the list. Nothing is asked for past `end`, the
// size the list had as it was opened (where it had one): what was added
// since is caught up with later, and a read past the end that a FUSE
// client knows has its kernel ask the client for the file's size first (a
// round trip to ceph-fuse).
std::string ReadListBlock(const platform::File& list, std::uint64_t offset,
                          std::uint64_t end, std::size_t* size) {
  const std::size_t wanted =
      end == 0 ? kBlockSize
               : static_cast<std::size_t>(std::min<std::uint64_t>(
                     kBlockSize, end > offset ? end - offset : 0));
  if (wanted == 0) {
    *size = 0;
    return "";
  }
  std::string reason = platform::Read(list, block, wanted, size);
  if (!reason.empty()) {
    held_size = 0;
    return reason;
  }
  // The end of the list leaves the block before it where it was.
  if (*size == 0) return reason;
  held_offset = offset;
  held_size = *size;
  return reason;
}

}  // namespace

std::string TemporaryName(const std::string& list_name, int attempt) {
  std::string::size_type last_component = list_name.find_last_of("\\/");
  last_component = last_component == std::string::npos ? 0 : last_component + 1;
  std::string name = list_name.substr(0, list_name.find('.', last_component));
  // A stem too long for the file system is cut, at the start of a UTF-8
  // character, so that the name with its four-byte end fits.
  std::size_t stem = name.size() - last_component;
  if (stem + 4 > kLongestName) {
    std::size_t cut = last_component + kLongestName - 4;
    while (cut > last_component &&
           (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  if (attempt == 0) return name + ".TMP";
  return name + ".TM" + static_cast<char>('0' + attempt);
}

std::uint32_t SeedFromTime(const platform::TimeOfDay& time) {
  std::uint32_t high =
      static_cast<std::uint32_t>(time.seconds * 256 + time.hundredths);
  std::uint32_t low =
      static_cast<std::uint32_t>(time.hours * 256 + time.minutes);
  return (high << 16) | low;
}

std::int64_t Draw(std::uint32_t& seed, std::int64_t n) {
  if (n <= 0) return 0;
  if (n <= 65536) return static_cast<std::int64_t>(Advance(seed)) % n;
  std::uint64_t high = Advance(seed);
  std::uint64_t low = Advance(seed);
  return static_cast<std::int64_t>((high * 65536 + low) %
                                   static_cast<std::uint64_t>(n));
}

void Skip(std::uint32_t& seed, std::uint64_t steps) {
  // One step is x -> a x + c; the step applied 2^k times is again of that
  // form, so `steps` is walked bit by bit.
  std::uint32_t multiplier = 1;
  std::uint32_t increment = 0;
  std::uint32_t step_multiplier = 134775813u;
  std::uint32_t step_increment = 1u;
  for (; steps > 0; steps >>= 1) {
    if (steps & 1) {
      multiplier *= step_multiplier;
      increment = increment * step_multiplier + step_increment;
    }
    step_increment = step_increment * step_multiplier + step_increment;
    step_multiplier *= step_multiplier;
  }
  seed = seed * multiplier + increment;
}

std::int64_t SettledLineNumber(const LineChoice& choice,
                               std::int64_t line_count) {
  if (choice.forced_line != 0) return std::min(choice.forced_line, line_count);
  // Runs in one hundredth of a second would otherwise all draw alike.
  std::uint32_t seed = choice.seed;
  Skip(seed, choice.clock_steps);
  return Draw(seed, line_count) + 1;
}

void DiscardRewrite(Turn& turn) {
  // What fails here changes nothing more: the run is ending with the failure
  // it has already met, and the list stays as it was.
  if (turn.rewrite.file.IsOpen())
    static_cast<void>(platform::Close(&turn.rewrite.file));
  // Removed while its lock is still held, so that the name is never gone
  // from under another run that has taken it meanwhile. Only once it is
  // gone does the lock file's record stop naming it.
  if (!turn.rewrite.exists ||
      platform::RemoveOwnFile(turn.lock.folder(), turn.rewrite.entry,
                              turn.rewrite.identity)
          .empty())
    turn.lock.ForgetTemporaryFile();
  turn.rewrite.exists = false;
  platform::GuardTemporaryFile(turn.lock.folder(), "", {}, 0);
  platform::ReleaseLock(&turn.rewrite.file);
  if (turn.list_file.IsOpen())
    static_cast<void>(platform::Close(&turn.list_file));
  turn.lock.Release();
}

std::optional<ExitCode> StartOverAfterPause(StartOvers& start_overs,
                                            Turn& turn) {
  DiscardRewrite(turn);
  start_overs.pause_first = true;
  return kStartOver;
}

std::optional<ExitCode> Fail(StartOvers& start_overs, Turn& turn,
                             const std::string& action, const std::string& name,
                             const std::string& reason) {
  // A file of a shared file system that went stale is opened anew: the run
  // opened it through a name that still led to the file the server had
  // replaced. A list that was there a moment ago and is gone when locked or
  // read is the same: GlusterFS's client opens the file it still knows by
  // that name, and its server then refuses the lock.
  const bool stale = platform::IsStale(reason) ||
                     ((action == "cannot read" || action == "cannot lock") &&
                      platform::IsGoneWhileOpen(reason));
  if (stale && start_overs.left > 0)
    return StartOverAfterPause(start_overs, turn);
  DiscardRewrite(turn);
  SayFileError(action, name, reason);
  return kExitFileFailure;
}

std::optional<ExitCode> StartOverOrFail(const Request& request,
                                        StartOvers& start_overs, Turn& turn) {
  if (start_overs.left > 0) {
    DiscardRewrite(turn);
    return kStartOver;
  }
  return Fail(start_overs, turn, "cannot replace", request.dir_file_name,
              kListKeepsChanging);
}

const char* HeldListBytes(std::uint64_t from, std::uint64_t size) {
  if (held_size > 0 && from >= held_offset &&
      from + size <= held_offset + held_size)
    return block + (from - held_offset);
  return nullptr;
}

std::string ReadListAt(const platform::File& list, std::uint64_t offset,
                       std::size_t size, const char** data, std::size_t* got) {
  if (const char* held = HeldListBytes(offset, size)) {
    *data = held;
    *got = size;
    return "";
  }
  const std::uint64_t kept_offset = held_offset;
  const std::size_t kept_size = held_size;
  held_size = 0;
  *data = block;
  std::string reason =
      platform::ReadAt(list, offset, block, std::min(size, kBlockSize), got);
  if (reason.empty() && *got == 0) {
    // The end of the list leaves the block before it where it was.
    held_offset = kept_offset;
    held_size = kept_size;
  } else if (reason.empty()) {
    held_offset = offset;
    held_size = *got;
  }
  return reason;
}

void ForgetHeldListBytes() { held_size = 0; }

std::optional<ExitCode> CountLines(const Request& request,
                                   StartOvers& start_overs, Turn& turn) {
  // Where the folder's lock file stands, the lock comes before the list's
  // name is so much as looked at, so that no run looks the name up while
  // another replaces the file: a GlusterFS client that did so could go on
  // giving the replaced file under that name for as long as runs kept
  // asking for it, and every run ended with 101.
  bool locked = turn.lock.TakeIfStanding(request.dir_file_name);
  platform::FileAccess access;
  std::string refusal;
  // In the folder locked, a list whose name ends in no link opens at once,
  // without a look at the name first; anything else (a link, no list, a
  // list that cannot be used) goes the long way, which also says why.
  bool opened = false;
  if (locked && platform::kListOpensWithoutLinks &&
      !NamesLockFile(request.dir_file_name) &&
      platform::OpenListFile(turn.lock.folder(),
                             platform::LastComponent(request.dir_file_name),
                             &turn.list_file)
          .empty()) {
    opened = true;
    access = turn.list_file.access;
    turn.list_location = request.dir_file_name;
  } else {
    turn.list_location =
        platform::ResolveLinks(request.dir_file_name, &access, &refusal);
  }
  // A co-user's link would make the run take a line out of a file of the
  // user's, and make its lock file beside it.
  if (!refusal.empty()) {
    DiscardRewrite(turn);
    SayFileError("cannot open", request.dir_file_name, refusal);
    return kExitFileFailure;
  }
  if (NamesLockFile(turn.list_location) ||
      NamesLockFile(request.dir_file_name)) {
    SayFileError("cannot use", request.dir_file_name,
                 "it has the name of the folder's lock file; give the list "
                 "another name");
    return kExitFileFailure;
  }
  // A link into another folder: the lock is that folder's.
  if (locked &&
      FolderOfList(turn.list_location) != FolderOfList(request.dir_file_name)) {
    turn.lock.Release();
    locked = false;
  }
  // Looked at and opened through the name the user gave, so that the
  // system's rules for links apply (a link it would not follow does not even
  // get a lock file made where it points); the link's target, where the
  // rewritten list goes, must be the file opened.
  if (!access.known) {
    // A shared file system's client may still know the name as the file
    // the server has just replaced.
    platform::RefreshNames(FolderOfList(turn.list_location));
    access = platform::AccessOfName(request.dir_file_name);
  }
  std::string reason;
  if (!access.known) {
    // No regular file to rewrite: the opening says why, and no lock file is
    // made for it. A list that has appeared meanwhile is taken in turn.
    reason = platform::OpenListFile(platform::Folder(), request.dir_file_name,
                                    &turn.list_file);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot open", request.dir_file_name,
                  reason);
    return StartOverOrFail(request, start_overs, turn);
  }
  if (!locked) {
    if (auto stop = turn.lock.Take(turn.list_location, &reason))
      if (reason.empty()) return *stop;
  }
  turn.list_entry = platform::LastComponent(turn.list_location);
  if (reason.empty() && !opened)
    reason = platform::OpenListFile(turn.lock.folder(), turn.list_entry,
                                    &turn.list_file);
  // The list was there a moment ago: a name that now leads nowhere is one a
  // shared file system's client has not caught up with.
  if (!reason.empty()) {
    if (platform::IsGoneWhileOpen(reason) && start_overs.left > 0)
      return StartOverAfterPause(start_overs, turn);
    return Fail(start_overs, turn, "cannot open", request.dir_file_name,
                reason);
  }
  // The list's own lock: should somebody replace the folder's lock file
  // while runs hold it, two runs could each hold a lock file of their own,
  // but never the lock of one list at once. The list must then still be
  // under its name: another run may have replaced it while this one waited.
  bool held = false;
  reason = platform::TryLockFile(turn.list_file, &held);
  if (reason.empty() && held)
    reason = platform::WaitForLockFile(
        turn.list_file,
        WaitNotice(request.dir_file_name, turn.list_file.access));
  if (!reason.empty())
    return Fail(start_overs, turn, "cannot lock", request.dir_file_name,
                reason);
  if (!(platform::IdentifyInFolder(turn.lock.folder(), turn.list_entry,
                                   false) == turn.list_file.identity) ||
      (turn.list_location != request.dir_file_name &&
       !(platform::IdentifyName(request.dir_file_name) ==
         turn.list_file.identity)))
    return StartOverOrFail(request, start_overs, turn);
  if (turn.list_file.identity == turn.lock.file().identity)
    return Fail(start_overs, turn, "cannot use", request.dir_file_name,
                "it is the folder's lock file");
  // A shared file system's client may still give, under the list's name,
  // the file that a run on another machine has just replaced. The list
  // that the lock file records, as the last run left it, is the file the
  // name leads to: nothing but a run under the lock replaces it, and a
  // replaced file's own lock would fail on the server. Any other file
  // opened by the name (or any after a turn that started over) has the
  // folder read anew, which makes the client learn the server's names, and
  // the name looked at again.
  const bool recorded_as_found = turn.lock.RecordsList(turn.list_file);
  if ((start_overs.started_over || !recorded_as_found) &&
      platform::RefreshNames(turn.lock.folder(), turn.lock.file()) &&
      !(platform::IdentifyInFolder(turn.lock.folder(), turn.list_entry,
                                   false) == turn.list_file.identity))
    return StartOverOrFail(request, start_overs, turn);
  turn.lock.FitToList(turn.list_file.access);
  LineCounter counter;
  counter.facts = &turn.block_facts;
  // A fact for each block the list's size foretells, made room for at once:
  // growing the room step by step would hold the old and the new at once.
  turn.block_facts.reserve(
      static_cast<std::size_t>(turn.list_file.version.size / kBlockSize + 1));
  // The whole file is read, behind a Ctrl-Z too, since it is all written
  // back; a NUL anywhere means it is no list at all. A list that the lock
  // file records, just as this run found it, has its lines counted there:
  // only its first block is read here, for what its first bytes tell, and
  // the copy pass reads the rest once and checks the count.
  const ListFacts& recorded = turn.lock.recorded_list();
  const bool count_recorded = start_overs.may_use_recorded_count &&
                              recorded_as_found && recorded.lines > 0;
  ForgetHeldListBytes();
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    reason = ReadListBlock(turn.list_file, offset, turn.list_file.version.size,
                           &got);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
    if (got == 0) break;
    // A byte-order mark in front belongs to no line.
    std::size_t mark = 0;
    if (offset == 0) {
      const TextStart start = TextStartOf(block, got);
      mark = start.mark;
      turn.text_start = mark;
      turn.text_form = start.form;
      counter.form = start.form;
    }
    CountBlock(counter, block + mark, got - mark);
    if (counter.holds_nul)
      return Fail(
          start_overs, turn, "cannot use", request.dir_file_name,
          turn.text_form == TextForm::kBytes ? kHoldsNul : kHoldsNulUnit);
    offset += got;
    if (count_recorded && counter.first_end != FirstLineEnd::kNotYet &&
        counter.first_end != FirstLineEnd::kCrLast) {
      turn.count_from_record = true;
      break;
    }
    // A block that ends where the opening saw the list end needs no read
    // that finds nothing more: the copy pass sees any change since then.
    if (got < kBlockSize && offset == turn.list_file.version.size) break;
  }
  if (counter.half_unit && !counter.text_ended && !turn.count_from_record)
    return Fail(start_overs, turn, "cannot use", request.dir_file_name,
                kEndsInHalfUnit);
  turn.line_count =
      turn.count_from_record ? recorded.lines : CountedLines(counter);
  turn.list_line_end = ListLineEnd(
      counter, platform::kLineEnd == "\n" ? LineEnd::kLf : LineEnd::kCrLf);
  if (turn.line_count == 0) {
    // Nothing was written: letting go of the list and the folder is all.
    DiscardRewrite(turn);
    return kExitListEmpty;
  }
  return std::nullopt;
}

std::optional<ExitCode> RefuseListOfBareNames(const Request& request,
                                              StartOvers& start_overs,
                                              Turn& turn) {
  const std::uint64_t end = turn.list_file.version.size;
  for (std::uint64_t from = turn.text_start; from < end;) {
    const char* data = nullptr;
    std::size_t got = 0;
    std::string reason =
        ReadListAt(turn.list_file, from,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(end - from, kBlockSize)),
                   &data, &got);
    if (!reason.empty())
      return Fail(start_overs, turn, "cannot read", request.dir_file_name,
                  reason);
    if (got == 0) break;
    if (turn.text_form != TextForm::kBytes) {
      bool text_ended = false;
      if (HoldsFolderSign(turn.text_form, data, got, &text_ended))
        return std::nullopt;
      if (text_ended) break;
      from += got;
      continue;
    }
    // Behind a Ctrl-Z stand no lines.
    const void* ctrl_z = std::memchr(data, 26, got);
    const std::size_t text =
        ctrl_z == nullptr
            ? got
            : static_cast<std::size_t>(static_cast<const char*>(ctrl_z) - data);
    for (std::size_t i = 0; i < text; ++i)
      if (data[i] == '\\' || data[i] == '/') return std::nullopt;
    if (ctrl_z != nullptr) break;
    from += got;
  }
  DiscardRewrite(turn);
  SayFileError("cannot use", request.dir_file_name,
               "its lines are file names without a folder; make the list "
               "with folders, as DIR /S /B *.MP3 > SONGS.LST or find \"$PWD\" "
               "-name '*.mp3' > songs.lst do");
  return kExitFileFailure;
}
