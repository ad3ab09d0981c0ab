// Every call pickline makes into the operating system goes through this
// header. The rest of the tool works on plain data and is built the same way
// on every system; the differences between POSIX and Windows live in
// platform_posix*.cc and platform_windows*.cc, one set of which each build
// takes: the open files, the steps within the list's folder (_folder) and
// the process (_process), with what they share in an internal header.
//
// Functions that can fail return an empty string on success and the
// system's reason (such as "No such file or directory") on failure; the
// reason must be looked at, or dropped in so many words where a failure
// changes nothing (closing a file only read, cleaning up after a failure
// already reported).

#ifndef PICKLINE_SRC_PLATFORM_H_
#define PICKLINE_SRC_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The identity of a file: two names with equal identities name one file.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return exists && other.exists && device == other.device &&
           inode == other.inode;
  }
};

// What a file holds, as far as its size and its time of last change tell:
// two readings of an open file are equal when nobody wrote to it in between
// (but for writes that keep its size within one tick of the file system's
// clock).
struct FileVersion {
  bool known = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's own units
  bool operator==(const FileVersion& other) const {
    return known && other.known && size == other.size &&
           modified == other.modified;
  }
};

// Who owns a file and its permission bits, where the system has them.
struct FileAccess {
  bool known = false;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};

// An open file. A default-constructed File is closed.
struct File {
  std::intptr_t handle = -1;
  // A second handle that holds the file's lock after the file itself has
  // been closed, where there is one.
  std::intptr_t lock = -1;
  // What the opening learnt, where it had to look anyway: the file's
  // identity, its version and access, and for a result file whether it is a
  // regular file.
  FileIdentity identity;
  FileVersion version;
  FileAccess access;
  bool regular = false;
  // How many names the file has (hard links), where the opening learnt it.
  std::uint64_t links = 0;
  bool IsOpen() const { return handle != -1; }
};

// The folder of a list, held open from the moment the run locks it. Every
// later step on the files in it (the lock file, the list, its temporary
// file) names them within it, so that the folder renamed, or swapped for a
// link, while the run works sends none of them into another folder. On
// Windows, whose Win32 calls take whole paths only, it holds the folder's
// path, and each call joins the name to it: there the folder is looked up
// anew at every step.
struct Folder {
  std::intptr_t handle = -1;
  // The folder as the run names it: "" for the current one, otherwise with
  // its separator at the end.
  std::string path;
  bool open = false;
  bool IsOpen() const { return open; }
};

// What a result file's name led to when it was looked at
// (LookAtResultName), kept for its opening (OpenResultFile): the file that
// stood there (no identity where none did), and where the system names
// files within an open folder, that folder, open, with the name's last
// component in it (the link's target where the name ended in a link that
// was followed) and the folder as the name has it. ForgetResultPlace lets
// the folder go, unless the place shares the folder of another, which lets
// it go; a place is never copied.
struct ResultPlace {
  FileIdentity seen;
  std::intptr_t folder = -1;
  std::string entry;
  std::string folder_text;
  bool followed = false;
  bool shares_folder = false;
  ResultPlace() = default;
  ResultPlace(const ResultPlace&) = delete;
  ResultPlace& operator=(const ResultPlace&) = delete;
  ~ResultPlace();
};
void ForgetResultPlace(ResultPlace* place);

struct TimeOfDay {
  int hours = 0;       // 0 to 23
  int minutes = 0;     // 0 to 59
  int seconds = 0;     // 0 to 59
  int hundredths = 0;  // 0 to 99, the fraction of the second truncated
  // 0 to 9999: the whole microseconds that the clock stands past its
  // hundredth, where the system's clock is that fine (0 otherwise).
  int microseconds = 0;
};

// True where environment variable names are matched without regard to case.
extern const bool kEnvironmentIgnoresCase;

// True where a double quote cannot be part of a file name, so that quotes
// around a name in a variable (SET PATHFILE="My Dir\P.TXT") are the user's
// habit, not the name.
extern const bool kQuotesAroundNames;

