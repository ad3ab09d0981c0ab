#include "list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ascii.h"
#include "folder_lock.h"
#include "lines.h"
#include "output.h"

namespace {

// Large reads into a page-aligned buffer keep the kernel's copy fast; the
// buffer is static so that a run allocates nothing for it.
constexpr std::size_t kBlockSize = 256 * 1024;
alignas(4096) char block[kBlockSize];
// The bytes of the list that `block` holds: held_size of them from
// held_offset on (none while held_size is 0). The copy pass takes what the
// count pass left there instead of reading it again.
std::uint64_t held_offset = 0;
std::size_t held_size = 0;

constexpr char kListBecameShorter[] =
    "the list became shorter while it was read";
constexpr char kHoldsNul[] = "it holds NUL bytes, so it is not a text list";
constexpr char kListKeepsChanging[] =
    "the list keeps changing: another program writes it while pickline works";

// The longest file name, in bytes, that the file systems in use take.
constexpr std::size_t kLongestName = 255;

std::uint32_t Advance(std::uint32_t& seed) {
  seed = seed * 134775813u + 1u;
  return seed >> 16;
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

void SettleLineNumber(RunState& state) {
  if (state.line_number > state.line_count)
    state.line_number = state.line_count;
  if (state.line_number == 0) {
    // Runs in one hundredth of a second would otherwise all draw alike.
    Skip(state.seed, state.clock_steps);
    state.line_number = Draw(state.seed, state.line_count) + 1;
  }
}

void DiscardRewrite(RunState& state) {
  // What fails here changes nothing more: the run is ending with the failure
  // it has already met, and the list stays as it was.
  if (state.temporary_file.IsOpen())
    static_cast<void>(platform::Close(&state.temporary_file));
  // Removed while its lock is still held, so that the name is never gone
  // from under another run that has taken it meanwhile. Only once it is
  // gone does the lock file's record stop naming it.
  if (!state.temporary_exists ||
      platform::RemoveOwnFile(state.folder, state.temporary_entry,
                              state.temporary_identity)
          .empty())
    ForgetTemporaryFile(state);
  state.temporary_exists = false;
  platform::GuardTemporaryFile(state.folder, "", {}, 0);
  platform::ReleaseLock(&state.temporary_file);
  if (state.list_file.IsOpen())
    static_cast<void>(platform::Close(&state.list_file));
  UnlockFolder(state);
}

namespace {

// Lets go of everything for a turn that starts over once a shared file
// system's client has had a moment to catch up with its server.
std::optional<ExitCode> StartOverAfterPause(RunState& state) {
  DiscardRewrite(state);
  state.pause_before_start_over = true;
  return kStartOver;
}

std::optional<ExitCode> Fail(RunState& state, const std::string& action,
                             const std::string& name,
                             const std::string& reason) {
  // A file of a shared file system that went stale is opened anew: the run
  // opened it through a name that still led to the file the server had
  // replaced. A list that was there a moment ago and is gone when read is
  // the same.
  const bool stale =
      platform::IsStale(reason) ||
      (action == "cannot read" && platform::IsGoneWhileOpen(reason));
  if (stale && state.start_overs_left > 0) return StartOverAfterPause(state);
  DiscardRewrite(state);
  SayFileError(action, name, reason);
  return kExitFileFailure;
}

// The list changed under the run: it starts over, or, once it has done so
// too often, gives up.
std::optional<ExitCode> StartOverOrFail(RunState& state) {
  if (state.start_overs_left > 0) {
    DiscardRewrite(state);
    return kStartOver;
  }
  return Fail(state, "cannot replace", state.dir_file_name, kListKeepsChanging);
}

// Reads the list's next block, which starts at `offset`, into `block`;
// `*size` is 0 at the end of the list.
std::string ReadListBlock(RunState& state, std::uint64_t offset,
                          std::size_t* size) {
  std::string reason = platform::Read(state.list_file, block, kBlockSize, size);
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

// Up to `size` bytes of the list from `offset` on, read into `block` or
// found there; `*got` is less than `size` only at the end of the list.
std::string ReadListAt(RunState& state, std::uint64_t offset, std::size_t size,
                       const char** data, std::size_t* got) {
  if (held_size > 0 && offset >= held_offset &&
      offset + size <= held_offset + held_size) {
    *data = block + (offset - held_offset);
    *got = size;
    return "";
  }
  const std::uint64_t kept_offset = held_offset;
  const std::size_t kept_size = held_size;
  held_size = 0;
  *data = block;
  std::string reason = platform::ReadAt(state.list_file, offset, block,
                                        std::min(size, kBlockSize), got);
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

}  // namespace

std::optional<ExitCode> CountLines(RunState& state) {
  platform::FileAccess access;
  state.list_location = platform::ResolveLinks(state.dir_file_name, &access);
  if (NamesLockFile(state.list_location) ||
      NamesLockFile(state.dir_file_name)) {
    SayFileError("cannot use", state.dir_file_name,
                 "it has the name of the folder's lock file; give the list "
                 "another name");
    return kExitFileFailure;
  }
  // Looked at and opened through the name the user gave, so that the
  // system's rules for links apply (a link it would not follow does not even
  // get a lock file made where it points); the link's target, where the
  // rewritten list goes, must be the file opened.
  if (!access.known) {
    // A shared file system's client may still know the name as the file
    // the server has just replaced.
    platform::RefreshNames(FolderOfList(state.list_location));
    access = platform::AccessOfName(state.dir_file_name);
  }
  std::string reason;
  if (!access.known) {
    // No regular file to rewrite: the opening says why, and no lock file is
    // made for it. A list that has appeared meanwhile is taken in turn.
    reason = platform::OpenListFile(platform::Folder(), state.dir_file_name,
                                    &state.list_file);
    if (!reason.empty())
      return Fail(state, "cannot open", state.dir_file_name, reason);
    return StartOverOrFail(state);
  }
  if (auto stop = LockFolder(state, access)) return *stop;
  state.list_entry = platform::LastComponent(state.list_location);
  reason =
      platform::OpenListFile(state.folder, state.list_entry, &state.list_file);
  // The list was there a moment ago: a name that now leads nowhere is one a
  // shared file system's client has not caught up with.
  if (!reason.empty()) {
    if (platform::IsGoneWhileOpen(reason) && state.start_overs_left > 0)
      return StartOverAfterPause(state);
    return Fail(state, "cannot open", state.dir_file_name, reason);
  }
  // The list's own lock: should somebody replace the folder's lock file
  // while runs hold it, two runs could each hold a lock file of their own,
  // but never the lock of one list at once. The list must then still be
  // under its name: another run may have replaced it while this one waited.
  bool held = false;
  reason = platform::TryLockFile(state.list_file, &held);
  if (reason.empty() && held)
    reason = platform::WaitForLockFile(state.list_file,
                                       "Pickline: waiting for \"" +
                                           Visible(state.dir_file_name) +
                                           "\": another run holds its lock\n");
  if (!reason.empty())
    return Fail(state, "cannot lock", state.dir_file_name, reason);
  if (!(platform::IdentifyInFolder(state.folder, state.list_entry, false) ==
        state.list_file.identity) ||
      (state.list_location != state.dir_file_name &&
       !(platform::IdentifyName(state.dir_file_name) ==
         state.list_file.identity)))
    return StartOverOrFail(state);
  if (state.list_file.identity == state.folder_lock.identity)
    return Fail(state, "cannot use", state.dir_file_name,
                "it is the folder's lock file");
  FitLockFileToList(state);
  LineCounter counter;
  counter.facts = &state.block_facts;
  // A fact for each block the list's size foretells, made room for at once:
  // growing the room step by step would hold the old and the new at once.
  state.block_facts.reserve(
      static_cast<std::size_t>(state.list_file.version.size / kBlockSize + 1));
  // The whole file is read, behind a Ctrl-Z too, since it is all written
  // back; a NUL anywhere means it is no list at all. A list that the lock
  // file records, just as this run found it, has its lines counted there:
  // only its first block is read here, for what its first bytes tell, and
  // the copy pass reads the rest once and checks the count.
  const ListFacts& recorded = state.recorded_list;
  const bool count_recorded = state.may_use_recorded_count &&
                              recorded.identity == state.list_file.identity &&
                              recorded.version == state.list_file.version &&
                              recorded.lines > 0;
  held_size = 0;
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    reason = ReadListBlock(state, offset, &got);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
    if (got == 0) break;
    // A UTF-8 byte-order mark in front belongs to no line.
    std::size_t mark = 0;
    if (offset == 0) {
      ByteOrderMark found = ByteOrderMarkOf(block, got);
      if (found == ByteOrderMark::kUtf16 || LooksLikeUtf16(block, got))
        return Fail(state, "cannot use", state.dir_file_name,
                    "it is UTF-16 text; save it as ANSI or UTF-8 text");
      if (found == ByteOrderMark::kUtf8) mark = kUtf8MarkSize;
      state.text_start = mark;
    }
    CountBlock(counter, block + mark, got - mark);
    if (counter.holds_nul)
      return Fail(state, "cannot use", state.dir_file_name, kHoldsNul);
    offset += got;
    if (count_recorded && counter.first_end != FirstLineEnd::kNotYet &&
        counter.first_end != FirstLineEnd::kCrLast) {
      state.count_from_record = true;
      break;
    }
    // A block that ends where the opening saw the list end needs no read
    // that finds nothing more: the copy pass sees any change since then.
    if (got < kBlockSize && offset == state.list_file.version.size) break;
  }
  state.line_count =
      state.count_from_record ? recorded.lines : CountedLines(counter);
  state.list_line_end = ListLineEnd(
      counter, platform::kLineEnd == "\n" ? LineEnd::kLf : LineEnd::kCrLf);
  if (state.line_count == 0) {
    // Nothing was written: letting go of the list and the folder is all.
    DiscardRewrite(state);
    return kExitListEmpty;
  }
  return std::nullopt;
}

namespace {

// The result file among the two that is `file`, or nullptr.
const std::string* ResultFileThatIs(const RunState& state,
                                    const platform::FileIdentity results[2],
                                    const platform::FileIdentity& file) {
  if (results[0] == file) return &state.path_file_name;
  if (results[1] == file) return &state.name_file_name;
  return nullptr;
}

// A temporary file that cannot be made where the folder may not be written
// is said as the folder's trouble.
std::optional<ExitCode> FailToCreate(RunState& state, const std::string& name,
                                     const std::string& reason) {
  if (!platform::IsPermissionRefused(reason))
    return Fail(state, "cannot create", name, reason);
  return Fail(state, "cannot write in", FolderShown(state.list_location),
              kFolderNotWritable);
}

// The temporary file's name for `attempt`, or "" where that name is the
// list's own (as a file system that ignores case would see it).
std::string TemporaryNameToTry(const RunState& state, int attempt) {
  std::string name = TemporaryName(state.list_location, attempt);
  if (EqualIgnoringAsciiCase(name, state.list_location)) return "";
  return name;
}

// Creates the temporary file: one without a name where the file system
// makes such files, which a run that dies leaves nothing of; otherwise
// under the first of its names that is neither the list's own name, nor
// another name of the list, nor held by another live run, recorded in the
// lock file before it is made, so that the next run can tell it was this
// run's. A result file standing under one of those names stops the run
// before it is touched.
std::optional<ExitCode> CreateTemporaryFile(
    RunState& state, const platform::FileIdentity& list,
    const platform::FileIdentity results[2]) {
  bool supported = false;
  std::string reason = platform::CreateUnnamedFile(
      state.folder, &state.temporary_file, &supported);
  if (supported) {
    if (!reason.empty())
      return FailToCreate(state, TemporaryName(state.list_location, 0), reason);
    state.temporary_unnamed = true;
    state.temporary_file_name = TemporaryName(state.list_location, 0);
    state.temporary_identity = state.temporary_file.identity;
    return std::nullopt;
  }
  for (int attempt = 0; attempt <= 9; ++attempt) {
    std::string name = TemporaryNameToTry(state, attempt);
    if (name.empty()) continue;
    const std::string entry = platform::LastComponent(name);
    // An interrupt between the creation and the registration would leave
    // the new file behind; one before the creation must not remove a file
    // that is somebody else's.
    platform::HoldInterrupts();
    bool taken = false;
    reason = RecordTemporaryFile(state, entry, platform::FileIdentity());
    if (!reason.empty()) {
      platform::ReleaseInterrupts();
      return Fail(state, "cannot record", state.lock_file_name, reason);
    }
    reason = platform::CreateTemporaryFile(state.folder, entry,
                                           &state.temporary_file, &taken);
    if (reason.empty() && !taken) {
      state.temporary_file_name = name;
      state.temporary_entry = entry;
      state.temporary_identity = state.temporary_file.identity;
      state.temporary_exists = true;
      platform::GuardTemporaryFile(state.folder, entry, state.folder_lock,
                                   ClearedLockRecordSize());
    }
    platform::ReleaseInterrupts();
    if (!reason.empty()) return FailToCreate(state, name, reason);
    if (!taken) return std::nullopt;
    // Whatever stands under a taken name is left as it is; what it is only
    // matters then, so a free name costs no look.
    platform::FileIdentity existing =
        platform::IdentifyInFolder(state.folder, entry, true);
    if (const std::string* result = ResultFileThatIs(state, results, existing);
        result != nullptr && !(existing == list))
      return Fail(state, "cannot write", *result,
                  "it is the list or its temporary file");
  }
  return Fail(state, "cannot create", TemporaryName(state.list_location, 0),
              "no free name for the temporary file");
}

// Gives the temporary file made without a name the first of its names that
// nothing stands under, recorded in the lock file just before, so that the
// next run can tell it was this run's should this one die before the list
// is replaced. Interrupts are held by the caller.
std::optional<ExitCode> NameRewrite(RunState& state) {
  for (int attempt = 0; attempt <= 9; ++attempt) {
    std::string name = TemporaryNameToTry(state, attempt);
    if (name.empty()) continue;
    const std::string entry = platform::LastComponent(name);
    std::string reason =
        RecordTemporaryFile(state, entry, state.temporary_identity);
    if (!reason.empty())
      return Fail(state, "cannot record", state.lock_file_name, reason);
    bool taken = false;
    reason = platform::NameUnnamedFile(state.folder, state.temporary_file,
                                       entry, &taken);
    if (!reason.empty()) return Fail(state, "cannot create", name, reason);
    if (taken) continue;
    state.temporary_file_name = name;
    state.temporary_entry = entry;
    state.temporary_exists = true;
    return std::nullopt;
  }
  return Fail(state, "cannot create", TemporaryName(state.list_location, 0),
              "no free name for the temporary file");
}

// Whether `name`, a result file's name, is one of the temporary file's
// names in the list's folder.
bool NamesATemporaryName(const RunState& state, const std::string& name) {
  // The names differ in their last letter only: .TMP, .TM1 to .TM9.
  const std::string entry = platform::LastComponent(name);
  const std::string first =
      platform::LastComponent(TemporaryName(state.list_location, 0));
  if (entry.size() != first.size() ||
      entry.compare(0, entry.size() - 1, first, 0, first.size() - 1) != 0 ||
      !(entry.back() == 'P' || (entry.back() >= '1' && entry.back() <= '9')))
    return false;
  const std::string folder = FolderOfList(name);
  return platform::IdentifyName(folder.empty() ? "." : folder) ==
         platform::IdentifyFolder(state.folder);
}

// A line too long to be kept while it was copied is read back from the
// list, into memory of exactly its size.
std::optional<ExitCode> ReadBackChosenLine(RunState& state,
                                           LineCopier& copier) {
  if (copier.chosen_line.size() == copier.chosen_length) {
    state.chosen_line = std::move(copier.chosen_line);
    return std::nullopt;
  }
  state.chosen_line.resize(copier.chosen_length);
  std::size_t got = 0;
  std::string reason =
      platform::ReadAt(state.list_file, state.text_start + copier.chosen_start,
                       &state.chosen_line[0], state.chosen_line.size(), &got);
  if (reason.empty() && got != state.chosen_line.size())
    reason = kListBecameShorter;
  if (!reason.empty())
    return Fail(state, "cannot read", state.dir_file_name, reason);
  return std::nullopt;
}

// The list's bytes from `from` to `to`, written as they stand after what
// the writer holds; `from` becomes `to`.
std::optional<ExitCode> CopyListBytes(RunState& state, Writer& writer,
                                      std::uint64_t* from, std::uint64_t to) {
  if (*from == to) return std::nullopt;
  FlushWriter(writer);
  if (!writer.failure.empty())
    return Fail(state, "cannot write", state.temporary_file_name,
                writer.failure);
  std::uint64_t copied = 0;
  std::string reason = platform::CopyRange(state.list_file, *from, to - *from,
                                           state.temporary_file, &copied);
  if (!reason.empty())
    return Fail(state, "cannot write", state.temporary_file_name, reason);
  // What the system did not copy goes through `block`.
  for (*from += copied; *from < to;) {
    const char* data = nullptr;
    std::size_t got = 0;
    reason = ReadListAt(state, *from,
                        static_cast<std::size_t>(
                            std::min<std::uint64_t>(to - *from, kBlockSize)),
                        &data, &got);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
    if (got == 0)
      return Fail(state, "cannot read", state.dir_file_name,
                  kListBecameShorter);
    WriteBytes(writer, data, got);
    *from += got;
  }
  return std::nullopt;
}

// The last bytes of the list that the copy pass took, as the list holds
// them now: up to 64 of them, which a program that writes the list anew
// rather than appending to it changes, as good as always.
std::string ReadEndOfCopy(const RunState& state, std::string* end) {
  const std::uint64_t size = std::min<std::uint64_t>(64, state.copied_bytes);
  end->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  std::string reason =
      size == 0 ? std::string()
                : platform::ReadAt(state.list_file, state.copied_bytes - size,
                                   &(*end)[0], end->size(), &got);
  end->resize(got);
  return reason;
}

// The last bytes the copy pass took, into copied_end: from `block` where it
// still holds them, as it does after the copy of a list of one block.
std::string TakeEndOfCopy(RunState& state) {
  const std::uint64_t size = std::min<std::uint64_t>(64, state.copied_bytes);
  const std::uint64_t from = state.copied_bytes - size;
  if (held_size > 0 && from >= held_offset &&
      state.copied_bytes <= held_offset + held_size) {
    state.copied_end.assign(block + (from - held_offset),
                            static_cast<std::size_t>(size));
    return "";
  }
  return ReadEndOfCopy(state, &state.copied_end);
}

// Whether the list, as it stands now, only grew at its end since the copy
// pass took it.
bool OnlyGrew(const RunState& state, const platform::FileVersion& now) {
  if (!now.known || now.size <= state.copied_bytes) return false;
  std::string end;
  return ReadEndOfCopy(state, &end).empty() && end == state.copied_end;
}

// The copy pass: the list without its chosen line into the temporary file,
// read once more to its end. Blocks that the count pass found to stand as
// they are to be written are copied from the file unseen, and whatever the
// count pass left in `block` is not read again; a list that has changed
// since it was opened is read and scanned anew.
std::optional<ExitCode> CopyList(RunState& state) {
  LineCopier copier;
  copier.line_end = state.list_line_end;
  copier.leave_out = state.line_number;
  copier.find_nul = state.count_from_record;
  Writer writer;
  writer.file = state.temporary_file;
  const platform::FileVersion now =
      platform::VersionOfOpenFile(state.list_file);
  state.copied_version = now;
  if (now == state.list_file.version) {
    copier.facts = &state.block_facts;
  } else {
    held_size = 0;
    const char* data = nullptr;
    std::size_t got = 0;
    std::string reason = ReadListAt(state, 0, kUtf8MarkSize, &data, &got);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
    state.text_start =
        ByteOrderMarkOf(data, got) == ByteOrderMark::kUtf8 ? kUtf8MarkSize : 0;
  }
  // The byte-order mark stays in front.
  WriteBytes(writer, "\xEF\xBB\xBF", state.text_start);
  // The bytes not yet written that go out as they stand.
  std::uint64_t unwritten_from = state.text_start;
  std::uint64_t unwritten_to = state.text_start;
  for (;;) {
    std::uint64_t from = 0;
    std::size_t size = 0;
    if (PassBlock(copier, &from, &size)) {
      from += state.text_start;
      if (from != unwritten_to) {
        if (auto stop =
                CopyListBytes(state, writer, &unwritten_from, unwritten_to))
          return *stop;
        unwritten_from = from;
      }
      unwritten_to = from + size;
      continue;
    }
    if (auto stop = CopyListBytes(state, writer, &unwritten_from, unwritten_to))
      return *stop;
    // The end the list had as the pass began needs no read that finds
    // nothing more: what was added since is caught up with before the
    // replacement.
    if (now.known && state.text_start + copier.bytes_fed == now.size) break;
    const char* data = nullptr;
    std::size_t got = 0;
    std::string reason =
        ReadListAt(state, state.text_start + copier.bytes_fed,
                   NextBlockSize(copier, kBlockSize), &data, &got);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
    if (got == 0) break;
    CopyBlock(copier, data, got, writer);
    unwritten_from = unwritten_to = state.text_start + copier.bytes_fed;
  }
  std::int64_t lines_seen = FinishCopy(copier, writer);
  FlushWriter(writer);
  if (!writer.failure.empty())
    return Fail(state, "cannot write", state.temporary_file_name,
                writer.failure);
  if (copier.holds_nul)
    return Fail(state, "cannot use", state.dir_file_name, kHoldsNul);
  // A recorded count that is not the list's own cost this pass; the run
  // counts first from now on.
  if (state.count_from_record && lines_seen != state.line_count) {
    state.may_use_recorded_count = false;
    return StartOverOrFail(state);
  }
  if (lines_seen < state.line_count)
    return Fail(state, "cannot read", state.dir_file_name, kListBecameShorter);
  state.copied_lines = lines_seen;
  state.copied_open_end = copier.ended_open;
  state.copied_bytes = state.text_start + copier.bytes_fed;
  std::string reason = TakeEndOfCopy(state);
  if (!reason.empty())
    return Fail(state, "cannot read", state.dir_file_name, reason);
  return ReadBackChosenLine(state, copier);
}

}  // namespace

std::optional<ExitCode> RewriteList(RunState& state) {
  // The result files are written while both the list and its temporary file
  // still exist, so neither may be one of them; where they exist already,
  // that is known before anything is touched.
  platform::FileIdentity list = platform::IdentifyOpenFile(state.list_file);
  // Without the list's identity the checks could not see a result file
  // that is the list.
  if (!list.exists)
    return Fail(state, "cannot inspect", state.dir_file_name,
                "the system did not tell the file's identity");
  std::string result_refusals[2];
  state.result_files_seen[0] =
      platform::LookAtResultName(state.path_file_name, &result_refusals[0]);
  state.result_files_seen[1] =
      platform::LookAtResultName(state.name_file_name, &result_refusals[1]);
  const platform::FileIdentity* results = state.result_files_seen;
  if (const std::string* result = ResultFileThatIs(state, results, list))
    return Fail(state, "cannot write", *result,
                "it is the list or its temporary file");
  if (const std::string* result =
          ResultFileThatIs(state, results, state.folder_lock.identity))
    return Fail(state, "cannot write", *result, "it is the folder's lock file");
  const std::string* result_names[] = {&state.path_file_name,
                                       &state.name_file_name};
  for (int i = 0; i < 2; ++i) {
    if (!result_refusals[i].empty())
      return Fail(state, "cannot write", *result_names[i], result_refusals[i]);
    // The temporary file gets its name only later, where it is made
    // without one: none of its names may be a result file's.
    if (NamesATemporaryName(state, *result_names[i]))
      return Fail(state, "cannot write", *result_names[i],
                  "it is the list or its temporary file");
  }
  if (auto stop = CreateTemporaryFile(state, list, results)) return *stop;
  const std::string& temporary = state.temporary_file_name;

  // A result name that named no file may now name the new temporary file
  // (the name itself, or a link to it); one that named a file names that
  // one still.
  platform::FileIdentity rewrite = state.temporary_identity;
  if (!rewrite.exists)
    return Fail(state, "cannot inspect", temporary,
                "the system did not tell the file's identity");
  for (int i = 0; i < 2; ++i) {
    if (!results[i].exists && !state.temporary_unnamed &&
        platform::IdentifyName(*result_names[i]) == rewrite)
      return Fail(state, "cannot write", *result_names[i],
                  "it is the list or its temporary file");
  }

  if (auto stop = CopyList(state)) return *stop;

  std::string reason =
      platform::CopyOwnerAndMode(state.list_file, state.temporary_file);
  // Without root, a new file takes one of its maker's groups only: a list
  // of the user's whose group is not one of theirs (copied with sudo, then
  // given to them) cannot keep it.
  const platform::FileAccess& access = state.list_file.access;
  if (!reason.empty() && platform::IsPermissionRefused(reason) &&
      access.known && platform::OwnedByThisProcess(access) &&
      !platform::InOwnGroups(access.group))
    return Fail(state, "cannot keep the group of", state.dir_file_name,
                "its group \"" + Visible(platform::GroupName(access.group)) +
                    "\" is not one of yours; give it one of yours (chgrp), "
                    "or copy the list without sudo");
  if (!reason.empty())
    return Fail(state, "cannot set the permissions of", temporary, reason);
  return std::nullopt;
}

namespace {

// Lines another program appended to the list since the copy pass go into
// the rewritten list too, as they stand, so that nothing appended is lost
// and nobody need start over for it. A list that changed otherwise makes
// the run start over.
std::optional<ExitCode> CatchUpWithAppends(RunState& state) {
  for (int round = 0; round < 100; ++round) {
    const platform::FileVersion now =
        platform::VersionOfOpenFile(state.list_file);
    if (now == state.copied_version) return std::nullopt;
    // An unended last line that the list then grew behind may have been the
    // first part of a line another program was appending (a write that
    // crosses a page can be read before it is whole): the rest would stand
    // as a line of its own behind it, and that part might be the line
    // handed out. The run reads the list again instead.
    if (state.copied_open_end || !OnlyGrew(state, now))
      return StartOverOrFail(state);
    Writer writer;
    writer.file = state.temporary_file;
    std::uint64_t from = state.copied_bytes;
    state.appended_after_copy = true;
    if (auto stop = CopyListBytes(state, writer, &from, now.size)) return stop;
    FlushWriter(writer);
    if (!writer.failure.empty())
      return Fail(state, "cannot write", state.temporary_file_name,
                  writer.failure);
    std::string reason = platform::Sync(state.temporary_file);
    if (!reason.empty())
      return Fail(state, "cannot sync", state.temporary_file_name, reason);
    // Bytes added as they stand go on with whatever line they continue.
    state.copied_open_end = false;
    state.copied_bytes = now.size;
    state.copied_version = now;
    reason = ReadEndOfCopy(state, &state.copied_end);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
  }
  return StartOverOrFail(state);
}

// What was appended to the old list in the moment between the last look
// and the replacement went into a file that no longer has a name; it is
// added to the new list. The line is handed out by then, so a failure here
// is said, and the run still ends as it would have.
void KeepLateAppends(RunState& state, const platform::FileIdentity& rewrite) {
  if (!state.list_file.IsOpen()) return;
  const platform::FileVersion now =
      platform::VersionOfOpenFile(state.list_file);
  if (now == state.copied_version || !OnlyGrew(state, now)) return;
  platform::File added;
  std::string reason =
      platform::OpenForAppending(state.folder, state.list_entry, &added);
  if (reason.empty() && !(added.identity == rewrite))
    reason = "the list was replaced by another program meanwhile";
  std::uint64_t from = state.copied_bytes;
  // A copy that ended inside its last line wrote that line with an end it
  // did not have yet: what was appended since goes on with it, behind the
  // line's own bytes. (Where that line was the one handed out, its rest can
  // only follow as it stands.)
  if (reason.empty() && state.copied_open_end &&
      state.line_number != state.copied_lines) {
    const std::string_view end = LineEndBytes(state.list_line_end);
    if (!state.copied_end.empty() && state.copied_end.back() == '\r') {
      // A last CR was ended in full; an LF behind it belongs to that end.
      const char* data = nullptr;
      std::size_t got = 0;
      reason = ReadListAt(state, from, 1, &data, &got);
      if (reason.empty() && got == 1 && *data == '\n') ++from;
    } else {
      const platform::FileVersion written = platform::VersionOfOpenFile(added);
      if (written.known && written.size >= end.size())
        reason = platform::Resize(added, written.size - end.size());
    }
  }
  for (; reason.empty() && from < now.size;) {
    const char* data = nullptr;
    std::size_t got = 0;
    reason = ReadListAt(state, from,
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
                 state.dir_file_name, reason);
}

}  // namespace

std::optional<ExitCode> RefuseListOfBareNames(RunState& state) {
  const std::uint64_t end = state.list_file.version.size;
  for (std::uint64_t from = state.text_start; from < end;) {
    const char* data = nullptr;
    std::size_t got = 0;
    std::string reason =
        ReadListAt(state, from,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(end - from, kBlockSize)),
                   &data, &got);
    if (!reason.empty())
      return Fail(state, "cannot read", state.dir_file_name, reason);
    if (got == 0) break;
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
  DiscardRewrite(state);
  SayFileError("cannot use", state.dir_file_name,
               "its lines are file names without a folder; make the list "
               "with folders, as DIR /S /B *.MP3 > SONGS.LST or find \"$PWD\" "
               "-name '*.mp3' > songs.lst do");
  return kExitFileFailure;
}

void PutChosenLineBack(RunState& state) {
  std::string line = state.chosen_line;
  line += LineEndBytes(state.list_line_end);
  platform::File list;
  std::string reason =
      platform::OpenForAppending(state.folder, state.list_entry, &list);
  if (reason.empty()) reason = platform::Write(list, line.data(), line.size());
  if (reason.empty()) reason = platform::Sync(list);
  if (list.IsOpen()) {
    std::string close_reason = platform::Close(&list);
    if (reason.empty()) reason = close_reason;
  }
  if (!reason.empty())
    SayFileError("cannot put the chosen line back into", state.dir_file_name,
                 reason);
}

std::optional<ExitCode> ReplaceList(RunState& state, bool print_chosen_line) {
  // Flushed only now, after the result files: the small flushes of the
  // result files first and the larger one of the new list after them took
  // an ext4 disk about 60 µs less a run than the other way round.
  const std::string& temporary = state.temporary_file_name;
  const platform::FileIdentity rewrite = state.temporary_identity;
  std::string reason = platform::Sync(state.temporary_file);
  if (!reason.empty()) return Fail(state, "cannot sync", temporary, reason);
  // A program that writes the list without taking the lock (one that
  // appends to it, or puts a new list in its place) must not have its
  // change undone: the list must still be the very file the copy pass read,
  // as it read it, but for lines appended since. The looks come as late as
  // they can, after the flush, which takes longest.
  if (auto stop = CatchUpWithAppends(state)) return stop;
  // What the next run may count the lines from; appended lines were not
  // counted.
  ListFacts written;
  if (!state.appended_after_copy) {
    written.identity = rewrite;
    written.version = platform::VersionOfOpenFile(state.temporary_file);
    written.lines = state.copied_lines - 1;
  }
  reason = platform::Close(&state.temporary_file);
  if (!reason.empty()) return Fail(state, "cannot close", temporary, reason);
  // Closing forgets the identity; the replacement looks for it before it
  // trades anything back.
  state.temporary_file.identity = rewrite;
  // Replacing the list releases its lock, and the next run may then create
  // a temporary file of the same name; an interrupt handled before this run
  // forgets its own would remove that one.
  platform::HoldInterrupts();
  // The record the next run needs should this one die from here on names
  // the file as it is about to take its part in the replacement.
  std::optional<ExitCode> stop;
  if (state.temporary_unnamed) {
    stop = NameRewrite(state);
  } else {
    reason = RecordTemporaryFile(state, state.temporary_entry, rewrite);
    if (!reason.empty())
      stop = Fail(state, "cannot record", state.lock_file_name, reason);
  }
  if (stop) {
    platform::ReleaseInterrupts();
    return stop;
  }
  bool list_was_replaced = false;
  reason = platform::ReplaceLockedFile(
      state.folder, state.temporary_entry, state.list_entry, &state.list_file,
      &state.temporary_file, &list_was_replaced);
  if (list_was_replaced) {
    platform::ReleaseInterrupts();
    return StartOverOrFail(state);
  }
  if (reason.empty()) {
    state.temporary_exists = false;
    RecordReplacedList(state, written);
    KeepLateAppends(state, rewrite);
  }
  DiscardRewrite(state);
  if (!reason.empty()) {
    platform::ReleaseInterrupts();
    SayFileError("cannot replace", state.dir_file_name, reason);
    return kExitFileFailure;
  }
  // Past this point the line is out of the list for good, so the run must
  // hand it out: an interrupt from here on waits until the run has ended,
  // which discards it, and the run ends as it would have without it. The
  // line is printed after the lock is let go, so that a slow reader holds
  // up no other run.
  std::string print_reason;
  if (print_chosen_line) {
    print_reason = PrintLine(state.chosen_line);
    if (!print_reason.empty()) PutChosenLineBack(state);
  }
  if (!print_reason.empty()) {
    SayFileError("cannot write", "standard output", print_reason);
    return kExitFileFailure;
  }
  return std::nullopt;
}
