#include "folder_lock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "ascii.h"
#include "output.h"

const char kLockFileName[] = "PICKLINE.LCK";
const char kFolderNotWritable[] =
    "the folder is not writable; a run writes beside the list";

namespace {

constexpr char kHeader[] =
    "pickline lock file 1: runs on the lists of this folder take turns "
    "here\n";
constexpr std::string_view kTemporaryKey = "temporary ";
constexpr std::string_view kListKey = "list ";
constexpr std::string_view kReplacingKey = "replacing ";
constexpr std::string_view kProofKey = "proof ";
// A proof is a run's random token, in lower-case hexadecimal digits.
constexpr std::size_t kMostProofDigits = 64;
// Fills the rest of the file behind a shorter record.
constexpr std::string_view kPaddingKey = "pad ";
// A record is a few hundred bytes; anything much larger is somebody else's.
constexpr std::size_t kMostRecordBytes = 8192;
// A run that keeps finding the lock file replaced gives up after this many
// tries rather than circle for ever.
constexpr int kMostLockTurns = 100;
// Of those, the ones taken at once; each later one waits as many
// milliseconds as the turns before it, up to the longest pause.
constexpr int kQuickLockTurns = 10;
constexpr int kLongestLockPause = 20;

// Reads a decimal number of at most 20 digits from the front of `text`.
bool TakeNumber(std::string_view& text, std::uint64_t* value) {
  std::size_t digits = 0;
  *value = 0;
  while (digits < text.size() && digits < 20 && text[digits] >= '0' &&
         text[digits] <= '9') {
    std::uint64_t next =
        *value * 10 + static_cast<unsigned>(text[digits] - '0');
    if (next / 10 != *value) return false;
    *value = next;
    ++digits;
  }
  if (digits == 0) return false;
  text.remove_prefix(digits);
  return true;
}

bool TakeText(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

bool TakeLineEnd(std::string_view& text) { return TakeText(text, "\n"); }

// "DEVICE INODE", as each line of the record names a file.
bool TakeIdentity(std::string_view& text, platform::FileIdentity* identity) {
  if (!TakeNumber(text, &identity->device) || !TakeText(text, " ") ||
      !TakeNumber(text, &identity->inode))
    return false;
  identity->exists = true;
  return true;
}

std::string IdentityText(const platform::FileIdentity& identity) {
  return std::to_string(identity.device) + ' ' + std::to_string(identity.inode);
}

// A name within the folder that the tool gives its temporary files: the
// record is never trusted to name anything else.
bool IsTemporaryName(const std::string& name) {
  if (name.find_first_of("/\\:") != std::string::npos || name.size() < 4)
    return false;
  std::string end = name.substr(name.size() - 4);
  return EqualIgnoringAsciiCase(end, ".TMP") ||
         (EqualIgnoringAsciiCase(end.substr(0, 3), ".TM") && end[3] >= '1' &&
          end[3] <= '9');
}

bool ParseTemporary(std::string_view& text, LockRecord* record) {
  std::uint64_t length = 0;
  if (!TakeIdentity(text, &record->temporary) || !TakeText(text, " ") ||
      !TakeNumber(text, &length) || !TakeText(text, ":") || length == 0 ||
      length > text.size())
    return false;
  record->temporary_name = std::string(text.substr(0, length));
  if (!IsTemporaryName(record->temporary_name)) return false;
  // No file has inode 0: the record of a file about to be made under the
  // name, whose identity is not known yet.
  if (record->temporary.inode == 0) record->temporary = {};
  text.remove_prefix(length);
  return TakeLineEnd(text);
}

bool ParseReplacing(std::string_view& text, LockRecord* record) {
  return TakeIdentity(text, &record->replacing) && TakeLineEnd(text);
}

bool ParseProof(std::string_view& text, LockRecord* record) {
  std::size_t digits = 0;
  while (digits < text.size() && digits <= kMostProofDigits &&
         ((text[digits] >= '0' && text[digits] <= '9') ||
          (text[digits] >= 'a' && text[digits] <= 'f')))
    ++digits;
  if (digits == 0 || digits > kMostProofDigits) return false;
  record->proof = std::string(text.substr(0, digits));
  text.remove_prefix(digits);
  return TakeLineEnd(text);
}

constexpr std::uint64_t kMostSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool ParseList(std::string_view& text, LockRecord* record) {
  ListFacts& list = record->list;
  std::uint64_t modified = 0;
  std::uint64_t lines = 0;
  if (!TakeIdentity(text, &list.identity) || !TakeText(text, " ") ||
      !TakeNumber(text, &list.version.size) || !TakeText(text, " ") ||
      !TakeNumber(text, &modified) || !TakeText(text, " ") ||
      !TakeNumber(text, &lines) || !TakeLineEnd(text) ||
      modified > kMostSigned || lines > kMostSigned)
    return false;
  list.version.known = true;
  list.version.modified = static_cast<std::int64_t>(modified);
  list.lines = static_cast<std::int64_t>(lines);
  return true;
}

constexpr char kNotOurs[] =
    "it is not pickline's lock file; move it out of the way, and the next run "
    "makes its own";

// A refused permission, said in words the user can act on: where no lock
// file stands, the folder may not be written; where one stands that only
// its owner may use, it was made for a list that only its owner may write.
std::string PermissionTrouble(const platform::Folder& folder,
                              const std::string& list_location,
                              std::string* name) {
  platform::File standing;
  if (!platform::LookAtName(folder, kLockFileName, &standing)) {
    *name = FolderShown(list_location);
    return kFolderNotWritable;
  }
  if (standing.access.known && (standing.access.mode & 066) == 0 &&
      !platform::OwnedByThisProcess(standing.access))
    return "only its owner may use it: it was made for a list that only its "
           "owner may write; once the folder's lists are group-writable, its "
           "owner can open it to the group (chmod g+rw)";
  return "";
}

}  // namespace

std::string WaitNotice(const std::string& name,
                       const platform::FileAccess& access) {
  // Any program that may open the file can hold its lock, and nothing in
  // the lock file proves that a run does: a co-user who may write it may
  // write a record too. The file's owner is named where it is another
  // user, whose program it may be.
  std::string owner;
  if (access.known && !platform::OwnedByThisProcess(access))
    owner = ", a file of " + Visible(platform::UserName(access.owner)) + "'s";
  return "Pickline: waiting for \"" + Visible(name) + "\"" + owner +
         ": another run, or another program, holds its lock\n";
}

std::optional<ExitCode> FolderLock::Refuse(const std::string& list_location,
                                           const std::string& reason) {
  if (file_.IsOpen()) static_cast<void>(platform::Close(&file_));
  std::string name = name_;
  std::string trouble;
  if (platform::IsPermissionRefused(reason) && folder_.IsOpen())
    trouble = PermissionTrouble(folder_, list_location, &name);
  if (trouble == kFolderNotWritable)
    SayFileError("cannot write in", name, trouble);
  else
    SayFileError("cannot lock", name, trouble.empty() ? reason : trouble);
  return kExitFileFailure;
}

// A lock file this run has just made gets the list's group, and its owner
// too where the system lets this run give it away (root), so that the
// list's other writers can open it; where neither can be given, the bits
// alone decide.
void FolderLock::GiveToListOwner(const platform::FileAccess& list) {
  platform::FileAccess wanted = file_.access;
  if (!list.known || !wanted.known) return;
  wanted.owner = list.owner;
  wanted.group = list.group;
  if (platform::SetAccess(file_, wanted).empty()) {
    file_.access = wanted;
    return;
  }
  wanted.owner = file_.access.owner;
  if (platform::SetAccess(file_, wanted).empty()) file_.access = wanted;
}

std::string TemporaryMark(const std::string& proof, const std::string& entry) {
  return "pickline " + proof + ' ' + entry;
}

std::optional<LeftoverProof> ProofOfLeftover(const LockRecord& record) {
  if (record.proof.empty() || record.temporary_name.empty())
    return std::nullopt;
  LeftoverProof proof;
  proof.mark = TemporaryMark(record.proof, record.temporary_name);
  proof.identities[0] = record.temporary;
  proof.identities[1] = record.replacing;
  // A record written before its file was made names it by name alone: any
  // file then, but still only one that carries the run's mark.
  if (!record.temporary.exists) proof.identities[1] = {};
  return proof;
}

// Step 5: the file a dead run recorded goes, if it is still that file, or
// the list it was replacing, which comes out under the temporary name when
// the run died between trading the two names and removing the old list;
// either carries the run's mark.
void FolderLock::ClearLeftover(const LockRecord& record) {
  if (std::optional<LeftoverProof> proof = ProofOfLeftover(record)) {
    bool removed = false;
    // A failure leaves the file, and the record, for a later run.
    if (!platform::RemoveLeftover(folder_, record.temporary_name,
                                  proof->identities, proof->mark, &removed)
             .empty())
      return;
  }
  // What the record named is gone now, is no longer that file, or is not
  // provably the tool's, and stays as it is.
  if (platform::Resize(file_, ClearedLockRecordSize()).empty())
    size_ = ClearedLockRecordSize();
}

std::string FormatLockRecord(const LockRecord& record) {
  std::string bytes = kHeader;
  const ListFacts& list = record.list;
  if (list.identity.exists && list.version.known &&
      list.version.modified >= 0 && list.lines >= 0) {
    bytes += kListKey;
    bytes += IdentityText(list.identity) + ' ' +
             std::to_string(list.version.size) + ' ' +
             std::to_string(list.version.modified) + ' ' +
             std::to_string(list.lines) + '\n';
  }
  if (!record.temporary_name.empty()) {
    bytes += kTemporaryKey;
    bytes += IdentityText(record.temporary) + ' ' +
             std::to_string(record.temporary_name.size()) + ':' +
             record.temporary_name + '\n';
    if (record.replacing.exists) {
      bytes += kReplacingKey;
      bytes += IdentityText(record.replacing) + '\n';
    }
  }
  if (!record.proof.empty()) {
    bytes += kProofKey;
    bytes += record.proof + '\n';
  }
  return bytes;
}

std::uint64_t ClearedLockRecordSize() { return sizeof kHeader - 1; }

namespace {

// The lines after the header, or nothing where they are not all lines the
// tool writes.
std::optional<LockRecord> ParseRecordLines(std::string_view bytes) {
  LockRecord record;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  bool seen_temporary = false;
  bool seen_list = false;
  bool seen_replacing = false;
  bool seen_proof = false;
  while (!bytes.empty()) {
    if (TakeText(bytes, kProofKey)) {
      if (seen_proof || !ParseProof(bytes, &record)) return std::nullopt;
      seen_proof = true;
      continue;
    }
    if (TakeText(bytes, kReplacingKey)) {
      if (seen_replacing || !ParseReplacing(bytes, &record))
        return std::nullopt;
      seen_replacing = true;
      continue;
    }
    if (TakeText(bytes, kTemporaryKey)) {
      if (seen_temporary || !ParseTemporary(bytes, &record))
        return std::nullopt;
      seen_temporary = true;
      continue;
    }
    if (TakeText(bytes, kListKey)) {
      if (seen_list || !ParseList(bytes, &record)) return std::nullopt;
      seen_list = true;
      continue;
    }
    // A later version's line: a key of lower-case letters, then anything.
    std::size_t key = 0;
    while (key < bytes.size() && bytes[key] >= 'a' && bytes[key] <= 'z') ++key;
    std::size_t end = bytes.find('\n');
    if (key == 0 || key >= bytes.size() || bytes[key] != ' ' ||
        end == std::string_view::npos)
      return std::nullopt;
    bytes.remove_prefix(end + 1);
  }
  return record;
}

}  // namespace

std::optional<LockRecord> ParseLockRecord(std::string_view bytes) {
  if (bytes.size() > kMostRecordBytes) return std::nullopt;
  // A power cut while the tool wrote the file can leave NUL bytes where the
  // record was to be, or a record cut short: behind the tool's own header
  // that is still the tool's file, which records nothing then. So is a file
  // of NUL bytes alone, what a cut during its very first write leaves.
  if (bytes.find_first_not_of('\0') == std::string_view::npos)
    return LockRecord();
  if (!TakeText(bytes, kHeader)) return std::nullopt;
  return ParseRecordLines(bytes).value_or(LockRecord());
}

std::uint32_t LockFileMode(std::uint32_t list_mode, std::uint32_t lock_mode) {
  std::uint32_t mode = 0600;
  // Group, then others: each class gets read and write, or nothing.
  for (std::uint32_t shift : {3u, 0u}) {
    std::uint32_t write = 02u << shift;
    if ((list_mode & write) || (lock_mode & write)) mode |= 06u << shift;
  }
  return mode;
}

std::string FolderOfList(const std::string& list_location) {
  std::string lock = platform::FolderLockName(list_location);
  return lock.substr(0, lock.size() - (sizeof kLockFileName - 1));
}

std::string FolderShown(const std::string& list_location) {
  std::string folder = FolderOfList(list_location);
  if (folder.size() > 1) folder.pop_back();
  return folder.empty() ? "." : folder;
}

bool NamesLockFile(const std::string& name) {
  return EqualIgnoringAsciiCase(platform::LastComponent(name), kLockFileName);
}

FolderLock::~FolderLock() {
  Release();
  platform::CloseFolder(&folder_);
}

std::optional<ExitCode> FolderLock::Take(const std::string& list_location,
                                         std::string* list_failure) {
  bool list_refused = false;
  std::string reason = Lock(list_location, true, &list_refused);
  list_failure->clear();
  if (list_refused) {
    *list_failure = reason;
    return kExitFileFailure;
  }
  if (!reason.empty()) return Refuse(list_location, reason);
  return std::nullopt;
}

bool FolderLock::TakeIfStanding(const std::string& list_location) {
  bool list_refused = false;
  if (Lock(list_location, false, &list_refused).empty()) return true;
  Release();
  platform::CloseFolder(&folder_);
  return false;
}

std::string FolderLock::Lock(const std::string& list_location, bool may_create,
                             bool* list_refused) {
  *list_refused = false;
  name_ = platform::FolderLockName(list_location);
  // Everything from here on is named within the folder as it is now.
  std::string reason =
      platform::OpenFolder(FolderOfList(list_location), &folder_);
  if (!reason.empty()) return reason;
  // Where no lock file stands, one is made only for a list that this run
  // can read and write, and with the bits of that list as it stands in
  // this folder: a run that cannot use the list must leave nothing that
  // stops those who can.
  platform::FileAccess list;
  platform::File standing;
  bool list_opened = false;
  if (may_create && !platform::LookAtName(folder_, kLockFileName, &standing)) {
    platform::File opened;
    reason = platform::OpenListFile(
        folder_, platform::LastComponent(list_location), &opened);
    if (!reason.empty()) {
      *list_refused = true;
      return reason;
    }
    list = opened.access;
    list_opened = true;
    static_cast<void>(platform::Close(&opened));
  }
  const std::uint32_t mode = LockFileMode(list.known ? list.mode : 0600, 0);
  for (int attempt = 0; attempt < kMostLockTurns; ++attempt) {
    bool created = false;
    bool foreign = false;
    reason = platform::OpenLockFile(folder_, kLockFileName, mode, list_opened,
                                    &file_, &created, &foreign);
    if (!reason.empty()) return reason;
    const platform::FileAccess& access = file_.access;
    // Removed or replaced in the moment since it was opened.
    if (!foreign && file_.links == 0) {
      LookAgainAtLockFile(attempt);
      continue;
    }
    if (foreign || file_.links != 1 ||
        (access.known && (access.mode & 0600) != 0600))
      return kNotOurs;
    if (created) GiveToListOwner(list);

    bool held = false;
    reason = platform::TryLockFile(file_, &held);
    if (reason.empty() && held)
      reason = platform::WaitForLockFile(file_, WaitNotice(name_, access));
    if (!reason.empty()) return reason;
    // Removed or replaced by somebody else while this run waited.
    if (!(platform::IdentifyInFolder(folder_, kLockFileName, false) ==
          file_.identity)) {
      LookAgainAtLockFile(attempt);
      continue;
    }

    char bytes[kMostRecordBytes + 1];
    std::size_t got = 0;
    reason = platform::ReadAt(file_, 0, bytes, sizeof bytes, &got,
                              file_.version.size);
    if (!reason.empty()) return reason;
    std::optional<LockRecord> record =
        ParseLockRecord(std::string_view(bytes, got));
    if (!record) return kNotOurs;
    size_ = got;
    temporary_recorded_ = false;
    recorded_list_ = record->list;
    list_found_recorded_ = false;
    recorded_proof_ = record->temporary_name.empty() ? record->proof : "";
    if (!record->temporary_name.empty()) {
      // What stands under the name now, not what this client remembers.
      platform::RefreshNames(folder_, file_);
      ClearLeftover(*record);
    }
    return "";
  }
  return "it kept being replaced while it was locked";
}

void FolderLock::LookAgainAtLockFile(int attempt) {
  // A client of a shared file system may go on giving the name a file that
  // the server has replaced, for as long as it keeps what it learnt of the
  // folder: the folder is read anew, and after a few quick turns each turn
  // waits a little longer, so that the turns outlast what it keeps.
  platform::RefreshNames(folder_, file_);
  static_cast<void>(platform::Close(&file_));
  if (attempt >= kQuickLockTurns)
    platform::SleepMilliseconds(std::min(attempt, kLongestLockPause));
}

void FolderLock::FitToList(const platform::FileAccess& list) {
  platform::FileAccess lock = file_.access;
  if (!lock.known || !list.known) return;
  const std::uint32_t wanted = LockFileMode(list.mode, lock.mode);
  if ((lock.mode & 07777) == wanted || !platform::OwnedByThisProcess(lock))
    return;
  lock.mode = wanted;
  if (platform::SetAccess(file_, lock).empty()) file_.access = lock;
}

// Writes `record` over the lock file's bytes. What stood behind it (a
// longer record, a later version's lines) is written over with a line that
// every version skips: cutting the file instead costs a journalled
// truncation on ext4, several times a write, on every run.
std::string FolderLock::WriteRecord(const LockRecord& record) {
  return WriteRecordBytes(FormatLockRecord(record));
}

std::string FolderLock::WriteRecordBytes(std::string bytes) {
  if (size_ > bytes.size()) {
    const std::size_t room =
        std::max<std::size_t>(size_ - bytes.size(), kPaddingKey.size() + 1);
    bytes += kPaddingKey;
    bytes.append(room - kPaddingKey.size() - 1, ' ');
    bytes += '\n';
  }
  std::string reason = platform::WriteAt(file_, 0, bytes.data(), bytes.size());
  if (!reason.empty()) {
    size_ = std::max<std::uint64_t>(size_, bytes.size());
    return reason;
  }
  size_ = bytes.size();
  return "";
}

std::string FolderLock::RecordTemporaryFile(
    const std::string& name, const platform::FileIdentity& id,
    const platform::FileIdentity& replacing) {
  LockRecord record;
  record.temporary_name = platform::LastComponent(name);
  record.temporary = id;
  record.replacing = replacing;
  record.proof = Proof();
  // The record this run wrote whole stands until it writes another or
  // clears it: the same one again would change no byte, and on a shared
  // file system cost a round trip or two (a rewrite made under its name is
  // recorded as it is from its making on).
  std::string bytes = FormatLockRecord(record);
  if (temporary_recorded_ && bytes == recorded_temporary_) return "";
  recorded_temporary_.clear();
  std::string reason = WriteRecordBytes(bytes);
  if (!reason.empty()) return reason;
  temporary_recorded_ = true;
  recorded_temporary_ = std::move(bytes);
  return "";
}

const std::string& FolderLock::Proof() {
  if (proof_.empty()) proof_ = platform::RandomToken();
  return proof_;
}

void FolderLock::AdoptRecordedProof() {
  if (recorded_proof_.empty() || !proof_.empty()) return;
  proof_ = recorded_proof_;
  adopted_proof_ = true;
}

std::string FolderLock::MarkFor(const std::string& name) {
  const std::string& proof = Proof();
  return proof.empty() ? ""
                       : TemporaryMark(proof, platform::LastComponent(name));
}

void FolderLock::ForgetTemporaryFile() {
  if (!temporary_recorded_) return;
  temporary_recorded_ = false;
  // A record that could not be cleared names a file that is gone; the next
  // run finds it gone, or a file of another identity, and leaves that.
  if (platform::Resize(file_, ClearedLockRecordSize()).empty())
    size_ = ClearedLockRecordSize();
}

void FolderLock::RecordReplacedList(const ListFacts& list, bool marked) {
  if (!temporary_recorded_) return;
  // The list found recorded tells without asking the file system, which on
  // CephFS is a round trip to its monitor.
  if (list.identity.exists &&
      (list_found_recorded_ || platform::TakesSecondWrites(file_))) {
    LockRecord record;
    record.list = list;
    if (marked) record.proof = proof_;
    if (WriteRecord(record).empty()) {
      temporary_recorded_ = false;
      return;
    }
  }
  // A record half written goes with the rest.
  ForgetTemporaryFile();
}

bool RecordsList(const ListFacts& recorded, const platform::File& list,
                 const platform::FileIdentity& lock_file) {
  return recorded.identity.exists && list.identity.exists && lock_file.exists &&
         recorded.identity.inode == list.identity.inode &&
         list.identity.device == lock_file.device &&
         recorded.version == list.version;
}

bool FolderLock::RecordsList(const platform::File& list) {
  list_found_recorded_ = ::RecordsList(recorded_list_, list, file_.identity);
  return list_found_recorded_;
}

void FolderLock::Release() {
  if (file_.IsOpen()) static_cast<void>(platform::Close(&file_));
}