// How many units of FileVersion::modified make a second.
extern const std::int64_t kTimeUnitsPerSecond;

// The system's own line end, which ends every line the tool writes for
// people and scripts: LF on POSIX systems, CR LF on Windows.
extern const std::string_view kLineEnd;

// True where the system's own tools write errors, warnings and notices on
// standard error, keep standard output for what was asked for, and take
// options that start with "-": the POSIX systems. Windows' console tools
// write everything on standard output, and only "/" starts an option there.
extern const bool kUnixHabits;

// True when something stands under `name`, a link that leads nowhere
// included. Nothing is opened: only to tell a word meant as a list's name
// from a mistyped option before anything is touched.
bool NameExists(const std::string& name);

// True where the result files for a UTF-16 list are written in UTF-16 LE
// with a byte-order mark, each line ended by CR LF (Windows: cmd's
// FOR /F "usebackq delims=" reads such a file whole in any code page);
// false where they are written in UTF-8, as every other text.
extern const bool kUtf16ResultFiles;

// The process's command-line arguments after the program's own name, as the
// system hands them over.
std::vector<std::string> Arguments(int argc, char** argv);

// The process's environment as "NAME=value" entries, in the system's order:
// views of text that lasts as long as the process, which nothing changes.
std::vector<std::string_view> EnvironmentEntries();

// The local time of day.
TimeOfDay LocalTimeOfDay();

// Writes bytes to standard output, or to standard error. A failure (a closed
// pipe) is ignored: the run's outcome does not depend on whether anybody
// reads its messages.
void WriteToStandardOutput(const std::string& bytes);
void WriteToStandardError(const std::string& bytes);

// Writes bytes to standard output and returns the system's reason for a
// failure (a closed or full output, a pipe nobody reads), or "": for the
// chosen line in print mode, which must reach the caller.
std::string PrintToStandardOutput(const std::string& bytes);

// Milliseconds on a clock that only goes forward, and a pause of that many.
std::int64_t MonotonicMilliseconds();
void SleepMilliseconds(int milliseconds);

// True when `reason` says that a name or an open file no longer refers to
// the file it referred to, as a file shared over the network can: its
// server has replaced or removed it (ESTALE). Every call here that takes a
// name already tries again for a second or two before it reports that; an
// open file that became stale cannot be used again.
bool IsStale(const std::string& reason);

// True when `reason`, the failure of a read of an open file, says that the
// file is gone: a file server that removed a file an old name still led
// to says so (ENOENT). Where files stay readable once open, never.
bool IsGoneWhileOpen(const std::string& reason);

// Sets up the process's signal dispositions for a run: a broken pipe (from
// the first write that can meet one on) or an exceeded file-size limit
// becomes a failing write instead of killing the
// process, and an interrupt, hang-up or termination removes the temporary
// file registered with GuardTemporaryFile before the process dies.
void PrepareSignals();

// True where the file system of `file` is known to take a second write into
// an open file where it was asked to (local file systems of the kind
// Linux's own are); false where it is unknown, shared or known not to.
bool TakesSecondWrites(File file);

// For `file`, where the caller has learnt that it lies on a shared file
// system's FUSE client of those the lock file records lists on (CephFS's,
// GlusterFS's): where the system agrees that it may (on Linux, a file
// system without a device of its own, as every FUSE one is), takes it for
// FUSE from now on without asking the file system, which those clients
// answer only after a round trip to their servers, and returns true.
bool TakeForSharedFuseClient(File file);

// Makes sure that the three standard streams are open, giving a closed one
// the null device, so that no file the run opens can take a closed stream's
// place and receive what is meant for it (a message written into the list).
// Returns false when standard output was closed.
bool PrepareStandardStreams();

// Registers `name` in `folder` as the temporary file to remove if the
// process is interrupted, and the size to cut `lock`, the folder's lock
// file, to then, so that its record no longer names the removed file; an
// empty name clears the registration.
void GuardTemporaryFile(const Folder& folder, const std::string& name,
                        File lock, std::uint64_t cleared_size);

