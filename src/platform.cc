#include "platform.h"

#ifdef _WIN32
#error "the Windows half of platform.cc is not written yet"
#else

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

void RemoveGuardedAndDie(int signal_number) {
  if (guarded) unlink(guarded_name);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  return set;
}

std::string DirectoryOf(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

const bool kEnvironmentIgnoresCase = false;

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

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
    // An interrupt the caller chose to ignore stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void GuardTemporaryFile(const std::string& name) {
  sigset_t set = InterruptSet();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  guarded = 0;
  if (!name.empty() && name.size() <= PATH_MAX) {
    std::memcpy(guarded_name, name.c_str(), name.size() + 1);
    guarded = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void HoldInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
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
  for (;;) {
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
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    // Another run may have replaced the list while this one waited for the
    // lock; the lock then guards a file that no longer has the name.
    struct stat named = {};
    if (stat(name.c_str(), &named) != 0) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      file->handle = fd;
      return "";
    }
    close(fd);
  }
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

std::string Rewind(File file) {
  if (lseek(Fd(file), 0, SEEK_SET) != 0) return LastReason();
  return "";
}

std::string CreateTemporaryFile(const std::string& name, File* file) {
  struct stat existing = {};
  if (lstat(name.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      return "exists and is not a regular file";
    if (unlink(name.c_str()) != 0) return LastReason();
  }
  int fd = open(name.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastReason();
  file->handle = fd;
  return "";
}

std::string CopyOwnerAndMode(File model, File target) {
  struct stat info = {};
  if (fstat(Fd(model), &info) != 0) return LastReason();
  // Only root may give a file away; for anybody else the new file already
  // has the only owner it can have.
  if (geteuid() == 0 && fchown(Fd(target), info.st_uid, info.st_gid) != 0)
    return LastReason();
  if (fchmod(Fd(target), info.st_mode & 07777) != 0) return LastReason();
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
                              File* locked) {
  // The lock is held across the rename, so no other run reads the old list
  // after this one has taken its line out.
  std::string reason;
  if (rename(from.c_str(), to.c_str()) != 0) reason = LastReason();
  Close(locked);
  if (!reason.empty()) return reason;
  int directory =
      open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return "";
}

std::string WriteWholeFile(const std::string& name, const std::string& bytes) {
  // Writing over the old contents and cutting the rest costs far less than
  // truncating first, which makes the file system drop and reallocate its
  // blocks.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return LastReason();
  File file;
  file.handle = fd;
  std::string reason = Write(file, bytes.data(), bytes.size());
  struct stat info = {};
  if (reason.empty() && fstat(fd, &info) != 0) reason = LastReason();
  if (reason.empty() && S_ISREG(info.st_mode) &&
      info.st_size != static_cast<off_t>(bytes.size()) &&
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    reason = LastReason();
  std::string close_reason = Close(&file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  FileIdentity identity;
  struct stat info = {};
  if (stat(name.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

FileIdentity IdentifyOpenFile(File file) {
  FileIdentity identity;
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

}  // namespace platform

#endif  // _WIN32
