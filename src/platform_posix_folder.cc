// The POSIX side of the platform layer, within the list's open folder: the
// folder itself, the lock file and the locks, the list, the temporary and
// the unnamed file, and the replacement of the list.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "platform_posix_internal.h"

namespace platform {
namespace {

// Where the lock of a temporary file and of a folder's lock file lies: one
// byte far beyond the end of any file, so that a reader is never stopped by
// it.
constexpr off_t kLockOffset = off_t{1} << 62;

enum class LockOutcome { kLocked, kHeld, kFailed, kInterrupted };

// An exclusive lock, waited for or not. A record lock on an open file
// description is kept by the file system (NFS and SMB carry it to the
// server), released when the process dies, and held apart from the POSIX
// locks of a process; flock serves where the system has no such lock.
// A wait that `stop_on_alarm` lets SIGALRM cut short ends kInterrupted.
volatile sig_atomic_t alarm_rang = 0;

LockOutcome Lock(int fd, bool wait, bool stop_on_alarm = false) {
  int status;
#if defined(F_OFD_SETLK) && defined(F_OFD_SETLKW)
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockOffset;
  range.l_len = 1;
  for (;;) {
    status = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    if (status == 0 || errno != EINTR) break;
    if (stop_on_alarm && alarm_rang) return LockOutcome::kInterrupted;
  }
  if (status == 0) return LockOutcome::kLocked;
  if (errno == EAGAIN || errno == EACCES) return LockOutcome::kHeld;
  if (errno != EINVAL) return LockOutcome::kFailed;
#endif
  for (;;) {
    status = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    if (status == 0 || errno != EINTR) break;
    if (stop_on_alarm && alarm_rang) return LockOutcome::kInterrupted;
  }
  if (status == 0) return LockOutcome::kLocked;
  return errno == EWOULDBLOCK ? LockOutcome::kHeld : LockOutcome::kFailed;
}

void NoteAlarm(int) { alarm_rang = 1; }

LockOutcome TryLock(int fd) { return Lock(fd, false); }

// True when `name` in `folder` still names the open file `fd`.
bool NameIsFile(const Folder& folder, const std::string& name, int fd) {
  struct stat opened = {};
  struct stat named = {};
  return fstat(fd, &opened) == 0 && LstatInFolder(folder, name, &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::string OpenFolder(const std::string& path, Folder* folder) {
  CloseFolder(folder);
  const std::string name = path.empty() ? "." : path;
  // Read, not O_PATH: the folder is flushed after the list is replaced, and
  // a shared one read to refresh its names.
  int fd = -1;
  std::string reason =
      OpenByCheckedWay(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &fd);
  if (!reason.empty()) return reason;
  folder->handle = fd;
  folder->path = path;
  folder->open = true;
  return "";
}

void CloseFolder(Folder* folder) {
  if (!folder->IsOpen()) return;
  close(static_cast<int>(folder->handle));
  folder->handle = -1;
  folder->open = false;
}

std::string FolderLockName(const std::string& list_location) {
  std::string::size_type slash = list_location.rfind('/');
  if (slash == std::string::npos) return "PICKLINE.LCK";
  return list_location.substr(0, slash + 1) + "PICKLINE.LCK";
}

std::string LastComponent(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string OpenLockFile(const Folder& folder, const std::string& name,
                         std::uint32_t mode, bool may_create, File* file,
                         bool* created, bool* foreign) {
  *created = false;
  *foreign = false;
  // O_NONBLOCK: a pipe under the name is refused below instead of waited
  // on. A link is never followed: ELOOP.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  for (int turn = 0; turn < 100 && fd < 0; ++turn) {
    fd = OpenInFolder(folder, name, flags);
    if (fd >= 0 || errno != ENOENT || !may_create) break;
    // The bits are the lock file's own, whoever makes it and whatever their
    // umask; the process has one thread, so the umask is nobody else's.
    mode_t old_mask = umask(0);
    fd = OpenInFolder(folder, name, flags | O_CREAT | O_EXCL,
                      static_cast<mode_t>(mode));
    int error = errno;
    umask(old_mask);
    errno = error;
    if (fd >= 0) *created = true;
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      *foreign = true;
      return "";
    }
    return LastReason();
  }
  struct stat info = {};
  std::string reason = LookAtOpened(fd, &info);
  if (!reason.empty()) return reason;
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    *foreign = true;
    return "";
  }
  file->handle = fd;
  file->regular = true;
  file->links = static_cast<std::uint64_t>(info.st_nlink);
  file->identity = IdentityOf(info);
  file->version = VersionOf(info);
  file->access = AccessOf(info);
  return "";
}

std::string TryLockFile(File file, bool* held) {
  *held = false;
  LockOutcome outcome = TryLock(Fd(file));
  if (outcome == LockOutcome::kFailed) return LastReason();
  *held = outcome == LockOutcome::kHeld;
  return "";
}

std::string WaitForLockFile(File file, const std::string& notice) {
  // An alarm cuts the wait short once, so that the notice can be given;
  // the wait then goes on without one.
  struct sigaction ring = {};
  ring.sa_handler = NoteAlarm;
  struct sigaction old = {};
  alarm_rang = 0;
  bool armed = sigaction(SIGALRM, &ring, &old) == 0;
  if (armed) alarm(2);
  LockOutcome outcome = Lock(Fd(file), true, armed);
  if (armed) {
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
  }
  if (outcome == LockOutcome::kInterrupted) {
    WriteToStandardError(notice);
    outcome = Lock(Fd(file), true);
  }
  if (outcome != LockOutcome::kLocked) return LastReason();
  return "";
}

namespace {

// Whether the folder that `name` names, or that holds the open file
// `in_folder`, lies on a file system shared over the network.
bool OnSharedFileSystem(const char* name, File in_folder) {
#if defined(__linux__)
  decltype(statfs::f_type) found = 0;
  if (in_folder.IsOpen()) {
    if (!FileSystemTypeOf(in_folder, &found)) return false;
  } else {
    // An open folder without a file in it to ask through comes with no
    // name, and is taken for a local one.
    struct statfs info = {};
    if (name == nullptr || statfs(name, &info) != 0) return false;
    found = info.f_type;
  }
  constexpr decltype(found) kShared[] = {
      FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,
      CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
  };
  for (auto type : kShared)
    if (found == type) return true;
  return false;
#else
  static_cast<void>(name);
  static_cast<void>(in_folder);
  return true;
#endif
}

// A full read of the folder: the server answers it with every entry and
// its attributes, which replace the ones this machine kept.
void ReadAllEntries(DIR* directory) {
  if (directory == nullptr) return;
  while (readdir(directory) != nullptr) {
  }
  closedir(directory);
}

}  // namespace

void RefreshNames(const std::string& folder, File in_folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  if (OnSharedFileSystem(name, in_folder)) ReadAllEntries(opendir(name));
}

bool RefreshNames(const Folder& folder, File in_folder) {
  if (!folder.IsOpen() || !OnSharedFileSystem(nullptr, in_folder)) return false;
  // A descriptor of its own: closedir closes the one it reads.
  int fd = openat(FolderFd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    close(fd);
    return false;
  }
  ReadAllEntries(directory);
  return true;
}

bool LookAtName(const Folder& folder, const std::string& name, File* facts) {
  struct stat info = {};
  if (LstatInFolder(folder, name, &info) != 0) return false;
  facts->identity = IdentityOf(info);
  facts->access = AccessOf(info);
  facts->regular = S_ISREG(info.st_mode);
  facts->links = static_cast<std::uint64_t>(info.st_nlink);
  return true;
}

FileIdentity IdentifyInFolder(const Folder& folder, const std::string& name,
                              bool follow_links) {
#if defined(__linux__) && defined(STATX_INO) && defined(AT_STATX_DONT_SYNC)
  // Which file the name leads to is looked up as always; of that file only
  // its identity is asked for, which nothing done to the file changes, so
  // the attributes the look-up has just brought serve. A FUSE client whose
  // attributes never stay valid (ceph-fuse) would otherwise be asked for
  // them once more, a round trip to it on every look.
  struct statx found = {};
  if (RetryStale([&] {
        return statx(
            FolderFd(folder), name.c_str(),
            (follow_links ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_DONT_SYNC,
            STATX_INO, &found);
      }) != 0)
    return FileIdentity();
  FileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(
      makedev(found.stx_dev_major, found.stx_dev_minor));
  identity.inode = static_cast<std::uint64_t>(found.stx_ino);
  return identity;
#else
  struct stat info = {};
  if (RetryStale([&] {
        return fstatat(FolderFd(folder), name.c_str(), &info,
                       follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return FileIdentity();
  return IdentityOf(info);
#endif
}

FileIdentity IdentifyFolder(const Folder& folder) {
  struct stat info = {};
  if (fstat(FolderFd(folder), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

namespace {

// The extended attribute that marks a temporary file of the tool's.
constexpr char kMarkAttribute[] = "user.pickline.temporary";

// The mark of the open file `fd`, or "" where it has none.
std::string MarkOf(int fd) {
#if defined(__linux__)
  char bytes[256];
  ssize_t size = fgetxattr(fd, kMarkAttribute, bytes, sizeof bytes);
  if (size > 0) return std::string(bytes, static_cast<std::size_t>(size));
#else
  static_cast<void>(fd);
#endif
  return "";
}

}  // namespace

std::string RemoveLeftover(const Folder& folder, const std::string& name,
                           const FileIdentity expected[2],
                           const std::string& mark, bool* removed) {
  *removed = false;
  // A lock needs the file open for writing; O_NONBLOCK keeps anything but a
  // regular file from stalling the open, and everything is checked on the
  // opened file before anything is removed.
  int fd = OpenInFolder(
      folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? "" : LastReason();
  struct stat info = {};
  std::string reason;
  if (fstat(fd, &info) != 0) {
    reason = LastReason();
  } else if (S_ISREG(info.st_mode) && info.st_nlink == 1 &&
             info.st_uid == geteuid() &&
             (IdentityOf(info) == expected[0] ||
              IdentityOf(info) == expected[1] ||
              (!expected[0].exists && !expected[1].exists)) &&
             !mark.empty() && MarkOf(fd) == mark) {
    LockOutcome outcome = TryLock(fd);
    if (outcome == LockOutcome::kFailed)
      reason = LastReason();
    else if (outcome == LockOutcome::kLocked && NameIsFile(folder, name, fd)) {
      if (UnlinkInFolder(folder, name) != 0)
        reason = LastReason();
      else
        *removed = true;
    }
  }
  close(fd);
  return reason;
}

std::string MarkTemporaryFile(File file, const std::string& mark) {
#if defined(__linux__)
  const int fd = static_cast<int>(file.lock != -1 ? file.lock : file.handle);
  if (fsetxattr(fd, kMarkAttribute, mark.data(), mark.size(), 0) != 0)
    return LastReason();
  return "";
#else
  static_cast<void>(file);
  static_cast<void>(mark);
  return Reason(ENOTSUP);
#endif
}

std::string RandomToken() {
  unsigned char bytes[8] = {};
#if defined(__linux__)
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return "";
#else
  arc4random_buf(bytes, sizeof bytes);
#endif
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

const bool kListOpensWithoutLinks = true;

std::string OpenListFile(const Folder& folder, const std::string& name,
                         File* file) {
  // O_NONBLOCK keeps a pipe from stalling the open; it is refused below.
  // Open for writing too, which the lock of a list needs (nothing is
  // written to it); a list that this user may not write could not be
  // replaced by a file of the same owner anyway, and is told apart below.
  const int flags =
      (folder.IsOpen() ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = OpenInFolder(folder, name, O_RDWR | flags);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int error = errno;
    fd = OpenInFolder(folder, name, O_RDONLY | flags);
    struct stat opened = {};
    const bool read_only = fd >= 0 && fstat(fd, &opened) == 0 &&
                           S_ISREG(opened.st_mode) &&
                           (opened.st_mode & S_IWUSR) == 0;
    if (fd >= 0) close(fd);
    if (read_only) return "it is read-only";
    return Reason(error);
  }
  if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : LastReason();
  struct stat opened = {};
  std::string reason = LookAtOpened(fd, &opened);
  if (!reason.empty()) return reason;
  if (!S_ISREG(opened.st_mode)) {
    close(fd);
    return S_ISDIR(opened.st_mode) ? Reason(EISDIR) : "not a regular file";
  }
  // A list its owner may not write is meant to stay as it is, root or not.
  if ((opened.st_mode & S_IWUSR) == 0) {
    close(fd);
    return "it is read-only";
  }
  // O_NONBLOCK stays: it means nothing for a regular file. The folder's
  // lock, taken before, keeps other runs away from the list.
  file->handle = fd;
  file->identity = IdentityOf(opened);
  file->version = VersionOf(opened);
  file->access = AccessOf(opened);
  return "";
}

namespace {

// Locks a file just made, takes its identity and access, and keeps the
// lock on a second descriptor. On a failure the file is let go of, and
// `*held` tells that something else locked it in the moment since it was
// made; the caller then removes it, or leaves it alone, by name.
std::string TakeNewFile(int fd, File* file, bool* held) {
  *held = false;
  LockOutcome outcome = TryLock(fd);
  if (outcome != LockOutcome::kLocked) {
    std::string reason =
        outcome == LockOutcome::kFailed ? LastReason() : std::string();
    *held = outcome == LockOutcome::kHeld;
    close(fd);
    return reason;
  }
  struct stat info = {};
  std::string reason = LookAtOpened(fd, &info);
  if (!reason.empty()) return reason;
  // The lock lives on a second descriptor, so that the file can be closed,
  // and its close checked, before it replaces the list.
  int lock = dup(fd);
  if (lock < 0) {
    reason = LastReason();
    close(fd);
    return reason;
  }
  file->identity = IdentityOf(info);
  file->access = AccessOf(info);
  file->handle = fd;
  file->lock = lock;
  return "";
}

}  // namespace

std::string CreateUnnamedFile(const Folder& folder, File* file,
                              bool* supported) {
  *supported = false;
#if defined(__linux__) && defined(O_TMPFILE)
  int fd = OpenInFolder(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Kernels before 3.11 take the flag for O_DIRECTORY alone; file systems
  // without such files (FUSE, NFS, FAT) say they cannot.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    return "";
  *supported = true;
  if (fd < 0) return LastReason();
  bool held = false;
  std::string reason = TakeNewFile(fd, file, &held);
  if (reason.empty() && held) reason = "it was locked as soon as it was made";
  return reason;
#else
  static_cast<void>(folder);
  static_cast<void>(file);
  return "";
#endif
}

std::string NameUnnamedFile(const Folder& folder, File file,
                            const std::string& name, bool* taken) {
  *taken = false;
#if defined(__linux__)
  const int fd = static_cast<int>(file.lock != -1 ? file.lock : file.handle);
  // The file itself, which kernels since 6.10 let its maker link (before,
  // only a process with CAP_DAC_READ_SEARCH); otherwise through its entry
  // in /proc, a longer walk.
  int status = RetryStale([&] {
    return linkat(fd, "", FolderFd(folder), name.c_str(), AT_EMPTY_PATH);
  });
  if (status != 0 && errno == ENOENT) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    status = RetryStale([&] {
      return linkat(AT_FDCWD, link.c_str(), FolderFd(folder), name.c_str(),
                    AT_SYMLINK_FOLLOW);
    });
  }
  if (status == 0) return "";
  if (errno == EEXIST) {
    *taken = true;
    return "";
  }
  return LastReason();
#else
  static_cast<void>(folder);
  static_cast<void>(file);
  static_cast<void>(name);
  return Reason(ENOSYS);
#endif
}

std::string CreateTemporaryFile(const Folder& folder, const std::string& name,
                                File* file, bool* taken) {
  *taken = false;
  int fd = OpenInFolder(
      folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    *taken = true;
    return "";
  }
  if (fd < 0) return LastReason();
  bool held = false;
  std::string reason = TakeNewFile(fd, file, &held);
  // Locked by something else in the moment since it was made (a run of an
  // older pickline, which took it for its own): the name is then that
  // program's business. No run of this one touches a file it did not make
  // but the one the folder's lock file records, so the name still names
  // the file made.
  if (held) {
    *taken = true;
    return "";
  }
  if (!reason.empty()) UnlinkInFolder(folder, name);
  return reason;
}

void ReleaseLock(File* file) {
  if (file->lock == -1) return;
  close(static_cast<int>(file->lock));
  file->lock = -1;
}

std::string RemoveOwnFile(const Folder& folder, const std::string& name,
                          const FileIdentity& expected) {
  struct stat info = {};
  if (LstatInFolder(folder, name, &info) != 0)
    return errno == ENOENT ? "" : LastReason();
  if (!(IdentityOf(info) == expected)) return "";
  if (UnlinkInFolder(folder, name) != 0) return LastReason();
  return "";
}

namespace {

enum class Exchange { kUnsupported, kDone, kFailed, kToReplaced };

#if defined(__linux__) && defined(RENAME_EXCHANGE)
int ExchangeNames(const Folder& folder, const std::string& a,
                  const std::string& b) {
  return RetryStale([&] {
    return renameat2(FolderFd(folder), a.c_str(), FolderFd(folder), b.c_str(),
                     RENAME_EXCHANGE);
  });
}
#endif

// A rename replaces whatever `to` names when it comes, and it can come well
// after the run's last look at the name: it waits for the folder while
// another rename in it is under way. A program that put a new list in place
// with mv just then lost its list to the run's rewrite of the old one, in 3
// of 100 trials on ext4. Trading the two names in one step instead, and then
// looking at what came out, leaves no such moment: what came out is removed
// when it is the file the run read, and traded back otherwise, while the
// list's name still names the rewrite: another program may have put yet
// another file there meanwhile, which a trade would send away.
Exchange ReplaceByExchange(const Folder& folder, const std::string& from,
                           const std::string& to, const FileIdentity& expected,
                           const FileIdentity& rewrite, std::string* reason) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (ExchangeNames(folder, from, to) != 0) {
    // File systems and kernels without the exchange (NFS, FUSE, a sandbox
    // that filters the call) rename instead, which reports any real fault.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EPERM)
      return Exchange::kUnsupported;
    *reason = LastReason();
    return Exchange::kFailed;
  }
  struct stat info = {};
  std::string fault;
  bool came_out_known = LstatInFolder(folder, from, &info) == 0;
  if (!came_out_known) fault = LastReason();
  bool is_read_list =
      came_out_known && S_ISREG(info.st_mode) && IdentityOf(info) == expected;
  if (is_read_list) {
    if (UnlinkInFolder(folder, from) == 0) return Exchange::kDone;
    fault = LastReason();
  }
  // Back as they were: the run fails, or starts over, with the list as it
  // stands. Should even that fail, the rewrite is the list now and what
  // came out stays under the temporary name, where no run touches it.
  if (!(IdentifyInFolder(folder, to, false) == rewrite)) {
    *reason = "the list was replaced by another program meanwhile";
    return Exchange::kFailed;
  }
  if (ExchangeNames(folder, from, to) != 0) return Exchange::kDone;
  if (came_out_known && !is_read_list) return Exchange::kToReplaced;
  *reason = fault;
  return Exchange::kFailed;
#else
  static_cast<void>(folder);
  static_cast<void>(from);
  static_cast<void>(to);
  static_cast<void>(expected);
  static_cast<void>(rewrite);
  static_cast<void>(reason);
  return Exchange::kUnsupported;
#endif
}

}  // namespace

namespace {

// Writes the bytes of `list`, the old list that the replacement took out of
// the folder (it stays open, so its bytes stay readable), to a new file
// under `from` with the list's owner and bits, flushes it, renames it over
// `to` and flushes the folder: the list as it was, but for its identity.
std::string PutBack(const Folder& folder, const std::string& from,
                    const std::string& to, File list) {
  int fd = OpenInFolder(
      folder, from, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastReason();
  File copy;
  copy.handle = fd;
  std::string reason;
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    ssize_t n = pread(Fd(list), buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) reason = LastReason();
      break;
    }
    reason = Write(copy, buffer, static_cast<std::size_t>(n));
    if (!reason.empty()) break;
    offset += n;
  }
  if (reason.empty()) reason = CopyOwnerAndMode(list, copy);
  if (reason.empty() && fsync(fd) != 0) reason = LastReason();
  struct stat made = {};
  const bool known = fstat(fd, &made) == 0;
  if (close(fd) != 0 && reason.empty()) reason = LastReason();
  if (reason.empty() && RetryStale([&] {
                          return renameat(FolderFd(folder), from.c_str(),
                                          FolderFd(folder), to.c_str());
                        }) != 0)
    reason = LastReason();
  else if (reason.empty())
    return fsync(FolderFd(folder)) == 0 ? "" : LastReason();
  if (known) static_cast<void>(RemoveOwnFile(folder, from, IdentityOf(made)));
  return reason;
}

}  // namespace

Replacement ReplaceLockedFile(const Folder& folder, const std::string& from,
                              const std::string& to, File* locked,
                              File* temporary, bool trade_refused_before,
                              std::string* reason) {
  // The list's lock is held across the replacement, so no other run reads
  // the old list after this one has taken its line out; the temporary
  // file's, so that no other run takes it for a stale one before it is in
  // place.
  reason->clear();
  switch (trade_refused_before
              ? Exchange::kUnsupported
              : ReplaceByExchange(folder, from, to, locked->identity,
                                  temporary->identity, reason)) {
    case Exchange::kDone:
      break;
    case Exchange::kFailed:
      return Replacement::kNotDone;
    case Exchange::kToReplaced:
      return Replacement::kToReplaced;
    case Exchange::kUnsupported:
      // The last look at the name, where nothing looks at what the rename
      // replaced.
      if (!(IdentifyInFolder(folder, to, false) == locked->identity))
        return Replacement::kToReplaced;
      if (RetryStale([&] {
            return renameat(FolderFd(folder), from.c_str(), FolderFd(folder),
                            to.c_str());
          }) != 0) {
        *reason = LastReason();
        return Replacement::kNotDone;
      }
      break;
  }
  // Until the folder is flushed, a power cut may bring the old list back:
  // a run that could not flush it must not hand out the line.
  if (!folder.IsOpen() || fsync(FolderFd(folder)) == 0) {
    ReleaseLock(temporary);
    return Replacement::kDone;
  }
  *reason = LastReason();
  return PutBack(folder, from, to, *locked).empty() ? Replacement::kPutBack
                                                    : Replacement::kUnsure;
}

std::string OpenForAppending(const Folder& folder, const std::string& name,
                             File* file) {
  int fd = OpenInFolder(
      folder, name,
      O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastReason();
  struct stat info = {};
  std::string reason = LookAtOpened(fd, &info);
  if (!reason.empty()) return reason;
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return "not a regular file";
  }
  file->handle = fd;
  file->identity = IdentityOf(info);
  return "";
}

}  // namespace platform