// Holds back interrupts and every other signal that would end the process
// but the faults it raises itself (and, on release, lets a pending one take
// effect), so that a step such as replacing the list and forgetting its
// temporary file is not cut in two. Held to the end of the run, a pending
// signal is dropped when the process ends, and the run ends as it would
// have.
void HoldInterrupts();
void ReleaseInterrupts();

// Opens the folder `path` (as Folder::path has it) for the steps named
// within it, its links followed only as ResolveLinks follows them; an open
// folder is closed first. CloseFolder does nothing for a
// folder that is not open.
[[nodiscard]] std::string OpenFolder(const std::string& path, Folder* folder);
void CloseFolder(Folder* folder);

// The form in which `name` is given to the system. On Windows that is its
// full path with the \\?\ (or \\?\UNC\) prefix, so that names of any length
// work; devices such as NUL keep their own form. Elsewhere it is `name`.
std::string SystemPathForm(const std::string& name);

// The name of the file that `name` finally refers to when `name` is a
// symbolic link, otherwise `name` itself. Where `access` is given, it
// receives the access of the regular file found there (not known where
// there is none). A link, on the way or at the end, is followed only where
// it belongs to the user who runs the tool or to root, in any folder:
// `*refusal`, where given, says so when one of another user's stands in the
// way (and nothing is known then).
std::string ResolveLinks(const std::string& name, FileAccess* access = nullptr,
                         std::string* refusal = nullptr);

// The name of the file that lets the runs on the lists of one folder take
// turns: PICKLINE.LCK in that folder.
std::string FolderLockName(const std::string& list_location);

// The component of `name` after its folder.
std::string LastComponent(const std::string& name);

// Opens `name` for reading and writing without following a link and without
// blocking, and learns whether it is a regular file, its identity, size,
// access and links. Where no file has the name and `may_create` is set, it
// is made, with exactly the permission bits `mode` whatever the umask
// (hidden on Windows), and `*created` is set. `*foreign` is set, and nothing is
// opened, where the name is a link, a folder or anything else that cannot be
// such a file.
[[nodiscard]] std::string OpenLockFile(const Folder& folder,
                                       const std::string& name,
                                       std::uint32_t mode, bool may_create,
                                       File* file, bool* created,
                                       bool* foreign);

// A lock of the whole of an open file, for the runs of every machine and
// build that share the folder: a record lock on one byte far past the end
// of the file (LockFileEx on Windows, F_OFD_SETLK elsewhere, flock where
// that is missing), which the file system keeps, file servers carry between
// clients, and the system drops when the process dies or closes the file.
// TryLockFile sets `*held` when somebody else holds it. WaitForLockFile
// waits as long as it takes; when that is longer than about two seconds it
// writes `notice` to standard error, once.
[[nodiscard]] std::string TryLockFile(File file, bool* held);
[[nodiscard]] std::string WaitForLockFile(File file, const std::string& notice);

// Where `folder` lies on a file system
// shared over the network (NFS, SMB, FUSE ones such as GlusterFS): reads
// the folder's entries from the server, so that the names in it are looked
// up anew, not from what this machine remembers of them (a name the server
// has given to a new file may otherwise still name the old one here for a
// second). Elsewhere it does nothing. `in_folder`, where open, is a file in
// that folder (the lock file), whose file system is the folder's. The
// second form reads the open folder, and tells whether it did.
void RefreshNames(const std::string& folder, File in_folder = File());
bool RefreshNames(const Folder& folder, File in_folder);

// Writes all of `size` bytes at `offset`, wherever the file's writes stand,
// and cuts an open file to `size` bytes.
[[nodiscard]] std::string WriteAt(File file, std::uint64_t offset,
                                  const char* bytes, std::size_t size);
[[nodiscard]] std::string Resize(File file, std::uint64_t size);

