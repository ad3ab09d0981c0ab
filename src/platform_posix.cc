// The POSIX side of the platform layer: system calls on descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "time_zone.h"

extern char** environ;

namespace platform {
namespace {

std::string Reason(int error_number) { return std::strerror(error_number); }

std::string LastReason() { return Reason(errno); }

int Fd(File file) { return static_cast<int>(file.handle); }

// A reader that goes away must make a write fail, not end the run.
void IgnoreBrokenPipes() {
  static bool ignored = false;
  if (ignored) return;
  ignored = true;
  signal(SIGPIPE, SIG_IGN);
}

#if defined(__linux__)
// The type of the file system that holds `file`, asked once for the device
// asked about last: the lock file, the list and the folder lie on one.
bool FileSystemTypeOf(File file, decltype(statfs::f_type)* type) {
  static FileIdentity asked;
  static decltype(statfs::f_type) answer = 0;
  if (file.identity.exists && asked.exists &&
      file.identity.device == asked.device) {
    *type = answer;
    return true;
  }
  struct statfs info = {};
  if (fstatfs(Fd(file), &info) != 0) return false;
  asked = file.identity;
  answer = info.f_type;
  *type = answer;
  return true;
}
#endif

// The signal handler may only use what is async-signal-safe, so the guarded
// name lives in a fixed buffer rather than in a std::string.
char guarded_name[PATH_MAX + 1];
int guarded_folder = AT_FDCWD;
volatile sig_atomic_t guarded = 0;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The folder's lock file, which the handler cuts to this size once it has
// removed the guarded file, so that its record no longer names that file.
int guarded_lock = -1;
off_t guarded_cleared_size = 0;

void RemoveGuardedAndDie(int signal_number) {
  if (guarded) {
    unlinkat(guarded_folder, guarded_name, 0);
    if (guarded_lock >= 0 &&
        ftruncate(guarded_lock, guarded_cleared_size) != 0) {
      // Nothing more can be done: the record then names a file that is
      // gone, which the next run sees.
    }
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Calls that take a name are tried again while they fail with ESTALE: on a
// file system shared over the network, a name may for a moment still stand
// for a file that the server has replaced, until the client looks again.
constexpr std::int64_t kStaleRetryMilliseconds = 2000;

template <typename Call>
auto RetryStale(Call call) -> decltype(call()) {
  std::int64_t deadline = -1;
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != ESTALE) return result;
    std::int64_t now = MonotonicMilliseconds();
    if (deadline < 0) deadline = now + kStaleRetryMilliseconds;
    if (now >= deadline) return result;
    SleepMilliseconds(20);
    errno = ESTALE;
  }
}

int OpenName(const std::string& name, int flags, mode_t mode = 0) {
  return RetryStale([&] { return open(name.c_str(), flags, mode); });
}

int LstatName(const std::string& name, struct stat* info) {
  return RetryStale([&] { return lstat(name.c_str(), info); });
}

int StatName(const std::string& name, struct stat* info) {
  return RetryStale([&] { return stat(name.c_str(), info); });
}

int UnlinkName(const std::string& name) {
  return RetryStale([&] { return unlink(name.c_str()); });
}

// The same within an open folder.
int FolderFd(const Folder& folder) {
  return folder.IsOpen() ? static_cast<int>(folder.handle) : AT_FDCWD;
}

int OpenInFolder(const Folder& folder, const std::string& name, int flags,
                 mode_t mode = 0) {
  return RetryStale(
      [&] { return openat(FolderFd(folder), name.c_str(), flags, mode); });
}

int LstatInFolder(const Folder& folder, const std::string& name,
                  struct stat* info) {
  return RetryStale([&] {
    return fstatat(FolderFd(folder), name.c_str(), info, AT_SYMLINK_NOFOLLOW);
  });
}

int UnlinkInFolder(const Folder& folder, const std::string& name) {
  return RetryStale(
      [&] { return unlinkat(FolderFd(folder), name.c_str(), 0); });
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

// True when `name` in `folder` still names the open file `fd`.
bool NameIsFile(const Folder& folder, const std::string& name, int fd) {
  struct stat opened = {};
  struct stat named = {};
  return fstat(fd, &opened) == 0 && LstatInFolder(folder, name, &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::int64_t TimeUnits(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The look at a descriptor just opened; when it fails, the descriptor is
// closed and the reason returned.
std::string LookAtOpened(int fd, struct stat* info) {
  if (fstat(fd, info) == 0) return "";
  std::string reason = LastReason();
  close(fd);
  return reason;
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

// The user that a result file's links, pipes and devices may belong to.
bool OwnerMayBeFollowed(uid_t owner) {
  return owner == geteuid() || owner == 0;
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
const std::int64_t kTimeUnitsPerSecond = 1000000000;
const std::string_view kLineEnd = "\n";
const bool kQuotesAroundNames = false;

std::vector<std::string_view> EnvironmentEntries() {
  // Views, not copies: a copy of each entry cost a run more instructions
  // than all of its own logic.
  std::size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  std::vector<std::string_view> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.emplace_back(environ[i]);
  return entries;
}

namespace {

// The local time's offset at `utc_seconds` from the system's zone file,
// read in one go; glibc's first localtime_r reads it through stdio, with
// twice the system calls, and brings in its parser of TZ rules. Nothing
// where TZ names a zone of its own, or the file holds what only the C
// library knows how to read.
std::optional<std::int32_t> SystemZoneOffset(std::int64_t utc_seconds) {
#if !defined(__GLIBC__)
  // The reading is held against glibc's answers only.
  static_cast<void>(utc_seconds);
  return std::nullopt;
#else
  if (getenv("TZ") != nullptr) return std::nullopt;
  File zone;
  zone.handle = open("/etc/localtime", O_RDONLY | O_CLOEXEC);
  if (!zone.IsOpen()) return std::nullopt;
  // Every zone file of the time-zone database is well below this size; one
  // that fills it may hold more.
  // One read: a regular file reads short only at its end, and a file cut
  // short anyway is one the reading finds incomplete and declines.
  char bytes[8192];
  ssize_t size = -1;
  do {
    size = pread(Fd(zone), bytes, sizeof bytes, 0);
  } while (size < 0 && errno == EINTR);
  close(Fd(zone));
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof bytes)
    return std::nullopt;
  return ZoneFileOffset(std::string_view(bytes, static_cast<std::size_t>(size)),
                        utc_seconds);
#endif
}

}  // namespace

TimeOfDay LocalTimeOfDay() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  TimeOfDay time;
  time.hundredths = static_cast<int>(now.tv_nsec / 10000000);
  time.microseconds = static_cast<int>(now.tv_nsec / 1000 % 10000);
  if (std::optional<std::int32_t> offset = SystemZoneOffset(now.tv_sec)) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    std::int64_t second_of_day = (now.tv_sec + *offset) % kDay;
    if (second_of_day < 0) second_of_day += kDay;
    time.hours = static_cast<int>(second_of_day / 3600);
    time.minutes = static_cast<int>(second_of_day / 60 % 60);
    time.seconds = static_cast<int>(second_of_day % 60);
    return time;
  }
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);
  time.hours = local.tm_hour;
  time.minutes = local.tm_min;
  time.seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  return time;
}

namespace {

std::string WriteToDescriptor(int fd, const std::string& bytes) {
  IgnoreBrokenPipes();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastReason();
    if (n == 0) return Reason(EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return "";
}

}  // namespace

void WriteToStandardOutput(const std::string& bytes) {
  static_cast<void>(WriteToDescriptor(STDOUT_FILENO, bytes));
}

void WriteToStandardError(const std::string& bytes) {
  static_cast<void>(WriteToDescriptor(STDERR_FILENO, bytes));
}

std::string PrintToStandardOutput(const std::string& bytes) {
  return WriteToDescriptor(STDOUT_FILENO, bytes);
}

std::int64_t MonotonicMilliseconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMilliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000,
                           static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool IsStale(const std::string& reason) { return reason == Reason(ESTALE); }

bool IsGoneWhileOpen(const std::string& reason) {
  return reason == Reason(ENOENT);
}

bool TakesSecondWrites(File file) {
#if defined(__linux__)
  decltype(statfs::f_type) found = 0;
  if (!FileSystemTypeOf(file, &found)) return false;
  constexpr decltype(found) kTested[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,
                                         BTRFS_SUPER_MAGIC, TMPFS_MAGIC};
  for (auto type : kTested)
    if (found == type) return true;
#else
  static_cast<void>(file);
#endif
  return false;
}

bool PrepareStandardStreams() {
  // One look at all three: poll marks a closed descriptor POLLNVAL, and a
  // system call is the dearest part of a short run.
  struct pollfd streams[3] = {};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) streams[fd].fd = fd;
  int answered = -1;
  do {
    answered = poll(streams, 3, 0);
  } while (answered < 0 && errno == EINTR);
  bool output_open = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const bool closed = answered < 0
                            ? fcntl(fd, F_GETFD) == -1 && errno == EBADF
                            : (streams[fd].revents & POLLNVAL) != 0;
    if (!closed) continue;
    if (fd == STDOUT_FILENO) output_open = false;
    // The lowest free descriptor is the closed one.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != fd && null >= 0) close(null);
  }
  return output_open;
}

void PrepareSignals() {
  // SIGPIPE is ignored only before a write that can raise it (standard
  // output or error, a result file that is a pipe): most runs write
  // neither, and a system call is the dearest part of a short run.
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

void GuardTemporaryFile(const Folder& folder, const std::string& name,
                        File lock, std::uint64_t cleared_size) {
  // The handler reads the name and the record only while the flag is set,
  // and they are written only while it is clear, so no signal needs holding
  // here.
  guarded = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!name.empty() && name.size() <= PATH_MAX) {
    std::memcpy(guarded_name, name.c_str(), name.size() + 1);
    guarded_folder = FolderFd(folder);
    guarded_lock = lock.IsOpen() ? Fd(lock) : -1;
    guarded_cleared_size = static_cast<off_t>(cleared_size);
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

std::string OpenFolder(const std::string& path, Folder* folder) {
  CloseFolder(folder);
  const std::string name = path.empty() ? "." : path;
  // Read, not O_PATH: the folder is flushed after the list is replaced, and
  // a shared one read to refresh its names.
  int fd = OpenName(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastReason();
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
                         std::uint32_t mode, File* file, bool* created,
                         bool* foreign) {
  *created = false;
  *foreign = false;
  // O_NONBLOCK: a pipe under the name is refused below instead of waited
  // on. A link is never followed: ELOOP.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  for (int turn = 0; turn < 100 && fd < 0; ++turn) {
    fd = OpenInFolder(folder, name, flags);
    if (fd >= 0 || errno != ENOENT) break;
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

std::string WriteAt(File file, std::uint64_t offset, const char* bytes,
                    std::size_t size) {
  while (size > 0) {
    ssize_t n = pwrite(Fd(file), bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastReason();
    }
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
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
    struct statfs info = {};
    if (statfs(name, &info) != 0) return false;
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

void RefreshNames(const Folder& folder, File in_folder) {
  if (!folder.IsOpen() || !OnSharedFileSystem(nullptr, in_folder)) return;
  // A descriptor of its own: closedir closes the one it reads.
  int fd = openat(FolderFd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) close(fd);
  ReadAllEntries(directory);
}

std::string Resize(File file, std::uint64_t size) {
  if (ftruncate(Fd(file), static_cast<off_t>(size)) != 0) return LastReason();
  return "";
}

bool OwnedByThisProcess(const FileAccess& access) {
  return access.known && access.owner == static_cast<std::uint32_t>(geteuid());
}

bool IsPermissionRefused(const std::string& reason) {
  return reason == Reason(EACCES) || reason == Reason(EPERM);
}

bool InOwnGroups(std::uint32_t group) {
  if (static_cast<gid_t>(group) == getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  const int count = getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < count; ++i)
    if (groups[i] == static_cast<gid_t>(group)) return true;
  return false;
}

std::string GroupName(std::uint32_t group) {
  // Read from /etc/group itself: the C library's look-up loads the name
  // service's libraries at run time, which a static build cannot rely on.
  // A group known only to a directory service shows as its number.
  const std::string number = std::to_string(group);
  int fd = open("/etc/group", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return number;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // name:password:GID:members, a line each.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (line.compare(second + 1, number.size() + 1, number + ":") == 0)
      return line.substr(0, first);
  }
  return number;
}

bool LookAtName(const Folder& folder, const std::string& name, File* facts) {
  struct stat info = {};
  if (LstatInFolder(folder, name, &info) != 0) return false;
  facts->identity = IdentityOf(info);
  facts->access = AccessOf(info);
  facts->regular = S_ISREG(info.st_mode);
  facts->links = static_cast<std::uint64_t>(info.st_nlink);
  facts->changed = TimeUnits(info.st_ctim);
  facts->made.reset();
#if defined(STATX_BTIME)
  // The birth time tells a file from a later one that the file system has
  // given the same inode number, which a removed file's number soon is.
  // Asked in a second look, taken only if it saw the same file.
  struct statx extended = {};
  if (RetryStale([&] {
        return statx(FolderFd(folder), name.c_str(), AT_SYMLINK_NOFOLLOW,
                     STATX_BTIME, &extended);
      }) == 0 &&
      (extended.stx_mask & STATX_BTIME) != 0 &&
      extended.stx_ino == static_cast<std::uint64_t>(info.st_ino))
    facts->made = TimeUnits({static_cast<time_t>(extended.stx_btime.tv_sec),
                             static_cast<long>(extended.stx_btime.tv_nsec)});
#endif
  return true;
}

FileIdentity IdentifyInFolder(const Folder& folder, const std::string& name,
                              bool follow_links) {
  struct stat info = {};
  if (RetryStale([&] {
        return fstatat(FolderFd(folder), name.c_str(), &info,
                       follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return FileIdentity();
  return IdentityOf(info);
}

FileIdentity IdentifyFolder(const Folder& folder) {
  struct stat info = {};
  if (fstat(FolderFd(folder), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

std::optional<std::int64_t> StatusChangeOfOpenFile(File file) {
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return std::nullopt;
  return TimeUnits(info.st_ctim);
}

namespace {

// The access of a regular file, and none of anything else.
FileAccess AccessOfRegular(const struct stat& info) {
  return S_ISREG(info.st_mode) ? AccessOf(info) : FileAccess();
}

}  // namespace

FileAccess AccessOfName(const std::string& name) {
  struct stat info = {};
  if (StatName(name, &info) != 0) return FileAccess();
  return AccessOfRegular(info);
}

std::string RemoveUnheldFile(const Folder& folder, const std::string& name,
                             const FileIdentity& expected, bool* removed) {
  *removed = false;
  // A lock needs the file open for writing; O_NONBLOCK keeps anything but a
  // regular file from stalling the open, and the identity is checked on the
  // opened file before anything is removed.
  int fd = OpenInFolder(
      folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? "" : LastReason();
  struct stat info = {};
  std::string reason;
  if (fstat(fd, &info) != 0) {
    reason = LastReason();
  } else if (S_ISREG(info.st_mode) && IdentityOf(info) == expected) {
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

std::string ResolveLinks(const std::string& name, FileAccess* access) {
  struct stat info = {};
  const bool seen = LstatName(name, &info) == 0;
  if (access != nullptr) {
    // A name that is no link shows in this look what following it would.
    if (seen && !S_ISLNK(info.st_mode))
      *access = AccessOfRegular(info);
    else
      *access = AccessOfName(name);
  }
  if (!seen || !S_ISLNK(info.st_mode)) return name;
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string resolved = real;
  free(real);
  return resolved;
}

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
                   std::size_t size, std::size_t* got,
                   std::uint64_t known_end) {
  *got = 0;
  // A regular file reads short only at its end, so a read that reaches the
  // end the caller knows of needs no second one to find nothing more.
  while (*got < size && (*got == 0 || offset + *got < known_end)) {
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
  decltype(statfs::f_type) found = 0;
  if (!FileSystemTypeOf(file, &found)) return false;
  return found == TMPFS_MAGIC || found == XFS_SUPER_MAGIC;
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

std::string CopyOwnerAndMode(File model, File target) {
  FileAccess wanted = model.access;
  struct stat info = {};
  if (!wanted.known) {
    if (fstat(Fd(model), &info) != 0) return LastReason();
    wanted = AccessOf(info);
  }
  return SetAccess(target, wanted);
}

std::string SetAccess(File target, const FileAccess& wanted) {
  FileAccess made = target.access;
  struct stat info = {};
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
  if (UnlinkName(name) != 0) return LastReason();
  return "";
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

std::string ReplaceLockedFile(const Folder& folder, const std::string& from,
                              const std::string& to, File* locked,
                              File* temporary, bool* to_was_replaced) {
  // The list's lock is held across the replacement, so no other run reads
  // the old list after this one has taken its line out; the temporary
  // file's, so that no other run takes it for a stale one before it is in
  // place.
  *to_was_replaced = false;
  std::string reason;
  switch (ReplaceByExchange(folder, from, to, locked->identity,
                            temporary->identity, &reason)) {
    case Exchange::kDone:
      break;
    case Exchange::kFailed:
      return reason;
    case Exchange::kToReplaced:
      *to_was_replaced = true;
      return "";
    case Exchange::kUnsupported:
      // The last look at the name, where nothing looks at what the rename
      // replaced.
      if (!(IdentifyInFolder(folder, to, false) == locked->identity)) {
        *to_was_replaced = true;
        return "";
      }
      if (RetryStale([&] {
            return renameat(FolderFd(folder), from.c_str(), FolderFd(folder),
                            to.c_str());
          }) != 0)
        return LastReason();
      break;
  }
  ReleaseLock(temporary);
  if (folder.IsOpen()) fsync(FolderFd(folder));
  return "";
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

FileIdentity LookAtResultName(const std::string& name, std::string* refusal) {
  refusal->clear();
  std::string at = name;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info = {};
    // Nothing there, or a link that the system alone can follow (those of
    // /proc name no path): the opening looks at what it opened.
    if (LstatName(at, &info) != 0) return IdentifyName(name);
    if (!S_ISLNK(info.st_mode)) {
      if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) &&
          !OwnerMayBeFollowed(info.st_uid)) {
        *refusal = "it is a pipe or device of another user's";
        return FileIdentity();
      }
      return IdentityOf(info);
    }
    if (!OwnerMayBeFollowed(info.st_uid)) {
      *refusal = "it is a symbolic link of another user's";
      return FileIdentity();
    }
    char target[PATH_MAX];
    ssize_t size = readlink(at.c_str(), target, sizeof target);
    if (size < 0 || static_cast<std::size_t>(size) >= sizeof target)
      return IdentifyName(name);
    std::string next(target, static_cast<std::size_t>(size));
    at = next[0] == '/' ? next : DirectoryOf(at) + '/' + next;
  }
  *refusal = Reason(ELOOP);
  return FileIdentity();
}

std::string OpenResultFile(const std::string& name, const FileIdentity& seen,
                           File* file, bool* created) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of holding the
  // run, and the list's lock, until somebody reads it.
  // Made new where nothing has the name, so that the run knows which files
  // it made; otherwise opened with O_CREAT all the same, so that the
  // kernel's rule for files of other users in sticky folders
  // (protected_regular) applies to it.
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_CREAT;
  *created = false;
  int fd = -1;
  // A file the name showed a moment ago is opened at once; should the name
  // have lost it meanwhile, the file opened may be one this open made, but
  // it is never taken for one: only a file made with O_EXCL is removed.
  if (seen.exists) fd = OpenName(name, flags, 0666);
  for (int turn = 0; turn < 100 && fd < 0 && !seen.exists; ++turn) {
    fd = OpenName(name, flags | O_EXCL, 0666);
    if (fd >= 0) {
      *created = true;
      break;
    }
    if (errno != EEXIST) break;
    fd = OpenName(name, flags, 0666);
    if (fd >= 0 || errno != ENOENT) break;
  }
  if (fd < 0)
    return errno == ENXIO ? "it is a pipe that nobody reads" : LastReason();
  struct stat info = {};
  std::string reason = LookAtOpened(fd, &info);
  if (reason.empty()) {
    if (seen.exists && !(IdentityOf(info) == seen))
      reason = "it was replaced while the run looked at it";
    else if (!S_ISREG(info.st_mode) && !OwnerMayBeFollowed(info.st_uid))
      reason = "it is a pipe or device of another user's";
    if (!reason.empty()) close(fd);
  }
  if (!reason.empty()) {
    if (*created) UnlinkName(name);
    return reason;
  }
  // A reader of a pipe may be slower than the run: its writes wait, with
  // a notice (WriteResult).
  if (!S_ISREG(info.st_mode)) IgnoreBrokenPipes();
  file->handle = fd;
  file->regular = S_ISREG(info.st_mode);
  file->identity = IdentityOf(info);
  file->version = VersionOf(info);
  return "";
}

std::string WriteResult(File file, const char* bytes, std::size_t size,
                        const std::string& notice) {
  if (file.regular) return Write(file, bytes, size);
  bool noticed = false;
  while (size > 0) {
    ssize_t n = write(Fd(file), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd ready = {};
      ready.fd = Fd(file);
      ready.events = POLLOUT;
      int answered = poll(&ready, 1, noticed ? -1 : 2000);
      if (answered == 0) {
        WriteToStandardError(notice);
        noticed = true;
      } else if (answered < 0 && errno != EINTR) {
        return LastReason();
      }
      continue;
    }
    if (n < 0) return LastReason();
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return "";
}

std::string CutAndClose(File* file, std::uint64_t size) {
  // Writing over the old contents and cutting the rest costs far less than
  // truncating first, which makes the file system drop and reallocate its
  // blocks.
  // Where the opening's size may be out of date (both variables name one
  // file, written through two descriptors), it is asked again.
  std::string reason;
  struct stat info = {};
  std::uint64_t found = file->version.size;
  if (file->regular && !file->version.known) {
    if (fstat(Fd(*file), &info) != 0)
      reason = LastReason();
    else
      found = static_cast<std::uint64_t>(info.st_size);
  }
  if (reason.empty() && file->regular && found > size &&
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
  if (StatName(name, &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

FileIdentity IdentifyOpenFile(File file) {
  if (file.identity.exists) return file.identity;
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

}  // namespace platform
