// The POSIX side of the platform layer: system calls on descriptors.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform.h"

extern char** environ;

namespace platform {
namespace {

std::string Reason(int error_number) { return std::strerror(error_number); }

std::string LastReason() { return Reason(errno); }

int Fd(File file) { return static_cast<int>(file.handle); }

// The signal handler may only use what is async-signal-safe, so the guarded
// name lives in a fixed buffer rather than in a std::string.
char guarded_name[PATH_MAX + 1];
volatile sig_atomic_t guarded = 0;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The folder's lock file, removed by the handler too while this run holds
// it (the name is written before the flag is set).
char locked_folder_name[PATH_MAX + 1];
volatile sig_atomic_t folder_locked = 0;

void RemoveGuardedAndDie(int signal_number) {
  if (guarded) unlink(guarded_name);
  if (folder_locked) unlink(locked_folder_name);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  return set;
}

// Where the lock of a temporary file and of a folder's lock file lies: one
// byte far beyond the end of any file, so that a reader is never stopped by
// it.
constexpr off_t kLockOffset = off_t{1} << 62;

enum class LockOutcome { kLocked, kHeld, kFailed };

// An exclusive lock, waited for or not. A record lock on an open file
// description is kept by the file system (NFS and SMB carry it to the
// server), released when the process dies, and held apart from the POSIX
// locks of a process; flock serves where the system has no such lock.
LockOutcome Lock(int fd, bool wait) {
  int status;
#if defined(F_OFD_SETLK) && defined(F_OFD_SETLKW)
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockOffset;
  range.l_len = 1;
  do {
    status = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (status != 0 && errno == EINTR);
  if (status == 0) return LockOutcome::kLocked;
  if (errno == EAGAIN || errno == EACCES) return LockOutcome::kHeld;
  if (errno != EINVAL) return LockOutcome::kFailed;
#endif
  do {
    status = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (status != 0 && errno == EINTR);
  if (status == 0) return LockOutcome::kLocked;
  return errno == EWOULDBLOCK ? LockOutcome::kHeld : LockOutcome::kFailed;
}

LockOutcome TryLock(int fd) { return Lock(fd, false); }

bool WaitForLock(int fd) { return Lock(fd, true) == LockOutcome::kLocked; }

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

FileAccess AccessOf(const struct stat& info) {
  FileAccess access;
  access.known = true;
  access.owner = static_cast<std::uint32_t>(info.st_uid);
  access.group = static_cast<std::uint32_t>(info.st_gid);
  access.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  return access;
}

// True when `name` still names the open file `fd`, whose identity and
// access are then left in `*file`.
bool NameIsFile(const std::string& name, int fd, File* file = nullptr) {
  struct stat opened = {};
  struct stat named = {};
  if (fstat(fd, &opened) != 0 || lstat(name.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return false;
  if (file != nullptr) {
    file->identity = IdentityOf(opened);
    file->access = AccessOf(opened);
  }
  return true;
}

FileVersion VersionOf(const struct stat& info) {
  FileVersion version;
  version.known = true;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modified =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
      info.st_mtim.tv_nsec;
  return version;
}

std::string DirectoryOf(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

// The C runtime hands over the arguments already split into words, with
// quotes taken off.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

const bool kEnvironmentIgnoresCase = false;
const bool kQuotesAroundNames = false;

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

TimeOfDay LocalTimeOfDay() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);
  TimeOfDay time;
  time.hours = local.tm_hour;
  time.minutes = local.tm_min;
  time.seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  time.hundredths = static_cast<int>(now.tv_nsec / 10000000);
  time.microseconds = static_cast<int>(now.tv_nsec / 1000 % 10000);
  return time;
}

void WriteToStandardOutput(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = RemoveGuardedAndDie;
  action.sa_mask = InterruptSet();
  for (int s : kInterrupts) {
    struct sigaction old = {};
    // An interrupt the caller chose to ignore stays ignored: put back in the
    // rare case, rather than asked about first in every run.
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN)
      sigaction(s, &old, nullptr);
  }
}

void GuardTemporaryFile(const std::string& name) {
  // The handler reads the name only while the flag is set, and the name is
  // written only while it is clear, so no signal needs holding here.
  guarded = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!name.empty() && name.size() <= PATH_MAX) {
    std::memcpy(guarded_name, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guarded = 1;
  }
}

void HoldInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::string SystemPathForm(const std::string& name) { return name; }

std::string FolderLockName(const std::string& list_location) {
  std::string::size_type slash = list_location.rfind('/');
  if (slash == std::string::npos) return "PICKLINE.LCK";
  return list_location.substr(0, slash + 1) + "PICKLINE.LCK";
}

std::string LockFolder(const std::string& list_location, File* lock) {
  const std::string name = FolderLockName(list_location);
  for (;;) {
    int fd = open(name.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return LastReason();
    if (!WaitForLock(fd)) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    // The run that held the lock may have removed the file meanwhile, and
    // another run may have made a new one: the lock counts only on the file
    // that the name names.
    if (NameIsFile(name, fd)) {
      lock->lock = fd;
      if (name.size() <= PATH_MAX) {
        std::memcpy(locked_folder_name, name.c_str(), name.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        folder_locked = 1;
      }
      return "";
    }
    close(fd);
  }
}

void UnlockFolder(const std::string& list_location, File* lock) {
  if (lock->lock == -1) return;
  folder_locked = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Removed while locked, so that no run can have locked it in between;
  // a failure leaves a file that the next run uses all the same.
  unlink(FolderLockName(list_location).c_str());
  close(static_cast<int>(lock->lock));
  lock->lock = -1;
}

std::string ResolveLinks(const std::string& name) {
  struct stat info = {};
  if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string resolved = real;
  free(real);
  return resolved;
}

std::string OpenListFile(const std::string& name, File* file) {
  // O_NONBLOCK keeps a pipe from stalling the open; it is refused below.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastReason();
  struct stat opened = {};
  if (fstat(fd, &opened) != 0) {
    std::string reason = LastReason();
    close(fd);
    return reason;
  }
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

FileVersion VersionOfOpenFile(File file) {
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return FileVersion();
  return VersionOf(info);
}

std::string Read(File file, char* buffer, std::size_t size, std::size_t* got) {
  for (;;) {
    ssize_t n = read(Fd(file), buffer, size);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return "";
    }
    if (errno != EINTR) return LastReason();
  }
}

std::string ReadAt(File file, std::uint64_t offset, char* buffer,
                   std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = pread(Fd(file), buffer + *got, size - *got,
                      static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastReason();
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return "";
}

#if defined(__linux__)
namespace {

// Whether the kernel's copy beats a read and a write on the file system
// that holds `file`. On tmpfs it saves one of the two copies of each byte,
// and XFS shares the blocks instead of copying them. Elsewhere the kernel
// may fall back on a copy through a pipe, whose writes take longer to flush
// (on ext4, about 5% more for a run on a large list), so it is left alone.
bool KernelCopiesWell(File file) {
  struct statfs info = {};
  if (fstatfs(Fd(file), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == XFS_SUPER_MAGIC;
}

}  // namespace
#endif

std::string CopyRange(File from, std::uint64_t offset, std::uint64_t size,
                      File to, std::uint64_t* copied) {
  *copied = 0;
#if defined(__linux__)
  // One run writes one temporary file, so the answer holds for the run.
  static const bool kernel_copies_well = KernelCopiesWell(to);
  if (!kernel_copies_well) return "";
  // A system or file system that cannot copy says so at once; anything
  // else is a failure of the copy. An end met sooner is left for the
  // caller's reads to make sure of, since some file systems give 0 for what
  // they cannot copy.
  while (*copied < size) {
    loff_t in = static_cast<loff_t>(offset + *copied);
    std::uint64_t left = size - *copied;
    ssize_t n = copy_file_range(
        Fd(from), &in, Fd(to), nullptr,
        left > (std::uint64_t{1} << 30) ? std::size_t{1} << 30 : left, 0);
    if (n > 0) {
      *copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV ||
        errno == EINVAL)
      break;
    return LastReason();
  }
#else
  static_cast<void>(from);
  static_cast<void>(offset);
  static_cast<void>(size);
  static_cast<void>(to);
#endif
  return "";
}

// What stands under a temporary name that could not be made: a link is
// removed (no run makes one, so it is never a live file), and so is a file
// that no live run holds, under its own lock. Sets `*in_use` when a live run
// holds the file, or when it cannot be told to be stale; returns the reason
// of a failure, or "" when the name may be tried again.
std::string ClearStandingName(const std::string& name, bool* in_use) {
  struct stat existing = {};
  if (lstat(name.c_str(), &existing) != 0)
    return errno == ENOENT ? "" : LastReason();
  if (S_ISLNK(existing.st_mode))
    return unlink(name.c_str()) != 0 && errno != ENOENT ? LastReason() : "";
  if (!S_ISREG(existing.st_mode)) return "exists and is not a regular file";
  int fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    // A file this run may not open is left to whoever made it.
    *in_use = errno == EACCES || errno == EPERM;
    return *in_use ? "" : LastReason();
  }
  LockOutcome outcome = TryLock(fd);
  std::string reason;
  if (outcome == LockOutcome::kFailed)
    reason = LastReason();
  else if (outcome == LockOutcome::kHeld)
    *in_use = true;
  else if (NameIsFile(name, fd) && unlink(name.c_str()) != 0)
    reason = LastReason();
  close(fd);
  return reason;
}

std::string CreateTemporaryFile(const std::string& name, File* file,
                                bool* in_use) {
  *in_use = false;
  // Every run removes or renames a temporary file only while it holds the
  // file's lock, and checks after locking its own new file that the name
  // still names it; so a file that another run is writing is never touched.
  // Another run can only slip in while the name changes hands, and each such
  // turn ends with a new attempt; the bound keeps a folder that keeps
  // changing from holding the run for ever.
  for (int turn = 0; turn < 100; ++turn) {
    int fd = open(name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return LastReason();
    if (fd < 0) {
      std::string reason = ClearStandingName(name, in_use);
      if (!reason.empty() || *in_use) return reason;
      continue;
    }
    LockOutcome outcome = TryLock(fd);
    if (outcome == LockOutcome::kFailed) {
      std::string reason = LastReason();
      unlink(name.c_str());
      close(fd);
      return reason;
    }
    // Held or renamed by another run: that run took this file for a stale
    // one and removes it.
    if (outcome == LockOutcome::kHeld || !NameIsFile(name, fd, file)) {
      close(fd);
      continue;
    }
    // The lock lives on a second descriptor, so that the file can be closed,
    // and its close checked, before it replaces the list.
    int lock = dup(fd);
    if (lock < 0) {
      std::string reason = LastReason();
      unlink(name.c_str());
      close(fd);
      return reason;
    }
    file->handle = fd;
    file->lock = lock;
    return "";
  }
  return "the name kept being taken by other runs";
}

void ReleaseLock(File* file) {
  if (file->lock == -1) return;
  close(static_cast<int>(file->lock));
  file->lock = -1;
}

std::string CopyOwnerAndMode(File model, File target) {
  FileAccess wanted = model.access;
  FileAccess made = target.access;
  struct stat info = {};
  if (!wanted.known) {
    if (fstat(Fd(model), &info) != 0) return LastReason();
    wanted = AccessOf(info);
  }
  if (!made.known) {
    if (fstat(Fd(target), &info) != 0) return LastReason();
    made = AccessOf(info);
  }
  // File systems without owners (FAT through FUSE) implement neither call,
  // and give every file the same owner and bits anyway.
  if ((wanted.owner != made.owner || wanted.group != made.group) &&
      fchown(Fd(target), static_cast<uid_t>(wanted.owner),
             static_cast<gid_t>(wanted.group)) != 0)
    return LastReason();
  if (wanted.mode != made.mode &&
      fchmod(Fd(target), static_cast<mode_t>(wanted.mode)) != 0)
    return LastReason();
  return "";
}

std::string Write(File file, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(Fd(file), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastReason();
    }
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return "";
}

std::string Sync(File file) {
  if (fsync(Fd(file)) != 0) return LastReason();
  return "";
}

std::string Close(File* file) {
  int fd = Fd(*file);
  file->handle = -1;
  file->identity = FileIdentity();
  file->version = FileVersion();
  file->access = FileAccess();
  // Linux releases the descriptor even when close reports an error, so a
  // retry on EINTR could close somebody else's descriptor.
  if (close(fd) != 0 && errno != EINTR) return LastReason();
  return "";
}

std::string Remove(const std::string& name) {
  if (unlink(name.c_str()) != 0) return LastReason();
  return "";
}

std::string ReplaceLockedFile(const std::string& from, const std::string& to,
                              File* locked, File* temporary) {
  // The list's lock is held across the rename, so no other run reads the old
  // list after this one has taken its line out; the temporary file's, so
  // that no other run takes it for a stale one before it is in place.
  std::string reason;
  if (rename(from.c_str(), to.c_str()) != 0) reason = LastReason();
  // The list was only read; its close cannot lose anything.
  static_cast<void>(Close(locked));
  if (!reason.empty()) return reason;
  ReleaseLock(temporary);
  int directory =
      open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return "";
}

std::string OpenResultFile(const std::string& name, File* file, bool* created) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of holding the
  // run, and the list's lock, until somebody reads it.
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  *created = false;
  int fd = open(name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    *created = fd >= 0;
  }
  if (fd < 0)
    return errno == ENXIO ? "it is a pipe that nobody reads" : LastReason();
  struct stat info = {};
  if (fstat(fd, &info) != 0) {
    std::string reason = LastReason();
    close(fd);
    if (*created) unlink(name.c_str());
    return reason;
  }
  // A reader of a pipe may be slower than the run; the writes then wait.
  if (!S_ISREG(info.st_mode)) {
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  file->handle = fd;
  file->regular = S_ISREG(info.st_mode);
  return "";
}

std::string CutAndClose(File* file, std::uint64_t size) {
  // Writing over the old contents and cutting the rest costs far less than
  // truncating first, which makes the file system drop and reallocate its
  // blocks.
  // The size is asked now, not taken from the opening: both variables may
  // name one file, written through two descriptors.
  std::string reason;
  struct stat info = {};
  if (file->regular && fstat(Fd(*file), &info) != 0)
    reason = LastReason();
  else if (file->regular && static_cast<std::uint64_t>(info.st_size) > size &&
           ftruncate(Fd(*file), static_cast<off_t>(size)) != 0)
    reason = LastReason();
  // The list loses the line for good once it is replaced, so the line must
  // be on the device in the result file first.
  if (reason.empty() && file->regular && fsync(Fd(*file)) != 0)
    reason = LastReason();
  std::string close_reason = Close(file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  struct stat info = {};
  if (stat(name.c_str(), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

FileIdentity IdentifyOpenFile(File file) {
  if (file.identity.exists) return file.identity;
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

}  // namespace platform