// Gives an open file the owner, group and permission bits of `wanted`,
// changing only what differs (and nothing where the system has no such
// bits). Fails when a change is needed and the system refuses it.
[[nodiscard]] std::string SetAccess(File file, const FileAccess& wanted);

// Whether this process runs as the user who owns a file of `access` (always
// where the system has no owners).
bool OwnedByThisProcess(const FileAccess& access);

// Whether `reason` says that the system refused the permission (EACCES,
// EPERM).
bool IsPermissionRefused(const std::string& reason);

// Whether `group` is this process's group or one of its supplementary
// groups (always where the system has no groups), and the group's name
// (its number where it has none).
bool InOwnGroups(std::uint32_t group);
std::string GroupName(std::uint32_t group);

// The name of the user `user` (its number where it has none).
std::string UserName(std::uint32_t user);

// What stands under `name` in `folder` itself, a link not followed: its
// identity, access, links and whether it is a regular file, without opening
// it. Returns false when nothing stands there.
bool LookAtName(const Folder& folder, const std::string& name, File* facts);

// The identity of what `name` in `folder` names, a link followed only with
// `follow_links`.
FileIdentity IdentifyInFolder(const Folder& folder, const std::string& name,
                              bool follow_links);

// The identity of an open folder.
FileIdentity IdentifyFolder(const Folder& folder);

// The access of the regular file that `name` refers to, links followed (not
// known when there is none; where the system has no owners or bits, known
// with none).
FileAccess AccessOfName(const std::string& name);

// Removes the regular file `name` in `folder` where it is provably a
// temporary file that a run of this user left there: opened without
// following a link, it is a regular file with one name, this process's
// user's, one of `expected` (or any file, where neither exists), carrying
// `mark` (MarkTemporaryFile), and nobody holds it (its lock, on POSIX; has
// it open, on Windows). Nothing in the lock file's record can make a file
// pass that the run did not mark: only a writer of a file can mark it.
// `*removed` tells whether it went.
[[nodiscard]] std::string RemoveLeftover(const Folder& folder,
                                         const std::string& name,
                                         const FileIdentity expected[2],
                                         const std::string& mark,
                                         bool* removed);

// Gives the open file `file` (through its lock's handle where its own is
// closed) the mark `mark`, an extended attribute that only a writer of the
// file can set, replacing one it had. Fails where the file system keeps no
// such attributes; a file left unmarked is never taken for a leftover.
[[nodiscard]] std::string MarkTemporaryFile(File file, const std::string& mark);

// 16 hexadecimal digits from the system's random source, that nobody can
// guess; "" where it gives none.
std::string RandomToken();

// True where OpenListFile, in an open folder, follows no link at the name's
// end and learns the file's access, so that a list it opens there needs no
// look at its name first (POSIX); Windows' opening follows links.
extern const bool kListOpensWithoutLinks;

// Opens the regular file `name` in `folder`, never through a link where
// the folder is open (a folder not open takes `name` as a path), for
// reading (and, where the lock needs it, writing: nothing is written to
// it), and learns its identity, version and access. A list that may not be
// written (read-only, or without its owner's write permission) is refused
// at once. A directory, device or pipe is refused without blocking.
[[nodiscard]] std::string OpenListFile(const Folder& folder,
                                       const std::string& name, File* file);

// The version of an open file now (not known where the system does not
// tell).
FileVersion VersionOfOpenFile(File file);

// Reads up to `size` bytes; `*got` is 0 at the end of the file.
[[nodiscard]] std::string Read(File file, char* buffer, std::size_t size,
                               std::size_t* got);

// Reads up to `size` bytes from `offset` on; `*got` is less than `size` only
// at the end of the file. Where the read position is left afterwards is not
// said. `known_end` is the file's size as the caller last saw it: a read
// that reaches it is taken to have reached the end (one that goes further
// goes on as ever), which saves a read that would find nothing more.
[[nodiscard]] std::string ReadAt(File file, std::uint64_t offset, char* buffer,
                                 std::size_t size, std::size_t* got,
                                 std::uint64_t known_end = UINT64_MAX);

