// Every call pickline makes into the operating system goes through this
// header. The rest of the tool works on plain data and is built the same way
// on every system; the differences between POSIX and Windows live in
// platform_posix.cc and platform_windows.cc, one of which each build takes.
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
#include <string>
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
  bool IsOpen() const { return handle != -1; }
};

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

// The process's command-line arguments after the program's own name, as the
// system hands them over.
std::vector<std::string> Arguments(int argc, char** argv);

// The process's environment as "NAME=value" entries, in the system's order.
std::vector<std::string> EnvironmentEntries();

// The local time of day.
TimeOfDay LocalTimeOfDay();

// Writes bytes to standard output. A failure (a closed pipe) is ignored: the
// run's outcome does not depend on whether anybody reads its messages.
void WriteToStandardOutput(const std::string& bytes);

// Sets up the process's signal dispositions for a run: a broken pipe or an
// exceeded file-size limit becomes a failing write instead of killing the
// process, and an interrupt, hang-up or termination removes the temporary
// file registered with GuardTemporaryFile before the process dies.
void PrepareSignals();

// Registers `name` as the temporary file to remove if the process is
// interrupted; an empty name clears the registration.
void GuardTemporaryFile(const std::string& name);

// Holds back interrupts (and, on release, lets a pending one take effect), so
// that a step such as replacing the list and forgetting its temporary file
// is not cut in two.
void HoldInterrupts();
void ReleaseInterrupts();

// The form in which `name` is given to the system. On Windows that is its
// full path with the \\?\ (or \\?\UNC\) prefix, so that names of any length
// work; devices such as NUL keep their own form. Elsewhere it is `name`.
std::string SystemPathForm(const std::string& name);

// The name of the file that `name` finally refers to when `name` is a
// symbolic link, otherwise `name` itself.
std::string ResolveLinks(const std::string& name);

// The name of the file that lets the runs on the lists of one folder take
// turns: PICKLINE.LCK in that folder.
std::string FolderLockName(const std::string& list_location);

// Waits for the lock of the folder that holds `list_location` and keeps it
// in `*lock` until UnlockFolder. Every run on a list of that folder, through
// any spelling of its name, from any session, machine or build, takes this
// lock first: it is a record lock on one byte far past the end of the lock
// file (LockFileEx on Windows, F_OFD_SETLKW elsewhere, or flock where that
// is missing), which the file system keeps and file servers carry between
// clients, and which the system drops when a process dies. The lock file is
// made when needed and removed again by UnlockFolder; a run that waited for
// it checks that the name still names the file it locked.
std::string LockFolder(const std::string& list_location, File* lock);

// Removes the folder's lock file, while still holding its lock, and releases
// the lock. Does nothing when `*lock` holds no lock.
void UnlockFolder(const std::string& list_location, File* lock);

// Opens a regular file for reading, and learns its version. A list that may
// not be written (read-only, or without its owner's write permission) is
// refused at once. A directory, device or pipe is refused without blocking.
[[nodiscard]] std::string OpenListFile(const std::string& name, File* file);

// The version of an open file now (not known where the system does not
// tell).
FileVersion VersionOfOpenFile(File file);

// Reads up to `size` bytes; `*got` is 0 at the end of the file.
[[nodiscard]] std::string Read(File file, char* buffer, std::size_t size,
                               std::size_t* got);

// Reads up to `size` bytes from `offset` on; `*got` is less than `size` only
// at the end of the file. Where the read position is left afterwards is not
// said.
[[nodiscard]] std::string ReadAt(File file, std::uint64_t offset, char* buffer,
                                 std::size_t size, std::size_t* got);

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
// on other machines sharing the folder see it too. A file under that name
// that another live run holds is left alone: `*in_use` is then set and
// nothing is created. A regular file that no run holds (left by a run that
// was killed) or a symbolic link standing under that name is removed first,
// never written through.
[[nodiscard]] std::string CreateTemporaryFile(const std::string& name,
                                              File* file, bool* in_use);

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

// Puts `from`, the temporary file whose lock `temporary` holds, in the place
// of `to` in one step, replacing `to`, and closes `locked`, the open file
// that `to` names. The new directory entry is flushed to the
// device as well as the system allows; a failure of that flush is not
// reported, since the replacement has happened by then and cannot be taken
// back. `locked` is closed whatever the outcome; the temporary file's lock
// is released once it has replaced `to`, and kept when it has not.
[[nodiscard]] std::string ReplaceLockedFile(const std::string& from,
                                            const std::string& to, File* locked,
                                            File* temporary);

// Opens `name` for writing without cutting it, creating it if needed
// (`*created` tells whether it did). It never waits: a pipe that nobody
// reads is refused at once.
[[nodiscard]] std::string OpenResultFile(const std::string& name, File* file,
                                         bool* created);

// Cuts a regular file to `size` bytes, flushes it to the device (a device or
// pipe is left as it is) and closes it; `*file` is closed afterwards even
// when this fails.
[[nodiscard]] std::string CutAndClose(File* file, std::uint64_t size);

// The identity of the file a name refers to, following symbolic links, and
// of an open file (known without asking the system when the opening learnt
// it).
FileIdentity IdentifyName(const std::string& name);
FileIdentity IdentifyOpenFile(File file);

}  // namespace platform

#endif  // PICKLINE_SRC_PLATFORM_H_
