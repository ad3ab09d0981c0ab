// The POSIX side of the platform layer for the process itself: its
// arguments and environment, the clock, the standard streams, the signals
// that must not leave a temporary file behind, and the user and groups it
// runs as.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "platform_posix_internal.h"
#include "time_zone.h"

extern char** environ;

namespace platform {
namespace {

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

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  return set;
}

// Every signal whose default action ends the process and that can be held:
// all of them but the faults the process itself raises (a fault that is
// held is not held off: the system ends the process at once, without a
// core) and those that stop, go on, or are ignored by default. SIGKILL and
// SIGSTOP cannot be held; the system leaves them out.
sigset_t EndingSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP,
                SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH})
    sigdelset(&set, s);
  return set;
}

}  // namespace

void IgnoreBrokenPipes() {
  static bool ignored = false;
  if (ignored) return;
  ignored = true;
  signal(SIGPIPE, SIG_IGN);
}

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
const bool kUtf16ResultFiles = false;
const bool kQuotesAroundNames = false;
const bool kUnixHabits = true;

bool NameExists(const std::string& name) {
  struct stat status = {};
  // A name that cannot be looked at (EACCES, ELOOP) may well stand: the run
  // goes on and reports the reason when it opens it.
  return lstat(name.c_str(), &status) == 0 ||
         (errno != ENOENT && errno != ENOTDIR);
}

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
  // One call for all of them: any signal that ends the process by default
  // (SIGQUIT from the keyboard, a timer's, one a script sends) would cut
  // the run in two as an interrupt would; only SIGKILL is left that can.
  sigset_t set = EndingSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseInterrupts() {
  sigset_t set = EndingSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool OwnedByThisProcess(const FileAccess& access) {
  return access.known && access.owner == static_cast<std::uint32_t>(geteuid());
}

bool InOwnGroups(std::uint32_t group) {
  if (static_cast<gid_t>(group) == getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  const int count = getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < count; ++i)
    if (groups[i] == static_cast<gid_t>(group)) return true;
  return false;
}

namespace {

// The name in the first field of the line of `file` (/etc/passwd,
// /etc/group) whose third field is `id`: read from the file itself, since
// the C library's look-up loads the name service's libraries at run time,
// which a static build cannot rely on. One known only to a directory
// service shows as its number.
std::string NameOfNumber(const char* file, std::uint32_t id) {
  const std::string number = std::to_string(id);
  std::string text;
  if (!ReadWholeFile(file, &text)) return number;
  // name:password:ID:..., a line each.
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

}  // namespace

std::string GroupName(std::uint32_t group) {
  return NameOfNumber("/etc/group", group);
}

std::string UserName(std::uint32_t user) {
  return NameOfNumber("/etc/passwd", user);
}

}  // namespace platform