// Has the system write up to `size` bytes of `from`, from `offset` on, to
// `to` where its writes stand, without passing them through the process.
// `*copied` is how many it wrote: fewer than `size` where `from` ends
// sooner, or where the system or file system cannot copy between files
// itself (then with no failure reported), and the caller is to write the
// rest.
[[nodiscard]] std::string CopyRange(File from, std::uint64_t offset,
                                    std::uint64_t size, File to,
                                    std::uint64_t* copied);

// Creates `name` as a new empty file, readable and writable by the owner
// only, and locks it until ReleaseLock or ReplaceLockedFile, even after the
// file itself is closed. The lock is one the file system keeps, so that runs
// on other machines sharing the folder see it too. Whatever stands under
// that name already is left alone: `*taken` is then set and nothing is
// created.
[[nodiscard]] std::string CreateTemporaryFile(const Folder& folder,
                                              const std::string& name,
                                              File* file, bool* taken);

// Creates a file in `folder` that has no name until NameUnnamedFile gives
// it one, readable and writable by the owner only, and locks it as
// CreateTemporaryFile does. Should the process die first, the system takes
// the file away with it, so nothing is left behind. `*supported` is false,
// and nothing is made, where the system or file system cannot make such a
// file (then CreateTemporaryFile serves).
[[nodiscard]] std::string CreateUnnamedFile(const Folder& folder, File* file,
                                            bool* supported);

// Gives the unnamed file whose lock `file` holds (its own handle may be
// closed) the name `name` in `folder`, if nothing stands there: `*taken` is
// set otherwise, and nothing changes.
[[nodiscard]] std::string NameUnnamedFile(const Folder& folder, File file,
                                          const std::string& name, bool* taken);

// Releases the lock that CreateTemporaryFile took.
void ReleaseLock(File* file);

// Gives `target` the owner, group and permission bits of `model`, changing
// only what differs, so that a file system without owners or permission
// bits is left alone when nothing needs to change. Fails when a change is
// needed and the system refuses it. What the openings learnt of either file
// is taken as it stands.
[[nodiscard]] std::string CopyOwnerAndMode(File model, File target);

// Writes all of `bytes`.
[[nodiscard]] std::string Write(File file, const char* bytes, std::size_t size);

// Flushes the file's data to the storage device.
[[nodiscard]] std::string Sync(File file);

// Closes the file; `*file` is closed afterwards even when this fails.
[[nodiscard]] std::string Close(File* file);

// Removes a file.
[[nodiscard]] std::string Remove(const std::string& name);

// Removes `name` in `folder` if it still names the file `expected`.
[[nodiscard]] std::string RemoveOwnFile(const Folder& folder,
                                        const std::string& name,
                                        const FileIdentity& expected);

// What became of a replacement (ReplaceLockedFile).
enum class Replacement {
  // In place, and the folder flushed: it lasts through a power cut.
  kDone,
  // Nothing changed; the reason says why.
  kNotDone,
  // Another program had put a file in the list's place: nothing changed.
  kToReplaced,
  // In place, but the folder's flush failed (the reason); the old list's
  // bytes were put back in its place and flushed: the list is as it was.
  kPutBack,
  // In place, the folder's flush failed (the reason), and so did putting
  // the old list back: which of the two a power cut or a restart leaves is
  // not known.
  kUnsure,
};

