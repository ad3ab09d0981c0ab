// What the POSIX files of the platform layer share: the system's reasons,
// the calls that take a name (tried again while they meet a stale one), and
// what a stat of a file tells. platform_posix.cc, platform_posix_folder.cc and
// platform_posix_process.cc include it, and nothing else does: the rest of
// the tool knows the platform by platform.h alone.

#ifndef PICKLINE_SRC_PLATFORM_POSIX_INTERNAL_H_
#define PICKLINE_SRC_PLATFORM_POSIX_INTERNAL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

namespace platform {

inline std::string Reason(int error_number) {
  return std::strerror(error_number);
}

inline std::string LastReason() { return Reason(errno); }

inline int Fd(File file) { return static_cast<int>(file.handle); }

// A reader that goes away must make a write fail, not end the run: SIGPIPE
// is ignored from the first write that can meet a closed pipe on
// (platform_posix_process.cc).
void IgnoreBrokenPipes();

#if defined(__linux__)
// The type of the file system that holds `file`, asked once for the device
// asked about last: the lock file, the list and the folder lie on one
// (platform_posix.cc).
bool FileSystemTypeOf(File file, decltype(statfs::f_type)* type);
#endif

// Opens `name` with `flags` (without O_CREAT), every link on its way and at
// its end followed only where it belongs to this user or root, and never
// otherwise; returns why not, a co-user's link said as such
// (platform_posix.cc).
std::string OpenByCheckedWay(const std::string& name, int flags, int* fd);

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

inline int OpenName(const std::string& name, int flags, mode_t mode = 0) {
  return RetryStale([&] { return open(name.c_str(), flags, mode); });
}

// The bytes of the small file `name` (a table of the system's, such as
// /proc/self/mountinfo or /etc/group), as far as it could be read; false
// where it could not be opened.
inline bool ReadWholeFile(const char* name, std::string* text) {
  int fd = OpenName(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

inline int LstatName(const std::string& name, struct stat* info) {
  return RetryStale([&] { return lstat(name.c_str(), info); });
}

inline int StatName(const std::string& name, struct stat* info) {
  return RetryStale([&] { return stat(name.c_str(), info); });
}

inline int UnlinkName(const std::string& name) {
  return RetryStale([&] { return unlink(name.c_str()); });
}

// The same within an open folder.
inline int FolderFd(const Folder& folder) {
  return folder.IsOpen() ? static_cast<int>(folder.handle) : AT_FDCWD;
}

inline int OpenInFolder(const Folder& folder, const std::string& name,
                        int flags, mode_t mode = 0) {
  return RetryStale(
      [&] { return openat(FolderFd(folder), name.c_str(), flags, mode); });
}

inline int LstatInFolder(const Folder& folder, const std::string& name,
                         struct stat* info) {
  return RetryStale([&] {
    return fstatat(FolderFd(folder), name.c_str(), info, AT_SYMLINK_NOFOLLOW);
  });
}

inline int UnlinkInFolder(const Folder& folder, const std::string& name) {
  return RetryStale(
      [&] { return unlinkat(FolderFd(folder), name.c_str(), 0); });
}

inline FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

inline FileAccess AccessOf(const struct stat& info) {
  FileAccess access;
  access.known = true;
  access.owner = static_cast<std::uint32_t>(info.st_uid);
  access.group = static_cast<std::uint32_t>(info.st_gid);
  access.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  return access;
}

// The look at a descriptor just opened; when it fails, the descriptor is
// closed and the reason returned.
inline std::string LookAtOpened(int fd, struct stat* info) {
  if (fstat(fd, info) == 0) return "";
  std::string reason = LastReason();
  close(fd);
  return reason;
}

inline FileVersion VersionOf(const struct stat& info) {
  FileVersion version;
  version.known = true;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modified =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
      info.st_mtim.tv_nsec;
  return version;
}

}  // namespace platform

#endif  // PICKLINE_SRC_PLATFORM_POSIX_INTERNAL_H_
