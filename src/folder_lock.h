// The folder's lock: how the runs on the lists of one folder take turns, and
// how a run knows which file under a temporary name is its own.
//
// THE LOCK FILE
//
// Every folder that holds a list gets one lock file, PICKLINE.LCK, made by
// the first run that needs it and never removed by any run. Its identity
// never changes, so every run that takes its lock takes the lock of the
// same file: on a file system shared between machines (NFS, SMB,
// GlusterFS), a name may go on naming an old file for a while after the
// file was replaced, and a lock file that runs removed and made anew let
// two runs lock two different files under one name at once.
//
// The lock is a record lock on one byte far past the end of the lock file
// (platform.h, TryLockFile), which the file system keeps and file servers
// carry between clients, so it holds between runs through any spelling of
// the list's name, from any session, user, machine and build, and is
// dropped when its holder dies.
//
// TAKING TURNS
//
//   1. Open the lock file for reading and writing, never through a link;
//      make it where it is missing, but only once the run has opened the
//      list in that folder for reading and writing, so that a run that
//      cannot use the list leaves nothing that stops others. It is made
//      with the read and write bits of exactly the classes of users who may
//      write the list as the run opened it (owner, group, others), whatever
//      the umask, and with the list's group.
//      Nobody who may only read a list can open the lock file, so nobody
//      can hold its lock without being able to write the list.
//   2. Refuse a lock file that the tool did not make: anything but a
//      regular file, a file with more than one name, a file without its
//      owner's read and write bits, and a file whose bytes are not a
//      record (below). Such a file is left as it is and the run ends.
//   3. Take the lock, waiting as long as it takes; after about two seconds
//      say once on standard error what the run waits for.
//   4. Check that the name still names the file locked; otherwise start
//      again at 1 (somebody removed or replaced the file meanwhile).
//   5. Read the record. If it names a temporary file, the run that wrote it
//      died before it could clear it: that file is removed if it is
//      provably what a run of this user left there (ProofOfLeftover,
//      platform.h RemoveLeftover: the record's file or the list it was
//      replacing, a regular file with one name, this user's, carrying the
//      mark of the record's run for that very name) and nobody holds it,
//      and the record is cleared.
//   6. While the lock is held, the run opens the list and takes the list's
//      own lock (the same kind of lock, on the list file): were the lock
//      file replaced while runs hold it, two runs could hold two lock files,
//      but never one list. It reads the list, writes the rewritten list to
//      a temporary file and puts it in the list's place. Just before the
//      rewrite made without a name gets a temporary name, just after one
//      made under its name is made and marked, and just before it takes
//      the list's place, it records that name in the lock file (where the
//      record it wrote last says just that, it stands); once the file is
//      gone (traded with the list, or removed) it clears the record.
//   7. Release the lock by closing the lock file.
//
// Every step from 1 on names its files within the folder opened just
// before, never through its path again (platform.h, Folder).
//
// Where the lock file stands, a run takes the lock before it looks at the
// list's name at all (TakeIfStanding), and only then follows the name to
// the list; a name that leads into another folder has it let go and that
// folder's taken instead. A run that looks the name up only while it holds
// the lock never asks a file server for it while another run replaces the
// file: GlusterFS clients that did so could keep the replaced file under
// the name.
//
// The record is written without a flush: a power cut may lose it, and then
// the run's temporary file stays as a stranger's file, which no run
// touches. Losing a record can only leave a file behind, never remove one.
//
// THE RECORD
//
// The lock file holds text the tool writes and nothing else:
//
//   pickline lock file 1: runs on the lists of this folder take turns here
//   list DEVICE INODE SIZE MODIFIED LINES
//   temporary DEVICE INODE LENGTH:NAME
//   replacing DEVICE INODE
//   proof TOKEN
//   pad SPACES
//
// The temporary line only while a temporary file is recorded: the record
// is written in one write and cleared by cutting the file back to its
// first line. A record shorter than the file before it ends in a pad line
// of spaces over the rest, so that recording never cuts the file. Where
// the file system takes a second write into an open file as it should
// (ext2 to ext4, XFS, Btrfs, tmpfs; not a FAT file system through FUSE,
// which puts a second write of the same range elsewhere),
// the run that has replaced a list writes the list line in its place: the
// new list's identity, size and time of last change (in the system's
// units) and its number of lines. The next run whose list is that very
// file, unchanged, takes its number of lines from there and reads the list
// once, counting as it copies; a count that comes out different (a file
// changed within one tick of its clock, a forged line) makes the run start
// over and count first, so the line saves time and never changes a result.
// A run that records its temporary file drops the list line, and names in
// the replacing line the list that the file is to replace: the run puts it
// in the list's place by trading the two names, then removes what came out
// under the temporary name, so a run that dies in between leaves the old
// list there, for the next run to remove as the record's (step 5). NAME
// (LENGTH bytes) is the file's name within the folder, always one of the
// tool's temporary names. TOKEN is the recording run's random token (16
// hexadecimal digits), which its marks carry (below); a record without one,
// as builds before marks wrote it, proves nothing, and what it names stays.
// Beside the list line it is the token of the mark that the list carries
// for the first temporary name: the next run whose list is that very file
// takes it as its own, so that the list it replaces needs no mark of its
// own (whatever the line says, a wrong token only leaves a leftover
// unproven).
// An empty file is one that a run has just made
// and not yet written: it counts as a lock file with no record. Lines of
// other keys after the first are skipped, for later versions of the tool.
//
// TEMPORARY FILES
//
// Where the file system makes files without a name, the rewrite is one
// until just before it takes the list's place, so a run that dies while it
// writes leaves nothing. Whatever stands under a temporary name and is not
// provably a temporary file of the tool's own is left byte for byte, and
// the run takes the next name (.TM1 to .TM9), and past those a name with a
// random token in it (BASE.TOKEN.TMP), which nobody can take before it:
// files of other users, or leftovers not provably the tool's, never stop a
// run. Provably its own means: provably left by a run of this user (step
// 5), or made, or given its name, by this very run with O_EXCL or a link
// that fails where the name is taken.
//
// A record is bytes that anybody who may write the lock file may write,
// and the system's times of a file are set by anything its owner does to
// it (a save, a chmod) at moments a co-user can wait for: neither proves
// anything. What proves a file is its mark, an extended attribute
// ("pickline TOKEN NAME", user.pickline.temporary) that only a writer of
// the file can set: a run marks its temporary file as it makes it, or just
// before it names a file made without a name, and marks the list it
// replaces just before the trade, each with its token and the temporary
// name. A list keeps the mark of the name its rewrite was made under, never
// that of its own name, so no list passes for a leftover under its own
// name. Where the file system keeps no extended attributes (and on
// Windows), nothing is marked, no leftover is proven, and every one stays.
//
// RETRIES
//
// On a shared file system a call that takes a name may fail with "stale
// file handle" while the client catches up with the server; the platform
// layer tries such calls again for up to two seconds. A run whose open file
// went stale lets go of everything and starts over from step 1, a few
// times at most.

