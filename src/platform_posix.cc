// The POSIX side of the platform layer: system calls on descriptors. This
// file has the open files (reading, writing, copying, their identity and
// access), names taken as paths, and the result files;
// platform_posix_folder.cc the steps within the list's open folder and the
// locks, platform_posix_process.cc what belongs to the process.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "platform_posix_internal.h"

namespace platform {

#if defined(__linux__)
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

namespace {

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

bool IsStale(const std::string& reason) { return reason == Reason(ESTALE); }

bool IsGoneWhileOpen(const std::string& reason) {
  return reason == Reason(ENOENT);
}

bool IsPermissionRefused(const std::string& reason) {
  return reason == Reason(EACCES) || reason == Reason(EPERM);
}

#if defined(__linux__)
namespace {

// The type that the mount table gives the file system of `file` ("ext4",
// "fuse.glusterfs"), or "" where it names none: the kernel knows a FUSE
// file system only as FUSE, and its server's name is in the table alone.
// The table is read once a run, and only where asked: reading it costs far
// more than asking the kernel about a local file system.
std::string MountTypeOf(File file) {
  static std::string table;
  static bool read_once = false;
  if (!read_once) {
    read_once = true;
    int fd = OpenName("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char bytes[16384];
      for (;;) {
        ssize_t got = read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        table.append(bytes, static_cast<std::size_t>(got));
      }
      close(fd);
    }
  }
  struct stat info = {};
  if (file.identity.exists)
    info.st_dev = static_cast<dev_t>(file.identity.device);
  else if (fstat(Fd(file), &info) != 0)
    return "";
  // Each line: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [FIELDS...] - TYPE
  // SOURCE OPTIONS.
  const std::string device = " " + std::to_string(major(info.st_dev)) + ":" +
                             std::to_string(minor(info.st_dev)) + " ";
  for (std::size_t line = 0; line < table.size();) {
    std::size_t end = table.find('\n', line);
    if (end == std::string::npos) end = table.size();
    const std::string_view text(table.data() + line, end - line);
    line = end + 1;
    std::size_t id_end = text.find(' ');
    if (id_end == std::string_view::npos) continue;
    std::size_t parent_end = text.find(' ', id_end + 1);
    if (parent_end == std::string_view::npos ||
        text.substr(parent_end, device.size()) != device)
      continue;
    std::size_t separator = text.find(" - ");
    if (separator == std::string_view::npos) return "";
    std::string_view type = text.substr(separator + 3);
    return std::string(type.substr(0, type.find(' ')));
  }
  return "";
}

}  // namespace
#endif

bool TakesSecondWrites(File file) {
#if defined(__linux__)
  decltype(statfs::f_type) found = 0;
  if (!FileSystemTypeOf(file, &found)) return false;
  constexpr decltype(found) kTested[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,
                                         BTRFS_SUPER_MAGIC, TMPFS_MAGIC};
  for (auto type : kTested)
    if (found == type) return true;
  // Of the file systems through FUSE, those whose servers write where they
  // are asked to: CephFS's client and GlusterFS's (a FAT file system's does
  // not).
  if (found == FUSE_SUPER_MAGIC) {
    const std::string type = MountTypeOf(file);
    return type == "fuse.ceph-fuse" || type == "fuse.glusterfs";
  }
#else
  static_cast<void>(file);
#endif
  return false;
}

std::string SystemPathForm(const std::string& name) { return name; }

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

std::string Resize(File file, std::uint64_t size) {
  if (ftruncate(Fd(file), static_cast<off_t>(size)) != 0) return LastReason();
  return "";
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