// Puts `from`, the temporary file whose lock `temporary` holds, in the place
// of `to` in one step, replacing `to`, and flushes the folder's new entries
// to the device. `locked`, the open file that `to` names, is closed where
// the system cannot replace an open file (Windows) and otherwise stays
// open, so that what was written to it meanwhile can still be read, and so
// that its bytes can be put back where the flush fails. The temporary
// file's lock is released once it has replaced `to` for good, and kept
// otherwise. `to` is replaced only while it still names `locked`: when
// another program has put a file in its place, nothing changes. Where the
// system can trade two names in one step, that holds to the instant of the
// replacement; elsewhere it is looked at just before. Both names are within
// `folder`. What came out under `from` is traded back only while `to` still
// names the temporary file. With `trade_refused_before`, the caller knows
// that the names lie on a file system that trades no names
// (TakeForSharedFuseClient): no trade is asked for, which CephFS's and
// GlusterFS's clients refuse only after looking both names up with their
// servers.
[[nodiscard]] Replacement ReplaceLockedFile(const Folder& folder,
                                            const std::string& from,
                                            const std::string& to, File* locked,
                                            File* temporary,
                                            bool trade_refused_before,
                                            std::string* reason);

// Opens the regular file `name` in `folder` for writing at its end, never
// through a link; its identity is learnt.
[[nodiscard]] std::string OpenForAppending(const Folder& folder,
                                           const std::string& name, File* file);

// What a result file's name leads to, as IdentifyName tells it, for a
// name that may be written; `*refusal` says why one may not. A symbolic
// link, on the way or at the end, is followed only where it belongs to the
// user who runs the tool or to root, in any folder (the rule the kernel
// keeps in sticky folders only); a pipe or device is written only where it
// belongs to one of them too, and a regular file with more than one name
// only in a folder that no other user may write: anything else that a
// co-user of a shared folder put under the name could aim the run at a
// file of the user's.
//
// `place` keeps what the look found for the opening that follows
// (OpenResultFile): where the system names files within an open folder,
// the folder that holds the file, held open, so that the opening is made
// in the very folder looked at without walking the name again; a name in
// the same folder as `beside`, looked at just before, shares its folder.
FileIdentity LookAtResultName(const std::string& name, std::string* refusal,
                              ResultPlace* place,
                              const ResultPlace* beside = nullptr);

// Opens `name` for writing without cutting it, creating it if needed
// (`*created` tells whether it did); an existing file is opened as one to be
// created, so that the system's rules for files made in shared folders
// apply. It never waits: a pipe that nobody reads is refused at once.
// `place` is what LookAtResultName found, which the caller lets go once no
// more is opened in it (ForgetResultPlace): a file then there is opened in one
// step, never counted as created, and must be the file opened. The open itself
// follows no link but as LookAtResultName does, so that a link put under the
// name meanwhile is never followed nor made a file at its target, and the file
// opened is held to that function's rules; the refusal is the reason then. The
// opening learns the file's identity and version.
[[nodiscard]] std::string OpenResultFile(const std::string& name,
                                         ResultPlace* place, File* file,
                                         bool* created);

// Removes the result file `name` if it still names the file `expected`,
// reached as OpenResultFile reaches it and never through a link at its
// end, so that a name that a co-user has since given another file, or put
// behind a link, loses nothing of anybody's.
[[nodiscard]] std::string RemoveOwnResultFile(const std::string& name,
                                              const FileIdentity& expected);

// Writes all of `bytes` to a result file. A pipe or device whose reader is
// slow makes it wait; after about two seconds it writes `notice` to
// standard error, once, and waits on.
[[nodiscard]] std::string WriteResult(File file, const char* bytes,
                                      std::size_t size,
                                      const std::string& notice);

// Cuts a regular file to `size` bytes, flushes it to the device (a device or
// pipe is left as it is) and closes it; `*file` is closed afterwards even
// when this fails. The size it had is taken from file->version where that
// is known (the caller clears it where another handle may have written the
// file since the opening), and asked for otherwise.
[[nodiscard]] std::string CutAndClose(File* file, std::uint64_t size);

// The identity of the file a name refers to, following symbolic links, and
// of an open file (known without asking the system when the opening learnt
// it).
FileIdentity IdentifyName(const std::string& name);
FileIdentity IdentifyOpenFile(File file);

}  // namespace platform

#endif  // PICKLINE_SRC_PLATFORM_H_