#ifndef PICKLINE_SRC_FOLDER_LOCK_H_
#define PICKLINE_SRC_FOLDER_LOCK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "run_state.h"

// The lock file's name in every folder.
extern const char kLockFileName[];

// Why a run cannot work in a folder it may not write.
extern const char kFolderNotWritable[];

// A list as the run that last replaced it left it: its identity, its size
// and time of last change, and its number of lines. No identity: unknown.
struct ListFacts {
  platform::FileIdentity identity;
  platform::FileVersion version;
  std::int64_t lines = 0;
};

// What the lock file records: the temporary file that the run holding the
// lock is writing, by its name within the folder and its identity (an
// empty name when there is none), and the list the last run wrote (no
// identity when there is none).
struct LockRecord {
  std::string temporary_name;
  platform::FileIdentity temporary;
  // The list that the temporary file is to replace (no identity when the
  // record does not say).
  platform::FileIdentity replacing;
  // The random token of the run that wrote the record, which its marks
  // carry ("" when the record has none, as an older build's).
  std::string proof;
  ListFacts list;
};

// The mark a run whose token is `proof` gives a file of its own under the
// name `entry` within the folder: its temporary file, and the list that
// file is to replace, which comes out under that name in the trade.
std::string TemporaryMark(const std::string& proof, const std::string& entry);

// What a file under the name a record names must be to be removed as a
// leftover (platform.h, RemoveLeftover): the mark it must carry, and the
// identities of which it must have one (where neither exists, any).
struct LeftoverProof {
  std::string mark;
  platform::FileIdentity identities[2];
};

// The proof that the file a record names must show, or nothing where the
// record names no file or carries no token: no record proves anything by
// itself, since anybody who may write the lock file may write it; the
// mark is what only the file's writer can set.
std::optional<LeftoverProof> ProofOfLeftover(const LockRecord& record);

// Whether `recorded`, the list a lock file of identity `lock_file` records,
// is `list`, open in that lock file's folder, as the run that recorded it
// left it: the same file, of the same size and time of last change. The
// file is known by its inode alone, on the lock file's device: each
// machine numbers the device of a shared file system its own way, so a
// record written through another mount names another device.
bool RecordsList(const ListFacts& recorded, const platform::File& list,
                 const platform::FileIdentity& lock_file);

// The lock file's bytes for `record`.
std::string FormatLockRecord(const LockRecord& record);

// The record in a lock file's bytes, or nothing when they are not bytes the
// tool writes. An empty file, a file of NUL bytes and a file whose lines
// after the header are not all lines the tool writes (a power cut while it
// wrote them) hold an empty record.
std::optional<LockRecord> ParseLockRecord(std::string_view bytes);

// The permission bits a lock file should have (of 0666): read and write for
// each class that may write the list (`list_mode`) or that a lock file of
// `lock_mode` already lets write, and nothing for any other class. The
// owner always has both.
std::uint32_t LockFileMode(std::uint32_t list_mode, std::uint32_t lock_mode);

// The folder of the list at `list_location`, as the lock file's name has
// it ("" for the current one).
std::string FolderOfList(const std::string& list_location);

// The folder of the list at `list_location` as a message names it: without
// its last separator, and "." for the current one.
std::string FolderShown(const std::string& list_location);

// Whether the last component of `name` is the lock file's name, in any case.
bool NamesLockFile(const std::string& name);

// What a run says while it waits for the lock of the file `name`, whose
// owner and bits are `access`.
std::string WaitNotice(const std::string& name,
                       const platform::FileAccess& access);

// The size of a lock file that records no temporary file.
std::uint64_t ClearedLockRecordSize();

// One turn's hold on a list's folder: the folder itself, held open from the
// lock on, and the lock file with its lock and its record. Every file of the
// turn is named within folder(). Letting go of the lock keeps the folder
// open; the object's end closes both.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Opens the folder that holds the list at `list_location` and takes its
  // lock (steps 1 to 5 above). Ends the run with 101 after a message when
  // the lock file cannot be used or is not the tool's. Where no lock file
  // stands yet, one is made only for a list that the run can open for
  // reading and writing in that folder, with the bits the list has there;
  // otherwise it returns 101 with nothing said and `*list_failure` telling
  // why the list could not be opened.
  [[nodiscard]] std::optional<ExitCode> Take(const std::string& list_location,
                                             std::string* list_failure);

  // Take, where the folder's lock file stands already and is the tool's:
  // the list need not have been looked at. Anything else, a failure
  // included, leaves nothing open, says nothing and returns false: Take
  // then finds it again and says so.
  bool TakeIfStanding(const std::string& list_location);

  // Once the list is open: widens the lock file's bits to the list's
  // writers where this run may change them, so that every writer of the
  // list can take turns. Nothing is reported: a lock file the run could
  // open works for it.
  void FitToList(const platform::FileAccess& list);

  // Records `name`, a temporary file this run has just made (or is about to
  // make, without an identity yet), which is to replace the list `replacing`
  // (a failure is reported: without the record the file could not be told
  // apart from a stranger's after a crash). ForgetTemporaryFile clears the
  // record once the file is gone.
  [[nodiscard]] std::string RecordTemporaryFile(
      const std::string& name, const platform::FileIdentity& id,
      const platform::FileIdentity& replacing);
  void ForgetTemporaryFile();

  // The mark (TemporaryMark) of this run's files under the temporary name
  // `name`, with the token its records carry; "" where the system gave no
  // random token, and then nothing is marked or proven.
  std::string MarkFor(const std::string& name);

  // Once this run's temporary file has replaced the list: records `list`,
  // what the run wrote, in place of the temporary file, where the lock
  // file's file system takes a second write (`list` without an identity
  // records nothing), with the run's token where `marked`: the new list
  // carries the run's mark for the first temporary name. Otherwise, or when
  // the write fails, clears the record as ForgetTemporaryFile does. Nothing
  // is reported: the list is in place.
  void RecordReplacedList(const ListFacts& list, bool marked);

  // For a list that is the very one the lock file records as the last run
  // left it: takes that run's token, where the record has one, as this
  // run's, before this run marks or records anything, so that the mark the
  // list carries for the first temporary name is this run's own too and
  // need not be given again. Whatever the record says, a wrong token can
  // only leave a leftover unproven, never prove one.
  void AdoptRecordedProof();
  // Whether AdoptRecordedProof took a token.
  bool adopted_proof() const { return adopted_proof_; }

  // Releases the lock. Does nothing when none is held.
  void Release();

  // The folder, open from Take on (closed before).
  const platform::Folder& folder() const { return folder_; }
  // The lock file, open while the lock is held.
  const platform::File& file() const { return file_; }
  // The lock file's name, as messages name it.
  const std::string& name() const { return name_; }
  // The list the lock file recorded when Take took the lock.
  const ListFacts& recorded_list() const { return recorded_list_; }
  // RecordsList for the list the lock file recorded and the lock file.
  bool RecordsList(const platform::File& list);
  // What RecordsList last found.
  bool list_found_recorded() const { return list_found_recorded_; }

 private:
  // Steps 1 to 5; a lock file is made only with `may_create`. Returns why
  // the lock cannot be had, with `*list_refused` set where the list itself
  // could not be opened.
  std::string Lock(const std::string& list_location, bool may_create,
                   bool* list_refused);
  // Lets go of the lock file opened in turn `attempt` of Lock, which its
  // name no longer leads to, before the next turn opens it anew.
  void LookAgainAtLockFile(int attempt);
  std::optional<ExitCode> Refuse(const std::string& list_location,
                                 const std::string& reason);
  void GiveToListOwner(const platform::FileAccess& list);
  void ClearLeftover(const LockRecord& record);
  std::string WriteRecord(const LockRecord& record);
  // WriteRecord for the record's bytes, as FormatLockRecord gives them.
  std::string WriteRecordBytes(std::string bytes);
  // The run's random token, made when first needed.
  const std::string& Proof();

  platform::Folder folder_;
  platform::File file_;
  std::string name_;
  // How many bytes the lock file holds, and whether it records this run's
  // temporary file.
  std::uint64_t size_ = 0;
  bool temporary_recorded_ = false;
  // The record of the temporary file, as this run last wrote it.
  std::string recorded_temporary_;
  ListFacts recorded_list_;
  // Whether RecordsList found the run's list recorded: a list is recorded
  // only by writing over an earlier record, so the lock file's file system
  // has taken a second write where it was asked to.
  bool list_found_recorded_ = false;
  std::string proof_;
  // The token of the record that Take found, where it records the list
  // alone, and whether this run took it.
  std::string recorded_proof_;
  bool adopted_proof_ = false;
};

#endif  // PICKLINE_SRC_FOLDER_LOCK_H_
